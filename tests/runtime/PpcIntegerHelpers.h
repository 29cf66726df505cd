#pragma once

// Integer semantics of the runtime helpers the lifter calls (carry and overflow forms, guest
// shifts and divisions, condition-register logic and moves, traps, byte reversal), as pure
// functions of their operands and of the XER or CR image they update. Header-only, so that the
// IR interpreter and the runtime that generated C++ is compiled against share one definition.
//
// XER bits: SO 0x80000000, OV 0x40000000, CA 0x20000000. CR field n is the nibble at bits
// 31 - 4n .. 28 - 4n (lt 8, gt 4, eq 2, so 1); a CR bit index counts from the most significant bit.

#include <bit>
#include <cstdint>

namespace kavrel::runtime {

inline constexpr std::uint32_t XerSo = 0x80000000u;
inline constexpr std::uint32_t XerOv = 0x40000000u;
inline constexpr std::uint32_t XerCa = 0x20000000u;

// A result register value together with the XER it leaves.
struct XerResult {
    std::uint32_t Value = 0;
    std::uint32_t Xer = 0;

    bool operator==(const XerResult&) const = default;
};

constexpr std::uint32_t GetCarry(std::uint32_t xer) noexcept { return (xer >> 29) & 1u; }

constexpr std::uint32_t WithCarry(std::uint32_t xer, bool carry) noexcept {
    return carry ? (xer | XerCa) : (xer & ~XerCa);
}

// OV takes the new value; SO is sticky.
constexpr std::uint32_t WithOverflow(std::uint32_t xer, bool overflow) noexcept {
    return overflow ? (xer | XerOv | XerSo) : (xer & ~XerOv);
}

// x + y + carryIn in 32 bits, with the carry out of bit 0 and the signed overflow.
struct AddResult {
    std::uint32_t Value = 0;
    bool Carry = false;
    bool Overflow = false;
};

constexpr AddResult AddExtended(std::uint32_t x, std::uint32_t y, std::uint32_t carryIn) noexcept {
    const std::uint64_t wide = std::uint64_t{x} + y + (carryIn & 1u);
    const std::int64_t signedSum = std::int64_t{static_cast<std::int32_t>(x)} + static_cast<std::int32_t>(y) +
                                   static_cast<std::int64_t>(carryIn & 1u);
    return {static_cast<std::uint32_t>(wide), (wide >> 32) != 0,
            signedSum != static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(wide)))};
}

// XER[CA] <- carry out of x + y + z (z is the incoming carry, 0 or 1).
constexpr std::uint32_t UpdateCarryAdd(std::uint32_t xer, std::uint32_t x, std::uint32_t y, std::uint32_t z) noexcept {
    return WithCarry(xer, ((std::uint64_t{x} + y + z) >> 32) != 0);
}

// XER[CA] <- no borrow in x - y (x >= y unsigned).
constexpr std::uint32_t UpdateCarrySub(std::uint32_t xer, std::uint32_t x, std::uint32_t y) noexcept {
    return WithCarry(xer, x >= y);
}

// XER[CA] of sraw/srawi: the source is negative and a 1 bit is shifted out. Amounts 32-63 shift
// everything out.
constexpr std::uint32_t UpdateCarryShiftRight(std::uint32_t xer, std::uint32_t source, std::uint32_t amount) noexcept {
    const std::uint32_t n = amount & 63u;
    const bool negative = (source & 0x80000000u) != 0;
    const bool lost = n >= 32 ? source != 0 : (n != 0 && (source & ((1u << n) - 1u)) != 0);
    return WithCarry(xer, negative && lost);
}

// The architecture leaves these results undefined; the 750 gives all ones for a negative dividend
// and 0 otherwise when dividing by zero or 0x80000000 by -1, and 0 for an unsigned division by zero.
constexpr std::uint32_t Divw(std::uint32_t a, std::uint32_t b) noexcept {
    const auto sa = static_cast<std::int32_t>(a);
    const auto sb = static_cast<std::int32_t>(b);
    if (sb == 0 || (a == 0x80000000u && sb == -1)) {
        return sa < 0 ? 0xFFFFFFFFu : 0u;
    }
    return static_cast<std::uint32_t>(sa / sb);
}

constexpr std::uint32_t Divwu(std::uint32_t a, std::uint32_t b) noexcept { return b == 0 ? 0u : a / b; }

constexpr std::uint32_t Mulhw(std::uint32_t a, std::uint32_t b) noexcept {
    const std::int64_t product = std::int64_t{static_cast<std::int32_t>(a)} * static_cast<std::int32_t>(b);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(product) >> 32);
}

constexpr std::uint32_t Mulhwu(std::uint32_t a, std::uint32_t b) noexcept {
    return static_cast<std::uint32_t>((std::uint64_t{a} * b) >> 32);
}

