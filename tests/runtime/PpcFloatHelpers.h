#pragma once

// Scalar floating-point semantics of the runtime helpers and IR operations on FPRs: double and
// single-precision arithmetic with the PowerPC NaN rules, fused multiply-add rounded once,
// fsel, the reciprocal estimates, integer conversion and the FPSCR moves. Header-only.
//
// Rounding: every arithmetic helper takes the FPSCR RN field (`rn`: 0 nearest even, 1 toward zero,
// 2 toward +inf, 3 toward -inf) and rounds its result in that mode; callers pass FPSCR & 3 (the
// default, 0, is for callers that do not model the FPSCR). A caller that keeps the host's rounding
// mode equal to RN (the test runtime while guest code runs) adds HostFollowsRn, which spares every
// operation reading the host's mode. Single-precision results are rounded once from the exact
// value: the operation runs in double with rounding toward zero and a sticky last bit (round to
// odd), which leaves enough bits for the final rounding to single to be exact in every mode.
//
// NaNs: an operation with a NaN operand returns the first NaN of (A, B, C) in the instruction's
// operand roles, quieted; an invalid operation returns the default QNaN 0x7FF8000000000000 (the
// host's default NaN has the sign set). Negating forms keep a NaN's sign.
//
// Estimates: fres and frsqrte return the exactly rounded reciprocal (single) and reciprocal
// square root (double). The hardware's table-based estimates are only specified to 1/4096 and
// 1/32 relative error; the exact value is within both bounds, so programs that rely only on the
// architected accuracy see a valid estimate, but the low bits differ from a real 750.
//
// Exception and status bits of the FPSCR are not updated by arithmetic; only the moves change it.
// Results do not depend on the host's rounding mode: every rounding step sets the mode it needs.

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>

// A helper's rare path (NaNs, doubles where singles are expected, a mode switch): out of line, so
// that the common path of every operation stays small enough to inline into generated code.
#if defined(__GNUC__) || defined(__clang__)
#define KAVREL_RUNTIME_RARE_PATH __attribute__((noinline, cold))
#else
#define KAVREL_RUNTIME_RARE_PATH
#endif

