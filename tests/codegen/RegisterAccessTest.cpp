/*
 * Checks how the emitter reads guest register names. ClassifyName strips a version suffix and
 * sorts the base into GPR, FPR, CR field, other hardware or none, with an index, and its float
 * rule is compared row by row with the analyses' strict checker. The same names are then mapped to
 * context fields or plain locals when read and written, and constants are printed so that negative
 * RAM-like values assigned to unsigned registers appear as hex addresses. Another test shows which
 * recorded local labels an emission context turns into addresses.
 */
#include <gtest/gtest.h>

#include "EmitterTestSupport.h"
#include <optional>
#include <set>
#include <utility>

#include "core/codegen/RegisterAccess.h"
#include "core/ir/GuestRegisterNames.h"

namespace kavrel::testing::codegen {
namespace {

using cg::RegisterAccess;
using cg::RegisterKind;
using irb::C;
using irb::R;

TEST(RegisterAccessTest, ClassifiesNamesByTheirVersionStrippedBase) {
    struct Case {
        const char* name;
        RegisterKind kind;
        int index;
    };
    // r03 is accepted despite its leading zero, while R3, r32, a non-numeric version and cr8 are
    // not; CR and XER match in uppercase, and gqr3 keeps index 3 though it counts as other
    // hardware.
    const Case cases[] = {
        {"r3", RegisterKind::Gpr, 3},         {"r3_12", RegisterKind::Gpr, 3},
        {"r31", RegisterKind::Gpr, 31},       {"r03", RegisterKind::Gpr, 3},
        {"r32", RegisterKind::None, -1},      {"f40", RegisterKind::None, -1},
        {"r3_x", RegisterKind::None, -1},     {"R3", RegisterKind::None, -1},
        {"f1_2", RegisterKind::Fpr, 1},       {"cr6", RegisterKind::CrField, 6},
        {"CR2_5", RegisterKind::CrField, 2},  {"cr8", RegisterKind::None, -1},
        {"ctr", RegisterKind::OtherHardware, -1}, {"XER_4", RegisterKind::OtherHardware, -1},
        {"gqr3", RegisterKind::OtherHardware, 3}, {"hid2", RegisterKind::OtherHardware, -1},
        {"fpscr", RegisterKind::None, -1},    {"abi_saved_lr_3", RegisterKind::None, -1},
    };
    for (const Case& c : cases) {
        const cg::RegisterClass actual = RegisterAccess::ClassifyName(c.name);
        EXPECT_EQ(actual.Kind, c.kind) << c.name;
        EXPECT_EQ(actual.Index, c.index) << c.name;
    }
    int index = -1;
    // Unlike ClassifyName, the GPR parser accepts uppercase R3; a failed parse resets the index to
    // -1.
    EXPECT_TRUE(RegisterAccess::TryParseGprRegisterIndex("R3", index));
    EXPECT_EQ(index, 3);
    EXPECT_FALSE(RegisterAccess::TryParseFloatRegisterIndex("f32", index));
    EXPECT_EQ(index, -1);
    // abi_saved_lr_3 ends in digits yet comes back whole, while r3_12 drops its version to r3.
    EXPECT_EQ(RegisterAccess::GetRegisterBaseName("abi_saved_lr_3"), "abi_saved_lr_3");
    EXPECT_EQ(RegisterAccess::GetRegisterBaseName("r3_12"), "r3");
}

// The emitter classifies float registers by the analyses' strict rule, except where that rule
// reads a name the emitter keeps as a local: a lone trailing "_" or a version of other decimal
// digits than ASCII (both an SSA version to the analyses, never made by a producer).
TEST(RegisterAccessTest, FloatRegistersFollowTheStrictRuleOfTheAnalyses) {
    struct Case {
        const char* name;
        int index;  // -1: no FPR
        bool analysesAgree;
    };
    const Case cases[] = {
        {"f0", 0, true},          {"f1", 1, true},         {"f31", 31, true},       {"f32", -1, true},
        {"f01", 1, true},         {"f00", 0, true},        {"f09_3", 9, true},      {"f1_12", 1, true},
        {"F1", -1, true},         {"f", -1, true},         {"f1x", -1, true},       {"f1_x", -1, true},
        {"f1_2_3", -1, true},     {"f100", -1, true},      {"f-1", -1, true},       {"f+1", -1, true},
        {"f 1", -1, true},        {"fpscr", -1, true},     {"fx_1", -1, true},      {"_f1", -1, true},
        {"f1_", -1, false},       {"f1_\u0663", -1, false},  // ARABIC-INDIC DIGIT THREE
    };
    for (const Case& c : cases) {
        const cg::RegisterClass actual = RegisterAccess::ClassifyName(c.name);
        // A non-FPR kind is folded to -1 so one column checks both the kind and the index.
        EXPECT_EQ(actual.Kind == RegisterKind::Fpr ? actual.Index : -1, c.index) << c.name;
        EXPECT_EQ(RegisterAccess::IsFloatRegister(c.name), c.index >= 0) << c.name;
        // The last column records whether the emitter agrees with IsFloatRegisterStrict; the two
        // final rows are the ones marked false.
        EXPECT_EQ(RegisterAccess::IsFloatRegister(c.name) == core::ir::GuestRegisterNames::IsFloatRegisterStrict(c.name),
                  c.analysesAgree)
            << c.name;
    }
}

// Only the "loc_" labels the emitter writes count; the block-label reader's other spellings do not.
TEST(RegisterAccessTest, EmittedLocalLabelsAreReadAsTheirAddress) {
    // Accepted labels are loc_ followed by up to eight hex digits in either case, with a trailing
    // space tolerated; a 0x prefix, a sign, a suffix, a leading space, uppercase LOC_ or nine
    // digits record nothing.
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"loc_80001000", 0x80001000u}, {"loc_0000abcd", 0xABCDu},  {"loc_FFFFFFFF", 0xFFFFFFFFu},
        {"loc_80001000 ", 0x80001000u}, {"loc_", std::nullopt},   {"loc_100000000", std::nullopt},
        {"loc_80001000_1", std::nullopt}, {"loc_indirect_ctr_80001000", std::nullopt},
        {"loc_0x80001000", std::nullopt}, {"loc_-1", std::nullopt}, {"LOC_80001000", std::nullopt},
        {"0x80001000", std::nullopt},  {" loc_80001000", std::nullopt}, {"loc", std::nullopt},
    };
    for (const auto& [label, address] : cases) {
        // A fresh context for each label, so each check sees only that label's address.
        cg::EmissionContext context;
        context.RecordEmittedLocalLabel(label);
        if (address) {
            EXPECT_EQ(context.EmittedLocalLabelAddresses, std::set<std::uint32_t>{*address}) << label;
        } else {
            EXPECT_TRUE(context.EmittedLocalLabelAddresses.empty()) << label;
        }
    }
}

