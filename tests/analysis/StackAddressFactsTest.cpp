/*
 * Tests StackAddressFacts, which is built from one IR function and then resolves a register name
 * plus a displacement to an offset from the r1 base. GetRegisterBaseName is checked against a
 * table of names. A parameterised suite builds each case's instructions as a single block and
 * queries TryResolve with a name and a displacement. Separate tests cover operand kinds, forward
 * flow across blocks, and redefinition of a name. Each query starts from an offset of 99, so the
 * expectations also show that a failed resolve writes 0 into the output.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "analysis/IrBuild.h"
#include "core/analysis/representation/StackAddressFacts.h"

namespace {

using namespace kavrel::testing::irb;
using kavrel::core::analysis::representation::StackAddressFacts;

// Kept as 64-bit values so that Int32Max + 1 and Int32Min - 1 can be written without overflow,
// giving constants just outside the signed 32-bit range.
constexpr std::int64_t Int32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t Int32Max = std::numeric_limits<std::int32_t>::max();

// The base is the text before the first underscore only when everything after it is a non-empty
// run of decimal digits. Otherwise the whole name is its own base. For example, "r1_12" gives
// "r1", while "r1_12a" stays whole because the 'a' ends the digit run.
TEST(StackAddressFactsTest, RegisterBaseNameTakesOnlyADigitRunAfterTheFirstUnderscore) {
    struct Case {
        std::string Name;
        std::string Base;
    };
    const std::vector<Case> cases = {
        {"r1", "r1"},
        {"r1_12", "r1"},
        {"R1_0", "R1"},
        {"r1_", "r1_"},                    // nothing after the underscore
        {"r1_2_3", "r1_2_3"},              // the rest holds an underscore
        {"addr_x_loc", "addr_x_loc"},      // a temporary is its own base
        {"addr_r1_loc", "addr_r1_loc"},
        {"r1_12a", "r1_12a"},
        {"_5", ""},                        // the part before the first underscore, even when empty
        {"r1_\xD9\xA3", "r1"},             // ARABIC-INDIC DIGIT THREE is a decimal digit
        {"r1_\xC2\xB2", "r1_\xC2\xB2"},    // SUPERSCRIPT TWO is not
        {"r1_\xD9", "r1_\xD9"},            // truncated UTF-8
        {"", ""},
    };
    // The name is streamed into the failure message, because one test checks every row and a
    // failure must say which row failed.
    for (const Case& c : cases) {
        EXPECT_EQ(StackAddressFacts::GetRegisterBaseName(c.Name), c.Base) << c.Name;
    }
}

// One row of the parameterised suite: the instructions, a query of register name and displacement,
// and the expected result and offset of TryResolve.
struct AddressCase {
    std::string Name;
    std::vector<ir::IrInstruction> Instructions;  // one block, in order
    ir::IrAddress Query;
    bool Resolves;
    // The expected offset after the call. It is 0 in every failing row, because TryResolve clears
    // the output when it fails.
    std::int32_t Offset;
};

// Lets GoogleTest print a failing parameter by its case name.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.Name; }

// Worked rows: in AddThenSub, r3_4 = 0 + 24 and r4_5 = 24 - 8, so a query at displacement 0 gives
// 16. In TemporaryKeyedByFullNameIgnoringCase, the temporary holds 8, and a query in upper case at
// displacement 4 gives 12.
std::vector<AddressCase> AddressCases() {
    // Even though r1_1 is defined as r1_0 - 32, it resolves to 0 + 8, so every r1 version counts
    // as offset zero. At the edge, Int32Max - 4 plus a displacement of 4 reaches Int32Max and
    // resolves, while Int32Max plus 1 does not.
    return {
        {"EveryR1VersionIsOffsetZero", {Bin("r1_1", R("r1_0"), "sub", C(32))}, {"r1_1", 8}, true, 8},
        {"CopyOfR1", {Assign("r31_2", R("r1_1"))}, {"r31_2", -4}, true, -4},
        {"AddThenSub", {Bin("r3_4", R("r1_1"), "add", C(24)), Bin("r4_5", R("r3_4"), "sub", C(8))}, {"r4_5", 0}, true, 16},
        {"OrIsNotAnOffset", {Bin("r3_4", R("r1_1"), "or", C(8))}, {"r3_4", 0}, false, 0},
        {"ShiftIsNotAnOffset", {Bin("r3_4", R("r1_1"), "slw", C(1))}, {"r3_4", 0}, false, 0},
        {"ConstantOnTheLeftIsNotRecognised", {Bin("r3_4", C(8), "add", R("r1_1"))}, {"r3_4", 0}, false, 0},
        {"RegisterRightOperandIsNotRecognised", {Bin("r3_4", R("r1_1"), "add", R("r5_0"))}, {"r3_4", 0}, false, 0},
        {"ConstantAboveInt32", {Bin("r3_4", R("r1_1"), "add", C(Int32Max + 1))}, {"r3_4", 0}, false, 0},
        {"ConstantBelowInt32", {Bin("r3_4", R("r1_1"), "sub", C(Int32Min - 1))}, {"r3_4", 0}, false, 0},
        {"SmallestConstant", {Bin("r3_4", R("r1_1"), "add", C(Int32Min))}, {"r3_4", 0}, true, std::numeric_limits<std::int32_t>::min()},
        {"UpperCaseBase", {}, {"R1", 12}, true, 12},
        {"UpperCaseVersionedBase", {}, {"R1_3", -12}, true, -12},
        {"UnknownBase", {}, {"r5_0", 4}, false, 0},
        {"BlankBase", {}, {" ", 4}, false, 0},
        {"TemporaryKeyedByFullNameIgnoringCase", {Bin("addr_r1_loc", R("r1_1"), "add", C(8))}, {"ADDR_R1_LOC", 4}, true, 12},
        {"NonDigitSuffixIsNotR1", {}, {"r1_x", 0}, false, 0},
        {"PhiIsNeverResolved", {ir::IrPhi{"r3_2", ir::MakeIrPhiSources({{"0x10", "r1_0"}})}}, {"r3_2", 0}, false, 0},
        {"CopyOfAConstantIsNotAnAddress", {Assign("r3_1", C(16))}, {"r3_1", 0}, false, 0},
        // Arithmetic that leaves the signed 32-bit range makes the value an unknown, not an error.
        {"SumLeavingInt32IsNotAStackAddress",
         {Bin("r3_1", R("r1_0"), "add", C(Int32Max)), Bin("r4_2", R("r3_1"), "add", C(1))}, {"r4_2", 0}, false, 0},
        {"DifferenceLeavingInt32IsNotAStackAddress",
         {Bin("r3_1", R("r1_0"), "sub", C(Int32Max)), Bin("r4_2", R("r3_1"), "sub", C(2))}, {"r4_2", 0}, false, 0},
        {"DisplacementLeavingInt32IsNotAStackAddress", {Bin("r3_1", R("r1_0"), "add", C(Int32Max))}, {"r3_1", 1}, false, 0},
        {"DisplacementAtTheEdge", {Bin("r3_1", R("r1_0"), "add", C(Int32Max - 4))}, {"r3_1", 4}, true, std::numeric_limits<std::int32_t>::max()},
    };
}

class StackAddressFactsCases : public ::testing::TestWithParam<AddressCase> {};

TEST_P(StackAddressFactsCases, ResolvesTheAddress) {
    const AddressCase& c = GetParam();
    // Each case's instructions become the only block of a function, both at 0x10.
    const StackAddressFacts facts = StackAddressFacts::Build(Function("0x10", {Block("0x10", c.Instructions)}));
    // The value 99 is a sentinel: the second expectation then shows that TryResolve always writes
    // the offset, including 0 on failure.
    std::int32_t offset = 99;
    EXPECT_EQ(facts.TryResolve(c.Query, offset), c.Resolves);
    EXPECT_EQ(offset, c.Offset);
}

// The generator names each instance after its case, so case names must stay unique and contain
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, StackAddressFactsCases, ::testing::ValuesIn(AddressCases()),
                         [](const auto& info) { return info.param.Name; });

// TryResolve accepts an operand, but only register operands resolve. The constant 40 fails even
// though 40 is a known offset. Any r1 version, including the undefined r1_7, resolves to 0.
TEST(StackAddressFactsTest, ValuesResolveOnlyAsRegisterOperands) {
    const StackAddressFacts facts =
        StackAddressFacts::Build(Function("0x10", {Block("0x10", {Bin("r3_1", R("r1_0"), "add", C(40))})}));
    std::int32_t offset = 99;
    EXPECT_TRUE(facts.TryResolve(R("r3_1"), offset));
    EXPECT_EQ(offset, 40);
    offset = 99;
    EXPECT_TRUE(facts.TryResolve(R("r1_7"), offset));
    EXPECT_EQ(offset, 0);
    offset = 99;
    // A constant operand is never looked up as an address, even when its value matches a stored
    // offset.
    EXPECT_FALSE(facts.TryResolve(C(40), offset));
    EXPECT_EQ(offset, 0);
    offset = 99;
    EXPECT_FALSE(facts.TryResolve(R("r4_1"), offset));
    EXPECT_EQ(offset, 0);
    offset = 99;
    // An empty name fails, and its offset is still cleared to 0.
    EXPECT_FALSE(facts.TryResolveRegister("", offset));
    EXPECT_EQ(offset, 0);
}

// Facts flow forward in block order only: a later block sees an earlier one, but a value that
// reads a definition placed after it (a loop back edge) is not resolved.
TEST(StackAddressFactsTest, OnlyForwardFlowInBlockOrderIsSeen) {
    // Trace: the r1 versions are offset 0, so r30_1 = 16. In block 0x20, r31_1 = 16 + 8 = 24. In
    // block 0x30, r28_1 = 24 + 4 = 28. The r29_1 definition reads r28_1 in block 0x20, before
    // block 0x30 has been seen.
    const ir::IrFunction function = Function(
        "0x10", {Block("0x10", {Bin("r1_1", R("r1_0"), "sub", C(64)), Bin("r30_1", R("r1_1"), "add", C(16))}),
                 Block("0x20", {Bin("r29_1", R("r28_1"), "add", C(4)), Bin("r31_1", R("r30_1"), "add", C(8)),
                                Br("0x30", "0x20")}),
                 Block("0x30", {Bin("r28_1", R("r31_1"), "add", C(4)), Jmp("0x20")})});
    const StackAddressFacts facts = StackAddressFacts::Build(function);
    std::int32_t offset = 0;
    EXPECT_TRUE(facts.TryResolveRegister("r31_1", offset));
    EXPECT_EQ(offset, 24);
    // r28_1 resolves because block 0x30 comes after 0x20 in order, and r31_1 is already known by
    // then.
    EXPECT_TRUE(facts.TryResolveRegister("r28_1", offset));
    EXPECT_EQ(offset, 28);
    // The loop back edge from 0x30 to 0x20 is not followed, so r28_1 + 4 is never revisited.
    EXPECT_FALSE(facts.TryResolveRegister("r29_1", offset));
}

// Outside SSA a name may be defined twice: a later resolvable definition replaces the entry, an
// unresolvable one leaves it.
TEST(StackAddressFactsTest, LaterDefinitionsReplaceButNeverRemove) {
    // Trace: r3 is first r1 + 8 and then r1 + 16, and the second definition replaces the first.
    // The Load in between does not remove the entry, so r4 reads 16 + 1.
    const ir::IrFunction function =
        Function("0x10", {Block("0x10", {Bin("r3", R("r1"), "add", C(8)), Bin("r3", R("r1"), "add", C(16)),
                                         Load("r3", "r5"), Bin("r4", R("r3"), "add", C(1))})});
    const StackAddressFacts facts = StackAddressFacts::Build(function);
    std::int32_t offset = 0;
    EXPECT_TRUE(facts.TryResolveRegister("r3", offset));
    // This is 16, not 8: the later resolvable definition wins, and the Load leaves it in place.
    EXPECT_EQ(offset, 16);
    EXPECT_TRUE(facts.TryResolveRegister("r4", offset));
    EXPECT_EQ(offset, 17);
}

}  // namespace
