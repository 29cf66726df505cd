// The lifter's frame: Lift over a function, the failure policy of the dispatch (unrecognised
// mnemonic / handler error x unsupported allowed or not, with exact reason texts), the shared
// call-argument list, and the operand parsers every family uses.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "LiftTestSupport.h"
#include "core/Errors.h"
#include "core/disassembly/PpcDecoder.h"

namespace kavrel::core::lifting::testing {
namespace {

using disassembly::Gpr;
using disassembly::PpcBranchTargetOperand;
using disassembly::PpcImmediateOperand;
using disassembly::PpcInstruction;

// ---- Failure policy ----

struct PolicyCase {
    std::string Name;
    PpcInstruction Instruction;
    std::string Reason;                      // the IrUndefined reason when allowed = the error message
    std::function<void(const std::exception&)> CheckCategory;  // the error's category when not allowed
    // Expected IrUndefined::Disassembly: the mnemonic and operand texts alone, without address or
    // word. With no operands it is just the mnemonic, while the reason still keeps the separating
    // blank.
    std::string Disassembly;
};

// The failure output prints the case's Name instead of a byte dump of the whole struct.
void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.Name; }

template <class E>
std::function<void(const std::exception&)> Is() {
    // The check passes only when the caught exception's dynamic type is E or derives from it.
    // Otherwise dynamic_cast to a pointer yields null, and the failure shows the message.
    return [](const std::exception& error) { EXPECT_NE(dynamic_cast<const E*>(&error), nullptr) << error.what(); };
}

class FailurePolicyTest : public ::testing::TestWithParam<PolicyCase> {};

// Each case runs twice over the same one-instruction span. With unsupported instructions allowed,
// the result must be a single IrUndefined carrying the instruction's address, word, disassembly
// and reason. Disallowed, Lift must throw, the message must equal that same reason, and the type
// must pass the case's category check.
TEST_P(FailurePolicyTest, AllowedGivesUndefinedOtherwiseTheErrorPropagates) {
    const PolicyCase& c = GetParam();
    const auto lifted = PpcLifter().Lift(std::span(&c.Instruction, 1), true);
    ASSERT_EQ(lifted.size(), 1u);
    // Exactly one record: the IrUndefined stands alone as the instruction's IR.
    ASSERT_EQ(lifted[0].Ir->size(), 1u);
    // get_if on the variant yields null when the front record is any other alternative, and the
    // next assertion turns that into a failure.
    const auto* undefined = std::get_if<ir::IrUndefined>(&lifted[0].Ir->front());
    ASSERT_NE(undefined, nullptr);
    EXPECT_EQ(undefined->Address, c.Instruction.Address);
    EXPECT_EQ(undefined->RawInstruction, c.Instruction.Word);
    EXPECT_EQ(undefined->Disassembly, c.Disassembly);
    EXPECT_EQ(undefined->Reason, c.Reason);

    try {
        PpcLifter().Lift(std::span(&c.Instruction, 1), false);
        // ADD_FAILURE records the failure without throwing, so the catch below runs only when Lift
        // did throw.
        ADD_FAILURE() << "no error without permission";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), c.Reason);
        c.CheckCategory(error);
    }
}

