// The opcode identity the decoder gives each named instruction, the lifter's dispatch through it,
// and the operand readers that take values from the operand records instead of parsing texts.
// Each fast path is checked against the text path it replaces, which stays in use for fallback
// names and hand-built instructions.

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "LiftTestSupport.h"
#include "support/Sanitizers.h"
#include "core/disassembly/PpcDecoder.h"
#include "core/disassembly/PpcMnemonics.h"
#include "core/lifting/LiftHelpers.h"
#include "core/lifting/LiftLoadStore.h"
#include "core/lifting/LifterCases.h"

namespace kavrel::core::lifting::testing {
namespace {

using disassembly::kPpcMnemonics;
using disassembly::kPpcOpcodeCount;
using disassembly::PpcDecoder;
using disassembly::PpcDisplacementOperand;
using disassembly::PpcImmediateOperand;
using disassembly::PpcInstruction;
using disassembly::PpcOpcode;
using disassembly::PpcOperand;

// Words covering every primary and ten-bit extended opcode with random other fields, plus the
// field values that change a name (simplified forms, special registers, branch options), plus
// `randomWords` random words.
std::vector<std::uint32_t> SweepWords(int variantsPerOpcode, int randomWords = 200000) {
    std::mt19937 random(41);
    std::vector<std::uint32_t> words;
    for (std::uint32_t primary = 0; primary < 64; ++primary) {
        for (std::uint32_t xo = 0; xo < 1024; ++xo) {
            for (int k = 0; k < variantsPerOpcode; ++k) {
                const std::uint32_t fields = random() & ((31u << 21) | (31u << 16) | (31u << 11) | 1u);
                words.push_back((primary << 26) | (xo << 1) | fields);
            }
        }
    }
    // Branches to LR and CTR name every BO and BI combination of their own.
    for (const std::uint32_t xo : {16u, 528u}) {
        for (std::uint32_t boBi = 0; boBi < 1024; ++boBi) {
            for (std::uint32_t lk = 0; lk < 2; ++lk) {
                words.push_back((19u << 26) | (boBi << 16) | (xo << 1) | lk);
            }
        }
    }
    const std::uint32_t special[] = {
        0x60000000,  // nop
        0x7C641B78,  // mr r4, r3
        0x38600005, 0x3C608000,  // li, lis
        0x7C6802A6, 0x7C6902A6, 0x7C6102A6, 0x7C7A02A6,  // mflr, mfctr, mfxer, mfspr 26
        0x7C6803A6, 0x7C6903A6, 0x7C6103A6, 0x7C7A03A6,  // mtlr, mtctr, mtxer, mtspr 26
        0x7C6C42E6, 0x7C6D42E6, 0x7C7A42E6,  // mftb, mftbu, mftb 26
        0x4E800020, 0x4E800021, 0x4E800420, 0x4E800421,  // blr, blrl, bctr, bctrl
        0x4D820020, 0x4C820020, 0x4D820420, 0x4C000020,  // beqlr, bnelr, beqctr, bclr
        0x41820010, 0x40820010, 0x42000010, 0x42400010, 0x42800010, 0x41860011,  // bc forms
        0x7C00012D, 0x7C00012C,  // stwcx., its unnamed plain spelling
        0x7C000400, 0x7C200000,  // mcrxr, cmp with bit 21 set
        0x7C0004A6, 0x7C0000A6,  // mfsr, mfmsr
    };
    words.insert(words.end(), std::begin(special), std::end(special));
    for (int i = 0; i < randomWords; ++i) {
        words.push_back(static_cast<std::uint32_t>(random()));
    }
    return words;
}

TEST(OpcodeDispatchTest, EveryNamedInstructionCarriesItsMnemonicsOpcode) {
    std::set<std::string_view> table(std::begin(kPpcMnemonics) + 1, std::end(kPpcMnemonics));
    ASSERT_EQ(table.size(), kPpcOpcodeCount - 1) << "a mnemonic appears twice in the table";
    std::vector<bool> reached(kPpcOpcodeCount, false);
    for (const std::uint32_t word : SweepWords(8)) {
        const PpcInstruction instruction = PpcDecoder::Decode(kBase, word);
        const auto index = static_cast<std::size_t>(instruction.Opcode);
        ASSERT_LT(index, kPpcOpcodeCount);
        if (index == 0) {
            EXPECT_FALSE(table.contains(instruction.Mnemonic))
                << "0x" << std::hex << word << " is named " << instruction.Mnemonic << " without its opcode";
            continue;
        }
        reached[index] = true;
        // The same characters (the same view, except where a build keeps equal string literals
        // apart): the lifter finds the opcode's entries by them.
        EXPECT_EQ(instruction.Mnemonic, kPpcMnemonics[index]) << std::hex << word;
    }
    for (std::size_t i = 1; i < kPpcOpcodeCount; ++i) {
        EXPECT_TRUE(reached[i]) << kPpcMnemonics[i] << " is never decoded";
    }
}

// The records of one instruction as text, or the error it raised.
std::string LiftText(const PpcInstruction& instruction, bool allowUnsupported) {
    try {
        const FunctionInstructions function(std::span(&instruction, 1));
        std::string text;
        for (const ir::IrInstruction& record : PpcLifter::LiftRecordsOf(instruction, function, allowUnsupported, kBase)) {
            text += ir::ToString(record);
            text += '\n';
        }
        return text;
    } catch (const std::exception& error) {
        return std::string("error: ") + error.what();
    }
}

TEST(OpcodeDispatchTest, DispatchByOpcodeLiftsLikeDispatchByMnemonicText) {
    // Each word is lifted six times. The AddressSanitizer build (unoptimised) lifts about thirty
    // times slower, so there the random tail is a tenth; the sweep of every opcode stays whole.
    const std::vector<std::uint32_t> words = SweepWords(1, kavrel::testing::AddressSanitizerBuild ? 20000 : 200000);
    std::size_t byOpcode = 0;
    for (const std::uint32_t word : words) {
        const PpcInstruction decoded = PpcDecoder::Decode(kBase, word);
        // The same instruction without its opcode, and with its mnemonic in storage of its own: both
        // are looked up by text.
        PpcInstruction withoutOpcode = decoded;
        withoutOpcode.Opcode = PpcOpcode::None;
        const std::string ownText(decoded.Mnemonic);
        PpcInstruction ownMnemonic = decoded;
        ownMnemonic.Mnemonic = ownText;
        byOpcode += decoded.Opcode != PpcOpcode::None ? 1 : 0;
        for (const bool allow : {true, false}) {
            const std::string expected = LiftText(withoutOpcode, allow);
            ASSERT_EQ(LiftText(decoded, allow), expected) << std::hex << word << " " << decoded.ToString();
            ASSERT_EQ(LiftText(ownMnemonic, allow), expected) << std::hex << word << " " << decoded.ToString();
        }
    }
    EXPECT_GT(byOpcode, words.size() / 3) << byOpcode << " of " << words.size();
}

// ---- Operand readers ----

// A value or the message of the error that replaced it.
template <class Read>
auto Outcome(Read read) -> std::pair<std::optional<decltype(read())>, std::string> {
    try {
        return {read(), ""};
    } catch (const std::exception& error) {
        return {std::nullopt, error.what()};
    }
}

TEST(OperandReadersTest, RecordsReadExactlyAsTheirTexts) {
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    const PpcOperand operands[] = {
        PpcImmediateOperand{0},
        PpcImmediateOperand{31},
        PpcImmediateOperand{-8},
        PpcImmediateOperand{0x8000},
        PpcImmediateOperand{0x12345, true},
        PpcImmediateOperand{-0x7FFF, true},
        PpcImmediateOperand{kMax},
        PpcImmediateOperand{kMin},  // its decimal text overflows when parsed
        PpcImmediateOperand{kMin, true},
        PpcDisplacementOperand{0, "r1", 1},
        PpcDisplacementOperand{0x1C, "r1", 1},
        PpcDisplacementOperand{-8, "r31", 31},
        PpcDisplacementOperand{0x7FFF, "r0", 0},
        PpcDisplacementOperand{0x8000, "r3", 3},    // keeps its low 16 bits, sign-extended
        PpcDisplacementOperand{0x12345, "r3", 3},
        PpcDisplacementOperand{kMin, "r2", 2},
        PpcDisplacementOperand{kMax, "r2", 2},
        PpcDisplacementOperand{4, "", 0},
        PpcDisplacementOperand{4, "r(5", 5},        // a parenthesis in the name moves the split
        PpcDisplacementOperand{4, "r5)x", 5},
        PpcDisplacementOperand{4, "cr9", 9},
        disassembly::Gpr(3),
        disassembly::PpcRegisterOperand{"cr9", 9},  // folded into cr2 as text
        disassembly::CrField(6),
        disassembly::PpcBranchTargetOperand{0x80001234},
    };
    const AddressSet addresses;
    const InstructionMap instructions;
    const FunctionInstructions function(addresses, instructions);
    for (const PpcOperand& operand : operands) {
        PpcInstruction instruction;
        instruction.Operands.Add(operand);
        OperandTexts texts;
        const LiftContext c{instruction, "x", instruction.Operands.AsSpan(), {}, 0, function, std::nullopt, nullptr,
                            &texts};
        const std::string text = c.O(0);
        SCOPED_TRACE(text);
        EXPECT_EQ(text, PpcLifter::NormalizeRegister(disassembly::ToOperandString(operand)));
        EXPECT_EQ(Outcome([&] { return c.ImmediateOf(0); }), Outcome([&] { return PpcLifter::ParseImmediate(text); }));
        EXPECT_EQ(Outcome([&] { return c.Simm16Of(0); }), Outcome([&] { return Simm16(text); }));
        EXPECT_EQ(Outcome([&] { return c.DisplacementOf(0); }), Outcome([&] { return ParseDisplacement(text); }));
        // Past the end every reader fails like the text reader.
        EXPECT_EQ(Outcome([&] { return c.ImmediateOf(1); }).second, Outcome([&] { return c.O(1); }).second);
        EXPECT_EQ(Outcome([&] { return c.DisplacementOf(1); }).second, Outcome([&] { return c.O(1); }).second);
    }
}

}  // namespace
}  // namespace kavrel::core::lifting::testing
