// The walk and the block builder over the committed guest program: every function of its map,
// checked against the symbol extents and the switch tables that the linker laid out, and the same
// results on one thread and on many.

#include "core/Parallel.h"
#include "core/Text.h"
#include "core/disassembly/BasicBlockBuilder.h"
#include "core/disassembly/PpcDisassembler.h"
#include "core/image/DolFile.h"
#include "core/image/ProgramImageBuilder.h"
#include "support/GuestFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace kavrel::core::disassembly {
namespace {

using kavrel::testing::GuestFixture;

// The budgets the translation driver gives a callee it walks itself.
constexpr int32_t MaxInstructions = 0x2000;
constexpr int32_t MaxBytes = 0x10000;

struct Guest {
    image::ProgramImage Image;
    std::set<uint32_t> KnownEntries;
    std::vector<uint32_t> Entries;
};

const Guest& LoadGuest() {
    static const Guest guest = [] {
        const auto dol = image::DolFile::Load(GuestFixture::DolPath());
        Guest g{image::ProgramImageBuilder::Build(dol, 0x80000000, 0x10000), {}, {}};
        for (const auto& entry : GuestFixture::Get().FunctionMap()) {
            g.KnownEntries.insert(entry.Address);
            g.Entries.push_back(entry.Address);
        }
        return g;
    }();
    return guest;
}

std::vector<PpcInstruction> Walk(uint32_t entry) {
    const Guest& guest = LoadGuest();
    auto result =
        PpcDisassembler::DisassembleFunctionCore(guest.Image, entry, MaxInstructions, MaxBytes, &guest.KnownEntries);
    if (!result) {
        throw InvalidOperationError("walk returned no result");
    }
    return std::move(*result);
}

const PpcInstruction& FindMnemonic(const std::vector<PpcInstruction>& instructions, std::string_view mnemonic) {
    const auto it = std::find_if(instructions.begin(), instructions.end(),
                                 [&](const PpcInstruction& insn) { return insn.Mnemonic == mnemonic; });
    if (it == instructions.end()) {
        throw KeyNotFoundError("no " + std::string(mnemonic));
    }
    return *it;
}

TEST(GuestWalkTest, EveryMappedFunctionStaysInsideItsSymbol) {
    const Guest& guest = LoadGuest();
    std::map<uint32_t, uint32_t> extentByAddress;  // function symbol address -> size
    for (const auto& symbol : GuestFixture::Get().Symbols()) {
        if (symbol.Kind == "func") {
            extentByAddress[symbol.Address] = std::max(extentByAddress[symbol.Address], symbol.Size);
        }
    }
    ASSERT_GT(guest.Entries.size(), 100u);
    for (uint32_t entry : guest.Entries) {
        SCOPED_TRACE("function 0x" + FormatHex8(entry));
        const auto extent = extentByAddress.find(entry);
        ASSERT_NE(extent, extentByAddress.end());
        const auto instructions = Walk(entry);
        ASSERT_FALSE(instructions.empty());
        EXPECT_EQ(instructions.front().Address, entry);
        for (const auto& insn : instructions) {
            EXPECT_GE(insn.Address, entry) << insn.ToString();
            EXPECT_LT(insn.Address - entry, extent->second) << insn.ToString();
        }
        // Branches that leave the symbol go to other known entries: the walk treated them as tail calls.
        for (const auto& insn : instructions) {
            if (!insn.IsUnconditionalBranch()) {
                continue;
            }
            for (uint32_t target : insn.BranchTargets) {
                if (target < entry || target - entry >= extent->second) {
                    EXPECT_TRUE(guest.KnownEntries.contains(target)) << insn.ToString();
                }
            }
        }
        const auto blocks = BasicBlockBuilder::Build(instructions, std::vector<uint32_t>{entry});
        ASSERT_FALSE(blocks.empty());
        EXPECT_EQ(blocks.front().Start, entry);
    }
}

TEST(GuestWalkTest, AbsoluteSwitchTableGivesTheCaseTargets) {
    const auto& fixture = GuestFixture::Get();
    const auto& function = fixture.Symbol("abs_switch");
    const auto& table = fixture.Symbol("abs_switch_table");
    ASSERT_EQ(table.Size, 24u);
    // The table as the linker wrote it: six entries, case 5 sharing case 1's code.
    std::vector<uint32_t> expected;
    for (uint32_t word : fixture.Words(table.Address, table.Size / 4)) {
        if (std::find(expected.begin(), expected.end(), word) == expected.end()) {
            expected.push_back(word);
        }
    }
    ASSERT_EQ(expected.size(), 5u);

    const auto instructions = Walk(function.Address);
    const auto& bctr = FindMnemonic(instructions, "bctr");
    EXPECT_EQ(bctr.BranchTargets.ToVector(), expected);
    EXPECT_FALSE(bctr.IsReturn);
    // The whole function is reached: every case, the join and the default.
    EXPECT_EQ(instructions.size(), function.Size / 4);

    const auto blocks = BasicBlockBuilder::Build(instructions, std::vector<uint32_t>{function.Address});
    const auto bctrBlock = std::find_if(blocks.begin(), blocks.end(), [&](const BasicBlock& block) {
        return block.Instructions.back().Address == bctr.Address;
    });
    ASSERT_NE(bctrBlock, blocks.end());
    EXPECT_EQ(bctrBlock->Successors, expected);
}

// pic_switch finds its table through a literal pool addressed from the program counter, and the
// entries are offsets from the table: the targets follow from the table's symbol and bytes alone.
TEST(GuestWalkTest, LiteralPoolSwitchTableGivesTheCaseTargets) {
    const auto& fixture = GuestFixture::Get();
    const auto& function = fixture.Symbol("pic_switch");
    const auto& table = fixture.Symbol("pic_switch_table");
    ASSERT_EQ(table.Size, 28u);
    // The function ends with its pool, whose second word is the table's address: the code holds
    // no constant that names the table.
    constexpr uint32_t PoolWords = 3;
    ASSERT_GT(function.Size, 4 * PoolWords);
    EXPECT_EQ(fixture.Words(function.Address + function.Size - 8, 2),
              (std::vector<uint32_t>{fixture.Symbol("abs_switch_table").Address, table.Address}));
    // Seven entries, case 5 sharing case 1's code; every case lies in the function's code.
    std::vector<uint32_t> expected;
    for (uint32_t offset : fixture.Words(table.Address, table.Size / 4)) {
        const uint32_t target = table.Address + offset;
        EXPECT_GE(target, function.Address);
        EXPECT_LT(target - function.Address, function.Size - 4 * PoolWords);
        if (std::find(expected.begin(), expected.end(), target) == expected.end()) {
            expected.push_back(target);
        }
    }
    ASSERT_EQ(expected.size(), 6u);

    const auto instructions = Walk(function.Address);
    const auto& bctr = FindMnemonic(instructions, "bctr");
    EXPECT_EQ(bctr.BranchTargets.ToVector(), expected);
    EXPECT_FALSE(bctr.IsReturn);
    // Every case, the join and the default are reached; the pool words are not.
    EXPECT_EQ(instructions.size(), function.Size / 4 - PoolWords);
    EXPECT_EQ(instructions.back().Address, function.Address + function.Size - 4 * (PoolWords + 1));

    const auto blocks = BasicBlockBuilder::Build(instructions, std::vector<uint32_t>{function.Address});
    const auto bctrBlock = std::find_if(blocks.begin(), blocks.end(), [&](const BasicBlock& block) {
        return block.Instructions.back().Address == bctr.Address;
    });
    ASSERT_NE(bctrBlock, blocks.end());
    EXPECT_EQ(bctrBlock->Successors, expected);
    for (uint32_t target : expected) {
        EXPECT_TRUE(std::any_of(blocks.begin(), blocks.end(), [&](const BasicBlock& block) {
            return block.Start == target;
        })) << "no block starts at case 0x" << FormatHex8(target);
    }
}

TEST(GuestWalkTest, LiteralPoolAndIndirectTailCallAreNotTables) {
    const auto& fixture = GuestFixture::Get();
    // pool_lookup reads a word table placed right after its blr: the walk stops at the blr.
    const auto& pool = fixture.Symbol("pool_lookup");
    const auto poolWalk = Walk(pool.Address);
    ASSERT_EQ(poolWalk.size(), 9u);
    EXPECT_EQ(poolWalk.back().Mnemonic, "blr");
    EXPECT_EQ(poolWalk.back().Address, pool.Address + 8 * 4);

    // apply() calls through a function pointer with bctr: no table, so the bctr stays a return.
    const auto applyWalk = Walk(fixture.Symbol("apply").Address);
    const auto& bctr = FindMnemonic(applyWalk, "bctr");
    EXPECT_TRUE(bctr.IsReturn);
    EXPECT_TRUE(bctr.BranchTargets.empty());
}

TEST(GuestWalkTest, SameResultsOnOneAndManyThreads) {
    const Guest& guest = LoadGuest();
    const auto walkAll = [&](int degree) {
        std::vector<std::vector<PpcInstruction>> results(guest.Entries.size());
        std::vector<std::vector<uint32_t>> probes(guest.Entries.size());
        ParallelFor(guest.Entries.size(), degree, [&](std::size_t i) {
            BoundaryProbeLog log;
            results[i] = *PpcDisassembler::DisassembleFunctionCore(guest.Image, guest.Entries[i], MaxInstructions,
                                                                   MaxBytes, &guest.KnownEntries, &log);
            probes[i].assign(log.Addresses().begin(), log.Addresses().end());
        });
        return std::make_pair(results, probes);
    };
    EXPECT_EQ(walkAll(1), walkAll(8));
}

}  // namespace
}  // namespace kavrel::core::disassembly