// Shifts by register: amounts 0-63, 32 and above clear (or sign-fill) the whole word.
constexpr std::uint32_t Slw(std::uint32_t value, std::uint32_t amount) noexcept {
    const std::uint32_t n = amount & 63u;
    return n >= 32 ? 0u : value << n;
}

constexpr std::uint32_t Srw(std::uint32_t value, std::uint32_t amount) noexcept {
    const std::uint32_t n = amount & 63u;
    return n >= 32 ? 0u : value >> n;
}

constexpr std::uint32_t Sraw(std::uint32_t value, std::uint32_t amount) noexcept {
    const std::uint32_t n = amount & 63u;
    const std::uint32_t fill = (value & 0x80000000u) != 0 ? 0xFFFFFFFFu : 0u;
    if (n >= 32) {
        return fill;
    }
    return n == 0 ? value : (value >> n) | (fill << (32u - n));
}

constexpr std::uint32_t Rotl(std::uint32_t value, std::uint32_t amount) noexcept { return std::rotl(value, static_cast<int>(amount & 31u)); }

constexpr std::uint32_t Cntlzw(std::uint32_t value) noexcept { return static_cast<std::uint32_t>(std::countl_zero(value)); }

// ---- Overflow-enable forms: (rA, rB) in instruction operand order --------------------------

constexpr XerResult AddWithFlags(std::uint32_t xer, std::uint32_t x, std::uint32_t y, std::uint32_t carryIn,
                                 bool setsCarry) noexcept {
    const AddResult sum = AddExtended(x, y, carryIn);
    std::uint32_t out = WithOverflow(xer, sum.Overflow);
    if (setsCarry) {
        out = WithCarry(out, sum.Carry);
    }
    return {sum.Value, out};
}

constexpr XerResult Addo(std::uint32_t xer, std::uint32_t a, std::uint32_t b) noexcept { return AddWithFlags(xer, a, b, 0, false); }
constexpr XerResult Addco(std::uint32_t xer, std::uint32_t a, std::uint32_t b) noexcept { return AddWithFlags(xer, a, b, 0, true); }
constexpr XerResult Addeo(std::uint32_t xer, std::uint32_t a, std::uint32_t b) noexcept {
    return AddWithFlags(xer, a, b, GetCarry(xer), true);
}
// Subtract from: rB - rA = ~rA + rB + 1.
constexpr XerResult Subfo(std::uint32_t xer, std::uint32_t a, std::uint32_t b) noexcept { return AddWithFlags(xer, ~a, b, 1, false); }
constexpr XerResult Subfco(std::uint32_t xer, std::uint32_t a, std::uint32_t b) noexcept { return AddWithFlags(xer, ~a, b, 1, true); }
constexpr XerResult Subfeo(std::uint32_t xer, std::uint32_t a, std::uint32_t b) noexcept {
    return AddWithFlags(xer, ~a, b, GetCarry(xer), true);
}
constexpr XerResult Addmeo(std::uint32_t xer, std::uint32_t a) noexcept { return AddWithFlags(xer, a, 0xFFFFFFFFu, GetCarry(xer), true); }
constexpr XerResult Addzeo(std::uint32_t xer, std::uint32_t a) noexcept { return AddWithFlags(xer, a, 0, GetCarry(xer), true); }
constexpr XerResult Subfmeo(std::uint32_t xer, std::uint32_t a) noexcept { return AddWithFlags(xer, ~a, 0xFFFFFFFFu, GetCarry(xer), true); }
constexpr XerResult Subfzeo(std::uint32_t xer, std::uint32_t a) noexcept { return AddWithFlags(xer, ~a, 0, GetCarry(xer), true); }
constexpr XerResult Nego(std::uint32_t xer, std::uint32_t a) noexcept { return AddWithFlags(xer, ~a, 0, 1, false); }

constexpr XerResult Mullwo(std::uint32_t xer, std::uint32_t a, std::uint32_t b) noexcept {
    const std::int64_t product = std::int64_t{static_cast<std::int32_t>(a)} * static_cast<std::int32_t>(b);
    const bool overflow = product != static_cast<std::int64_t>(static_cast<std::int32_t>(product));
    return {static_cast<std::uint32_t>(static_cast<std::uint64_t>(product)), WithOverflow(xer, overflow)};
}

constexpr XerResult Divwo(std::uint32_t xer, std::uint32_t a, std::uint32_t b) noexcept {
    const bool overflow = b == 0 || (a == 0x80000000u && b == 0xFFFFFFFFu);
    return {Divw(a, b), WithOverflow(xer, overflow)};
}

constexpr XerResult Divwuo(std::uint32_t xer, std::uint32_t a, std::uint32_t b) noexcept {
    return {Divwu(a, b), WithOverflow(xer, b == 0)};
}

// ---- Condition register -----------------------------------------------------------------------