// Unrecognised cases share one reason form, "UNIMPLEMENTED <address, 0x and eight hex digits>:
// <disassembly> (<word, 0x and eight upper-case hex digits>)". For unk19, with no operands, the
// blank after the mnemonic and the one before "(" both remain. A known mnemonic with the wrong
// operand count ("add" with two) gets this same form, while handler errors keep their own texts
// and categories. The last case puts bl at 0xFFFFFFFC, where the address after it no longer fits
// in 32 bits.
const PolicyCase kPolicyCases[] = {
    {"unrecognised mnemonic", HandBuilt("frobnicate", 0x12345678, {Gpr(3), Gpr(4)}),
     "UNIMPLEMENTED 0x80001000: frobnicate r3, r4 (0x12345678)", Is<InvalidOperationError>(), "frobnicate r3, r4"},
    {"unrecognised without operands keeps two blanks", HandBuilt("unk19", 0x4C0007FE, {}),
     "UNIMPLEMENTED 0x80001000: unk19  (0x4C0007FE)", Is<InvalidOperationError>(), "unk19"},
    {"unlisted fallback name", HandBuilt("xo_999", 0x7C0007CE, {}), "UNIMPLEMENTED 0x80001000: xo_999  (0x7C0007CE)",
     Is<InvalidOperationError>(), "xo_999"},
    {"failed operand-count guard", HandBuilt("add", 0x7C642214, {Gpr(3), Gpr(4)}),
     "UNIMPLEMENTED 0x80001000: add r3, r4 (0x7C642214)", Is<InvalidOperationError>(), "add r3, r4"},
    {"mnemonic keeps its decoded spelling", HandBuilt("ADD", 0x7C642214, {Gpr(3)}),
     "UNIMPLEMENTED 0x80001000: ADD r3 (0x7C642214)", Is<InvalidOperationError>(), "ADD r3"},
    {"register record expected", HandBuilt("addi", 0x38640000, {Gpr(3), Gpr(4), Gpr(5)}),
     "Operand 2 is not an immediate", Is<FormatError>(), "addi r3, r4, r5"},
    {"immediate record expected",
     HandBuilt("oris", 0x64830001, {Gpr(3), PpcImmediateOperand{4}, PpcImmediateOperand{1}}),
     "Operand 1 is not a register", Is<FormatError>(), "oris r3, 4, 1"},
    {"unparsable immediate text", HandBuilt("mulli", 0x1C640003, {Gpr(3), Gpr(4), Gpr(5)}),
     "The input string 'r5' was not in a correct format.", Is<FormatError>(), "mulli r3, r4, r5"},
    {"operand index past the end", HandBuilt("mr", 0x7C832378, {Gpr(3)}),
     "Index was out of range. Must be non-negative and less than the size of the collection. (Parameter 'index')",
     Is<ArgumentOutOfRangeError>(), "mr r3"},
    {"branch without target", HandBuilt("b", 0x48000000, {}), "Branch target missing for instruction at 0x80001000",
     Is<InvalidOperationError>(), "b"},
    {"end address overflows", HandBuilt("bl", 0x48000001, {PpcBranchTargetOperand{0}}, 0xFFFFFFFC),
     "Arithmetic operation resulted in an overflow.", Is<OverflowError>(), "bl 0x00000000"},
};

// One test per row of kPolicyCases; failure output prints a row through PrintTo.
INSTANTIATE_TEST_SUITE_P(Matrix, FailurePolicyTest, ::testing::ValuesIn(kPolicyCases));

// With unsupported instructions allowed, a failure only turns its own instruction into an
// IrUndefined; the next instruction still lifts normally. The results follow the input order, and
// each keeps its input instruction as Origin.
TEST(FailurePolicyTest, FailedInstructionDoesNotStopTheRest) {
    const std::vector<PpcInstruction> function{HandBuilt("frobnicate", 0x12345678, {}, kBase),
                                               HandBuilt("add", 0x7C642A14, {Gpr(3), Gpr(4), Gpr(5)}, kBase + 4)};
    const auto lifted = PpcLifter().Lift(function, true);
    ASSERT_EQ(lifted.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<ir::IrUndefined>(lifted[0].Ir->front()));
    EXPECT_EQ(CompactLines(lifted[1].Ir), Bin("r3", "r4", "r5", "add"));
    EXPECT_EQ(lifted[1].Origin, function[1]);
}

// ---- Lift ----

TEST(LiftTest, EmptyInputGivesEmptyResult) { EXPECT_TRUE(PpcLifter().Lift({}, false).empty()); }

// A hand-built instruction may spell its mnemonic in capitals; every family sees it lower-cased.
TEST(LiftTest, CapitalisedMnemonicsLiftLikeTheirLowerCaseSpelling) {
    using disassembly::Fpr;
    const auto gprs = disassembly::PpcOperandList{Gpr(3), Gpr(4), Gpr(5)};
    const auto fprs = disassembly::PpcOperandList{Fpr(1), Fpr(2), Fpr(3)};
    const std::pair<PpcInstruction, PpcInstruction> cases[] = {
        {HandBuilt("ADD.", 0x7C642215, gprs), HandBuilt("add.", 0x7C642215, gprs)},
        {HandBuilt("FAdd", 0xFC22182A, fprs), HandBuilt("fadd", 0xFC22182A, fprs)},
        {HandBuilt("PS_ADD", 0x1022182A, fprs), HandBuilt("ps_add", 0x1022182A, fprs)},
    };
    // For each pair, the lower-case spelling is lifted first as the reference and the capitalised
    // one must render the same text.
    for (const auto& [capitalised, lower] : cases) {
        const auto expected = PpcLifter().Lift(std::span(&lower, 1), false);
        const auto actual = PpcLifter().Lift(std::span(&capitalised, 1), false);
        // Guards against a vacuous match: if both spellings lifted to nothing, they would compare
        // equal.
        EXPECT_FALSE(expected.at(0).Ir->empty()) << lower.Mnemonic;
        EXPECT_EQ(CompactLines(actual.at(0).Ir), CompactLines(expected.at(0).Ir)) << capitalised.Mnemonic;
    }
}

