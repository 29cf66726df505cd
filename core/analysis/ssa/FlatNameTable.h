#pragma once

// Dense numbers for the value names of one function, for the SSA passes' inner loops: an
// open-addressing table whose keys are copied into one character buffer, so interning a name
// allocates only when the buffer or the slot array grows, and a lookup is one hash and a probe.
// Names are compared ordinally, or ordinally ignoring ASCII letter case (as the rest of the system
// compares register names); the number of a name is given in first-interned order from a chosen
// first number, and the spelling kept for a number is the one it was first interned with.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/Text.h"

namespace kavrel::core::analysis::ssa {

template <bool IgnoreCase>
class FlatNameTable {
public:
    // `expected` names are interned without growing the slot array.
    explicit FlatNameTable(int firstNumber = 0, std::size_t expected = 16) : first_(firstNumber) {
        std::size_t capacity = 32;
        while (capacity < expected * 2) capacity *= 2;
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
    }

    // FNV-1a over the bytes (upper-cased when ignoring case), then a finaliser so that the low
    // bits, which pick the slot, depend on every byte.
    static std::uint64_t Hash(std::string_view name) noexcept {
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (char c : name) {
            h ^= static_cast<unsigned char>(IgnoreCase ? ToUpperAscii(c) : c);
            h *= 0x100000001b3ull;
        }
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 33;
        return h;
    }

    // The name's number, or -1.
    int Find(std::string_view name) const noexcept { return Find(name, Hash(name)); }
    int Find(std::string_view name, std::uint64_t hash) const noexcept {
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.Number < 0) return -1;
            if (slot.Hash == hash && Equal(Key(slot), name)) return slot.Number;
        }
    }

    // The name's number, given to it now when it has none.
    int Intern(std::string_view name) { return Intern(name, Hash(name)); }
    int Intern(std::string_view name, std::uint64_t hash) {
        std::size_t i = hash & mask_;
        for (;; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.Number < 0) break;
            if (slot.Hash == hash && Equal(Key(slot), name)) return slot.Number;
        }
        const int number = first_ + static_cast<int>(keys_.size());
        const Slot slot{hash, static_cast<std::uint32_t>(chars_.size()), static_cast<std::uint32_t>(name.size()),
                        number};
        chars_.insert(chars_.end(), name.begin(), name.end());
        keys_.push_back(slot);
        slots_[i] = slot;
        if (keys_.size() * 2 > slots_.size()) Grow();
        return number;
    }

    // The spelling a number was first interned with.
    std::string_view NameOf(int number) const noexcept {
        return Key(keys_[static_cast<std::size_t>(number - first_)]);
    }

    // One past the highest number given.
    int End() const noexcept { return first_ + static_cast<int>(keys_.size()); }

private:
    struct Slot {
        std::uint64_t Hash = 0;
        std::uint32_t Offset = 0;
        std::uint32_t Length = 0;
        int Number = -1;
    };

    std::string_view Key(const Slot& slot) const noexcept {
        return std::string_view(chars_.data() + slot.Offset, slot.Length);
    }

    static bool Equal(std::string_view a, std::string_view b) noexcept {
        if constexpr (IgnoreCase) {
            return EqualsOrdinalIgnoreCase(a, b);
        } else {
            return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
        }
    }

    void Grow() {
        slots_.assign(slots_.size() * 2, Slot{});
        mask_ = slots_.size() - 1;
        for (const Slot& key : keys_) {
            std::size_t i = key.Hash & mask_;
            while (slots_[i].Number >= 0) i = (i + 1) & mask_;
            slots_[i] = key;
        }
    }

    int first_;
    std::size_t mask_ = 0;
    std::vector<Slot> slots_;
    std::vector<Slot> keys_;  // by number
    std::vector<char> chars_;
};

}  // namespace kavrel::core::analysis::ssa
