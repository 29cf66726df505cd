#include <gtest/gtest.h>

#include "EmitterTestSupport.h"
#include "core/codegen/RegisterAccess.h"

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
    EXPECT_TRUE(RegisterAccess::TryParseGprRegisterIndex("R3", index));
    EXPECT_EQ(index, 3);
    EXPECT_FALSE(RegisterAccess::TryParseFloatRegisterIndex("f32", index));
    EXPECT_EQ(index, -1);
    EXPECT_EQ(RegisterAccess::GetRegisterBaseName("abi_saved_lr_3"), "abi_saved_lr_3");
    EXPECT_EQ(RegisterAccess::GetRegisterBaseName("r3_12"), "r3");
}

TEST(RegisterAccessTest, ReadsAndWritesGoToTheContextOrToLocals) {
    WriterContext w;
    struct Case {
        const char* name;
        const char* read;
        const char* write;
    };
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
    EXPECT_EQ(RegisterAccess::ToDestination("r3_x", w.Context), "r3_x");
    EXPECT_EQ(RegisterAccess::ToExpression(R("fpscr"), w.Context), "fpscr");
    EXPECT_EQ(RegisterAccess::ToExpression(R("ea_1"), w.Context), "ea_1");
    EXPECT_EQ(RegisterAccess::ToExpression(C(-5), w.Context), "-5");
}

TEST(RegisterAccessTest, NegativeRamAddressesAssignedToUnsignedRegistersAreWrittenAsAddresses) {
    WriterContext w;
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
