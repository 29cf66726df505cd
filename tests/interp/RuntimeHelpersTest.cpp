// The runtime helper semantics at their edges (carry and overflow, guest shifts and divisions,
// single rounding from the exact value, stfs without rounding, conversion saturation, NaN rules,
// FPSCR summaries, quantisation clamps), the raw branch conditions, and the interpreter's SSA
// version check. The common paths are covered by the guest program's QEMU results.

#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <limits>
#include <vector>

#include "interp/ConditionExpression.h"
#include "interp/IrInterpreter.h"
#include "runtime/PairedSingleHelpers.h"
#include "runtime/PpcFloatHelpers.h"
#include "runtime/PpcIntegerHelpers.h"

namespace kavrel::testing::interp {
namespace {

namespace rt = kavrel::runtime;

TEST(RuntimeHelpers, CarryOverflowShiftAndDivide) {
    struct Case {
        const char* Name;
        rt::XerResult Got;
        rt::XerResult Expected;
    };
    const Case cases[] = {
        {"addo overflow sets OV and SO", rt::Addo(0, 0x7FFFFFFF, 1), {0x80000000u, rt::XerOv | rt::XerSo}},
        {"addo clears OV, keeps SO", rt::Addo(rt::XerOv | rt::XerSo, 1, 1), {2u, rt::XerSo}},
        {"addco carry out", rt::Addco(0, 0xFFFFFFFF, 1), {0u, rt::XerCa}},
        {"addeo uses CA", rt::Addeo(rt::XerCa, 1, 1), {3u, 0}},
        {"subfo is rB - rA", rt::Subfo(0, 5, 3), {0xFFFFFFFEu, 0}},
        {"subfco no borrow sets CA", rt::Subfco(0, 3, 5), {2u, rt::XerCa}},
        {"subfeo with CA clear", rt::Subfeo(0, 3, 5), {1u, rt::XerCa}},
        {"nego of the minimum overflows", rt::Nego(0, 0x80000000), {0x80000000u, rt::XerOv | rt::XerSo}},
        {"addmeo of 0 without CA", rt::Addmeo(0, 0), {0xFFFFFFFFu, 0}},
        {"subfzeo of 0 with CA", rt::Subfzeo(rt::XerCa, 0), {0u, rt::XerCa}},
        {"mullwo overflow", rt::Mullwo(0, 0x10000, 0x10000), {0u, rt::XerOv | rt::XerSo}},
        {"divwo by zero", rt::Divwo(0, 5, 0), {0u, rt::XerOv | rt::XerSo}},
        {"divwo negative by zero", rt::Divwo(0, 0xFFFFFFFB, 0), {0xFFFFFFFFu, rt::XerOv | rt::XerSo}},
        {"divwuo by zero", rt::Divwuo(0, 5, 0), {0u, rt::XerOv | rt::XerSo}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.Got, c.Expected) << c.Name;

    EXPECT_EQ(rt::UpdateCarryAdd(0, 0xFFFFFFFF, 0, 1), rt::XerCa);
    EXPECT_EQ(rt::UpdateCarrySub(rt::XerCa, 2, 3), 0u);
    EXPECT_EQ(rt::UpdateCarryShiftRight(0, 0xFFFFFFFF, 1), rt::XerCa);
    EXPECT_EQ(rt::UpdateCarryShiftRight(0, 0xFFFFFFF0, 4), 0u);   // only zeros shifted out
    EXPECT_EQ(rt::UpdateCarryShiftRight(0, 0x80000000, 40), rt::XerCa);
    EXPECT_EQ(rt::UpdateCarryShiftRight(0, 0x7FFFFFFF, 40), 0u);  // positive: never
    EXPECT_EQ(rt::Slw(1, 32), 0u);
    EXPECT_EQ(rt::Srw(0x80000000, 63), 0u);
    EXPECT_EQ(rt::Sraw(0x80000000, 35), 0xFFFFFFFFu);
    EXPECT_EQ(rt::Sraw(0x80000000, 4), 0xF8000000u);
    EXPECT_EQ(rt::Divw(0x80000000, 0xFFFFFFFF), 0xFFFFFFFFu);
    EXPECT_EQ(rt::Divw(0xFFFFFF9C, 7), 0xFFFFFFF2u);  // -100 / 7 truncates
    EXPECT_EQ(rt::Mulhw(0xC0000000, 0x12345), 0xFFFFB72Eu);
    EXPECT_EQ(rt::Cntlzw(0), 32u);
}

TEST(RuntimeHelpers, ConditionRegisterLogicAndMoves) {
    const std::uint32_t cr = 0x20000000;  // cr0 eq
    EXPECT_EQ(rt::CrLogical(cr, 7, 31, 2, 6), 0x20000001u);        // cror 31, eq0, eq1
    EXPECT_EQ(rt::CrLogical(cr, 0, 2, 2, 2), 0u);                  // crnor clears
    EXPECT_EQ(rt::CrLogical(0, 5, 6, 0, 1), 0x02000000u);           // creqv of two zeros
    EXPECT_EQ(rt::Mcrf(0x80000000, 7, 0), 0x80000008u);
    EXPECT_EQ(rt::Mcrxr(0, rt::XerSo | rt::XerCa, 1), 0x0A000000u);
    EXPECT_EQ(rt::CompareSigned(0xFFFFFFFF, 1, rt::XerSo), 9u);
    EXPECT_EQ(rt::CompareUnsigned(0xFFFFFFFF, 1, 0), 4u);
    EXPECT_TRUE(rt::TrapWordCondition(16, 0xFFFFFFFF, 0));
    EXPECT_FALSE(rt::TrapWordCondition(2, 0xFFFFFFFF, 0));
}

double D(std::uint64_t bits) { return rt::BitsDouble(bits); }

TEST(RuntimeHelpers, SinglePrecisionRoundsOnceFromTheExactValue) {
    // 1 + 2^-24 + 2^-80 lies just above the midpoint between 1 and 1 + 2^-23: rounding to double
    // first would land on the midpoint and then round to even (1.0).
    const double b = 1.0 + std::ldexp(1.0, -24);
    const double tiny = std::ldexp(1.0, -40);
    EXPECT_EQ(rt::DoubleBits(rt::Fmadds(tiny, tiny, b)), rt::DoubleBits(1.0 + std::ldexp(1.0, -23)));
    EXPECT_EQ(rt::DoubleBits(rt::Fadds(b, std::ldexp(1.0, -80))), rt::DoubleBits(1.0 + std::ldexp(1.0, -23)));
    EXPECT_EQ(rt::DoubleBits(rt::Fadds(b, 0.0)), rt::DoubleBits(1.0));  // an exact tie rounds to even
    EXPECT_EQ(rt::DoubleBits(rt::Fmadd(tiny, tiny, b)), rt::DoubleBits(b));
    EXPECT_EQ(rt::DoubleBits(rt::Fnmsubs(2.0, 3.0, 1.0)), rt::DoubleBits(-5.0));
    // Single overflow gives infinity, not the largest finite value.
    EXPECT_TRUE(std::isinf(rt::Fmuls(1e30, 1e30)));
}

// Single operands skip round to odd through the host environment (the common case, kept fast);
// the result must be bit for bit the round-to-odd one in every mode, including ties, cancellation,
// denormal and overflowing results, infinite operands, a few doubles among the singles, and a
// multiply-add whose exact sum lies next to a midpoint; also when the caller says the host already
// rounds as RN (no mode read).
TEST(RuntimeHelpers, SingleOperandsRoundLikeRoundToOdd) {
    std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 3.0, 0.1f, -0.7f, 1.0f + 0x1p-23f, 1.0f + 0x1p-12f, 1.0f - 0x1p-24f,
                                  0x1p-149f, -0x1p-149f, 0x1p-126f, 0x1.fffffcp-127f, 0x1p-75f, 0x1p+64f,
                                  std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), 0x1.800002p+0f,
                                  0x1p+127f, 0x1.000002p-100f, 16777215.0f, 16777216.0f, -0x1.fffffep+23f,
                                  std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                  // Doubles that are no singles take the round-to-odd path.
                                  1.0 / 3.0, 1.0 + 0x1p-30, -0x1.0000001p-130, 0x1p+200, 0x1p-1074};
    std::uint32_t random = 0x2545F491u;
    const auto next = [&random] {
        random ^= random << 13;
        random ^= random >> 17;
        random ^= random << 5;
        return random;
    };
    for (int i = 0; i < 300; ++i) {
        std::uint32_t bits = next();
        if ((bits & 0x7F800000u) == 0x7F800000u) bits &= ~0x00800000u;  // no infinities or NaNs
        if (i % 3 == 0) bits = (bits & 0x807FFFFFu) | ((120u + (bits >> 23) % 16u) << 23);  // close exponents
        values.push_back(static_cast<double>(std::bit_cast<float>(bits)));
    }
    const auto reference = [](auto op, std::uint32_t rn) { return rt::DoubleBits(rt::Canonical(rt::SingleOnce(op, rn))); };
    std::size_t mismatches = 0;
    const auto check = [&mismatches](const char* what, double a, double b, std::uint64_t got, std::uint64_t expected) {
        if (got != expected && ++mismatches <= 10) {
            ADD_FAILURE() << what << " " << std::hexfloat << a << ", " << b << ": " << std::hex << got << " != " << expected;
        }
    };
    const int saved = std::fegetround();
    // The host's mode as the test runtime keeps it (RN's), and nearest whatever RN says.
    for (std::uint32_t run = 0; run < 7; ++run) {
        const std::uint32_t rn = run < 4 ? run : run - 3;
        std::fesetround(run < 4 ? rt::HostRounding(rn) : FE_TONEAREST);
        // The caller's word that the host rounds as RN holds only in the first four runs.
        const std::uint32_t follows = run < 4 ? rn | rt::HostFollowsRn : rn;
        for (const double a : values) {
            for (const double b : values) {
                volatile double x = a, y = b;
                const std::uint64_t sum = reference([&] { return x + y; }, rn);
                const std::uint64_t difference = reference([&] { return x - y; }, rn);
                const std::uint64_t product = reference([&] { return x * y; }, rn);
                const std::uint64_t quotient = reference([&] { return x / y; }, rn);
                for (const std::uint32_t mode : {rn, follows}) {
                    check("fadds", a, b, rt::DoubleBits(rt::Fadds(a, b, mode)), sum);
                    check("fsubs", a, b, rt::DoubleBits(rt::Fsubs(a, b, mode)), difference);
                    check("fmuls", a, b, rt::DoubleBits(rt::Fmuls(a, b, mode)), product);
                    check("fdivs", a, b, rt::DoubleBits(rt::Fdivs(a, b, mode)), quotient);
                }
            }
        }
    }
    std::fesetround(FE_TONEAREST);
    // Multiply-adds: products next to a single midpoint with addends that break the tie either way,
    // and random triples.
    const double near = 1.0 + 0x1p-12;  // near * near = 1 + 2^-11 + 2^-24, a midpoint of singles
    const std::vector<double> addends = {0.0, -0.0, 0x1p-60, -0x1p-60, 0x1p-149, -0x1p-149, -1.0, -near * near + 0x1p-24, 1e-30};
    const auto checkFused = [&](double a, double c, double b) {
        volatile double x = a, y = c, z = b;
        for (const std::uint32_t mode : {0u, rt::HostFollowsRn}) {
            check("fmadds", a, b, rt::DoubleBits(rt::Fmadds(a, c, b, mode)), reference([&] { return std::fma(x, y, z); }, 0));
            check("fmsubs", a, b, rt::DoubleBits(rt::Fmsubs(a, c, b, mode)), reference([&] { return std::fma(x, y, -z); }, 0));
            check("fnmadds", a, b, rt::DoubleBits(rt::Fnmadds(a, c, b, mode)),
                  rt::DoubleBits(rt::NegateUnlessNaN(rt::BitsDouble(reference([&] { return std::fma(x, y, z); }, 0)))));
        }
    };
    for (const double b : addends) {
        if (!rt::IsFiniteSingle(b)) continue;
        checkFused(near, near, b);
        checkFused(-near, near, b);
    }
    EXPECT_EQ(rt::DoubleBits(rt::Fmadds(near, near, 0x1p-60)), rt::DoubleBits(1.0 + 0x1p-11 + 0x1p-23));
    EXPECT_EQ(rt::DoubleBits(rt::Fmadds(near, near, 0.0)), rt::DoubleBits(1.0 + 0x1p-11));  // tie to even
    for (std::size_t i = 0; i + 2 < values.size(); ++i) {
        for (std::size_t j = 0; j < values.size(); j += 7) checkFused(values[i], values[j], values[i + 2]);
    }
    std::fesetround(saved);
    EXPECT_EQ(mismatches, 0u);
}

// With the host already rounding as RN, double multiply-adds take the host's FMA instruction when
// it has one (else libm) and look at their operands only for a NaN result; single rounding skips
// the mode switch. Each must give libm's fma in the mode set for the operation, bit for bit: exact
// zeros whose sign depends on the mode, ties, results next to overflow and in the denormals, NaN
// operands in every position (the first in A, B, C order comes through quieted) and invalid
// products.
TEST(RuntimeHelpers, DoubleMultiplyAddInTheHostsModeMatchesLibm) {
    const double inf = std::numeric_limits<double>::infinity();
    const double qa = D(0x7FF8000000000011ull), qb = D(0xFFF8000000000022ull), sc = D(0x7FF0000000000033ull);
    struct Triple {
        double A, C, B;
    };
    std::vector<Triple> triples = {
        {1.0, 1.0, -1.0},                            // exact zero: -0 only toward -inf
        {-1.0, 1.0, 1.0},        {0.0, -0.0, 0.0},   {-0.0, 0.0, -0.0},
        {1.0 + 0x1p-52, 1.0 + 0x1p-52, 0.0},         // the product's low bits decide
        {1.0 + 0x1p-27, 1.0 - 0x1p-27, -1.0},        // cancellation leaves only the rounding error
        {0x1p+1000, 0x1p+100, 0.0},                  // overflow
        {0x1.fffffffffffffp+1023, 1.0, 0x1p+970},    // next to the largest double
        {0x1p-600, 0x1p-500, 0x1p-1074},             // denormal result
        {0x1p-1074, 0.5, 0.0},                       // halfway to zero
        {3.0, 1.0 / 3.0, -1.0},
        {inf, 0.0, 1.0},         {0.0, inf, qa},     {inf, 1.0, -inf},  // invalid, NaN beats invalid
        {qa, qb, sc},            {1.0, qb, sc},      {1.0, 2.0, sc},    {sc, 1.0, qa},
        {qb, inf, 0.0},
    };
    std::uint64_t random = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 200; ++i) {
        Triple t{};
        for (double* slot : {&t.A, &t.C, &t.B}) {
            random ^= random << 13;
            random ^= random >> 7;
            random ^= random << 17;
            // Exponents within 2^-40..2^40 so that sums cancel and round.
            *slot = D((random & 0x800FFFFFFFFFFFFFull) | (std::uint64_t{1023 - 40 + (random >> 52) % 81} << 52));
        }
        triples.push_back(t);
    }
    std::size_t mismatches = 0;
    const auto check = [&mismatches](const char* what, std::uint32_t rn, const Triple& t, std::uint64_t got, std::uint64_t expected) {
        if (got != expected && ++mismatches <= 10) {
            ADD_FAILURE() << what << " rn " << rn << " " << std::hexfloat << t.A << ", " << t.C << ", " << t.B << ": "
                          << std::hex << got << " != " << expected;
        }
    };
    const int saved = std::fegetround();
    for (std::uint32_t rn = 0; rn < 4; ++rn) {
        std::fesetround(rt::HostRounding(rn));
        const std::uint32_t follows = rn | rt::HostFollowsRn;
        for (const Triple& t : triples) {
            check("fmadd", rn, t, rt::DoubleBits(rt::Fmadd(t.A, t.C, t.B, follows)), rt::DoubleBits(rt::Fmadd(t.A, t.C, t.B, rn)));
            check("fmsub", rn, t, rt::DoubleBits(rt::Fmsub(t.A, t.C, t.B, follows)), rt::DoubleBits(rt::Fmsub(t.A, t.C, t.B, rn)));
            check("fnmadd", rn, t, rt::DoubleBits(rt::Fnmadd(t.A, t.C, t.B, follows)),
                  rt::DoubleBits(rt::Fnmadd(t.A, t.C, t.B, rn)));
            check("fnmsub", rn, t, rt::DoubleBits(rt::Fnmsub(t.A, t.C, t.B, follows)),
                  rt::DoubleBits(rt::Fnmsub(t.A, t.C, t.B, rn)));
            if (!std::isnan(t.A) && !std::isnan(t.B) && !std::isnan(t.C) && !std::isnan(std::fma(t.A, t.C, t.B))) {
                volatile double x = t.A, y = t.C, z = t.B;
                check("host fma", rn, t, rt::DoubleBits(rt::HostFma(t.A, t.C, t.B)), rt::DoubleBits(std::fma(x, y, z)));
            }
            check("frsp", rn, t, rt::DoubleBits(rt::RoundToSingle(t.A, follows)), rt::DoubleBits(rt::RoundToSingle(t.A, rn)));
        }
    }
    // The mode-checking path, from a host in another mode, gives the same as the host-mode path.
    std::fesetround(FE_TONEAREST);
    for (std::uint32_t rn = 1; rn < 4; ++rn) {
        for (const Triple& t : triples) {
            const std::uint64_t viaMode = rt::DoubleBits(rt::Fmadd(t.A, t.C, t.B, rn));
            std::fesetround(rt::HostRounding(rn));
            const std::uint64_t inMode = rt::DoubleBits(rt::Fmadd(t.A, t.C, t.B, rn | rt::HostFollowsRn));
            std::fesetround(FE_TONEAREST);
            check("fmadd from nearest", rn, t, viaMode, inMode);
        }
    }
    std::fesetround(saved);
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(rt::DoubleBits(rt::Fmadd(qb, 1.0, qa, rt::HostFollowsRn)), 0xFFF8000000000022ull);
    EXPECT_EQ(rt::DoubleBits(rt::Fmadd(1.0, sc, qa, rt::HostFollowsRn)), 0x7FF8000000000011ull);  // B before C
    EXPECT_EQ(rt::DoubleBits(rt::Fmsub(inf, 1.0, inf, rt::HostFollowsRn)), rt::DefaultQuietNaN);
}

