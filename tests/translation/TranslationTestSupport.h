#pragma once

// Compact one-line texts of IR for the driver tests ("lr = -2147479548", "call 0x80002000(abi)",
// "trace 0x80001000 li r3, 1"), so that expectations read like the IR they describe, and a
// helper for the signed form in which IR constants carry guest addresses.

#include <cstdint>
#include <string>
#include <vector>

#include "core/Text.h"
#include "core/ir/IrFunction.h"

namespace kavrel::core::translation::testing {

// A guest address as an IR constant prints: its 32 bits read as a signed number.
inline std::string Addr(std::uint32_t address) { return std::to_string(static_cast<std::int32_t>(address)); }

inline std::string Text(const ir::IrValue& value) {
    if (value.IsRegister()) return value.RegisterName.value_or("");
    if (value.IsConst()) return std::to_string(value.Constant.value_or(0));
    return "?";
}

inline std::string Arguments(const ir::IrValueList& arguments) {
    return arguments == ir::AbiCallArguments() ? "(abi)" : "(" + std::to_string(arguments->size()) + " args)";
}

inline std::string Text(const ir::IrInstruction& instruction) {
    using namespace kavrel::core::ir;
    if (const auto* r = IrGetIf<IrAssign>(instruction)) return r->Destination + " = " + Text(r->Value);
    if (const auto* r = IrGetIf<IrBinary>(instruction))
        return r->Destination + " = " + Text(r->Left) + " " + r->Op + " " + Text(r->Right);
    if (const auto* r = IrGetIf<IrCall>(instruction))
        return (r->Destination.empty() ? "" : r->Destination + " = ") + "call " + r->Target + Arguments(r->Arguments);
    if (const auto* r = IrGetIf<IrIndirectCall>(instruction))
        return (r->Destination.empty() ? "" : r->Destination + " = ") + "icall " + Text(r->Target) +
               Arguments(r->Arguments);
    if (const auto* r = IrGetIf<IrSetCrField>(instruction))
        return "cmp cr" + std::to_string(r->FieldIndex) + " " + Text(r->Left) + " " + Text(r->Right);
    if (const auto* r = IrGetIf<IrBranch>(instruction))
        return "branch " + r->Condition + (r->Condition == "raw" ? "" : " " + r->ConditionRegister) + " ? " +
               r->TrueLabel + " : " + r->FalseLabel;
    if (const auto* r = IrGetIf<IrJump>(instruction)) return "jump " + r->TargetLabel;
    if (const auto* r = IrGetIf<IrIndirectJump>(instruction)) return "ijump " + Text(r->Target);
    if (IrIs<IrJumpTable>(instruction)) return "table";
    if (const auto* r = IrGetIf<IrReturn>(instruction)) return r->Value ? "return " + Text(*r->Value) : "return";
    if (const auto* r = IrGetIf<IrComment>(instruction)) return "comment " + r->Text;
    if (const auto* r = IrGetIf<IrTracePpc>(instruction))
        return "trace 0x" + FormatHex8(r->Address) + " " + std::string(r->Disassembly) + " " + r->RawHex;
    if (IrIs<IrUndefined>(instruction)) return "undefined";
    return std::string(KindName(instruction));
}

inline std::vector<std::string> Lines(const ir::IrBasicBlock& block) {
    std::vector<std::string> lines;
    for (const auto& instruction : *block.Instructions) lines.push_back(Text(instruction));
    return lines;
}

// The block labels of a function, in layout order.
inline std::vector<std::string> Labels(const ir::IrFunction& function) {
    std::vector<std::string> labels;
    for (const auto& block : *function.Blocks) labels.push_back(block.Label);
    return labels;
}

// The lines of the block with this label (exact), or one line "<no block>".
inline std::vector<std::string> BlockLines(const ir::IrFunction& function, const std::string& label) {
    for (const auto& block : *function.Blocks) {
        if (block.Label == label) return Lines(block);
    }
    return {"<no block " + label + ">"};
}

}  // namespace kavrel::core::translation::testing
