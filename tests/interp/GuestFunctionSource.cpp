#include "interp/GuestFunctionSource.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/analysis/SsaTransformer.h"
#include "core/disassembly/BasicBlockBuilder.h"
#include "core/disassembly/PpcDisassembler.h"
#include "core/ir/GuestTargetParser.h"
#include "core/lifting/PpcLifter.h"

namespace kavrel::testing::interp {

namespace ir = core::ir;
using core::disassembly::PpcInstruction;

namespace {

constexpr std::int32_t MaxInstructions = 0x2000;
constexpr std::int32_t MaxBytes = 0x10000;

std::string Label(std::uint32_t address) { return "0x" + core::FormatHex8(address); }

ir::IrValue AddressConstant(std::uint32_t address) {
    return ir::IrValue::Imm(static_cast<std::int32_t>(address));
}

bool IsTransfer(const ir::IrInstruction& instruction) {
    return ir::IrIs<ir::IrBranch>(instruction) || ir::IrIs<ir::IrJump>(instruction) || ir::IrIs<ir::IrReturn>(instruction) ||
           ir::IrIs<ir::IrIndirectJump>(instruction) || ir::IrIs<ir::IrJumpTable>(instruction) ||
           ir::IrIs<ir::IrUndefined>(instruction);
}

ir::IrTracePpc Trace(const PpcInstruction& instruction) {
    std::string text(instruction.Mnemonic);
    const std::string operands = instruction.OperandText();
    if (!core::IsNullOrWhiteSpace(operands)) text += " " + operands;
    return ir::IrTracePpc{instruction.Address, std::move(text), "0x" + core::FormatHex8(instruction.Word)};
}

// "<prefix><a>_<b>" with two hex numbers.
bool TwoAddresses(std::string_view label, std::string_view prefix, std::uint32_t& a, std::uint32_t& b) {
    if (!core::StartsWithOrdinalIgnoreCase(label, prefix)) return false;
    const std::string_view rest = label.substr(prefix.size());
    const std::size_t split = rest.find('_');
    if (split == std::string_view::npos) return false;
    std::string_view second = rest.substr(split + 1);
    second = second.substr(0, second.find('_'));
    return ir::GuestTargetParser::TryParseHexAddress(rest.substr(0, split), a) &&
           ir::GuestTargetParser::TryParseHexAddress(second, b);
}

}  // namespace

GuestFunctionSource::GuestFunctionSource(const core::image::ProgramImage& image, AddressSet knownEntries, IrForm form)
    : image_(image), knownEntries_(std::move(knownEntries)), form_(form) {}

const ir::IrFunction& GuestFunctionSource::Get(std::uint32_t entry) {
    auto found = cache_.find(entry);
    if (found != cache_.end()) return *found->second;
    ir::IrFunction function = BuildLinear(image_, entry, knownEntries_);
    if (form_ == IrForm::Ssa) {
        function = core::analysis::SsaTransformer().Convert(function).Function;
    }
    return *cache_.emplace(entry, std::make_unique<ir::IrFunction>(std::move(function))).first->second;
}

std::optional<ir::IrBasicBlock> GuestFunctionSource::SyntheticBlock(const std::string& label,
                                                                    const std::unordered_set<std::string>& labels) {
    const ir::IrValueList& arguments = ir::AbiCallArguments();
    auto block = [&label](std::vector<ir::IrInstruction> list) {
        return ir::IrBasicBlock{label, ir::MakeIrInstructionList(std::move(list))};
    };
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    if (core::StartsWithOrdinalIgnoreCase(label, "indirect_ctr_")) {
        return block({ir::IrIndirectJump{ir::IrValue::Register("ctr")}});
    }
    if (TwoAddresses(label, "call_ctr_", a, b)) {
        return block({ir::IrAssign{"lr", AddressConstant(b)},
                      ir::IrIndirectCall{"", ir::IrValue::Register("ctr"), arguments}, ir::IrJump{Label(b)}});
    }
    if (TwoAddresses(label, "call_lr_", a, b)) {
        const std::string saved = "addr_bclrl_" + core::FormatHex8(a) + "_loc";
        return block({ir::IrAssign{saved, ir::IrValue::Register("lr")}, ir::IrAssign{"lr", AddressConstant(b)},
                      ir::IrIndirectCall{"", ir::IrValue::Register(saved), arguments}, ir::IrJump{Label(b)}});
    }
    if (TwoAddresses(label, "link_branch_", a, b)) {
        if (a != b && !labels.contains(Label(b))) {
            return block({ir::IrAssign{"lr", AddressConstant(a)}, ir::IrCall{"", Label(b), arguments},
                          ir::IrJump{Label(a)}});
        }
        return block({ir::IrAssign{"lr", AddressConstant(a)}, ir::IrJump{Label(b)}});
    }
    if (ir::GuestTargetParser::TryParseHexAddress(label, a)) {
        return block({ir::IrCall{"", Label(a), arguments}, ir::IrReturn{}});
    }
    return std::nullopt;
}

ir::IrFunction GuestFunctionSource::BuildLinear(const core::image::ProgramImage& image, std::uint32_t entry,
                                                const AddressSet& knownEntries) {
    const std::vector<PpcInstruction> instructions = *core::disassembly::PpcDisassembler::DisassembleFunctionCore(
        image, entry, MaxInstructions, MaxBytes, core::disassembly::KnownEntryView(&knownEntries));
    const std::uint32_t leaders[] = {entry};
    const auto blocks = core::disassembly::BasicBlockBuilder::Build(instructions, leaders);
    const core::lifting::AddressSet known(knownEntries.begin(), knownEntries.end());
    const auto lifted = core::lifting::PpcLifter().Lift(instructions, true, entry, &known);

    std::unordered_map<std::uint32_t, const ir::IrInstructionList*> byAddress;
    for (const auto& item : lifted) byAddress[item.Origin.Address] = &item.Ir;
    std::unordered_set<std::uint32_t> walked;
    for (const auto& instruction : instructions) walked.insert(instruction.Address);

    std::vector<ir::IrBasicBlock> irBlocks;
    for (const auto& block : blocks) {
        std::vector<ir::IrInstruction> list;
        for (const auto& instruction : block.Instructions) {
            const auto& lowered = **byAddress.at(instruction.Address);
            const auto transfer = std::find_if(lowered.begin(), lowered.end(), IsTransfer);
            list.insert(list.end(), lowered.begin(), transfer);
            list.emplace_back(Trace(instruction));
            list.insert(list.end(), transfer, lowered.end());
        }
        const PpcInstruction& last = block.Instructions.back();
        const bool fallsThrough = !last.IsReturn && !last.IsConditional && !last.IsUnconditionalBranch();
        if (fallsThrough && !walked.contains(last.EndAddress()) && knownEntries.contains(last.EndAddress())) {
            list.emplace_back(ir::IrJump{Label(last.EndAddress())});
        }
        irBlocks.push_back(ir::IrBasicBlock{Label(block.Start), ir::MakeIrInstructionList(std::move(list))});
    }

    // Blocks for labels that name none, until every target has one.
    std::unordered_set<std::string> labels;
    for (const auto& block : irBlocks) labels.insert(block.Label);
    bool needsReturn = false;
    for (std::size_t index = 0; index < irBlocks.size(); ++index) {
        std::vector<std::string> targets;
        for (const auto& instruction : *irBlocks[index].Instructions) {
            if (const auto* branch = ir::IrGetIf<ir::IrBranch>(instruction)) {
                targets.push_back(branch->TrueLabel);
                targets.push_back(branch->FalseLabel);
            } else if (const auto* jump = ir::IrGetIf<ir::IrJump>(instruction)) {
                targets.push_back(jump->TargetLabel);
            }
        }
        for (const auto& target : targets) {
            if (target == "return") {
                needsReturn = true;
                continue;
            }
            if (labels.contains(target)) continue;
            auto synthetic = SyntheticBlock(target, labels);
            if (!synthetic) {
                throw core::InvalidOperationError("No block for label '" + target + "' in function 0x" +
                                                  core::FormatHex8(entry));
            }
            labels.insert(target);
            irBlocks.push_back(std::move(*synthetic));
        }
    }
    if (needsReturn) {
        irBlocks.push_back(ir::IrBasicBlock{"return", ir::MakeIrInstructionList({ir::IrReturn{}})});
    }
    return ir::IrFunction{"func_" + core::FormatHex8(entry), Label(entry), ir::MakeIrBlockList(std::move(irBlocks))};
}

}  // namespace kavrel::testing::interp
