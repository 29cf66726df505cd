#include "core/translation/LinearIrBuilder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/disassembly/BasicBlockBuilder.h"
#include "core/disassembly/KnownEntryView.h"
#include "core/disassembly/PpcDisassembler.h"
#include "core/disassembly/PpcOperandText.h"
#include "core/disassembly/ReturnCheckProof.h"
#include "core/ir/GuestTargetParser.h"
#include "core/ir/SyntheticLabels.h"
#include "core/lifting/ReturnCheckRecords.h"
#include "core/translation/SyntheticBlockBuilder.h"

namespace kavrel::core::translation {

namespace {

using Clock = std::chrono::steady_clock;
using disassembly::PpcInstruction;

constexpr std::string_view ReturnLabel = ir::SyntheticLabels::Return;

bool IsReturnLabel(std::string_view label) noexcept { return EqualsOrdinalIgnoreCase(label, ReturnLabel); }

// A block's last instruction lets control run on into the next address unless it ends the flow,
// branches conditionally (or writes a CR field, which the decoder flags the same way) or always
// branches.
bool FallsThrough(const PpcInstruction& last) noexcept {
    return !last.IsReturn && !last.IsConditional && !last.IsUnconditionalBranch();
}

using disassembly::ReturnCheck;
using lifting::ReturnCheckRecords;

// The checks a function's instructions ask for, together: what its entry records.
ReturnCheck ChecksOf(std::span<const PpcInstruction> instructions) noexcept {
    ReturnCheck checks = ReturnCheck::None;
    for (const PpcInstruction& instruction : instructions) {
        checks |= instruction.Checks;
    }
    return checks;
}

// The last branch among list[start, end), where a conditional instruction's records end.
ir::IrBranch* LastBranch(std::vector<ir::IrInstruction>& list, std::size_t start) noexcept {
    for (std::size_t k = list.size(); k-- > start;) {
        if (auto* branch = std::get_if<ir::IrBranch>(&list[k])) return branch;
    }
    return nullptr;
}

// A block that checks, then goes on to `label`.
ir::IrBasicBlock CheckBlock(std::string label, std::vector<ir::IrInstruction> checks, std::string next) {
    checks.emplace_back(ir::IrJump{std::move(next)});
    return ir::IrBasicBlock{std::move(label), ir::MakeIrInstructionList(std::move(checks))};
}

// Places the check the walk marked where `instruction` (its records list[start, end)) leaves by its
// own branch: before an unconditional return or jump out, and on the taken path of a conditional
// one only, in a block of its own, since the path that stays may hold another LR (a call's).
void PlaceReturnCheck(const PpcInstruction& instruction, std::uint32_t entry, bool markerAllowed,
                      std::span<const PpcInstruction> instructions, std::vector<ir::IrInstruction>& list,
                      std::size_t start, std::vector<ir::IrBasicBlock>& checkBlocks) {
    const auto inFunction = [instructions](std::uint32_t address) {
        return disassembly::IndexOfAddress(instructions, address).has_value();
    };
    if (instruction.Checks == ReturnCheck::None ||
        !disassembly::ReturnCheckProof::LeavesByItsBranch(instruction, inFunction)) {
        return;
    }
    std::vector<ir::IrInstruction> checks;
    ReturnCheckRecords::AppendCheck(instruction, entry, markerAllowed, checks);
    if (instruction.IsConditional) {
        if (ir::IrBranch* branch = LastBranch(list, start)) {
            std::string label = ir::SyntheticLabels::CheckedExit(instruction.Address);
            checkBlocks.push_back(CheckBlock(label, std::move(checks), std::move(branch->TrueLabel)));
            branch->TrueLabel = std::move(label);
        }
        return;
    }
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(start), std::make_move_iterator(checks.begin()),
                std::make_move_iterator(checks.end()));
}

// Places the check the walk marked where the path through a block's last instruction runs on to
// `next`, outside the function: on the path that does not branch, when the instruction branches.
void PlaceFallOffCheck(const PpcInstruction& last, std::uint32_t entry, std::uint32_t next,
                       std::vector<ir::IrInstruction>& list, std::vector<ir::IrBasicBlock>& checkBlocks) {
    std::vector<ir::IrInstruction> checks;
    ReturnCheckRecords::AppendFallOffCheck(last, entry, next, checks);
    if (checks.empty()) return;
    ir::IrBranch* branch = list.empty() ? nullptr : std::get_if<ir::IrBranch>(&list.back());
    if (branch != nullptr) {
        std::string label = ir::SyntheticLabels::CheckedExit(next);
        checkBlocks.push_back(CheckBlock(label, std::move(checks), std::move(branch->FalseLabel)));
        branch->FalseLabel = std::move(label);
        return;
    }
    list.insert(list.end(), std::make_move_iterator(checks.begin()), std::make_move_iterator(checks.end()));
}

}  // namespace