// Both hand-built instructions sit at the default address kBase; the 0 is their word. The
// DuplicateKeyError escapes Lift even with unsupported instructions allowed, so a duplicate is not
// turned into an IrUndefined the way a per-instruction failure is.
TEST(LiftTest, DuplicateAddressFailsBeforeLifting) {
    const std::vector<PpcInstruction> function{HandBuilt("frobnicate", 0, {}), HandBuilt("frobnicate", 0, {})};
    EXPECT_THROW(PpcLifter().Lift(function, true), DuplicateKeyError);
}

// Lifts that look past their own instruction (a branch inside the function or out of it) see the
// same function whether the instructions arrive in ascending address order (searched in place) or in
// any other order (looked up in tables).
TEST(LiftTest, LookupsAcrossTheFunctionDoNotDependOnInputOrder) {
    // Six words placed four bytes apart from kBase; the assertions at the end name the shapes they
    // lift to.
    const std::uint32_t words[] = {0x48000008u, 0x48000005u, 0x7C6802A6u, 0x48001000u, 0x4BFFFFF8u, 0x48000005u};
    std::vector<PpcInstruction> ascending;
    for (std::uint32_t k = 0; k < std::size(words); ++k) {
        ascending.push_back(disassembly::PpcDecoder::Decode(kBase + 4 * k, words[k]));
    }
    const std::vector<PpcInstruction> descending(ascending.rbegin(), ascending.rend());
    const auto inOrder = PpcLifter().Lift(ascending, false);
    const auto reversed = PpcLifter().Lift(descending, false);
    ASSERT_EQ(inOrder.size(), reversed.size());
    for (std::size_t i = 0; i < inOrder.size(); ++i) {
        // Results come back in input order, so result i of the ascending run pairs with result
        // size-1-i of the reversed one.
        const auto& other = reversed[reversed.size() - 1 - i];
        EXPECT_EQ(other.Origin, inOrder[i].Origin);
        EXPECT_EQ(CompactLines(other.Ir), CompactLines(inOrder[i].Ir)) << inOrder[i].Origin.ToString();
    }
    // The shapes themselves: a jump inside, the program-counter read, a tail call out.
    EXPECT_TRUE(std::holds_alternative<ir::IrJump>(inOrder[0].Ir->front()));
    EXPECT_EQ(inOrder[1].Ir->size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ir::IrCall>(inOrder[3].Ir->front()));
    EXPECT_TRUE(std::holds_alternative<ir::IrJump>(inOrder[4].Ir->front()));
    // The last "bl" to the next address has nothing there: it still only sets LR.
    EXPECT_EQ(inOrder[5].Ir->size(), 1u);
}

// Compares pointer identity, not contents: each guest call's Arguments must be the very object
// AbiCallArguments returns.
TEST(LiftTest, EveryCallSharesTheOneArgumentList) {
    if (!kavrel::testing::PpcToolsAvailable()) {
        GTEST_SKIP() << "PowerPC assembler not available";
    }
    // Each of the four branches contributes one guest call or indirect call, which the count of
    // four below checks. Runtime helper calls are filtered out by their PPC_ prefix.
    const auto function = DecodeSnippet("bl 0x100\nbctrl\nblrl\nb 0x200");
    const auto lifted = PpcLifter().Lift(function, false);
    std::vector<const void*> lists;
    for (const auto& instruction : lifted) {
        for (const auto& record : *instruction.Ir) {
            if (const auto* call = std::get_if<ir::IrCall>(&record)) {
                // The tail call's check of its target (PPC_HandedBack) is a runtime call, not a guest one.
                if (call->Target.starts_with("PPC_")) continue;
                lists.push_back(call->Arguments.get());
            } else if (const auto* indirect = std::get_if<ir::IrIndirectCall>(&record)) {
                lists.push_back(indirect->Arguments.get());
            }
        }
    }
    ASSERT_EQ(lists.size(), 4u);
    for (const void* list : lists) {
        EXPECT_EQ(list, PpcLifter::AbiCallArguments().get());
    }
    // BuildAbiCallArguments hands back the same shared object, not a fresh list.
    EXPECT_EQ(PpcLifter::BuildAbiCallArguments().get(), PpcLifter::AbiCallArguments().get());
    // 21 entries, the length of kAbiArgs: eight general registers, r3 to r10, and thirteen
    // floating registers, f1 to f13.
    ASSERT_EQ(PpcLifter::AbiCallArguments()->size(), 21u);
}

