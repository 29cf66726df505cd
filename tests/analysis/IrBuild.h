/*
 * Builds IR values, instructions, blocks and functions from short calls, and turns them back into
 * one-line strings so that analysis tests can compare them with expected text. Each instruction
 * builder returns the matching IR record inside an `IrInstruction` and fixes the fields that tests
 * rarely vary. `Block` and `Function` wrap vectors through the `MakeIr*List` helpers. `Text`
 * checks the instruction kinds one at a time with `IrGetIf`. `Lines` and `BlockLines` apply `Text`
 * across blocks in the order the function stores them.
 */
#pragma once

// Small builders for hand-written IR in the analysis tests, and a compact one-line text of an
// instruction ("r3_1 = r3_0 add 1", "r5_2 = phi(0x10: r5_1, 0x20: r5_3)") so that expectations
// read like the code they describe.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/ir/IrFunction.h"

namespace kavrel::testing::irb {

namespace ir = kavrel::core::ir;

inline ir::IrValue R(std::string name) { return ir::IrValue::Register(std::move(name)); }
inline ir::IrValue C(std::int64_t value) { return ir::IrValue::Imm(value); }

inline ir::IrInstruction Assign(std::string destination, ir::IrValue value) {
    return ir::IrAssign{std::move(destination), std::move(value)};
}
inline ir::IrInstruction Bin(std::string destination, ir::IrValue left, std::string op, ir::IrValue right) {
    return ir::IrBinary{std::move(destination), std::move(left), std::move(right), std::move(op)};
}
// Loads and stores built here are always 4 bytes wide, and the offset defaults to no displacement.
inline ir::IrInstruction Load(std::string destination, std::string base, std::int32_t offset = 0) {
    return ir::IrLoad{std::move(destination), ir::IrAddress{std::move(base), offset}, 4};
}
inline ir::IrInstruction Store(std::string base, ir::IrValue source, std::int32_t offset = 0) {
    return ir::IrStore{ir::IrAddress{std::move(base), offset}, std::move(source), 4};
}
inline ir::IrInstruction Call(std::string destination, std::string target, std::vector<ir::IrValue> arguments = {}) {
    return ir::IrCall{std::move(destination), std::move(target), ir::MakeIrValueList(std::move(arguments))};
}
inline ir::IrInstruction Cmp(int field, ir::IrValue left, ir::IrValue right) {
    // The last field is always false here, so tests get only this one form of comparison.
    return ir::IrSetCrField{field, std::move(left), std::move(right), false};
}
// The defaults make a plain two-way branch on field 0, so most tests only name the two labels.
inline ir::IrInstruction Br(std::string trueLabel, std::string falseLabel, std::string conditionRegister = "cr0",
                            std::string condition = "beq") {
    return ir::IrBranch{std::move(condition), std::move(trueLabel), std::move(falseLabel),
                        std::move(conditionRegister)};
}
inline ir::IrInstruction Jmp(std::string label) { return ir::IrJump{std::move(label)}; }
inline ir::IrInstruction Table(std::string selector, std::vector<std::string> labels) {
    std::vector<ir::IrJumpTableCase> cases;
    // Case addresses start at 0x104 and step by 4, so labels {"a", "b"} get 0x104 and 0x108; tests
    // can predict them without giving any.
    std::uint32_t address = 0x100;
    for (std::string& label : labels) cases.push_back(ir::IrJumpTableCase{address += 4, std::move(label)});
    return ir::IrJumpTable{std::move(selector), ir::MakeIrJumpTableCaseList(std::move(cases))};
}
inline ir::IrInstruction Ret() { return ir::IrReturn{}; }
inline ir::IrInstruction Ret(ir::IrValue value) { return ir::IrReturn{std::move(value)}; }
inline ir::IrInstruction Note(std::string text = "note") { return ir::IrComment{std::move(text)}; }
inline ir::IrInstruction Undef(std::uint32_t address = 0x80003000) {
    // Everything but the address is fixed, so tests need only choose where the unsupported
    // instruction sits.
    return ir::IrUndefined{address, 0, "opc_0", std::string("unsupported")};
}
inline ir::IrInstruction IndirectJump(std::string target) { return ir::IrIndirectJump{R(std::move(target))}; }

inline ir::IrBasicBlock Block(std::string label, std::vector<ir::IrInstruction> instructions) {
    return ir::IrBasicBlock{std::move(label), ir::MakeIrInstructionList(std::move(instructions))};
}
inline ir::IrFunction Function(std::string entry, std::vector<ir::IrBasicBlock> blocks) {
    // Every test function gets the same name, and the entry label must match one of the block
    // labels.
    return ir::IrFunction{"func_test", std::move(entry), ir::MakeIrBlockList(std::move(blocks))};
}
// One block labelled `label`: `body` followed by a plain return.
inline ir::IrFunction OneBlock(std::vector<ir::IrInstruction> body, std::string label = "0x100") {
    // The return is added before the block is built, so every `OneBlock` function ends in a
    // terminator.
    body.push_back(Ret());
    // `Block` takes its own copy of `label`, which must happen before `label` is moved into
    // `Function` on the next line.
    ir::IrBasicBlock block = Block(label, std::move(body));
    return Function(std::move(label), {std::move(block)});
}

inline std::string Text(const ir::IrValue& value) {
    // A register with no name prints as an empty string instead of failing.
    if (value.IsRegister()) return value.RegisterName.value_or("");
    if (value.IsConst()) return std::to_string(value.Constant.value_or(0));
    // A value that is neither a register nor a constant prints as "?", which keeps an unexpected
    // case visible in a failing comparison.
    return "?";
}
inline std::string Text(const ir::IrAddress& address) {
    // A zero offset is left out, so base "r1" gives "[r1]" and offset 8 gives "[r1+8]". A negative
    // offset keeps its sign after the plus, so -4 gives "[r1+-4]".
    return "[" + address.Base + (address.Offset != 0 ? "+" + std::to_string(address.Offset) : std::string()) + "]";
}

inline std::string Text(const ir::IrInstruction& instruction) {
    using namespace kavrel::core::ir;
    if (const auto* r = IrGetIf<IrAssign>(instruction)) return r->Destination + " = " + Text(r->Value);
    if (const auto* r = IrGetIf<IrBinary>(instruction))
        return r->Destination + " = " + Text(r->Left) + " " + r->Op + " " + Text(r->Right);
    if (const auto* r = IrGetIf<IrLoad>(instruction)) return r->Destination + " = load " + Text(r->Address);
    if (const auto* r = IrGetIf<IrStore>(instruction)) return "store " + Text(r->Address) + " " + Text(r->Source);
    if (const auto* r = IrGetIf<IrCall>(instruction)) {
        // The destination is bracketed even when empty, so a call with no result reads "[] = call
        // f()".
        std::string text = "[" + r->Destination + "] = call " + r->Target + "(";
        for (std::size_t i = 0; i < r->Arguments->size(); ++i) text += (i ? ", " : "") + Text((*r->Arguments)[i]);
        return text + ")";
    }
    if (const auto* r = IrGetIf<IrSetCrField>(instruction))
        return "cmp cr" + std::to_string(r->FieldIndex) + " " + Text(r->Left) + " " + Text(r->Right);
    if (const auto* r = IrGetIf<IrPhi>(instruction)) {
        std::string text = r->Destination + " = phi(";
        bool first = true;
        // Sources print as "label: name" pairs in their stored order, so expectations depend on
        // that order.
        for (const auto& [label, name] : *r->Sources) {
            text += (first ? "" : ", ") + label + ": " + name;
            first = false;
        }
        return text + ")";
    }
    if (const auto* r = IrGetIf<IrBranch>(instruction))
        return "branch " + r->Condition + " " + r->ConditionRegister + " ? " + r->TrueLabel + " : " + r->FalseLabel;
    if (const auto* r = IrGetIf<IrJump>(instruction)) return "jump " + r->TargetLabel;
    // Only the selector is printed, so expectations cannot check the case labels of a jump table.
    if (const auto* r = IrGetIf<IrJumpTable>(instruction)) return "table " + r->Selector;
    if (const auto* r = IrGetIf<IrReturn>(instruction)) return r->Value ? "return " + Text(*r->Value) : "return";
    if (const auto* r = IrGetIf<IrIndirectJump>(instruction)) return "jump *" + Text(r->Target);
    if (IrIs<IrComment>(instruction)) return "comment";
    if (IrIs<IrUndefined>(instruction)) return "undefined";
    // Any kind not matched above falls back to its type name, so new instruction kinds still
    // produce some text.
    return std::string(TypeName(instruction));
}

// One line per instruction: "<label>: <text>".
inline std::vector<std::string> Lines(const ir::IrFunction& function) {
    std::vector<std::string> lines;
    for (const ir::IrBasicBlock& block : *function.Blocks) {
        // Each line carries its block label, which lets one flat list show where every instruction
        // lives.
        for (const ir::IrInstruction& instruction : *block.Instructions) lines.push_back(block.Label + ": " + Text(instruction));
    }
    return lines;
}

// The instructions of one block as text.
inline std::vector<std::string> BlockLines(const ir::IrFunction& function, const std::string& label) {
    std::vector<std::string> lines;
    for (const ir::IrBasicBlock& block : *function.Blocks) {
        // Every block with this label contributes its lines, so a missing label yields an empty
        // vector rather than an error.
        if (block.Label != label) continue;
        for (const ir::IrInstruction& instruction : *block.Instructions) lines.push_back(Text(instruction));
    }
    return lines;
}

}  // namespace kavrel::testing::irb