namespace kavrel::runtime {

inline constexpr std::uint64_t DefaultQuietNaN = 0x7FF8000000000000ull;
// Added to `rn`: the host's rounding mode already is RN's, so no helper needs to read it.
inline constexpr std::uint32_t HostFollowsRn = 4u;
inline constexpr std::uint64_t QuietBit = 0x0008000000000000ull;
// What the 750 leaves in the high word of fctiw/fctiwz/mffs results.
inline constexpr std::uint64_t IntegerImageHigh = 0xFFF8000000000000ull;

inline std::uint64_t DoubleBits(double value) noexcept { return std::bit_cast<std::uint64_t>(value); }
inline double BitsDouble(std::uint64_t bits) noexcept { return std::bit_cast<double>(bits); }
inline double DefaultNaN() noexcept { return BitsDouble(DefaultQuietNaN); }
inline double Quieted(double nan) noexcept { return BitsDouble(DoubleBits(nan) | QuietBit); }

// The first NaN among the operands, quieted, or nothing.
inline bool FirstNaN(double& out, double a) noexcept {
    if (std::isnan(a)) {
        out = Quieted(a);
        return true;
    }
    return false;
}
inline bool FirstNaN(double& out, double a, double b) noexcept { return FirstNaN(out, a) || FirstNaN(out, b); }
inline bool FirstNaN(double& out, double a, double b, double c) noexcept {
    return FirstNaN(out, a) || FirstNaN(out, b) || FirstNaN(out, c);
}

// A computed NaN (no NaN operand) is an invalid operation: the default NaN.
inline double Canonical(double result) noexcept { return std::isnan(result) ? DefaultNaN() : result; }

// The value, computed where it stands: compilers move floating-point arithmetic across calls (such
// as another helper's switch of the host's rounding mode) as if it did not depend on the mode, but
// not across a volatile asm that takes or gives the value. Costs nothing at run time on x86-64 and
// AArch64; other hosts go through a volatile.
inline double Pinned(double value) noexcept {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
    asm volatile("" : "+x"(value));
#elif (defined(__GNUC__) || defined(__clang__)) && defined(__aarch64__)
    asm volatile("" : "+w"(value));
#else
    volatile double pinned = value;
    value = pinned;
#endif
    return value;
}

// Runs `op` (reading its operands after the mode switch) in double precision with rounding toward
// zero and sets the last mantissa bit when the result was inexact: round to odd.
template <class Op>
double RoundToOdd(Op op) noexcept {
    const int saved = std::fegetround();
    std::fesetround(FE_TOWARDZERO);
    std::feclearexcept(FE_INEXACT);
    volatile double result = op();
    const bool inexact = std::fetestexcept(FE_INEXACT) != 0;
    std::fesetround(saved);
    double value = result;
    if (inexact && std::isfinite(value)) {
        value = BitsDouble(DoubleBits(value) | 1u);
    }
    return value;
}

// The host rounding mode of FPSCR[RN].
inline int HostRounding(std::uint32_t rn) noexcept {
    switch (rn & 3u) {
        case 1: return FE_TOWARDZERO;
        case 2: return FE_UPWARD;
        case 3: return FE_DOWNWARD;
        default: return FE_TONEAREST;
    }
}

// True when the host rounds as RN says: the caller says so, or the host's mode is RN's.
inline bool HostRoundsAs(std::uint32_t rn) noexcept {
    return (rn & HostFollowsRn) != 0 || std::fegetround() == HostRounding(rn);
}

// Runs `op` (reading its operands after the mode switch) with the host rounding as RN says,
// whatever the host's mode (the test runtime keeps it equal to the guest's RN while guest code runs).
template <class Op>
double Rounded(std::uint32_t rn, Op op) noexcept {
    if ((rn & HostFollowsRn) != 0) {
        return Pinned(op());
    }
    const int wanted = HostRounding(rn);
    const int saved = std::fegetround();
    if (saved == wanted) {
        volatile double result = op();
        return result;
    }
    std::fesetround(wanted);
    volatile double result = op();
    std::fesetround(saved);
    return result;
}

// Rounds a double to single precision in mode `rn` and widens it back (frsp). NaNs keep sign and
// the payload's high bits, like the hardware.
inline double RoundToSingle(double value, std::uint32_t rn = 0) noexcept {
    if ((rn & HostFollowsRn) != 0) {
        return Pinned(static_cast<double>(static_cast<float>(Pinned(value))));
    }
    volatile double x = value;
    return Rounded(rn, [&] {
        volatile float single = static_cast<float>(x);
        return static_cast<double>(single);
    });
}

// Rounds round-to-odd double results to single: one rounding from the exact value. An exact zero
// (round to odd leaves inexact results non-zero) takes its sign from the mode: x - x is -0 when
// rounding toward -inf, so it is computed again in that mode.
template <class Op>
double SingleOnce(Op op, std::uint32_t rn) noexcept {
    const double odd = RoundToOdd(op);
    return odd == 0.0 ? Rounded(rn, op) : RoundToSingle(odd, rn);
}

// ---- Memory formats -------------------------------------------------------------------------------

// lfs and the float type of psq_l: the single's bits widened exactly (a signalling NaN stays
// signalling, which a host conversion would quiet).
inline std::uint64_t SingleToDoubleBits(std::uint32_t single) noexcept {
    if ((single & 0x7F800000u) == 0x7F800000u) {
        return (std::uint64_t{single & 0x80000000u} << 32) | 0x7FF0000000000000ull |
               (std::uint64_t{single & 0x007FFFFFu} << 29);
    }
    return DoubleBits(static_cast<double>(std::bit_cast<float>(single)));
}

// stfs: no rounding. Values in the single range keep the sign, the exponent's top bit and the
// next 30 bits; values below it are denormalised by shifting (the lost bits are dropped).
inline std::uint32_t DoubleToSingleBits(std::uint64_t bits) noexcept {
    const auto exponent = static_cast<std::uint32_t>((bits >> 52) & 0x7FFu);
    if (exponent >= 874 && exponent <= 896) {
        std::uint64_t fraction = (bits & 0x000FFFFFFFFFFFFFull) | 0x0010000000000000ull;
        // Shift so that the value is fraction * 2^-149 (the single denormal unit).
        const std::uint32_t shift = 29u + (897u - exponent);
        fraction = shift >= 64 ? 0 : fraction >> shift;
        return static_cast<std::uint32_t>((bits >> 32) & 0x80000000u) | static_cast<std::uint32_t>(fraction);
    }
    return static_cast<std::uint32_t>(((bits >> 32) & 0xC0000000u) | ((bits >> 29) & 0x3FFFFFFFu));
}

// ---- Double precision ---------------------------------------------------------------------------

inline double Fadd(double a, double b, std::uint32_t rn = 0) noexcept {
    double nan;
    if (FirstNaN(nan, a, b)) return nan;
    volatile double x = a, y = b;
    return Canonical(Rounded(rn, [&] { return x + y; }));
}
inline double Fsub(double a, double b, std::uint32_t rn = 0) noexcept {
    double nan;
    if (FirstNaN(nan, a, b)) return nan;
    volatile double x = a, y = b;
    return Canonical(Rounded(rn, [&] { return x - y; }));
}
inline double Fmul(double a, double c, std::uint32_t rn = 0) noexcept {
    double nan;
    if (FirstNaN(nan, a, c)) return nan;
    volatile double x = a, y = c;
    return Canonical(Rounded(rn, [&] { return x * y; }));
}
inline double Fdiv(double a, double b, std::uint32_t rn = 0) noexcept {
    double nan;
    if (FirstNaN(nan, a, b)) return nan;
    volatile double x = a, y = b;
    return Canonical(Rounded(rn, [&] { return x / y; }));
}
inline double Fneg(double b) noexcept { return BitsDouble(DoubleBits(b) ^ 0x8000000000000000ull); }
inline double Fabs(double b) noexcept { return BitsDouble(DoubleBits(b) & ~0x8000000000000000ull); }
inline double Fnabs(double b) noexcept { return BitsDouble(DoubleBits(b) | 0x8000000000000000ull); }

inline double NegateUnlessNaN(double value) noexcept { return std::isnan(value) ? value : Fneg(value); }

// Whether the host has a fused multiply-add instruction, asked once at start-up (false before).
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__) && !defined(__FMA__)
inline const bool HostHasFma = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") != 0;
}();
#endif