// Each render builds its own PpcLifter. Four threads lift the same decoded function at once, and
// each must produce text identical to the single-threaded run made first.
TEST(LiftTest, ManyThreadsLiftTheSameFunctionIdentically) {
    if (!kavrel::testing::PpcToolsAvailable()) {
        GTEST_SKIP() << "PowerPC assembler not available";
    }
    // A carry add, a rotate-insert, a counter loop branching to itself, a conditional call and a
    // return, so several families run in every thread.
    const auto function = DecodeSnippet("addc r3,r3,r4\nrlwimi r3,r4,4,0,27\n1: bdnz 1b\nbeql 0x100\nblr");
    const auto render = [&function] {
        std::string text;
        for (const auto& instruction : PpcLifter().Lift(function, false)) {
            text += CompactLines(instruction.Ir) + "\n";
        }
        return text;
    };
    const std::string expected = render();
    // Sized before any thread starts, so the element each thread writes through by reference never
    // moves.
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back([&result, &render] { result = render(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& result : results) {
        EXPECT_EQ(result, expected);
    }
}

// ---- Parsers and small helpers ----

TEST(LifterParsersTest, NormalizeRegister) {
    // Going by these cases: a CR number above 7 is read as a CR bit and mapped to its field by
    // dividing by four (cr8 gives cr2, cr31 gives cr7). Numbers 0 to 7 stay, and the result is
    // lower-cased. Text that is not cr plus a number passes through unchanged, including the empty
    // string.
    const std::pair<const char*, const char*> cases[] = {
        {"cr8", "cr2"}, {"cr31", "cr7"}, {"CR31", "cr7"}, {"cr7", "cr7"}, {"crb12", "crb12"},
        {"r3", "r3"},   {"cr", "cr"},    {"12", "12"},    {"c", "c"},     {"", ""}};
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(PpcLifter::NormalizeRegister(input), expected) << input;
    }
}

TEST(LifterParsersTest, ParseImmediate) {
    // Hex takes 0x or 0X, is read as 32 bits and then reinterpreted as signed, so 0xFFFFFFFF gives
    // -1 and 0x80000000 the int32 minimum. A leading minus negates the magnitude, and surrounding
    // blanks are ignored.
    const std::pair<const char*, std::int32_t> cases[] = {
        {"12", 12}, {"-16", -16}, {"0x1F", 31}, {"0X1F", 31}, {"-0x10", -16}, {"0xFFFFFFFF", -1},
        {" 7 ", 7}, {"0x80000000", -2147483647 - 1}, {"-0x80000000", -2147483647 - 1}};
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(PpcLifter::ParseImmediate(input), expected) << input;
    }
    // The same bits as 0xFFFFFFFF, but in decimal the value must fit int32, so it overflows
    // instead of wrapping.
    EXPECT_THROW(PpcLifter::ParseImmediate("4294967295"), OverflowError);
    // The sign is dropped before the decimal parse, so the int32 minimum only reads in hex.
    EXPECT_THROW(PpcLifter::ParseImmediate("-2147483648"), OverflowError);
    // Hex wider than 32 bits overflows rather than being truncated.
    EXPECT_THROW(PpcLifter::ParseImmediate("0x100000000"), OverflowError);
    // Non-numeric text, a bare 0x and an empty string are format errors, never zero.
    EXPECT_THROW(PpcLifter::ParseImmediate("abc"), FormatError);
    EXPECT_THROW(PpcLifter::ParseImmediate("0x"), FormatError);
    EXPECT_THROW(PpcLifter::ParseImmediate(""), FormatError);
}

