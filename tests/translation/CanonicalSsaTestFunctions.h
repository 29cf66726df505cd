/*
 * SsaFunctionGenerator turns a seed into one 64-bit state and takes every choice from it through
 * Next, so the order of calls inside Make fixes the whole output. Make first lays out the block
 * start addresses. For each block it may then add a phi, emits guest instructions through
 * AddGuestInstruction, and closes the block through Terminate. Each guest instruction pushes an
 * IrTracePpc before its own IR. Repeated Make calls on one generator continue the same state.
 * OneBlockFunction and CountInstructions are small helpers for tests that need a trivial function
 * or an instruction total.
 */
#pragma once

// Hand-built SSA functions shaped like what the front end leaves for real guest code: guest blocks
// labelled "0x" + X8, a trace_ppc before each guest instruction's IR, versioned register names,
// guest calls carrying the 21 argument registers, compares feeding conditional branches, phis at
// merge points, the occasional jump table, unsupported instruction and return. Deterministic for a
// given seed, so tests and benchmarks see the same functions on every run.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Text.h"
#include "core/ir/IrFunction.h"

namespace kavrel::testing {

class SsaFunctionGenerator {
public:
    // Multiplies the seed by an odd constant and adds 1, so seed 0 still starts from state 1 and
    // consecutive seeds start far apart.
    explicit SsaFunctionGenerator(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}

    // A function at `entry` with `blockCount` guest blocks of roughly `instructionsPerBlock`
    // guest instructions each.
    core::ir::IrFunction Make(std::uint32_t entry, int blockCount, int instructionsPerBlock) {
        using namespace core::ir;
        // Blocks sit back to back and each takes instructionsPerBlock + 1 words, one per guest
        // instruction plus one for the terminator. For example, entry 0x80000000 with 8 per block
        // puts block 1 at 0x80000024.
        std::vector<std::uint32_t> starts;
        std::uint32_t address = entry;
        for (int b = 0; b < blockCount; ++b) {
            starts.push_back(address);
            address += static_cast<std::uint32_t>(4 * (instructionsPerBlock + 1));
        }
        std::vector<IrBasicBlock> blocks;
        for (int b = 0; b < blockCount; ++b) {
            std::vector<IrInstruction> ir;
            std::uint32_t pc = starts[static_cast<std::size_t>(b)];
            // Roughly one block in three, never the entry block, opens with an r31 phi. Its
            // sources are the preceding block and a random earlier block, because Next(b) yields
            // an index below b.
            if (b > 0 && Next(3) == 0) {
                // Sources in label order, as a decoded phi holds them.
                std::string first = Label(starts[static_cast<std::size_t>(b - 1)]);
                std::string second = Label(starts[Next(static_cast<std::uint32_t>(b))]);
                // Comparing strings orders the labels correctly because every label is "0x" plus
                // eight hex digits. When both picks name the same block, only one source is added.
                if (second < first) {
                    std::swap(first, second);
                }
                IrPhiSourceMap sources;
                // Each Version call draws a new suffix, so the phi target and its sources usually
                // carry different r31 versions.
                sources.Add(first, Version("r31"));
                if (second != first) {
                    sources.Add(second, Version("r31"));
                }
                ir.push_back(IrPhi{Version("r31"), MakeIrPhiSources(std::move(sources))});
            }
            // pc advances by 4 per guest instruction and ends on the terminator's address, which
            // Terminate uses for its trace record.
            for (int i = 0; i < instructionsPerBlock; ++i, pc += 4) {
                AddGuestInstruction(ir, pc);
            }
            Terminate(ir, b, starts, pc);
            blocks.push_back(IrBasicBlock{Label(starts[static_cast<std::size_t>(b)]), MakeIrInstructionList(std::move(ir))});
        }
        // The name is "fn_" plus the bare hex address, while the entry label equals the first
        // block's label, since starts[0] is entry.
        return IrFunction{Cat("fn_", core::FormatHex8(entry)), Label(entry), MakeIrBlockList(std::move(blocks))};
    }

private:
    // Concatenation by appending (g++ 12 at -O3 warns falsely on chains of std::string operator+).
    template <class... Parts>
    static std::string Cat(const Parts&... parts) {
        std::string out;
        (out.append(std::string_view(parts)), ...);
        return out;
    }

    static std::string Label(std::uint32_t address) { return Cat("0x", core::FormatHex8(address)); }

    // One 64-bit linear congruential step; the result is the bits above bit 32 taken modulo bound,
    // so bound must be positive.
    std::uint32_t Next(std::uint32_t bound) {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>((state_ >> 33) % bound);
    }