TEST(RuntimeHelpers, NaNRulesSelectAndEstimates) {
    const double qa = D(0x7FF8000000000001ull);
    const double sb = D(0x7FF0000000000002ull);  // signalling
    EXPECT_EQ(rt::DoubleBits(rt::Fadd(qa, sb)), 0x7FF8000000000001ull);
    EXPECT_EQ(rt::DoubleBits(rt::Fadd(1.0, sb)), 0x7FF8000000000002ull);  // quieted
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(rt::DoubleBits(rt::Fsub(inf, inf)), rt::DefaultQuietNaN);
    EXPECT_EQ(rt::DoubleBits(rt::Fnmadd(qa, 1.0, 1.0)), 0x7FF8000000000001ull);  // NaN sign kept
    EXPECT_EQ(rt::Fsel(-0.0, 1.0, 2.0), 2.0);
    EXPECT_EQ(rt::Fsel(D(rt::DefaultQuietNaN), 1.0, 2.0), 1.0);
    EXPECT_EQ(rt::Fres(4.0), 0.25);
    EXPECT_TRUE(std::isinf(rt::Fres(0.0)));
    EXPECT_EQ(rt::Frsqrte(4.0), 0.5);
    EXPECT_EQ(rt::Frsqrte(-0.0), -inf);
    EXPECT_EQ(rt::DoubleBits(rt::Frsqrte(-1.0)), rt::DefaultQuietNaN);
}

