#pragma once

// Paired-single semantics of the Gekko/Broadway extension: element-wise single-precision
// arithmetic on the two slots of an FPR (ps0, ps1), merges, sign moves, compares, and the
// quantisation that psq_l/psq_st apply under a GQR. Header-only.
//
// Each slot holds a single-precision value widened to double. Arithmetic results are rounded once
// to single from the exact value (see PpcFloatHelpers.h), with the same NaN rules as the scalar
// forms; ps_res and ps_rsqrte return exactly rounded values (within the architected estimate
// accuracy, not the hardware's table bits).
//
// Quantisation: a GQR holds the store type in bits 0-2, the store scale in bits 8-13, the load type
// in bits 16-18 and the load scale in bits 24-29; types 0 float, 4 u8, 5 u16, 6 s8, 7 s16 (the
// reserved types 1-3 are treated as float); scales are signed 6-bit. A load converts the integer
// to float and multiplies by 2^-scale; a store multiplies by 2^scale, converts toward zero and
// clamps to the type's range (NaN gives 0).

#include <bit>
#include <cmath>
#include <cstdint>

#include "runtime/PpcFloatHelpers.h"

namespace kavrel::runtime {

struct PairedSingle {
    double Ps0 = 0.0;
    double Ps1 = 0.0;
};

// ---- Element-wise arithmetic; operand roles as the helpers receive them -------------------------

inline PairedSingle PsAdd(PairedSingle a, PairedSingle b, std::uint32_t rn = 0) noexcept {
    return {Fadds(a.Ps0, b.Ps0, rn), Fadds(a.Ps1, b.Ps1, rn)};
}
inline PairedSingle PsSub(PairedSingle a, PairedSingle b, std::uint32_t rn = 0) noexcept {
    return {Fsubs(a.Ps0, b.Ps0, rn), Fsubs(a.Ps1, b.Ps1, rn)};
}
inline PairedSingle PsMul(PairedSingle a, PairedSingle c, std::uint32_t rn = 0) noexcept {
    return {Fmuls(a.Ps0, c.Ps0, rn), Fmuls(a.Ps1, c.Ps1, rn)};
}
inline PairedSingle PsDiv(PairedSingle a, PairedSingle b, std::uint32_t rn = 0) noexcept {
    return {Fdivs(a.Ps0, b.Ps0, rn), Fdivs(a.Ps1, b.Ps1, rn)};
}
inline PairedSingle PsMuls0(PairedSingle a, PairedSingle c, std::uint32_t rn = 0) noexcept {
    return {Fmuls(a.Ps0, c.Ps0, rn), Fmuls(a.Ps1, c.Ps0, rn)};
}
inline PairedSingle PsMuls1(PairedSingle a, PairedSingle c, std::uint32_t rn = 0) noexcept {
    return {Fmuls(a.Ps0, c.Ps1, rn), Fmuls(a.Ps1, c.Ps1, rn)};
}

// (A, C, B): A * C + B per slot.
inline PairedSingle PsMadd(PairedSingle a, PairedSingle c, PairedSingle b, std::uint32_t rn = 0) noexcept {
    return {Fmadds(a.Ps0, c.Ps0, b.Ps0, rn), Fmadds(a.Ps1, c.Ps1, b.Ps1, rn)};
}
inline PairedSingle PsMsub(PairedSingle a, PairedSingle c, PairedSingle b, std::uint32_t rn = 0) noexcept {
    return {Fmsubs(a.Ps0, c.Ps0, b.Ps0, rn), Fmsubs(a.Ps1, c.Ps1, b.Ps1, rn)};
}
inline PairedSingle PsNmadd(PairedSingle a, PairedSingle c, PairedSingle b, std::uint32_t rn = 0) noexcept {
    return {Fnmadds(a.Ps0, c.Ps0, b.Ps0, rn), Fnmadds(a.Ps1, c.Ps1, b.Ps1, rn)};
}
inline PairedSingle PsNmsub(PairedSingle a, PairedSingle c, PairedSingle b, std::uint32_t rn = 0) noexcept {
    return {Fnmsubs(a.Ps0, c.Ps0, b.Ps0, rn), Fnmsubs(a.Ps1, c.Ps1, b.Ps1, rn)};
}
inline PairedSingle PsMadds0(PairedSingle a, PairedSingle c, PairedSingle b, std::uint32_t rn = 0) noexcept {
    return {Fmadds(a.Ps0, c.Ps0, b.Ps0, rn), Fmadds(a.Ps1, c.Ps0, b.Ps1, rn)};
}
inline PairedSingle PsMadds1(PairedSingle a, PairedSingle c, PairedSingle b, std::uint32_t rn = 0) noexcept {
    return {Fmadds(a.Ps0, c.Ps1, b.Ps0, rn), Fmadds(a.Ps1, c.Ps1, b.Ps1, rn)};
}

// (A, B, C): ps_sum0 = (A.ps0 + B.ps1, C.ps1); ps_sum1 = (C.ps0, A.ps0 + B.ps1).
inline PairedSingle PsSum0(PairedSingle a, PairedSingle b, PairedSingle c, std::uint32_t rn = 0) noexcept {
    return {Fadds(a.Ps0, b.Ps1, rn), c.Ps1};
}
inline PairedSingle PsSum1(PairedSingle a, PairedSingle b, PairedSingle c, std::uint32_t rn = 0) noexcept {
    return {c.Ps0, Fadds(a.Ps0, b.Ps1, rn)};
}

// (C, A, B): per slot, A >= 0 selects C, otherwise (negative or NaN) B.
inline PairedSingle PsSel(PairedSingle c, PairedSingle a, PairedSingle b) noexcept {
    return {Fsel(a.Ps0, b.Ps0, c.Ps0), Fsel(a.Ps1, b.Ps1, c.Ps1)};
}

inline PairedSingle PsRes(PairedSingle b, std::uint32_t rn = 0) noexcept { return {Fres(b.Ps0, rn), Fres(b.Ps1, rn)}; }
inline PairedSingle PsRsqrte(PairedSingle b) noexcept {
    return {RoundToSingle(Frsqrte(b.Ps0)), RoundToSingle(Frsqrte(b.Ps1))};
}
inline PairedSingle PsMr(PairedSingle b) noexcept { return b; }
inline PairedSingle PsNeg(PairedSingle b) noexcept { return {Fneg(b.Ps0), Fneg(b.Ps1)}; }
inline PairedSingle PsAbs(PairedSingle b) noexcept { return {Fabs(b.Ps0), Fabs(b.Ps1)}; }
inline PairedSingle PsNabs(PairedSingle b) noexcept { return {Fnabs(b.Ps0), Fnabs(b.Ps1)}; }

inline PairedSingle PsMerge00(PairedSingle a, PairedSingle b) noexcept { return {a.Ps0, b.Ps0}; }
inline PairedSingle PsMerge01(PairedSingle a, PairedSingle b) noexcept { return {a.Ps0, b.Ps1}; }
inline PairedSingle PsMerge10(PairedSingle a, PairedSingle b) noexcept { return {a.Ps1, b.Ps0}; }
inline PairedSingle PsMerge11(PairedSingle a, PairedSingle b) noexcept { return {a.Ps1, b.Ps1}; }

// ---- Quantisation -----------------------------------------------------------------------------------

struct QuantisationFormat {
    std::uint32_t Type = 0;  // 0 float, 4 u8, 5 u16, 6 s8, 7 s16
    std::int32_t Scale = 0;  // signed 6-bit
};

constexpr std::int32_t SignedScale(std::uint32_t field) noexcept {
    return (field & 32u) != 0 ? static_cast<std::int32_t>(field) - 64 : static_cast<std::int32_t>(field);
}

constexpr QuantisationFormat LoadFormat(std::uint32_t gqr) noexcept {
    return {(gqr >> 16) & 7u, SignedScale((gqr >> 24) & 63u)};
}

constexpr QuantisationFormat StoreFormat(std::uint32_t gqr) noexcept { return {gqr & 7u, SignedScale((gqr >> 8) & 63u)}; }

constexpr bool IsIntegerType(std::uint32_t type) noexcept { return type >= 4; }

// Bytes per element in memory.
constexpr std::uint32_t ElementSize(std::uint32_t type) noexcept {
    switch (type) {
        case 4:
        case 6: return 1;
        case 5:
        case 7: return 2;
        default: return 4;
    }
}

// One element read from memory (its big-endian bits, zero-extended) to the slot value.
inline double Dequantise(std::uint32_t raw, QuantisationFormat format) noexcept {
    double value;
    switch (format.Type) {
        case 4: value = static_cast<double>(raw & 0xFFu); break;
        case 5: value = static_cast<double>(raw & 0xFFFFu); break;
        case 6: value = static_cast<double>(static_cast<std::int8_t>(raw & 0xFFu)); break;
        case 7: value = static_cast<double>(static_cast<std::int16_t>(raw & 0xFFFFu)); break;
        default: return BitsDouble(SingleToDoubleBits(raw));
    }
    return RoundToSingle(std::ldexp(value, -format.Scale));
}

// One slot value to the element bits to write (low ElementSize bytes).
inline std::uint32_t Quantise(double value, QuantisationFormat format) noexcept {
    if (!IsIntegerType(format.Type)) {
        return DoubleToSingleBits(DoubleBits(value));
    }
    double lo = 0, hi = 0;
    switch (format.Type) {
        case 4: hi = 255; break;
        case 5: hi = 65535; break;
        case 6: lo = -128; hi = 127; break;
        default: lo = -32768; hi = 32767; break;
    }
    const double scaled = std::ldexp(value, format.Scale);
    double clamped = std::isnan(scaled) ? 0.0 : std::trunc(scaled);
    if (clamped < lo) clamped = lo;
    if (clamped > hi) clamped = hi;
    const auto integer = static_cast<std::int32_t>(clamped);
    return static_cast<std::uint32_t>(integer) & (format.Type == 4 || format.Type == 6 ? 0xFFu : 0xFFFFu);
}

}  // namespace kavrel::runtime