    std::string Gpr() { return Cat("r", std::to_string(Next(32))); }
    std::string Fpr() { return Cat("f", std::to_string(Next(32))); }
    // Version suffixes run from 0 to 39 and are drawn independently on every call.
    std::string Version(const std::string& reg) { return Cat(reg, "_", std::to_string(Next(40))); }
    core::ir::IrValue RegValue() { return core::ir::IrValue::Register(Version(Gpr())); }

    // Each guest instruction's IR is preceded by this record of its pc, disassembly text and
    // encoding word.
    void Trace(std::vector<core::ir::IrInstruction>& ir, std::uint32_t pc, const std::string& text, std::uint32_t word) {
        ir.push_back(core::ir::IrTracePpc{pc, text, Cat("0x", core::FormatHex8(word))});
    }

    void AddGuestInstruction(std::vector<core::ir::IrInstruction>& ir, std::uint32_t pc) {
        using namespace core::ir;
        // The word comes from the state before this instruction's draws, so it changes from one
        // instruction to the next but does not encode the mnemonic in the text.
        const std::uint32_t word = static_cast<std::uint32_t>(state_ >> 7);
        // Twelve outcomes: addi takes 0 and 1; 9 gives an unsupported instruction one time in
        // eight and a halfword store otherwise; 11 falls to the default byte load.
        switch (Next(12)) {
        case 0:
        case 1: {
            const std::string d = Gpr();
            // Signed 16-bit immediate: Next(0x10000) - 0x8000 spans -32768 to 32767.
            const auto imm = static_cast<std::int64_t>(Next(0x10000)) - 0x8000;
            Trace(ir, pc, Cat("addi ", d, ", r1, ", std::to_string(imm)), word);
            ir.push_back(IrBinary{Version(d), RegValue(), IrValue::Imm(imm), "add"});
            break;
        }
        case 2: {
            const std::string d = Gpr();
            // Word-aligned displacement from -128 to 892, that is 0 to 255 times 4, minus 128.
            const auto disp = static_cast<std::int32_t>(Next(0x100)) * 4 - 0x80;
            Trace(ir, pc, Cat("lwz ", d, ", ", std::to_string(disp), "(r1)"), word);
            ir.push_back(IrLoad{Version(d), IrAddress{Version("r1"), disp}, 4});
            break;
        }
        case 3: {
            const auto disp = static_cast<std::int32_t>(Next(0x100)) * 4;
            Trace(ir, pc, Cat("stw r0, ", std::to_string(disp), "(r31)"), word);
            ir.push_back(IrStore{IrAddress{Version("r31"), disp}, RegValue(), 4});
            break;
        }
        case 4: {
            const std::string d = Fpr();
            Trace(ir, pc, Cat("lfs ", d, ", 8(r2)"), word);
            // One guest load becomes two IR instructions: a raw 32-bit load into a "_raw" version,
            // then a PPC_LoadSingle helper call that writes the float register version.
            ir.push_back(IrLoad{Cat(Version(d), "_raw"), IrAddress{"r2", 8}, 4});
            ir.push_back(IrCall{Version(d), "PPC_LoadSingle", MakeIrValueList({IrValue::Register("r2")})});
            break;
        }
        case 5: {
            const std::uint32_t target = 0x80003000u + Next(0x4000) * 4;
            Trace(ir, pc, Cat("bl 0x", core::FormatHex8(target)), word);
            // The link register receives the return address pc + 4 before the call.
            ir.push_back(IrAssign{Version("lr"), IrValue::Imm(pc + 4)});
            std::vector<IrValue> args;
            // The arguments are r3 to r10 followed by f1 to f13, 21 registers, each with its own
            // version; the call has an empty result name.
            for (int r = 3; r <= 10; ++r) {
                args.push_back(IrValue::Register(Version(Cat("r", std::to_string(r)))));
            }
            for (int f = 1; f <= 13; ++f) {
                args.push_back(IrValue::Register(Version(Cat("f", std::to_string(f)))));
            }
            ir.push_back(IrCall{"", Label(target), MakeIrValueList(std::move(args))});
            break;
        }
        case 6: {
            const int field = static_cast<int>(Next(8));
            Trace(ir, pc, Cat("cmpwi cr", std::to_string(field), ", r3, 0"), word);
            ir.push_back(IrSetCrField{field, RegValue(), IrValue::Imm(0), Next(2) == 0});
            break;
        }
        case 7: {
            const std::string d = Gpr();
            Trace(ir, pc, Cat("rlwinm ", d, ", r0, 2, 0, 29"), word);
            // rlwinm becomes two steps through a "_rot" temporary: a rotate left by 2, then an and
            // with 0xFFFFFFFC.
            ir.push_back(IrBinary{Cat(Version(d), "_rot"), RegValue(), IrValue::Imm(2), "rotl"});
            ir.push_back(IrBinary{Version(d), IrValue::Register(Cat(Version(d), "_rot")), IrValue::Imm(0xFFFFFFFC), "and"});
            break;
        }
        case 8: {
            Trace(ir, pc, "mr r3, r31", word);
            ir.push_back(IrAssign{Version("r3"), RegValue()});
            break;
        }
        case 9: {
            if (Next(8) == 0) {
                // One in eight of these draws becomes an IrUndefined with no trace record before
                // it.
                ir.push_back(IrUndefined{pc, word, Cat("unk_31_", std::to_string(Next(1024))),
                                         std::string("Instruction is not supported by the lifter.")});
            } else {
                Trace(ir, pc, "sth r0, 0(r9)", word);
                ir.push_back(IrStore{IrAddress{Version("r9"), 0}, RegValue(), 2});
            }
            break;
        }
        case 10: {
            Trace(ir, pc, "fmuls f1, f1, f2", word);
            // fmuls becomes a multiply followed by a separate "frsp" binary on the f1 result.
            ir.push_back(IrBinary{Version("f1"), IrValue::Register(Version("f1")), IrValue::Register(Version("f2")), "mul"});
            ir.push_back(IrBinary{Version("f1"), IrValue::Register(Version("f1")), IrValue::Imm(0), "frsp"});
            break;
        }
        default: {
            Trace(ir, pc, "lbz r0, 0x1234(r13)", word);
            ir.push_back(IrLoad{Version("r0"), IrAddress{"r13", 0x1234}, 1});
            break;
        }
        }
    }