TEST(RuntimeHelpers, ConversionsAndMemoryFormats) {
    struct Case {
        double Value;
        std::uint32_t Mode;
        std::uint32_t Word;
    };
    const Case cases[] = {{2.5, 0, 2},          {3.5, 0, 4},          {-2.5, 0, 0xFFFFFFFE}, {-2.7, 1, 0xFFFFFFFE},
                          {2.1, 2, 3},          {-2.1, 3, 0xFFFFFFFD}, {3e9, 0, 0x7FFFFFFF},  {-3e9, 1, 0x80000000},
                          {std::nan(""), 0, 0x80000000}};
    for (const auto& c : cases) {
        EXPECT_EQ(rt::ConvertToIntegerWordImage(c.Value, c.Mode), rt::IntegerImageHigh | c.Word) << c.Value << " mode " << c.Mode;
    }
    // stfs selects bits without rounding; below the single range it denormalises.
    EXPECT_EQ(rt::DoubleToSingleBits(rt::DoubleBits(1.0 + std::ldexp(1.0, -24) + std::ldexp(1.0, -30))), 0x3F800000u);
    EXPECT_EQ(rt::DoubleToSingleBits(rt::DoubleBits(std::ldexp(1.0, -130))), 0x00080000u);
    EXPECT_EQ(rt::DoubleToSingleBits(rt::DoubleBits(-1.5)), 0xBFC00000u);
    // lfs keeps a signalling NaN signalling.
    EXPECT_EQ(rt::SingleToDoubleBits(0x7F800001u), 0x7FF0000020000000ull);
    EXPECT_EQ(rt::SingleToDoubleBits(0x00000001u), rt::DoubleBits(std::ldexp(1.0, -149)));
}