std::vector<lifting::LiftedInstruction> LinearIrBuilder::LiftWithPpcLifter(
    std::span<const PpcInstruction> instructions, bool allowUnsupported, std::uint32_t entry,
    const TranslationOptions::AddressSet* knownEntries) {
    return lifting::PpcLifter().Lift(instructions, allowUnsupported, entry, knownEntries);
}

bool LinearIrBuilder::IsControlTransfer(const ir::IrInstruction& instruction) noexcept {
    return ir::IrIs<ir::IrBranch>(instruction) || ir::IrIs<ir::IrJump>(instruction) ||
           ir::IrIs<ir::IrReturn>(instruction) || ir::IrIs<ir::IrIndirectJump>(instruction) ||
           ir::IrIs<ir::IrJumpTable>(instruction) || ir::IrIs<ir::IrUndefined>(instruction);
}

void LinearIrBuilder::AppendLoweredWithTrace(std::vector<ir::IrInstruction>& target,
                                             const ir::IrInstructionList& lowered, ir::IrTracePpc trace) {
    AppendWithTrace(target, *lowered, std::move(trace));
}

void LinearIrBuilder::AppendWithTrace(std::vector<ir::IrInstruction>& target, const std::vector<ir::IrInstruction>& list,
                                      ir::IrTracePpc trace) {
    const auto transfer = std::find_if(list.begin(), list.end(), IsControlTransfer);
    target.insert(target.end(), list.begin(), transfer);
    target.emplace_back(std::move(trace));
    target.insert(target.end(), transfer, list.end());
}

void LinearIrBuilder::AppendWithTrace(std::vector<ir::IrInstruction>& target, const std::vector<ir::IrInstruction>& list,
                                      const PpcInstruction& instruction) {
    const auto transfer = std::find_if(list.begin(), list.end(), IsControlTransfer);
    target.insert(target.end(), list.begin(), transfer);
    FillTrace(std::get<ir::IrTracePpc>(target.emplace_back(std::in_place_type<ir::IrTracePpc>)), instruction);
    target.insert(target.end(), transfer, list.end());
}

void LinearIrBuilder::InsertTrace(std::vector<ir::IrInstruction>& list, std::size_t start,
                                  const PpcInstruction& instruction) {
    // The trace is built in place at the end and turned into its slot (usually no record follows).
    const auto at = std::find_if(list.begin() + static_cast<std::ptrdiff_t>(start), list.end(), IsControlTransfer) -
                    list.begin();
    FillTrace(std::get<ir::IrTracePpc>(list.emplace_back(std::in_place_type<ir::IrTracePpc>)), instruction);
    std::rotate(list.begin() + at, list.end() - 1, list.end());
}

bool LinearIrBuilder::IsPpcLifter(const LiftFunction& lift) noexcept {
    using Pointer = std::vector<lifting::LiftedInstruction> (*)(std::span<const PpcInstruction>, bool, std::uint32_t,
                                                                const TranslationOptions::AddressSet*);
    const Pointer* target = lift.target<Pointer>();
    return target != nullptr && *target == &LiftWithPpcLifter;
}

