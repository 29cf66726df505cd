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
        keys_.reserve(expected);
        chars_.reserve(expected * 8);
    }

    // Eight bytes at a time (upper-cased when ignoring case), each word mixed in with a multiply,
    // then a finaliser so that the low bits, which pick the slot, depend on every byte.
    static std::uint64_t Hash(std::string_view name) noexcept {
        std::uint64_t h = 0x9E3779B97F4A7C15ull ^ name.size();
        std::size_t i = 0;
        for (; i + 8 <= name.size(); i += 8) h = Mix(h, Word(name.data() + i, 8));
        if (i < name.size()) h = Mix(h, Word(name.data() + i, name.size() - i));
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

    // Forgets every name; numbering starts again from the first number. The slot array keeps its
    // size, and only the slots in use are emptied, so clearing costs what the names did.
    void Clear() noexcept {
        for (const Slot& key : keys_) {
            // Probing may pass slots already emptied here, so look for the key's own number.
            std::size_t i = key.Hash & mask_;
            while (slots_[i].Number != key.Number) i = (i + 1) & mask_;
            slots_[i] = Slot{};
        }
        keys_.clear();
        chars_.clear();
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

    // Up to eight bytes as a word, zero-padded, ASCII letters upper-cased when ignoring case.
    static std::uint64_t Word(const char* bytes, std::size_t count) noexcept {
        // Byte by byte: a copy of a variable count into a word stalls the load that follows.
        std::uint64_t word = 0;
        for (std::size_t k = 0; k < count; ++k) word |= std::uint64_t{static_cast<unsigned char>(bytes[k])} << (8 * k);
        if constexpr (IgnoreCase) {
            // Per byte: below 0x80, at least 'a' and at most 'z' -> clear bit 5.
            constexpr std::uint64_t ones = 0x0101010101010101ull;
            const std::uint64_t low7 = word & (0x7F * ones);
            const std::uint64_t atLeastA = low7 + (0x80 - 'a') * ones;
            const std::uint64_t aboveZ = low7 + (0x80 - 'z' - 1) * ones;
            const std::uint64_t lower = atLeastA & ~aboveZ & ~word & (0x80 * ones);
            word ^= lower >> 2;
        }
        return word;
    }

    static std::uint64_t Mix(std::uint64_t h, std::uint64_t word) noexcept {
        h ^= word;
        h *= 0x100000001b3ull * 0x9E3779B1ull;
        return (h << 29) | (h >> 35);
    }

    static bool Equal(std::string_view a, std::string_view b) noexcept {
        if constexpr (IgnoreCase) {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (a[i] != b[i] && ToUpperAscii(a[i]) != ToUpperAscii(b[i])) return false;
            }
            return true;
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