// a * c + b rounded once in the host's mode. x86-64's baseline has no such instruction, so it is
// used when the processor has it (an inline instruction); otherwise libm computes it.
inline double HostFma(double a, double c, double b) noexcept {
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__) && !defined(__FMA__)
    if (HostHasFma) {
        asm volatile("vfmadd231sd %2, %1, %0" : "+x"(b) : "x"(a), "x"(c));
        return b;
    }
#endif
    return Pinned(std::fma(Pinned(a), Pinned(c), Pinned(b)));
}

// A multiply-add result: a NaN comes from a NaN operand (the first in A, B, C order, quieted) or
// from an invalid operation (the default NaN), so the operands are examined only then.
inline double FusedResult(double result, double a, double c, double b) noexcept {
    if (!std::isnan(result)) return result;
    double nan;
    return FirstNaN(nan, a, b, c) ? nan : DefaultNaN();
}

// A * C + B (B negated for the subtracting forms) in a mode the host may not have.
template <bool Subtract>
KAVREL_RUNTIME_RARE_PATH double FusedInMode(double a, double c, double b, std::uint32_t rn) noexcept {
    double nan;
    if (FirstNaN(nan, a, b, c)) return nan;
    volatile double x = a, y = c, z = Subtract ? -b : b;
    return Canonical(Rounded(rn, [&] { return std::fma(x, y, z); }));
}

// Multiply-add forms take (A, C, B): A * C + B with one rounding.
inline double Fmadd(double a, double c, double b, std::uint32_t rn = 0) noexcept {
    if ((rn & HostFollowsRn) != 0) return FusedResult(HostFma(a, c, b), a, c, b);
    return FusedInMode<false>(a, c, b, rn);
}
inline double Fmsub(double a, double c, double b, std::uint32_t rn = 0) noexcept {
    if ((rn & HostFollowsRn) != 0) return FusedResult(HostFma(a, c, -b), a, c, b);
    return FusedInMode<true>(a, c, b, rn);
}
// The negating forms round the unnegated result: toward +inf and -inf swap meaning for them.
inline double Fnmadd(double a, double c, double b, std::uint32_t rn = 0) noexcept { return NegateUnlessNaN(Fmadd(a, c, b, rn)); }
inline double Fnmsub(double a, double c, double b, std::uint32_t rn = 0) noexcept { return NegateUnlessNaN(Fmsub(a, c, b, rn)); }