void LinearIrBuilder::FillTrace(ir::IrTracePpc& trace, const PpcInstruction& instruction) {
    // Written into one buffer (a stack one unless hand-built names make it long): the mnemonic, a
    // space, the operands joined as OperandText joins them, and the space dropped again when they
    // are blank. The trace then gets one shared text of the exact size.
    std::size_t bound = instruction.Mnemonic.size() + 1;
    for (const auto& operand : instruction.Operands) {
        bound += disassembly::OperandTextBound(operand) + 2;
    }
    char stack[128];
    std::unique_ptr<char[]> heap;
    char* const begin = bound <= sizeof stack ? stack : (heap = std::make_unique<char[]>(bound)).get();
    char* out = begin;
    if (!instruction.Mnemonic.empty()) {
        std::memcpy(out, instruction.Mnemonic.data(), instruction.Mnemonic.size());
        out += instruction.Mnemonic.size();
    }
    char* const mnemonicEnd = out;
    *out++ = ' ';
    bool first = true;
    for (const auto& operand : instruction.Operands) {
        if (!first) {
            *out++ = ',';
            *out++ = ' ';
        }
        first = false;
        out = disassembly::WriteOperandText(out, operand);
    }
    if (IsNullOrWhiteSpace(std::string_view(mnemonicEnd + 1, static_cast<std::size_t>(out - mnemonicEnd - 1)))) {
        out = mnemonicEnd;
    }
    trace.Address = instruction.Address;
    trace.Disassembly = ir::IrSharedText(std::string_view(begin, static_cast<std::size_t>(out - begin)));
    // "0x" and eight upper-case hex digits, a byte at a time: short enough to stay inside the string.
    static constexpr auto pairs = [] {
        std::array<char, 512> table{};
        constexpr char digits[] = "0123456789ABCDEF";
        for (std::size_t byte = 0; byte < 256; ++byte) {
            table[2 * byte] = digits[byte >> 4];
            table[2 * byte + 1] = digits[byte & 0xF];
        }
        return table;
    }();
    char hex[10] = {'0', 'x'};
    for (int i = 0; i < 4; ++i) {
        const std::size_t byte = (instruction.Word >> (24 - 8 * i)) & 0xFFu;
        hex[2 + 2 * i] = pairs[2 * byte];
        hex[3 + 2 * i] = pairs[2 * byte + 1];
    }
    trace.RawHex = std::string(hex, sizeof hex);
}

ir::IrTracePpc LinearIrBuilder::CreateTrace(const PpcInstruction& instruction) {
    ir::IrTracePpc trace;
    FillTrace(trace, instruction);
    return trace;
}

std::optional<ir::IrFunction> LinearIrBuilder::Build(const image::ProgramImage& image, std::uint32_t entry,
                                                     const TranslationOptions& options, TranslationMetrics* metrics,
                                                     std::vector<PpcInstruction>& instructions,
                                                     std::vector<disassembly::BasicBlock>& blocks,
                                                     disassembly::BoundaryProbeLog* probeLog, bool probing,
                                                     const LiftFunction& lift, bool* walkLeftWindow) {
    const TranslationOptions::AddressSet* known = options.KnownFunctionEntryPoints.get();

    // 1. Walk.
    auto started = Clock::now();
    auto walked = disassembly::PpcDisassembler::DisassembleFunctionCore(
        image, entry, options.MaxInstructions, options.MaxBytes, disassembly::KnownEntryView(known), probeLog,
        !probing, walkLeftWindow);
    if (!walked) {
        instructions.clear();
        blocks.clear();
        return std::nullopt;
    }
    instructions = std::move(*walked);
    disassembly::ReturnCheckProof::Mark(instructions, entry, image);
    if (metrics != nullptr) {
        metrics->DisassemblyTime = Clock::now() - started;
        metrics->PpcInstructionCount = static_cast<std::int32_t>(instructions.size());
    }
    return BuildWalked(entry, options, metrics, instructions, blocks, probeLog, lift);
}

