#pragma once

// Basic blocks and functions of the IR, and structural (element-wise) comparison of IR.
// Like the instruction records, IrBasicBlock and IrFunction compare their lists by identity;
// IrStructurallyEqual compares contents, for tests and round-trip checks.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/ir/IrInstruction.h"

namespace kavrel::core::ir {

using IrInstructionList = std::shared_ptr<const std::vector<IrInstruction>>;

IrInstructionList MakeIrInstructionList(std::vector<IrInstruction> instructions);
const IrInstructionList& EmptyIrInstructionList() noexcept;

// A labelled run of instructions in execution order, the terminator last.
struct IrBasicBlock {
    std::string Label{};
    IrInstructionList Instructions = EmptyIrInstructionList();

    static constexpr std::string_view TypeName = "IrBasicBlock";
    KAVREL_IR_MEMBERS(Label, Instructions);
    bool operator==(const IrBasicBlock&) const = default;
};

using IrBlockList = std::shared_ptr<const std::vector<IrBasicBlock>>;

IrBlockList MakeIrBlockList(std::vector<IrBasicBlock> blocks);
const IrBlockList& EmptyIrBlockList() noexcept;

// A function: its name, the label of its entry block and its blocks in layout order.
struct IrFunction {
    std::string Name{};
    std::string EntryLabel{};
    IrBlockList Blocks = EmptyIrBlockList();

    static constexpr std::string_view TypeName = "IrFunction";
    KAVREL_IR_MEMBERS(Name, EntryLabel, Blocks);
    bool operator==(const IrFunction&) const = default;
};

std::size_t HashValue(const IrBasicBlock& block) noexcept;
std::size_t HashValue(const IrFunction& function) noexcept;

// Deep equality: like ==, except that lists and phi maps compare element by element (phi sources
// in order) instead of by identity, recursively through blocks and instructions.
bool IrStructurallyEqual(const IrValueList& a, const IrValueList& b) noexcept;
bool IrStructurallyEqual(const IrInstruction& a, const IrInstruction& b) noexcept;
bool IrStructurallyEqual(const IrInstructionList& a, const IrInstructionList& b) noexcept;
bool IrStructurallyEqual(const IrBasicBlock& a, const IrBasicBlock& b) noexcept;
bool IrStructurallyEqual(const IrFunction& a, const IrFunction& b) noexcept;

}  // namespace kavrel::core::ir

template <>
struct std::hash<kavrel::core::ir::IrBasicBlock> {
    std::size_t operator()(const kavrel::core::ir::IrBasicBlock& b) const noexcept {
        return kavrel::core::ir::HashValue(b);
    }
};
template <>
struct std::hash<kavrel::core::ir::IrFunction> {
    std::size_t operator()(const kavrel::core::ir::IrFunction& f) const noexcept {
        return kavrel::core::ir::HashValue(f);
    }
};
