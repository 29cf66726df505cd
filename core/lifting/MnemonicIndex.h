#pragma once

// Internal to the lifter: a lookup-only table from mnemonic to value. Every lifted instruction is
// looked up here, so it is one open-addressing array (linear probing, at most half full) hashed
// from the mnemonic's first and last eight bytes and its length, instead of a node-based hash map
// that hashes every byte and divides by a prime.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::core::lifting {

template <class Value>
class MnemonicIndex {
public:
    // The value of `key`, or null.
    const Value* Find(std::string_view key) const noexcept {
        if (slots_.empty()) {
            return nullptr;
        }
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = Hash(key) & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (!slot.Stored) {
                return nullptr;
            }
            if (SameText(slot.Key, key)) {
                return &*slot.Stored;
            }
        }
    }

    // The value of `key`, added as `initial` when the key is new.
    Value& FindOrAdd(std::string_view key, const Value& initial) {
        if ((count_ + 1) * 2 > slots_.size()) {
            Grow();
        }
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = Hash(key) & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (!slot.Stored) {
                slot.Key.assign(key);
                slot.Stored.emplace(initial);
                ++count_;
                return *slot.Stored;
            }
            if (slot.Key == key) {
                return *slot.Stored;
            }
        }
    }

    std::size_t size() const noexcept { return count_; }

private:
    struct Slot {
        std::string Key;
        std::optional<Value> Stored;
    };

    static bool SameText(std::string_view a, std::string_view b) noexcept {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i] != b[i]) {
                return false;
            }
        }
        return true;
    }

    static std::size_t Hash(std::string_view key) noexcept {
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
        const std::size_t n = key.size();
        if (n >= 8) {
            std::memcpy(&head, key.data(), 8);
            std::memcpy(&tail, key.data() + n - 8, 8);
        } else {
            // Short keys (most mnemonics) byte by byte: a call to memcpy costs more than the copy.
            for (std::size_t i = 0; i < n; ++i) {
                head |= static_cast<std::uint64_t>(static_cast<unsigned char>(key[i])) << (8 * i);
            }
        }
        std::uint64_t h = (head ^ (tail * 0xC2B2AE3D27D4EB4Full)) + n;
        h *= 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(h ^ (h >> 31));
    }

    void Grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.clear();
        slots_.resize(old.empty() ? 64 : old.size() * 2);
        const std::size_t mask = slots_.size() - 1;
        for (Slot& slot : old) {
            if (!slot.Stored) {
                continue;
            }
            std::size_t i = Hash(slot.Key) & mask;
            while (slots_[i].Stored) {
                i = (i + 1) & mask;
            }
            slots_[i] = std::move(slot);
        }
    }

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

}  // namespace kavrel::core::lifting
