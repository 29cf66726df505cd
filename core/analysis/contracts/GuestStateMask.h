#pragma once

// A set of guest state elements: the unit in which every analysis of guest-state use speaks.
// The bit numbering is shared by every mask in the system (bit n of Gpr is rN, of Fpr fN, of Cr
// field crN, of Gqr gqrN, of Hid hidN), and so is the one mapping from register names to bits.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace kavrel::core::analysis::contracts {

struct GuestAbiContract;

struct GuestStateMask {
    uint32_t Gpr = 0;
    uint32_t Fpr = 0;
    uint8_t Cr = 0;
    bool Xer = false;
    bool Ctr = false;
    bool Lr = false;
    bool Fpscr = false;
    uint8_t Gqr = 0;
    uint8_t Hid = 0;

    bool operator==(const GuestStateMask&) const = default;

    constexpr bool IsEmpty() const noexcept {
        return Gpr == 0 && Fpr == 0 && Cr == 0 && !Xer && !Ctr && !Lr && !Fpscr && Gqr == 0 && Hid == 0;
    }

    constexpr GuestStateMask Union(const GuestStateMask& other) const noexcept {
        if (std::is_constant_evaluated()) {
            return {Gpr | other.Gpr,
                    Fpr | other.Fpr,
                    static_cast<uint8_t>(Cr | other.Cr),
                    Xer || other.Xer,
                    Ctr || other.Ctr,
                    Lr || other.Lr,
                    Fpscr || other.Fpscr,
                    static_cast<uint8_t>(Gqr | other.Gqr),
                    static_cast<uint8_t>(Hid | other.Hid)};
        }
        const Words a = ToWords(), b = other.ToWords();
        return FromWords({a.Registers | b.Registers, a.Rest | b.Rest});
    }

    constexpr GuestStateMask Intersect(const GuestStateMask& other) const noexcept {
        if (std::is_constant_evaluated()) {
            return {Gpr & other.Gpr,
                    Fpr & other.Fpr,
                    static_cast<uint8_t>(Cr & other.Cr),
                    Xer && other.Xer,
                    Ctr && other.Ctr,
                    Lr && other.Lr,
                    Fpscr && other.Fpscr,
                    static_cast<uint8_t>(Gqr & other.Gqr),
                    static_cast<uint8_t>(Hid & other.Hid)};
        }
        const Words a = ToWords(), b = other.ToWords();
        return FromWords({a.Registers & b.Registers, a.Rest & b.Rest});
    }

    // This mask without the elements of `other`.
    constexpr GuestStateMask Except(const GuestStateMask& other) const noexcept {
        if (std::is_constant_evaluated()) {
            return {Gpr & ~other.Gpr,
                    Fpr & ~other.Fpr,
                    static_cast<uint8_t>(Cr & ~other.Cr),
                    Xer && !other.Xer,
                    Ctr && !other.Ctr,
                    Lr && !other.Lr,
                    Fpscr && !other.Fpscr,
                    static_cast<uint8_t>(Gqr & ~other.Gqr),
                    static_cast<uint8_t>(Hid & ~other.Hid)};
        }
        const Words a = ToWords(), b = other.ToWords();
        return FromWords({a.Registers & ~b.Registers, a.Rest & ~b.Rest});
    }

    // The whole guest state. Hid has all eight bits set, not only the three real HID registers,
    // so that "everything" stays a superset of any mask an analysis can build.
    static constexpr GuestStateMask Full() noexcept {
        return {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFF, true, true, true, true, 0xFF, 0xFF};
    }

    // The state bits of a register base name (SSA suffixes already stripped by the caller):
    // "r0".."r31", "f0".."f31" (lower-case prefix only), "cr0".."cr7", "crb0".."crb31" (the field
    // holding that bit), "cr" (every field), "xer", "ctr", "lr", "fpscr", "gqr0".."gqr7" and
    // "hid0".."hid2", the last six groups in any letter case. Everything else maps to nothing.
    static GuestStateMask ForRegister(std::string_view baseName) noexcept;

    // The Gqr bit of a quantisation-register index; nothing outside 0..7.
    static constexpr GuestStateMask ForGqrIndex(int64_t index) noexcept {
        GuestStateMask mask;
        if (index >= 0 && index <= 7) {
            mask.Gqr = static_cast<uint8_t>(1u << (static_cast<unsigned>(index) & 7u));
        }
        return mask;
    }

    // Projections of a contract: what it reads before writing, may write, and certainly writes.
    static GuestStateMask FromContractReads(const GuestAbiContract& contract) noexcept;
    static GuestStateMask FromContractWrites(const GuestAbiContract& contract) noexcept;
    static GuestStateMask FromContractDefiniteWrites(const GuestAbiContract& contract) noexcept;

    // Record text: "GuestStateMask { Gpr = 8, ..., IsEmpty = False }" (diagnostics only).
    std::string ToString() const;

private:
    // At run time the set operations work on the members as two words: the two register masks,
    // and the seven one-byte members from Cr to Hid. A bool is stored as 0 or 1, so OR, AND and
    // AND-NOT of those bytes are exactly ||, && and "and not" (~1 & 1 is 0), and the padding byte
    // after Hid is never read or written.
    struct Words {
        uint64_t Registers;
        uint64_t Rest;
    };
    static constexpr std::size_t RestOffset = 8;
    static constexpr std::size_t RestSize = 7;

    Words ToWords() const noexcept {
        const auto* bytes = reinterpret_cast<const unsigned char*>(this);
        Words words{0, 0};
        std::memcpy(&words.Registers, bytes, sizeof words.Registers);
        std::memcpy(&words.Rest, bytes + RestOffset, RestSize);
        return words;
    }

    static GuestStateMask FromWords(const Words& words) noexcept {
        GuestStateMask mask;
        auto* bytes = reinterpret_cast<unsigned char*>(&mask);
        std::memcpy(bytes, &words.Registers, sizeof words.Registers);
        std::memcpy(bytes + RestOffset, &words.Rest, RestSize);
        return mask;
    }
};

static_assert(std::is_standard_layout_v<GuestStateMask> && std::is_trivially_copyable_v<GuestStateMask> &&
              offsetof(GuestStateMask, Fpr) == 4 && offsetof(GuestStateMask, Cr) == 8 &&
              offsetof(GuestStateMask, Hid) == 14 && sizeof(bool) == 1);

}  // namespace kavrel::core::analysis::contracts

template <>
struct std::hash<kavrel::core::analysis::contracts::GuestStateMask> {
    std::size_t operator()(const kavrel::core::analysis::contracts::GuestStateMask& mask) const noexcept;
};