inline double Fsqrt(double b, std::uint32_t rn = 0) noexcept {
    double nan;
    if (FirstNaN(nan, b)) {
        return nan;
    }
    volatile double x = b;
    return b < 0 ? DefaultNaN() : Rounded(rn, [&] { return std::sqrt(x); });
}

// fsel: (A, B, C) = the compared value, the value for negative or NaN, the value for >= 0.
inline double Fsel(double a, double b, double c) noexcept { return a >= 0.0 ? c : b; }

inline double Frsqrte(double b) noexcept {
    double nan;
    if (FirstNaN(nan, b)) {
        return nan;
    }
    if (b == 0.0) {
        return std::signbit(b) ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (b < 0) {
        return DefaultNaN();
    }
    volatile double x = b;
    return Rounded(0, [&] { return 1.0 / std::sqrt(x); });
}

// ---- Single precision -----------------------------------------------------------------------------

// Round to odd through the host's floating-point environment costs far more than the arithmetic,
// and nearly every operand of a single instruction is a single (lfs and every single instruction
// produce one). For single operands the result is computed directly:
// - the product of two singles is exact in double; a sum, difference or quotient rounded to double
//   and then to single in the same mode is the single rounded once from the exact value (nearest:
//   53 >= 2 * 24 + 2 bits make the double rounding innocuous; directed modes: rounding to a grid
//   and then to a coarser one in the same direction is rounding once), so these need only the host
//   mode to match RN; an infinite operand gives an exact infinity, zero or invalid operation, so
//   infinities take this path too;
// - a multiply-add rounds to odd from the exact error of its sum (a two-sum in nearest, the product
//   being exact), so it takes this path only in nearest and with finite operands.
// Other operands (doubles, NaNs) take the round-to-odd path above. The direct forms pin their
// operands and result, so the compiler cannot move their arithmetic into a neighbouring helper's
// switch of the host's mode.
inline bool IsFiniteSingle(double value) noexcept {
    return std::fabs(value) <= static_cast<double>(std::numeric_limits<float>::max()) &&
           static_cast<double>(static_cast<float>(value)) == value;
}
// A single or a signed infinity (not a NaN, which compares unequal to itself).
inline bool IsSingle(double value) noexcept { return static_cast<double>(static_cast<float>(value)) == value; }
inline double ToSingle(double value) noexcept { return static_cast<double>(static_cast<float>(value)); }

// True when the single operands may skip round to odd: the host rounds as RN says.
inline bool DirectSingles(std::uint32_t rn, double a, double b) noexcept {
    return IsSingle(a) && IsSingle(b) && HostRoundsAs(rn);
}

// a * c + b rounded once to single in nearest; a, c and b finite singles, the host in nearest.
inline double FusedSingleNearest(double a, double c, double b) noexcept {
    a = Pinned(a);
    c = Pinned(c);
    b = Pinned(b);
    const double product = a * c;  // exact: 24 + 24 bits, exponents well inside double's range
    const double sum = product + b;
    const double bPart = sum - product;
    const double error = (product - (sum - bPart)) + (b - bPart);  // sum + error == product + b
    std::uint64_t bits = DoubleBits(sum);
    if (error != 0.0) {
        // Inexact (so sum is not zero): toward zero from the exact value, then the sticky last bit.
        if ((error > 0.0) != (sum > 0.0)) bits -= 1;
        bits |= 1u;
    }
    return Pinned(ToSingle(BitsDouble(bits)));
}
// a op b rounded to double and then to single, pinned to where the helper stands; an invalid
// operation gives the default NaN.
template <class Op>
double DirectSingle(double a, double b, Op op) noexcept {
    return Canonical(Pinned(ToSingle(op(Pinned(a), Pinned(b)))));
}
inline bool DirectFusedSingles(std::uint32_t rn, double a, double c, double b) noexcept {
    return (rn & 3u) == 0 && IsFiniteSingle(a) && IsFiniteSingle(c) && IsFiniteSingle(b) && HostRoundsAs(rn);
}

// The round-to-odd path of a two-operand single operation (a NaN or double operand, or a host mode
// other than RN's). The operands are read after the mode switch.
template <class Op>
KAVREL_RUNTIME_RARE_PATH double SingleThroughOdd(double a, double b, std::uint32_t rn, Op op) noexcept {
    double nan;
    if (FirstNaN(nan, a, b)) return RoundToSingle(nan);
    volatile double x = a, y = b;
    return Canonical(SingleOnce([&] { return op(static_cast<double>(x), static_cast<double>(y)); }, rn));
}
// The same for A * C + B (B negated for the subtracting forms).
template <bool Subtract>
KAVREL_RUNTIME_RARE_PATH double FusedSingleThroughOdd(double a, double c, double b, std::uint32_t rn) noexcept {
    double nan;
    if (FirstNaN(nan, a, b, c)) return RoundToSingle(nan);
    volatile double x = a, y = c, z = Subtract ? -b : b;
    return Canonical(SingleOnce([&] { return std::fma(x, y, z); }, rn));
}

inline double Fadds(double a, double b, std::uint32_t rn = 0) noexcept {
    constexpr auto op = [](double x, double y) { return x + y; };
    return DirectSingles(rn, a, b) ? DirectSingle(a, b, op) : SingleThroughOdd(a, b, rn, op);
}
inline double Fsubs(double a, double b, std::uint32_t rn = 0) noexcept {
    constexpr auto op = [](double x, double y) { return x - y; };
    return DirectSingles(rn, a, b) ? DirectSingle(a, b, op) : SingleThroughOdd(a, b, rn, op);
}
inline double Fmuls(double a, double c, std::uint32_t rn = 0) noexcept {
    constexpr auto op = [](double x, double y) { return x * y; };
    return DirectSingles(rn, a, c) ? DirectSingle(a, c, op) : SingleThroughOdd(a, c, rn, op);
}
inline double Fdivs(double a, double b, std::uint32_t rn = 0) noexcept {
    constexpr auto op = [](double x, double y) { return x / y; };
    return DirectSingles(rn, a, b) ? DirectSingle(a, b, op) : SingleThroughOdd(a, b, rn, op);
}
inline double Fmadds(double a, double c, double b, std::uint32_t rn = 0) noexcept {
    return DirectFusedSingles(rn, a, c, b) ? FusedSingleNearest(a, c, b) : FusedSingleThroughOdd<false>(a, c, b, rn);
}
inline double Fmsubs(double a, double c, double b, std::uint32_t rn = 0) noexcept {
    return DirectFusedSingles(rn, a, c, b) ? FusedSingleNearest(a, c, -b) : FusedSingleThroughOdd<true>(a, c, b, rn);
}
inline double Fnmadds(double a, double c, double b, std::uint32_t rn = 0) noexcept {
    return NegateUnlessNaN(Fmadds(a, c, b, rn));
}
inline double Fnmsubs(double a, double c, double b, std::uint32_t rn = 0) noexcept {
    return NegateUnlessNaN(Fmsubs(a, c, b, rn));
}

inline double Fres(double b, std::uint32_t rn = 0) noexcept {
    double nan;
    if (FirstNaN(nan, b)) return RoundToSingle(nan);
    volatile double x = b;
    return SingleOnce([&] { return 1.0 / x; }, rn);
}

// ---- Conversion to integer ------------------------------------------------------------------------

// Rounding modes of FPSCR[RN]: 0 nearest even, 1 toward zero, 2 toward +inf, 3 toward -inf.
inline double RoundIntegral(double value, std::uint32_t mode) noexcept {
    switch (mode & 3u) {
        case 1: return std::trunc(value);
        case 2: return std::ceil(value);
        case 3: return std::floor(value);
        default: {
            const double floor = std::floor(value);
            const double diff = value - floor;
            if (diff > 0.5) return floor + 1.0;
            if (diff < 0.5) return floor;
            return std::fmod(floor, 2.0) == 0.0 ? floor : floor + 1.0;
        }
    }
}

// The 64-bit image fctiw/fctiwz leave in an FPR: the saturated word in the low half.
inline std::uint64_t ConvertToIntegerWordImage(double value, std::uint32_t roundingMode) noexcept {
    std::uint32_t word;
    if (std::isnan(value)) {
        word = 0x80000000u;
    } else {
        const double r = RoundIntegral(value, roundingMode);
        if (r >= 2147483648.0) {
            word = 0x7FFFFFFFu;
        } else if (r < -2147483648.0) {
            word = 0x80000000u;
        } else {
            word = static_cast<std::uint32_t>(static_cast<std::int32_t>(r));
        }
    }
    return IntegerImageHigh | word;
}

// ---- Compare --------------------------------------------------------------------------------------

// CR nibble of fcmpu/fcmpo: lt 8, gt 4, eq 2, unordered 1.
inline std::uint32_t CompareFloat(double a, double b) noexcept {
    if (std::isnan(a) || std::isnan(b)) return 1u;
    return a < b ? 8u : a > b ? 4u : 2u;
}

// ---- FPSCR ----------------------------------------------------------------------------------------

inline constexpr std::uint32_t FpscrFx = 0x80000000u;
inline constexpr std::uint32_t FpscrFex = 0x40000000u;
inline constexpr std::uint32_t FpscrVx = 0x20000000u;
inline constexpr std::uint32_t FpscrVxDetails = 0x01F80700u;  // VXSNAN..VXVC, VXSOFT, VXSQRT, VXCVI
// Sticky exception bits (FX, OX, UX, ZX, XX and every VX detail): what mcrfs clears.
inline constexpr std::uint32_t FpscrExceptionBits = 0x9FF80700u;

// FEX and VX are summaries, never set directly.
// Bit 20 (0x800) is reserved: it reads as 0 whatever is written to it.
inline constexpr std::uint32_t FpscrReserved = 0x00000800u;

constexpr std::uint32_t FpscrWithSummaries(std::uint32_t fpscr) noexcept {
    std::uint32_t value = fpscr & ~(FpscrFex | FpscrVx | FpscrReserved);
    if ((value & FpscrVxDetails) != 0) value |= FpscrVx;
    const std::uint32_t enabled = (value >> 3) & 0x1Fu;           // VE OE UE ZE XE
    const std::uint32_t raised = ((value & FpscrVx) != 0 ? 0x10u : 0u) | ((value >> 25) & 0xFu);  // VX OX UX ZX XX
    if ((enabled & raised) != 0) value |= FpscrFex;
    return value;
}

// mtfsf: FM bit 7 selects field 0 (the most significant nibble).
constexpr std::uint32_t Mtfsf(std::uint32_t fpscr, std::uint32_t fieldMask, std::uint64_t sourceImage) noexcept {
    std::uint32_t mask = 0;
    for (std::uint32_t i = 0; i < 8; ++i) {
        if ((fieldMask >> i) & 1u) mask |= 0xFu << (4u * i);
    }
    const auto source = static_cast<std::uint32_t>(sourceImage);
    return FpscrWithSummaries((fpscr & ~mask) | (source & mask));
}

constexpr std::uint32_t Mtfsfi(std::uint32_t fpscr, std::uint32_t field, std::uint32_t immediate) noexcept {
    const std::uint32_t shift = 28u - 4u * (field & 7u);
    return FpscrWithSummaries((fpscr & ~(0xFu << shift)) | ((immediate & 0xFu) << shift));
}

constexpr std::uint32_t Mtfsb0(std::uint32_t fpscr, std::uint32_t bit) noexcept {
    return FpscrWithSummaries(fpscr & ~(1u << (31u - (bit & 31u))));
}

// Setting an exception bit that was clear also sets FX.
constexpr std::uint32_t Mtfsb1(std::uint32_t fpscr, std::uint32_t bit) noexcept {
    const std::uint32_t mask = 1u << (31u - (bit & 31u));
    std::uint32_t value = fpscr | mask;
    if ((mask & FpscrExceptionBits & ~FpscrFx) != 0 && (fpscr & mask) == 0) value |= FpscrFx;
    return FpscrWithSummaries(value);
}

// mcrfs: the field's nibble, and the FPSCR with the copied exception bits cleared.
constexpr std::uint32_t McrfsField(std::uint32_t fpscr, std::uint32_t field) noexcept {
    return (fpscr >> (28u - 4u * (field & 7u))) & 0xFu;
}
constexpr std::uint32_t McrfsClear(std::uint32_t fpscr, std::uint32_t field) noexcept {
    const std::uint32_t mask = (0xFu << (28u - 4u * (field & 7u))) & FpscrExceptionBits;
    return FpscrWithSummaries(fpscr & ~mask);
}

inline std::uint64_t MffsImage(std::uint32_t fpscr) noexcept { return IntegerImageHigh | fpscr; }

}  // namespace kavrel::runtime

#undef KAVREL_RUNTIME_RARE_PATH