ir::IrFunction LinearIrBuilder::BuildWalked(std::uint32_t entry, const TranslationOptions& options,
                                            TranslationMetrics* metrics,
                                            const std::vector<disassembly::PpcInstruction>& instructions,
                                            std::vector<disassembly::BasicBlock>& blocks,
                                            disassembly::BoundaryProbeLog* probeLog, const LiftFunction& lift) {
    const TranslationOptions::AddressSet* known = options.KnownFunctionEntryPoints.get();

    // 2. Blocks, with the entry as a leader even when nothing branches to it.
    auto started = Clock::now();
    const std::uint32_t leaders[] = {entry};
    blocks = disassembly::BasicBlockBuilder::Build(instructions, leaders);
    if (metrics != nullptr) {
        metrics->BasicBlockTime = Clock::now() - started;
        metrics->BasicBlockCount = static_cast<std::int32_t>(blocks.size());
    }

    // The checks of how the function leaves (ReturnCheckProof): what its entry records, and where.
    // A branch back to the entry would record them again, so the records then get a block before it.
    const ReturnCheck checks = ChecksOf(instructions);
    std::vector<ir::IrInstruction> entryRecords;
    ReturnCheckRecords::AppendEntry(entry, checks, entryRecords);
    const bool entryBlockOfItsOwn =
        !entryRecords.empty() && std::any_of(blocks.begin(), blocks.end(), [entry](const disassembly::BasicBlock& block) {
            return block.Start == entry && !block.Predecessors.empty();
        });
    std::vector<ir::IrBasicBlock> checkBlocks;
    // Only a function that calls checks a plain return by a marker (ReturnCheckRecords).
    const bool calls = checks != ReturnCheck::None &&
                       std::any_of(instructions.begin(), instructions.end(),
                                   [](const PpcInstruction& instruction) { return instruction.IsCall; });

    // 3. Lift. With the PpcLifter itself (not a stand-in), each instruction is lifted straight into
    // its block's list: the blocks are the walk's instructions in order, each in exactly one block,
    // so this is the walk's order as before. A stand-in's lists are copied into the blocks.
    started = Clock::now();
    const bool inPlace = IsPpcLifter(lift);
    std::vector<std::vector<ir::IrInstruction>> blockLists(inPlace ? blocks.size() : 0);
    std::vector<lifting::LiftedInstruction> lifted;
    std::int32_t undefined = 0;
    if (inPlace) {
        const lifting::FunctionInstructions function(instructions);
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            const auto& blockInstructions = blocks[b].Instructions;
            std::vector<ir::IrInstruction>& list = blockLists[b];
            // Room for about two records and the trace per instruction, and a fall-through jump.
            list.reserve(3 * blockInstructions.size() + 1);
            for (const auto& instruction : blockInstructions) {
                const std::size_t start = list.size();
                lifting::PpcLifter::LiftRecordsInto(instruction, function, options.AllowUnsupportedInstructions, entry,
                                                    known, list);
                if (metrics != nullptr) {
                    undefined += static_cast<std::int32_t>(std::count_if(
                        list.begin() + static_cast<std::ptrdiff_t>(start), list.end(), ir::IrIs<ir::IrUndefined>));
                }
                if (checks != ReturnCheck::None) {
                    PlaceReturnCheck(instruction, entry, calls, instructions, list, start, checkBlocks);
                }
                InsertTrace(list, start, instruction);
            }
        }
    } else {
        lifted = lift(instructions, options.AllowUnsupportedInstructions, entry, known);
        for (const auto& one : lifted) {
            undefined += static_cast<std::int32_t>(std::count_if(one.Ir->begin(), one.Ir->end(), ir::IrIs<ir::IrUndefined>));
        }
    }
    if (metrics != nullptr) {
        metrics->UndefinedInstructionCount = undefined;
        metrics->LiftTime = Clock::now() - started;
    }

    // 4. A stand-in's lists by address (a later list for an address replaces an earlier one) and the
    // walked addresses, as sorted flat tables: a function has a few dozen instructions, and two
    // node-based hash tables per function (and per leaf probe) cost more than the lookups.
    std::vector<std::pair<std::uint32_t, std::size_t>> liftedByAddress;
    liftedByAddress.reserve(lifted.size());
    for (std::size_t i = 0; i < lifted.size(); ++i) {
        liftedByAddress.emplace_back(lifted[i].Origin.Address, i);
    }
    const auto byAddress = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::is_sorted(liftedByAddress.begin(), liftedByAddress.end(), byAddress)) {
        // Stable, so that among equal addresses the last one lifted is still the last one here.
        std::stable_sort(liftedByAddress.begin(), liftedByAddress.end(), byAddress);
    }
    constexpr std::size_t NotLifted = static_cast<std::size_t>(-1);
    const auto findLifted = [&liftedByAddress](std::uint32_t address) -> std::size_t {
        const auto after = std::upper_bound(
            liftedByAddress.begin(), liftedByAddress.end(), address,
            [](std::uint32_t value, const auto& entry) { return value < entry.first; });
        if (after == liftedByAddress.begin() || std::prev(after)->first != address) {
            return NotLifted;
        }
        return std::prev(after)->second;
    };
    std::vector<std::uint32_t> walkedAddresses;
    walkedAddresses.reserve(instructions.size());
    for (const auto& instruction : instructions) {
        walkedAddresses.push_back(instruction.Address);
    }
    if (!std::is_sorted(walkedAddresses.begin(), walkedAddresses.end())) {
        std::sort(walkedAddresses.begin(), walkedAddresses.end());
    }

    // 5. One IR block per basic block: its instructions' lists with their traces, then the jump of a
    // fall-through into another known function (or the fall-through's log entry).
    std::vector<ir::IrBasicBlock> irBlocks;
    irBlocks.reserve(blocks.size() + 4);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const auto& block = blocks[b];
        std::vector<ir::IrInstruction> list;
        if (inPlace) {
            list = std::move(blockLists[b]);
        } else {
            std::vector<std::size_t> lowered;
            lowered.reserve(block.Instructions.size());
            std::size_t size = 1;
            for (const auto& instruction : block.Instructions) {
                const std::size_t found = findLifted(instruction.Address);
                if (found == NotLifted) {
                    throw InvalidOperationError("Failed to lift instruction at 0x" + FormatHex8(instruction.Address));
                }
                lowered.push_back(found);
                size += lifted[found].Ir->size() + 1;
            }
            list.reserve(size);
            for (std::size_t k = 0; k < lowered.size(); ++k) {
                const PpcInstruction& instruction = block.Instructions[k];
                if (instruction.Checks == ReturnCheck::None) {
                    AppendWithTrace(list, *lifted[lowered[k]].Ir, instruction);
                    continue;
                }
                std::vector<ir::IrInstruction> checked(lifted[lowered[k]].Ir->begin(), lifted[lowered[k]].Ir->end());
                PlaceReturnCheck(instruction, entry, calls, instructions, checked, 0, checkBlocks);
                AppendWithTrace(list, checked, instruction);
            }
        }
        if (block.Start == entry && !entryRecords.empty() && !entryBlockOfItsOwn) {
            list.insert(list.begin(), entryRecords.begin(), entryRecords.end());
        }
        if (!block.Instructions.empty()) {
            const PpcInstruction& last = block.Instructions.back();
            const bool fallsThrough = FallsThrough(last);
            // A path that runs on past the walk (into another function) is checked as a jump out.
            // (A straight path into an address no known function starts at goes nowhere: no hand-on.)
            if (last.Checks != ReturnCheck::None && (fallsThrough || last.IsConditional) &&
                last.Address <= UINT32_MAX - 4u &&
                !std::binary_search(walkedAddresses.begin(), walkedAddresses.end(), last.Address + 4u) &&
                (!fallsThrough || (known != nullptr && known->contains(last.Address + 4u)))) {
                PlaceFallOffCheck(last, entry, last.Address + 4u, list, checkBlocks);
            }
            if (fallsThrough) {
                const std::uint32_t next = last.EndAddress();
                if (!std::binary_search(walkedAddresses.begin(), walkedAddresses.end(), next)) {
                    if (known != nullptr && known->contains(next)) {
                        list.emplace_back(ir::IrJump{SyntheticBlockBuilder::LabelFor(next)});
                    } else if (probeLog != nullptr) {
                        probeLog->RecordAbsent(next);
                    }
                }
            }
        }
        irBlocks.push_back(
            ir::IrBasicBlock{SyntheticBlockBuilder::LabelFor(block.Start), ir::MakeIrInstructionList(std::move(list))});
    }

    // The checks' own blocks, and the block that records what they compare with when the entry's
    // block is a branch target.
    for (ir::IrBasicBlock& block : checkBlocks) {
        irBlocks.push_back(std::move(block));
    }
    if (entryBlockOfItsOwn) {
        irBlocks.insert(irBlocks.begin(), CheckBlock(std::string(ir::SyntheticLabels::CheckedEntry), std::move(entryRecords),
                                                     SyntheticBlockBuilder::LabelFor(entry)));
    }

    // 6. Labels, compared exactly.
    SyntheticBlockBuilder::LabelSet labels;
    labels.reserve(irBlocks.size() + 8);
    for (const auto& block : irBlocks) {
        labels.insert(block.Label);
    }

    // 7. Targets, in block and instruction order. Views of the records' own labels: the instruction
    // lists stay where they are while blocks are added below.
    std::vector<const std::string*> branchTargets;
    std::vector<const std::string*> jumpTargets;
    bool needsReturnBlock = false;
    for (const auto& block : irBlocks) {
        for (const auto& instruction : *block.Instructions) {
            if (const auto* branch = ir::IrGetIf<ir::IrBranch>(instruction)) {
                for (const std::string* label : {&branch->TrueLabel, &branch->FalseLabel}) {
                    if (IsNullOrWhiteSpace(*label)) {
                        continue;
                    }
                    needsReturnBlock = needsReturnBlock || IsReturnLabel(*label);
                    branchTargets.push_back(label);
                }
            } else if (const auto* jump = ir::IrGetIf<ir::IrJump>(instruction)) {
                if (!IsNullOrWhiteSpace(jump->TargetLabel)) {
                    needsReturnBlock = needsReturnBlock || IsReturnLabel(jump->TargetLabel);
                    jumpTargets.push_back(&jump->TargetLabel);
                }
            }
        }
    }

    // 8. One block for every missing label: synthetic when its form is known, else a marker.
    const auto addMissing = [&](const std::string& target) {
        if (labels.contains(target) || IsReturnLabel(target)) {
            return;
        }
        std::optional<ir::IrBasicBlock> synthetic;
        if (SyntheticBlockBuilder::TryBuildSyntheticBlock(target, labels, synthetic)) {
            irBlocks.push_back(std::move(*synthetic));
        } else {
            irBlocks.push_back(
                ir::IrBasicBlock{target, ir::MakeIrInstructionList({ir::IrComment{"synthetic missing target"}})});
        }
        labels.insert(target);
    };
    for (const std::string* target : branchTargets) {
        addMissing(*target);
    }
    for (const std::string* target : jumpTargets) {
        addMissing(*target);
    }

    // 9. The one shared return block.
    if (needsReturnBlock && std::none_of(irBlocks.begin(), irBlocks.end(), [](const ir::IrBasicBlock& block) {
            return IsReturnLabel(block.Label);
        })) {
        irBlocks.push_back(ir::IrBasicBlock{std::string(ReturnLabel), ir::MakeIrInstructionList({ir::IrReturn{}})});
    }

    // 10-12. Name, entry label, function.
    std::string name = options.PreferredName ? *options.PreferredName : ir::GuestTargetParser::FunctionTargetName(entry);
    std::string entryLabel = entryBlockOfItsOwn ? std::string(ir::SyntheticLabels::CheckedEntry) : SyntheticBlockBuilder::LabelFor(entry);
    if (std::none_of(irBlocks.begin(), irBlocks.end(), [&](const ir::IrBasicBlock& block) {
            return EqualsOrdinalIgnoreCase(block.Label, entryLabel);
        })) {
        entryLabel = irBlocks.empty() ? std::string("entry") : irBlocks.front().Label;
    }
    return ir::IrFunction{std::move(name), std::move(entryLabel), ir::MakeIrBlockList(std::move(irBlocks))};
}

}  // namespace kavrel::core::translation