constexpr std::uint32_t CrField(std::uint32_t cr, std::uint32_t field) noexcept { return (cr >> (28u - 4u * (field & 7u))) & 0xFu; }

constexpr std::uint32_t WithCrField(std::uint32_t cr, std::uint32_t field, std::uint32_t nibble) noexcept {
    const std::uint32_t shift = 28u - 4u * (field & 7u);
    return (cr & ~(0xFu << shift)) | ((nibble & 0xFu) << shift);
}

constexpr std::uint32_t CrBit(std::uint32_t cr, std::uint32_t bit) noexcept { return (cr >> (31u - (bit & 31u))) & 1u; }

constexpr std::uint32_t CrSetBit(std::uint32_t cr, std::uint32_t bit, std::uint32_t value) noexcept {
    const std::uint32_t mask = 1u << (31u - (bit & 31u));
    return (value & 1u) != 0 ? (cr | mask) : (cr & ~mask);
}

// Codes: 0 crnor, 1 crandc, 2 crxor, 3 crnand, 4 crand, 5 creqv, 6 crorc, 7 cror.
constexpr std::uint32_t CrLogical(std::uint32_t cr, std::uint32_t code, std::uint32_t destination, std::uint32_t a,
                                  std::uint32_t b) noexcept {
    const std::uint32_t x = CrBit(cr, a);
    const std::uint32_t y = CrBit(cr, b);
    std::uint32_t r = 0;
    switch (code) {
        case 1: r = x & (y ^ 1u); break;
        case 2: r = x ^ y; break;
        case 3: r = (x & y) ^ 1u; break;
        case 4: r = x & y; break;
        case 5: r = (x ^ y) ^ 1u; break;
        case 6: r = x | (y ^ 1u); break;
        case 7: r = x | y; break;
        default: r = (x | y) ^ 1u; break;
    }
    return CrSetBit(cr, destination, r);
}

constexpr std::uint32_t Mcrf(std::uint32_t cr, std::uint32_t destination, std::uint32_t source) noexcept {
    return WithCrField(cr, destination, CrField(cr, source));
}

// The four high XER bits into a CR field; the caller clears them in XER (McrxrClearXer).
constexpr std::uint32_t Mcrxr(std::uint32_t cr, std::uint32_t xer, std::uint32_t destination) noexcept {
    return WithCrField(cr, destination, xer >> 28);
}
constexpr std::uint32_t McrxrClearXer(std::uint32_t xer) noexcept { return xer & 0x0FFFFFFFu; }

// Integer compare nibble: lt, gt, eq and XER[SO].
constexpr std::uint32_t CompareSigned(std::uint32_t a, std::uint32_t b, std::uint32_t xer) noexcept {
    const auto sa = static_cast<std::int32_t>(a);
    const auto sb = static_cast<std::int32_t>(b);
    return (sa < sb ? 8u : sa > sb ? 4u : 2u) | ((xer >> 31) & 1u);
}

constexpr std::uint32_t CompareUnsigned(std::uint32_t a, std::uint32_t b, std::uint32_t xer) noexcept {
    return (a < b ? 8u : a > b ? 4u : 2u) | ((xer >> 31) & 1u);
}

// tw/twi: TO bits 16 lt, 8 gt, 4 eq (signed), 2 lt, 1 gt (unsigned).
constexpr bool TrapWordCondition(std::uint32_t to, std::uint32_t a, std::uint32_t b) noexcept {
    const auto sa = static_cast<std::int32_t>(a);
    const auto sb = static_cast<std::int32_t>(b);
    return ((to & 16u) != 0 && sa < sb) || ((to & 8u) != 0 && sa > sb) || ((to & 4u) != 0 && a == b) ||
           ((to & 2u) != 0 && a < b) || ((to & 1u) != 0 && a > b);
}

// The byte order of a 2-, 4- or 8-byte value reversed (one host instruction each).
constexpr std::uint16_t SwapBytes(std::uint16_t value) noexcept { return __builtin_bswap16(value); }
constexpr std::uint32_t SwapBytes(std::uint32_t value) noexcept { return __builtin_bswap32(value); }
constexpr std::uint64_t SwapBytes(std::uint64_t value) noexcept { return __builtin_bswap64(value); }

constexpr std::uint16_t ByteReverse16(std::uint16_t value) noexcept { return SwapBytes(value); }
constexpr std::uint32_t ByteReverse32(std::uint32_t value) noexcept { return SwapBytes(value); }

// Sign extension of "sext": from 8 or 16 bits; any other width leaves the value unchanged.
constexpr std::uint32_t SignExtend(std::uint32_t value, std::int64_t width) noexcept {
    if (width == 8) {
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(value & 0xFFu)));
    }
    if (width == 16) {
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(value & 0xFFFFu)));
    }
    return value;
}

}  // namespace kavrel::runtime
