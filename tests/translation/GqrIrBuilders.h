/*
 * Short factories that build IR instructions, blocks and functions, so a GQR analysis test can
 * state its program in a few lines. Each instruction builder fixes the registers and sizes the
 * tests rely on: memory goes through r1_0 + 8 at 4 bytes, and paired-single accesses use base
 * r3_1. Callers then supply only what a case varies. Instructions are grouped by Block, and a list
 * of blocks becomes a function through Function, which takes its entry label from the first block.
 * Straight wraps one instruction list in a single block that ends in a return.
 */
#pragma once

// Terse builders of small SSA functions for the GQR analysis tests: blocks are labelled with guest
// addresses, calls and paired-single accesses take the shapes the lifter gives them.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/Text.h"
#include "core/ir/IrFunction.h"

namespace kavrel::core::translation::testing::gqr {

using ir::IrInstruction;
using ir::IrValue;

// R takes the register name exactly as given, so SSA version suffixes such as _1 are part of the
// name.
inline IrValue C(std::int64_t value) { return IrValue::Imm(value); }
inline IrValue R(std::string name) { return IrValue::Register(std::move(name)); }

inline IrInstruction Assign(std::string destination, IrValue value) {
    return ir::IrAssign{std::move(destination), std::move(value)};
}
inline IrInstruction Binary(std::string destination, IrValue left, std::string op, IrValue right) {
    return ir::IrBinary{std::move(destination), std::move(left), std::move(right), std::move(op)};
}
// Load and Store share the address r1_0 + 8 and a 4-byte width; Store always writes r3_1, so only
// the destination of a load varies.
inline IrInstruction Load(std::string destination) { return ir::IrLoad{std::move(destination), {"r1_0", 8}, 4}; }
inline IrInstruction Store() {
    ir::IrStore store;
    store.Address = ir::IrAddress{"r1_0", 8};
    store.Source = R("r3_1");
    store.SizeBytes = 4;
    return store;
}
inline IrInstruction Call(std::string target, std::string destination = "") {
    return ir::IrCall{std::move(destination), std::move(target), ir::AbiCallArguments()};
}
// FormatAddress turns the guest address into the call's target text, so the result reads as a
// direct call to that address.
inline IrInstruction CallTo(std::uint32_t address) { return Call(FormatAddress(address)); }
inline IrInstruction IndirectCall() { return ir::IrIndirectCall{"", R("ctr_1"), ir::AbiCallArguments()}; }
// psq_l f1, 0(r3), w, index: PPC_PsqL(ea, w, index).
inline IrInstruction PsqL(IrValue index, std::string target = "PPC_PsqL") {
    // Only the index operand comes from the caller, so a test can pass a constant or a register.
    // The destination stays f1_9, and the other arguments stay r3_1 and 0.
    return ir::IrCall{"f1_9", std::move(target), ir::MakeIrValueList({R("r3_1"), C(0), std::move(index)})};
}
// psq_st f1, 0(r3), w, index: PPC_PsqSt(ea, source, w, index).
inline IrInstruction PsqSt(IrValue index, std::string target = "PPC_PsqSt") {
    // Same argument order as PsqL with the stored value f1_1 placed after the address. The target
    // can be overridden to build a call that does not name the helper.
    return ir::IrCall{"", std::move(target), ir::MakeIrValueList({R("r3_1"), R("f1_1"), C(0), std::move(index)})};
}
inline IrInstruction ResolvedPsqL(std::uint32_t index) {
    // The resolved forms carry the index as a plain number. Every other field is fixed, with the
    // optional field left empty and the final flag false.
    return ir::IrResolvedPsqLoad{"f2_3", "guest_range_0", R("r3_1"), 0, 0, index, std::nullopt, false};
}
inline IrInstruction ResolvedPsqSt(std::uint32_t index) {
    return ir::IrResolvedPsqStore{"guest_range_0", R("r3_1"), 8, R("f2_3"), 0, index, std::nullopt, false};
}
inline IrInstruction Phi(std::string destination, std::initializer_list<ir::IrPhiSourceMap::Entry> sources) {
    // The brace list of entries becomes the phi's source map as written.
    return ir::IrPhi{std::move(destination), ir::MakeIrPhiSources(ir::IrPhiSourceMap(sources))};
}
inline IrInstruction Branch(std::string ifTrue, std::string ifFalse) {
    // Every branch is a beq on cr0_1; only the two target labels vary.
    return ir::IrBranch{"beq", std::move(ifTrue), std::move(ifFalse), "cr0_1"};
}
inline IrInstruction Jump(std::string label) { return ir::IrJump{std::move(label)}; }
inline IrInstruction Return() { return ir::IrReturn{}; }

inline ir::IrBasicBlock Block(std::string label, std::vector<IrInstruction> instructions) {
    return ir::IrBasicBlock{std::move(label), ir::MakeIrInstructionList(std::move(instructions))};
}

// The function's entry is its first block.
inline ir::IrFunction Function(std::vector<ir::IrBasicBlock> blocks, std::string name = "func_80001000") {
    // An empty block list still gets the default entry label 0x80001000, so Function({}) yields a
    // function whose entry names no block.
    std::string entry = blocks.empty() ? std::string("0x80001000") : blocks.front().Label;
    return ir::IrFunction{std::move(name), std::move(entry), ir::MakeIrBlockList(std::move(blocks))};
}

// One block ending in a return.
inline ir::IrFunction Straight(std::vector<IrInstruction> instructions, std::string label = "0x80001000") {
    // The return is always appended last, so the caller's list need not end in a terminator.
    instructions.push_back(Return());
    return Function({Block(std::move(label), std::move(instructions))});
}

}  // namespace kavrel::core::translation::testing::gqr
