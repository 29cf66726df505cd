#pragma once

// A register set of an ABI: which registers a callee takes its arguments in, or uses as scalar
// floats. The provider caches two per function of the program, so they are kept small: the GPRs
// and FPRs in their usual spelling ("r0".."r31", "f0".."f31") are the bits of one word, and any
// other name (another letter case, a zero-padded number, not a register at all) keeps its text in
// a list that stays empty for the sets built from code or declarations. Names compare ordinally
// ignoring case, so "R3" finds r3.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::core::analysis::abi {

class AbiRegisterSet {
public:
    // The bits: r0..r31 are 0..31, f0..f31 are 32..63.
    static constexpr int BitCount = 64;

    // The usual spelling of a bit's register ("r3" for 3, "f1" for 33).
    static const std::string& RegisterName(int bit) noexcept;

    // Adds a name unless the set holds it already (ignoring case). The caller drops blank names
    // and SSA versions.
    void Insert(std::string_view name);
    bool contains(std::string_view name) const noexcept;
    bool empty() const noexcept { return bits_ == 0 && others_.empty(); }
    std::size_t size() const noexcept;

    // The registers in bit order (r0..r31, then f0..f31), then the other names as inserted.
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::string*;
        using reference = const std::string&;

        Iterator() = default;
        reference operator*() const noexcept;
        pointer operator->() const noexcept { return &**this; }
        Iterator& operator++() noexcept;
        Iterator operator++(int) noexcept {
            Iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const Iterator&) const = default;

    private:
        friend class AbiRegisterSet;
        Iterator(const AbiRegisterSet* set, std::size_t position) noexcept : set_(set), position_(position) {
            SkipClearBits();
        }
        void SkipClearBits() noexcept;

        const AbiRegisterSet* set_ = nullptr;
        // A bit below BitCount, then BitCount + an index into the other names.
        std::size_t position_ = 0;
    };

    Iterator begin() const noexcept { return Iterator(this, 0); }
    Iterator end() const noexcept { return Iterator(this, BitCount + others_.size()); }

private:
    std::uint64_t bits_ = 0;
    std::vector<std::string> others_;
};

}  // namespace kavrel::core::analysis::abi
