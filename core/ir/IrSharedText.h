#pragma once

// Immutable text whose copies share one heap block (a reference count and the characters), so
// copying a record that holds it allocates nothing. Used for texts that passes copy far more often
// than they make them, such as an instruction trace's disassembly. Equality compares the characters.

#include <atomic>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kavrel::core::ir {

class IrSharedText {
public:
    IrSharedText() noexcept = default;
    IrSharedText(std::string_view text);                                           // NOLINT: implicit by design
    IrSharedText(const std::string& text) : IrSharedText(std::string_view(text)) {}  // NOLINT: implicit by design
    IrSharedText(const char* text) : IrSharedText(std::string_view(text)) {}         // NOLINT: implicit by design

    IrSharedText(const IrSharedText& other) noexcept : block_(other.block_) {
        if (block_ != nullptr) {
            block_->References.fetch_add(1, std::memory_order_relaxed);
        }
    }
    IrSharedText(IrSharedText&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    IrSharedText& operator=(const IrSharedText& other) noexcept {
        IrSharedText(other).Swap(*this);
        return *this;
    }
    IrSharedText& operator=(IrSharedText&& other) noexcept {
        IrSharedText(std::move(other)).Swap(*this);
        return *this;
    }
    ~IrSharedText() {
        if (block_ != nullptr && block_->References.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            Free(block_);
        }
    }

    void Swap(IrSharedText& other) noexcept { std::swap(block_, other.block_); }

    // The characters, followed by a NUL that is not part of the text.
    const char* data() const noexcept { return block_ != nullptr ? reinterpret_cast<const char*>(block_ + 1) : ""; }
    std::size_t size() const noexcept { return block_ != nullptr ? block_->Size : 0; }
    bool empty() const noexcept { return block_ == nullptr; }
    std::string_view View() const noexcept { return std::string_view(data(), size()); }
    operator std::string_view() const noexcept { return View(); }  // NOLINT: implicit by design
    explicit operator std::string() const { return std::string(View()); }

    friend bool operator==(const IrSharedText& a, const IrSharedText& b) noexcept {
        return a.block_ == b.block_ || a.View() == b.View();
    }
    template <class S>
        requires(std::is_convertible_v<const S&, std::string_view> && !std::is_same_v<S, IrSharedText>)
    friend bool operator==(const IrSharedText& a, const S& b) noexcept {
        return a.View() == std::string_view(b);
    }

private:
    struct Block {
        std::atomic<std::size_t> References;
        std::size_t Size;
    };

    static void Free(Block* block) noexcept;

    // Null for the empty text, which therefore never allocates.
    Block* block_ = nullptr;
};

std::ostream& operator<<(std::ostream& out, const IrSharedText& text);

}  // namespace kavrel::core::ir