TEST(RegisterAccessTest, ReadsAndWritesGoToTheContextOrToLocals) {
    WriterContext w;
    struct Case {
        const char* name;
        const char* read;
        const char* write;
    };
    // GPRs, FPRs, LR, CTR, GQRs and MSR read and write context fields; cr2 reads as the 4-bit
    // slice at bits 20 to 23 of ctx->cr but is written to a local of its own name, and cr8 and
    // tmp_1 read as 0 and write to locals.
    const Case cases[] = {
        {"r3_4", "ctx->gpr[3]", "ctx->gpr[3]"},
        {"f2", "ctx->fpr[2].d", "ctx->fpr[2].d"},
        {"cr2_5", "((ctx->cr >> 20) & 0xF)", "cr2_5"},
        {"cr8", "0", "cr8"},
        {"lr_1", "ctx->lr", "ctx->lr"},
        {"CTR", "ctx->ctr", "ctx->ctr"},
        {"gqr7_2", "ctx->gqr[7]", "ctx->gqr[7]"},
        {"msr", "ctx->msr", "ctx->msr"},
        {"tmp_1", "0", "tmp_1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RegisterAccess::RegisterToCtxRead(c.name, w.Context), c.read) << c.name;
        EXPECT_EQ(RegisterAccess::RegisterToCtxWrite(c.name, w.Context), c.write) << c.name;
    }
    // Names that are not registers pass through unchanged as destinations and as expressions.
    EXPECT_EQ(RegisterAccess::ToDestination("r3_x", w.Context), "r3_x");
    EXPECT_EQ(RegisterAccess::ToExpression(R("fpscr"), w.Context), "fpscr");
    EXPECT_EQ(RegisterAccess::ToExpression(R("ea_1"), w.Context), "ea_1");
    EXPECT_EQ(RegisterAccess::ToExpression(C(-5), w.Context), "-5");
}

TEST(RegisterAccessTest, NegativeRamAddressesAssignedToUnsignedRegistersAreWrittenAsAddresses) {
    WriterContext w;
    // -2147483648 as 32 bits is 0x80000000 and -2147479548 is 0x80001004, so r3 and lr get the
    // unsigned hex form; a local, an FPR and -1 keep signed decimal.
    EXPECT_EQ(RegisterAccess::ToRegisterAssignmentExpression("r3_4", C(-2147483648LL), w.Context), "0x80000000u");
    EXPECT_EQ(RegisterAccess::ToRegisterAssignmentExpression("lr", C(-2147479548LL), w.Context), "0x80001004u");
    EXPECT_EQ(RegisterAccess::ToRegisterAssignmentExpression("tmp_1", C(-2147483648LL), w.Context), "-2147483648");
    EXPECT_EQ(RegisterAccess::ToRegisterAssignmentExpression("f1", C(-2147483648LL), w.Context), "-2147483648");
    EXPECT_EQ(RegisterAccess::ToRegisterAssignmentExpression("r3_4", C(-1), w.Context), "-1");
    // Above the RAM-looking range the signed form stays.
    EXPECT_EQ(RegisterAccess::ToRegisterAssignmentExpression("r3", C(-1811939328LL), w.Context), "-1811939328");
    // The one 64-bit value without a literal of its own still compiles.
    EXPECT_EQ(RegisterAccess::ToExpression(C(INT64_MIN), w.Context), "(-9223372036854775807 - 1)");
}

}  // namespace
}  // namespace kavrel::testing::codegen