TEST(RuntimeHelpers, FpscrMovesKeepTheSummaries) {
    EXPECT_EQ(rt::Mtfsb1(0, 3), rt::FpscrFx | 0x10000000u);                     // OX sets FX
    EXPECT_EQ(rt::Mtfsb1(0, 25), 0x40u);                                         // OE is no exception
    EXPECT_EQ(rt::Mtfsf(0, 0xFF, 0x01000000u), 0x21000000u);                     // VXSNAN -> VX
    EXPECT_EQ(rt::Mtfsf(0, 0xFF, 0x01000080u), 0x61000080u);                     // VX and VE -> FEX
    EXPECT_EQ(rt::Mtfsf(0, 0xFF, 0x60000000u), 0u);                              // summaries are not set directly
    EXPECT_EQ(rt::Mtfsfi(0, 7, 3), 3u);
    EXPECT_EQ(rt::McrfsField(0x91000000u, 0), 9u);
    EXPECT_EQ(rt::McrfsClear(0x91000003u, 0), 0x01000003u | rt::FpscrVx);        // FX, OX cleared
}

TEST(RuntimeHelpers, Quantisation) {
    const rt::QuantisationFormat u8{4, 0};
    const rt::QuantisationFormat s16Scaled{7, 8};
    EXPECT_EQ(rt::Quantise(300.0, u8), 255u);
    EXPECT_EQ(rt::Quantise(-3.0, u8), 0u);
    EXPECT_EQ(rt::Quantise(std::nan(""), u8), 0u);
    EXPECT_EQ(rt::Quantise(1.5, s16Scaled), 0x0180u);
    EXPECT_EQ(rt::Quantise(-1.0, s16Scaled), 0xFF00u);
    EXPECT_EQ(rt::Quantise(200.0, {6, 0}), 0x7Fu);
    EXPECT_EQ(rt::Quantise(2.9, {5, 0}), 2u);  // toward zero
    EXPECT_EQ(rt::Dequantise(0x8000, s16Scaled), -128.0);
    EXPECT_EQ(rt::Dequantise(0xFB, {6, 0}), -5.0);
    EXPECT_EQ(rt::Dequantise(0x3FC00000u, {0, 5}), 1.5);  // float ignores the scale
    EXPECT_EQ(rt::LoadFormat(0x08070000u).Scale, 8);
    EXPECT_EQ(rt::StoreFormat(0x00003F07u).Scale, -1);
    const rt::PairedSingle a{1.5, 2.25};
    const rt::PairedSingle b{0.5, 4.0};
    EXPECT_EQ(rt::PsSum1(a, b, a).Ps1, 5.5);
    EXPECT_EQ(rt::PsSel(a, {-1.0, 0.0}, b).Ps0, 0.5);
    EXPECT_EQ(rt::PsSel(a, {-1.0, 0.0}, b).Ps1, 2.25);
}

