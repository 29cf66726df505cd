#pragma once

// A read-only map from entry address to SSA function over a fixed snapshot of addresses, reading
// through a canonical IR provider (the store). Nothing is cached: every lookup, every Values() and
// every enumeration step decodes the function afresh, so a whole-program phase can walk all
// functions while holding only the one it is looking at.
//
// The snapshot is fixed at construction; the payloads are whatever the provider holds at the
// moment of each access. A snapshot address whose payload has gone fails when it is read.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/ir/ICanonicalIrProvider.h"
#include "core/ir/IrFunction.h"

namespace kavrel::core::translation {

class CanonicalIrDictionary final : public ir::IIrFunctionMap {
public:
    // Throws ArgumentNullError for a null provider and ArgumentError for a repeated address.
    CanonicalIrDictionary(std::shared_ptr<const ir::ICanonicalIrProvider> provider,
                          std::span<const std::uint32_t> addresses);

    std::size_t Count() const override { return keys_.size(); }
    std::span<const std::uint32_t> Keys() const override { return keys_; }
    bool ContainsKey(std::uint32_t address) const override { return keySet_.contains(address); }

    // False (and no function) outside the snapshot; inside it, the provider's function.
    // Throws InvalidOperationError when the provider holds nothing for a snapshot address.
    bool TryGetValue(std::uint32_t address, std::optional<ir::IrFunction>& function) const;

    // The decoded function; KeyNotFoundError outside the snapshot.
    ir::IrFunction At(std::uint32_t address) const override;
    ir::IrFunction operator[](std::uint32_t address) const { return At(address); }

    // Lazy enumeration in key order: each step decodes the function at that key.
    template <bool WithKey>
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = std::conditional_t<WithKey, std::pair<std::uint32_t, ir::IrFunction>, ir::IrFunction>;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        Iterator() = default;
        Iterator(const CanonicalIrDictionary* owner, std::size_t index) : owner_(owner), index_(index) {}

        reference operator*() const {
            if (!current_) {
                const std::uint32_t key = owner_->keys_[index_];
                if constexpr (WithKey) {
                    current_.emplace(key, owner_->At(key));
                } else {
                    current_.emplace(owner_->At(key));
                }
            }
            return *current_;
        }
        pointer operator->() const { return &**this; }
        Iterator& operator++() {
            ++index_;
            current_.reset();
            return *this;
        }
        void operator++(int) { ++*this; }
        bool operator==(const Iterator& other) const { return index_ == other.index_; }

    private:
        const CanonicalIrDictionary* owner_ = nullptr;
        std::size_t index_ = 0;
        mutable std::optional<value_type> current_;
    };

    using const_iterator = Iterator<true>;
    using value_iterator = Iterator<false>;

    // (address, function) pairs in key order.
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, keys_.size()); }

    class ValueRange {
    public:
        explicit ValueRange(const CanonicalIrDictionary* owner) : owner_(owner) {}
        value_iterator begin() const { return value_iterator(owner_, 0); }
        value_iterator end() const { return value_iterator(owner_, owner_->keys_.size()); }
        std::size_t size() const { return owner_->keys_.size(); }

    private:
        const CanonicalIrDictionary* owner_;
    };

    // The functions in key order, decoded as they are reached (again on every enumeration).
    ValueRange Values() const { return ValueRange(this); }

private:
    std::shared_ptr<const ir::ICanonicalIrProvider> provider_;
    std::vector<std::uint32_t> keys_;
    std::unordered_set<std::uint32_t> keySet_;
};

}  // namespace kavrel::core::translation