// SignExtend16 reads only the low 16 bits, so the 0x1234 high half is ignored and 0x8000 becomes
// -32768. MaskUimm keeps the low 16 bits unsigned, so -1 becomes 65535.
TEST(LifterParsersTest, SignExtendAndMask) {
    EXPECT_EQ(PpcLifter::SignExtend16(0xFFF0), -16);
    EXPECT_EQ(PpcLifter::SignExtend16(0x12347FFF), 32767);
    EXPECT_EQ(PpcLifter::SignExtend16(0x8000), -32768);
    EXPECT_EQ(PpcLifter::MaskUimm(0xFFF0), 65520);
    EXPECT_EQ(PpcLifter::MaskUimm(-1), 65535);
}

TEST(LifterParsersTest, ParseCrFieldIndex) {
    // The field is the digits after cr, up to an underscore (cr3_5 gives 3), read
    // case-insensitively. Anything outside 0 to 7, missing, or not of that shape falls back to
    // field 0 instead of throwing.
    const std::pair<const char*, std::int32_t> cases[] = {{"cr3", 3}, {"cr3_5", 3}, {"CR6", 6}, {"cr", 0},
                                                          {"cr9", 0}, {"r3", 0},    {"", 0},    {"  ", 0},
                                                          {"cr7", 7}, {"cr-1", 0},  {"crx", 0}, {"c", 0}};
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(PpcLifter::ParseCrFieldIndex(input), expected) << input;
    }
}

TEST(LifterParsersTest, ParseRegisterNumber) {
    EXPECT_EQ(PpcLifter::ParseRegisterNumber("r31"), 31);
    EXPECT_EQ(PpcLifter::ParseRegisterNumber("R4"), 4);
    // There is no range check here: r40 parses to 40 although only 32 general registers exist.
    EXPECT_EQ(PpcLifter::ParseRegisterNumber("r40"), 40);
    // Each rejected text raises a FormatError whose message is "Invalid register: " followed by
    // the input, the empty input included.
    for (const char* bad : {"f1", "r", ""}) {
        try {
            PpcLifter::ParseRegisterNumber(bad);
            ADD_FAILURE() << bad;
        } catch (const FormatError& error) {
            EXPECT_EQ(std::string(error.what()), std::string("Invalid register: ") + bad);
        }
    }
}

// Index is the field times four plus the bit's place in lt, gt, eq, so. cr5eq is 5*4+2 = 22 and
// cr7so is 7*4+3 = 31; the mixed-case lookups show that the map ignores case.
TEST(LifterParsersTest, CrBitNames) {
    const auto& names = PpcLifter::CrBitNames();
    EXPECT_EQ(names.size(), 32u);
    EXPECT_EQ(names.at("cr0lt"), 0);
    EXPECT_EQ(names.at("cr0so"), 3);
    EXPECT_EQ(names.at("cr1lt"), 4);
    EXPECT_EQ(names.at("CR7SO"), 31);
    EXPECT_EQ(names.at("cr5Eq"), 22);
}

// Only the exact spellings "r0" and "0" mean a literal zero base; "R0" stays a register.
// LiftCompare given cr9 targets field 0, the same fallback ParseCrFieldIndex gives, and passes the
// unsigned flag through.
TEST(LifterParsersTest, BaseOrZeroAndCompare) {
    EXPECT_EQ(PpcLifter::BaseOrZero("r0"), ir::IrValue::Imm(0));
    EXPECT_EQ(PpcLifter::BaseOrZero("0"), ir::IrValue::Imm(0));
    EXPECT_EQ(PpcLifter::BaseOrZero("R0"), ir::IrValue::Register("R0"));
    EXPECT_EQ(Compact(ir::ToString(PpcLifter::LiftCompare("cr9", ir::IrValue::Register("r3"), ir::IrValue::Imm(1), true))),
              Crf(0, "r3", "#1", true));
}

// The second name comes back untouched, with nothing emitted, unless it equals the first ignoring
// case. In that case a copy of it is assigned to "<second>_<tag>" and that name is returned, which
// keeps the operand's value apart from the destination written later.
TEST(LifterParsersTest, PreserveIfAliasedIgnoresCase) {
    std::vector<ir::IrInstruction> ir;
    EXPECT_EQ(PpcLifter::PreserveIfAliased("R3", "r3", "addc_left", ir), "r3_addc_left");
    EXPECT_EQ(PpcLifter::PreserveIfAliased("r3", "r4", "addc_right", ir), "r4");
    ASSERT_EQ(ir.size(), 1u);
    EXPECT_EQ(Compact(ir::ToString(ir[0])), Asg("r3_addc_left", "r3"));
}

}  // namespace
}  // namespace kavrel::core::lifting::testing