    void Terminate(std::vector<core::ir::IrInstruction>& ir, int b, const std::vector<std::uint32_t>& starts,
                   std::uint32_t pc) {
        using namespace core::ir;
        const auto count = static_cast<int>(starts.size());
        // Only the last block returns; every earlier block branches, so starts[b + 1] always
        // exists here.
        if (b == count - 1) {
            Trace(ir, pc, "blr", 0x4E800020u);
            ir.push_back(IrReturn{});
            return;
        }
        const std::string next = Label(starts[static_cast<std::size_t>(b + 1)]);
        // other may be any block, including this one or the entry block, so self loops and back
        // edges occur.
        const std::string other = Label(starts[Next(static_cast<std::uint32_t>(count))]);
        // Next(6) gives 0 for a jump to the next block, 1 for a four-case jump table on ctr, and 2
        // to 5 for a bne between other and next, so conditional branches are the most common
        // ending.
        switch (Next(6)) {
        case 0:
            Trace(ir, pc, Cat("b ", next), 0x48000000u);
            ir.push_back(IrJump{next});
            break;
        case 1: {
            Trace(ir, pc, "bctr", 0x4E800420u);
            std::vector<IrJumpTableCase> cases;
            for (std::uint32_t c = 0; c < 4; ++c) {
                // Each case is drawn on its own, so jump-table targets may repeat.
                const std::uint32_t target = starts[Next(static_cast<std::uint32_t>(count))];
                cases.push_back(IrJumpTableCase{target, Label(target)});
            }
            ir.push_back(IrJumpTable{"ctr", MakeIrJumpTableCaseList(std::move(cases))});
            break;
        }
        default:
            Trace(ir, pc, Cat("bne cr0, ", other), 0x40820000u);
            ir.push_back(IrBranch{"bne", other, next, "cr0"});
            break;
        }
    }

    // The generator's only state; every random choice advances it, so output depends on the seed
    // and on any earlier Make calls on the same generator.
    std::uint64_t state_;
};

// A function of one block, "0x80000000", holding the given instructions.
inline core::ir::IrFunction OneBlockFunction(std::vector<core::ir::IrInstruction> instructions, std::string name = "f") {
    using namespace core::ir;
    // The block label and the entry label are the same, so the single block is the entry block.
    return IrFunction{std::move(name), "0x80000000",
                      MakeIrBlockList({IrBasicBlock{"0x80000000", MakeIrInstructionList(std::move(instructions))}})};
}

// Total number of IR instructions of a function.
inline std::size_t CountInstructions(const core::ir::IrFunction& function) {
    std::size_t total = 0;
    // Both the block list and each block's instruction list are dereferenced, so neither may be
    // null.
    for (const auto& block : *function.Blocks) {
        total += block.Instructions->size();
    }
    return total;
}

}  // namespace kavrel::testing