TEST(ConditionExpressionTest, LifterConditionTexts) {
    GuestState state;
    state.Cr = 0x20000000;  // cr0 eq
    state.Ctr() = 1;
    struct Case {
        const char* Text;
        bool Expected;
    };
    const Case cases[] = {
        {"((true) && ((GetCRBit(ctx, 0, 2) == true)))", true},
        {"((true) && ((GetCRBit(ctx, 1, 2) == false)))", true},
        {"(((((ctx->ctr != 0) ^ false))) && (true))", true},
        {"(((((ctx->ctr != 0) ^ true))) && ((GetCRBit(ctx, 0, 2) == true)))", false},
        {"((true) && (true))", true},
        {"!(1 == 2) || false", true},
    };
    for (const auto& c : cases) EXPECT_EQ(ConditionExpression::Evaluate(c.Text, state), c.Expected) << c.Text;
    EXPECT_THROW(ConditionExpression::Evaluate("ctx->lr", state), core::FormatError);
    EXPECT_THROW(ConditionExpression::Evaluate("(GetCRBit(ctx, 9, 0))", state), core::FormatError);
}

// A hand-made SSA function that reads r3_1 after r3_2 was defined: the stale read is reported.
TEST(IrInterpreterTest, StaleSsaVersionReadIsReported) {
    namespace ir = core::ir;
    auto function = std::make_shared<ir::IrFunction>(ir::IrFunction{
        "stale", "0x80000000",
        ir::MakeIrBlockList({ir::IrBasicBlock{
            "0x80000000", ir::MakeIrInstructionList({ir::IrAssign{"r3_1", ir::IrValue::Imm(5)},
                                                     ir::IrAssign{"r3_2", ir::IrValue::Imm(6)},
                                                     ir::IrAssign{"r4_1", ir::IrValue::Register("r3_1")},
                                                     ir::IrReturn{}})}})});
    GuestState state;
    GuestMemory memory(0x80000000, 0x100);
    IrInterpreter interpreter(state, memory, [&](std::uint32_t) -> const ir::IrFunction& { return *function; });
    EXPECT_THROW(interpreter.Run(0x80000000), SsaViolationError);

    // Without the check the read goes to the register, as the emitted code's would.
    InterpreterOptions unchecked;
    unchecked.CheckSsaVersions = false;
    IrInterpreter plain(state, memory, [&](std::uint32_t) -> const ir::IrFunction& { return *function; }, unchecked);
    EXPECT_EQ(plain.Run(0x80000000), StopReason::Returned);
    EXPECT_EQ(state.Gpr[4], 6u);
}

}  // namespace
}  // namespace kavrel::testing::interp
