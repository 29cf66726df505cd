#include "core/translation/LeafFunctionInliner.h"

// Candidates come in two forms. The straight-line form is the callee's IR with its final return
// dropped, spliced in place of the call. The block form (an acyclic callee of several blocks) is
// spliced as renamed blocks: the caller's block is cut at the call, jumps into the callee's first
// block, and every callee return jumps to a new continuation block holding the rest of the
// caller's block. Both forms keep the callee's trace records, so the spliced code still reads as
// the guest instructions it came from.

#include <algorithm>
#include <utility>

#include "core/Errors.h"
#include "core/OrderedContainers.h"
#include "core/Text.h"
#include "core/analysis/contracts/GuestAbiContractAnalyzer.h"
#include "core/analysis/contracts/GuestHelperEffectCatalog.h"
#include "core/analysis/dataflow/FlowGraph.h"
#include "core/analysis/dataflow/MonotoneSolver.h"
#include "core/analysis/ssa/FlatNameTable.h"
#include "core/ir/GuestTargetParser.h"
#include "core/ir/IrRegisterDataFlow.h"
#include "core/ir/RegisterNameUtils.h"
#include "core/ir/SyntheticLabels.h"
#include "core/lifting/ReturnCheckRecords.h"

namespace kavrel::core::translation {

using ir::IrAssign;
using ir::IrBasicBlock;
using ir::IrBranch;
using ir::IrCall;
using ir::IrComment;
using ir::IrFunction;
using ir::IrInstruction;
using ir::IrJump;
using ir::IrReturn;
using ir::IrTracePpc;
using Reason = LeafInlineRejectReason;

namespace {

bool IsLinkRegisterName(std::string_view name) noexcept {
    // The hardware base is a prefix of the name, so only a name that starts with "lr" in any case
    // can have it (this runs for every register name of every candidate body).
    if (name.size() < 2 || (name[0] | 0x20) != 'l' || (name[1] | 0x20) != 'r') {
        return false;
    }
    return EqualsOrdinalIgnoreCase(ir::RegisterNameUtils::HardwareBaseSpan(name), "lr");
}

std::size_t InstructionCount(const IrFunction& function) {
    std::size_t count = 0;
    for (const IrBasicBlock& block : *function.Blocks) {
        count += block.Instructions->size();
    }
    return count;
}

// The caller's size that its growth is measured against: its checks of how it leaves are not code
// that inlining could make larger, and leave the decisions as they were without them.
std::size_t CodeInstructionCount(const IrFunction& function) {
    std::size_t count = 0;
    for (const IrBasicBlock& block : *function.Blocks) {
        if (ir::SyntheticLabels::IsCheckBlock(block.Label)) continue;
        for (const IrInstruction& instruction : *block.Instructions) {
            count += lifting::ReturnCheckRecords::IsCheckRecord(instruction) ? 0 : 1;
        }
    }
    return count;
}

bool Contains(const LeafInliningPolicy& policy, std::uint32_t address) {
    return policy.BlockedTargets != nullptr && policy.BlockedTargets->contains(address);
}

// ---- Straight-line form -----------------------------------------------------------------------

std::optional<LeafInlineCandidate> TryStraightLine(std::uint32_t entry, const IrFunction& callee,
                                                   const LeafInliningPolicy& policy, Reason& reason) {
    const auto& blocks = *callee.Blocks;
    if (std::cmp_greater(blocks.size(), policy.MaxCalleeBlocks)) {
        reason = Reason::UnsupportedShape;
        return std::nullopt;
    }

    // The checks read the records in place; only an accepted body is copied.
    std::vector<const IrInstruction*> body;
    body.reserve(InstructionCount(callee));
    for (const IrBasicBlock& block : blocks) {
        for (const IrInstruction& instruction : *block.Instructions) {
            body.push_back(&instruction);
        }
    }

    const IrReturn* finalReturn = body.empty() ? nullptr : ir::IrGetIf<IrReturn>(*body.back());
    if (finalReturn == nullptr) {
        reason = Reason::MissingFinalReturn;
        return std::nullopt;
    }
    // Dropping a return that hands back a value would lose it.
    if (finalReturn->Value.has_value()) {
        reason = Reason::UnsupportedControlFlow;
        return std::nullopt;
    }

    std::uint32_t expected = entry;
    std::int32_t guestCount = 0;
    for (std::size_t i = 0; i + 1 < body.size(); ++i) {
        if (const auto* trace = ir::IrGetIf<IrTracePpc>(*body[i])) {
            // Contiguous from the entry: this also makes every address distinct.
            if (trace->Address != expected) {
                reason = Reason::UnsupportedControlFlow;
                return std::nullopt;
            }
            expected += 4u;
            ++guestCount;
            continue;
        }
        const Reason instructionReason = LeafFunctionInliner::ClassifyBodyInstruction(*body[i]);
        if (instructionReason != Reason::None) {
            reason = instructionReason;
            return std::nullopt;
        }
    }

    if (guestCount > policy.MaxCalleeGuestInstructions) {
        reason = Reason::TooManyGuestInstructions;
        return std::nullopt;
    }
    const Reason wholeReason = LeafFunctionInliner::ClassifyWholeBody(callee);
    if (wholeReason != Reason::None) {
        reason = wholeReason;
        return std::nullopt;
    }

    // Everything but the final return.
    std::vector<IrInstruction> kept;
    kept.reserve(body.size() - 1);
    for (std::size_t i = 0; i + 1 < body.size(); ++i) {
        kept.push_back(*body[i]);
    }
    reason = Reason::None;
    return LeafInlineCandidate(entry, ir::MakeIrInstructionList(std::move(kept)), guestCount, std::nullopt);
}

// ---- Block form -------------------------------------------------------------------------------

std::optional<LeafInlineCandidate> TryBlocks(std::uint32_t entry, const IrFunction& callee,
                                             const LeafInliningPolicy& policy, Reason& reason) {
    const auto& blocks = *callee.Blocks;
    if (std::cmp_greater(blocks.size(), policy.MaxCalleeAcyclicBlocks)) {
        reason = Reason::UnsupportedShape;
        return std::nullopt;
    }

    OrdinalOrderedMap<std::size_t> indexByLabel;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        if (!indexByLabel.emplace(blocks[b].Label, b).second) {
            reason = Reason::UnsupportedControlFlow;
            return std::nullopt;
        }
    }
    const auto indexOf = [&indexByLabel](const std::string& label) -> std::optional<std::size_t> {
        const auto found = indexByLabel.find(label);
        return found == indexByLabel.end() ? std::nullopt : std::optional<std::size_t>(found->second);
    };

    std::vector<std::vector<std::size_t>> successors(blocks.size());
    std::vector<IrBasicBlock> copies;
    copies.reserve(blocks.size());
    OrderedSet<std::uint32_t> addresses;
    bool returns = false;

    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const IrBasicBlock& block = blocks[b];
        const auto& instructions = *block.Instructions;
        if (instructions.empty()) {
            reason = Reason::UnsupportedControlFlow;
            return std::nullopt;
        }

        const IrInstruction& last = instructions.back();
        bool endsInTerminator = true;
        bool fallsThrough = false;
        if (const auto* ret = ir::IrGetIf<IrReturn>(last)) {
            if (ret->Value.has_value()) {
                reason = Reason::UnsupportedControlFlow;
                return std::nullopt;
            }
            returns = true;
        } else if (const auto* jump = ir::IrGetIf<IrJump>(last)) {
            const auto target = indexOf(jump->TargetLabel);
            if (!target) {
                reason = Reason::UnsupportedControlFlow;
                return std::nullopt;
            }
            successors[b].push_back(*target);
        } else if (const auto* branch = ir::IrGetIf<IrBranch>(last)) {
            const auto onTrue = indexOf(branch->TrueLabel);
            const auto onFalse = indexOf(branch->FalseLabel);
            if (!onTrue || !onFalse) {
                reason = Reason::UnsupportedControlFlow;
                return std::nullopt;
            }
            successors[b].push_back(*onTrue);
            successors[b].push_back(*onFalse);
        } else if (ir::IrIs<ir::IrIndirectJump>(last) || ir::IrIs<ir::IrJumpTable>(last)) {
            reason = Reason::UnsupportedControlFlow;
            return std::nullopt;
        } else if (ir::IrIs<ir::IrUndefined>(last)) {
            reason = Reason::ContainsUndefined;
            return std::nullopt;
        } else {
            if (b + 1 == blocks.size()) {
                reason = Reason::MissingFinalReturn;
                return std::nullopt;
            }
            successors[b].push_back(b + 1);
            endsInTerminator = false;
            fallsThrough = true;
        }

        const std::size_t examined = endsInTerminator ? instructions.size() - 1 : instructions.size();
        bool hasTrace = false;
        for (std::size_t i = 0; i < examined; ++i) {
            if (const auto* trace = ir::IrGetIf<IrTracePpc>(instructions[i])) {
                if (!addresses.insert(trace->Address).second) {
                    reason = Reason::UnsupportedControlFlow;
                    return std::nullopt;
                }
                hasTrace = true;
                continue;
            }
            const Reason instructionReason = LeafFunctionInliner::ClassifyBodyInstruction(instructions[i]);
            if (instructionReason != Reason::None) {
                reason = instructionReason;
                return std::nullopt;
            }
        }
        // A block of no guest instruction is only the shared return block.
        if (!hasTrace && !(instructions.size() == 1 && ir::IrIs<IrReturn>(instructions[0]))) {
            reason = Reason::UnsupportedControlFlow;
            return std::nullopt;
        }

        if (fallsThrough) {
            // Spliced blocks are laid out after the caller's block, so a fall-through must be explicit.
            std::vector<IrInstruction> withJump = instructions;
            withJump.emplace_back(IrJump{blocks[b + 1].Label});
            copies.push_back(IrBasicBlock{block.Label, ir::MakeIrInstructionList(std::move(withJump))});
        } else {
            copies.push_back(block);
        }
    }

    if (!returns) {
        reason = Reason::MissingFinalReturn;
        return std::nullopt;
    }
    if (addresses.empty()) {
        reason = Reason::UnsupportedControlFlow;
        return std::nullopt;
    }
    if (std::cmp_greater(addresses.size(), policy.MaxCalleeGuestInstructions)) {
        reason = Reason::TooManyGuestInstructions;
        return std::nullopt;
    }
    // Distinct addresses, all within n slots from the entry: exactly the n consecutive slots.
    const std::uint64_t n = addresses.size();
    for (const std::uint32_t address : addresses) {
        const std::uint32_t offset = address - entry;
        if (offset % 4u != 0 || offset / 4u >= n) {
            reason = Reason::UnsupportedControlFlow;
            return std::nullopt;
        }
    }

    if (!LeafFunctionInliner::IsAcyclicFrom(successors, reason)) {
        return std::nullopt;
    }
    const Reason wholeReason = LeafFunctionInliner::ClassifyWholeBody(callee);
    if (wholeReason != Reason::None) {
        reason = wholeReason;
        return std::nullopt;
    }

    reason = Reason::None;
    return LeafInlineCandidate(entry, ir::EmptyIrInstructionList(), static_cast<std::int32_t>(n),
                               ir::MakeIrBlockList(std::move(copies)));
}

// ---- Splicing ---------------------------------------------------------------------------------

std::string InlineComment(const LeafInlineCandidate& candidate) {
    return "inline leaf 0x" + FormatHex8(candidate.EntryPoint) + " (" +
           std::to_string(candidate.GuestInstructionCount) + " guest instruction(s))";
}

std::string EndComment(const LeafInlineCandidate& candidate) {
    return "end of inlined leaf 0x" + FormatHex8(candidate.EntryPoint);
}

// The callee's blocks under splice number k: returns continue at `continuation`, labels get the
// "inl<k>_" prefix (targets that are no callee block too, so nothing can leak into the caller's
// own labels).
std::vector<IrBasicBlock> RenameSplicedBlocks(const std::vector<IrBasicBlock>& calleeBlocks, std::int32_t k,
                                              const std::string& continuation) {
    IgnoreCaseOrderedMap<std::string> renamed;
    for (const IrBasicBlock& block : calleeBlocks) {
        renamed.emplace(block.Label, LeafFunctionInliner::SplicedBlockLabel(k, block.Label));
    }
    const auto rename = [&renamed, k](const std::string& label) {
        const auto found = renamed.find(label);
        return found != renamed.end() ? found->second : LeafFunctionInliner::SplicedBlockLabel(k, label);
    };

    std::vector<IrBasicBlock> result;
    result.reserve(calleeBlocks.size());
    for (const IrBasicBlock& block : calleeBlocks) {
        std::vector<IrInstruction> instructions;
        instructions.reserve(block.Instructions->size());
        for (const IrInstruction& instruction : *block.Instructions) {
            if (ir::IrIs<IrReturn>(instruction)) {
                instructions.emplace_back(IrJump{continuation});
            } else if (const auto* jump = ir::IrGetIf<IrJump>(instruction)) {
                instructions.emplace_back(IrJump{rename(jump->TargetLabel)});
            } else if (const auto* branch = ir::IrGetIf<IrBranch>(instruction)) {
                instructions.emplace_back(IrBranch{branch->Condition, rename(branch->TrueLabel),
                                                   rename(branch->FalseLabel), branch->ConditionRegister});
            } else {
                instructions.push_back(instruction);
            }
        }
        result.push_back(IrBasicBlock{rename(block.Label), ir::MakeIrInstructionList(std::move(instructions))});
    }
    return result;
}

// ---- Link register after a spliced call --------------------------------------------------------

enum class LinkEffect : std::uint8_t { None, Reads, Writes };

// What one caller record does to LR first. Anything that may leave the function or run code that
// is not here reads it: a return (blr goes through it, and the caller's caller sees what it holds),
// a call (a guest callee returns through it; a helper may read it as a special register), an
// indirect call or jump, an undefined instruction.
LinkEffect LinkEffectOf(const IrInstruction& instruction) {
    switch (ir::KindOf(instruction)) {
        case ir::IrInstructionKind::TracePpc:
        case ir::IrInstructionKind::Comment:
            return LinkEffect::None;
        case ir::IrInstructionKind::Return:
        case ir::IrInstructionKind::IndirectCall:
        case ir::IrInstructionKind::IndirectJump:
        case ir::IrInstructionKind::Undefined:
            return LinkEffect::Reads;
        case ir::IrInstructionKind::Call: {
            // A guest address is no helper the catalog knows: its effect is the complete one.
            const analysis::contracts::GuestHelperEffect effect =
                analysis::contracts::GuestHelperEffectCatalog::Analyze(*ir::IrGetIf<IrCall>(instruction));
            if (effect.ReadsLr || effect.BoundaryFlags != analysis::contracts::GuestCallBoundaryFlags::None) {
                return LinkEffect::Reads;
            }
            if (effect.WritesLr) {
                return LinkEffect::Writes;
            }
            break;
        }
        default:
            break;
    }
    bool reads = false;
    ir::IrRegisterDataFlow::ForEachUse(instruction, [&reads](std::string_view name) {
        reads = reads || IsLinkRegisterName(name);
    });
    if (reads) {
        return LinkEffect::Reads;
    }
    // Only LR itself is overwritten by a definition; a temporary named after it is not.
    bool writes = false;
    ir::IrRegisterDataFlow::ForEachDefinition(instruction, [&writes](std::string_view name) {
        writes = writes || EqualsOrdinalIgnoreCase(name, "lr");
    });
    return writes ? LinkEffect::Writes : LinkEffect::None;
}

// Whether the caller may read LR after a given record before writing it: a scan to the end of the
// record's block, which mostly decides (the next call sets LR, an epilogue restores it), and else a
// backward liveness of LR alone over the caller's blocks, solved once per caller on first need.
// Reached blocks and edges are visited once each. A function's end, an empty block and a label that
// names no block are taken as reads.
class LinkRegisterLiveness {
public:
    explicit LinkRegisterLiveness(const std::vector<IrBasicBlock>& blocks) : blocks_(blocks) {}

    bool LiveAfter(std::size_t block, std::size_t index) {
        const auto& instructions = *blocks_[block].Instructions;
        for (std::size_t k = index + 1; k < instructions.size(); ++k) {
            switch (LinkEffectOf(instructions[k])) {
                case LinkEffect::Reads: return true;
                case LinkEffect::Writes: return false;
                case LinkEffect::None: break;
            }
        }
        if (liveOut_.empty()) {
            Solve();
        }
        return liveOut_[block] != 0;
    }

private:
    void Solve() {
        const std::size_t count = blocks_.size();
        analysis::ssa::FlatNameTable<true> labels(0, count);
        bool duplicateLabels = false;
        for (std::size_t b = 0; b < count; ++b) {
            duplicateLabels = duplicateLabels || labels.Intern(blocks_[b].Label) != static_cast<int>(b);
        }

        // Per block: its first effect on LR, and its edges; an edge to Outside stands for leaving
        // the function or going where the graph cannot follow (taken as a read).
        using analysis::dataflow::FlowGraph;
        std::vector<LinkEffect> first(count, LinkEffect::None);
        std::vector<FlowGraph::Edge> edges;
        edges.reserve(count * 2);
        const auto edge = [&edges](std::size_t from, int to) { edges.push_back({static_cast<int>(from), to}); };
        // A label that names no block (Find gives -1) is an edge to Outside.
        const auto edgeTo = [&](std::size_t from, std::string_view label) {
            const int target = labels.Find(label);
            edge(from, target < 0 ? FlowGraph::Outside : target);
        };
        for (std::size_t b = 0; b < count; ++b) {
            const auto& instructions = *blocks_[b].Instructions;
            for (const IrInstruction& instruction : instructions) {
                first[b] = LinkEffectOf(instruction);
                if (first[b] != LinkEffect::None) {
                    break;
                }
            }
            if (duplicateLabels || instructions.empty()) {
                edge(b, FlowGraph::Outside);
                if (instructions.empty()) continue;
            }
            const IrInstruction& last = instructions.back();
            if (const auto* branch = ir::IrGetIf<IrBranch>(last)) {
                edgeTo(b, branch->TrueLabel);
                edgeTo(b, branch->FalseLabel);
            } else if (const auto* jump = ir::IrGetIf<IrJump>(last)) {
                edgeTo(b, jump->TargetLabel);
            } else if (const auto* table = ir::IrGetIf<ir::IrJumpTable>(last)) {
                for (const ir::IrJumpTableCase& entry : *table->Cases) {
                    edgeTo(b, entry.TargetLabel);
                }
            } else if (!ir::IrIs<IrReturn>(last) && !ir::IrIs<ir::IrIndirectJump>(last) &&
                       !ir::IrIs<ir::IrUndefined>(last)) {
                // Falls through to the next block, or off the function's end.
                edge(b, b + 1 < count ? static_cast<int>(b + 1) : FlowGraph::Outside);
            }
        }
        const FlowGraph graph(count, edges);

        // Backward, one bit: live after a block (the input) when a successor is live on entry or
        // the block may leave; live on entry (the output) when the block reads LR first, or
        // touches it not at all and is live after. A block without successors ends in a read (a
        // return, an indirect jump, an undefined instruction), so its boundary value is never
        // what decides.
        const auto values = analysis::dataflow::SolveValues(
            graph, analysis::dataflow::Direction::Backward, std::span<const int>{}, std::uint8_t{0},
            std::uint8_t{1}, [](std::uint8_t a, std::uint8_t b) { return static_cast<std::uint8_t>(a | b); },
            [&first](int node, std::uint8_t liveAfter) {
                switch (first[static_cast<std::size_t>(node)]) {
                    case LinkEffect::Reads: return std::uint8_t{1};
                    case LinkEffect::Writes: return std::uint8_t{0};
                    case LinkEffect::None: break;
                }
                return liveAfter;
            });
        liveOut_ = values.Input;
    }

    const std::vector<IrBasicBlock>& blocks_;
    std::vector<std::uint8_t> liveOut_;
};

}  // namespace

// ---- Candidates -------------------------------------------------------------------------------

std::optional<LeafInlineCandidate> LeafFunctionInliner::TryCreateCandidate(
    std::uint32_t calleeEntry, const IrFunction& callee, std::span<const disassembly::PpcInstruction> instructions,
    const LeafInliningPolicy& policy, LeafInlineRejectReason& reason) {
    if (callee.Blocks == nullptr) {
        throw ArgumentNullError("Value cannot be null. (Parameter 'function')");
    }
    if (Contains(policy, calleeEntry) ||
        std::any_of(instructions.begin(), instructions.end(),
                    [&policy](const disassembly::PpcInstruction& i) { return Contains(policy, i.Address); })) {
        reason = Reason::BlockedTarget;
        return std::nullopt;
    }
    const auto& blocks = *callee.Blocks;
    if (blocks.empty() || !EqualsOrdinalIgnoreCase(blocks[0].Label, callee.EntryLabel)) {
        reason = Reason::UnsupportedShape;
        return std::nullopt;
    }

    auto candidate = TryStraightLine(calleeEntry, callee, policy, reason);
    if (candidate || !policy.AllowAcyclicMultiBlockCallees || blocks.size() < 2) {
        return candidate;
    }

    // Shape and control-flow failures of the block form say less than the straight-line reason.
    Reason blockReason = Reason::None;
    candidate = TryBlocks(calleeEntry, callee, policy, blockReason);
    if (candidate) {
        reason = Reason::None;
    } else if (blockReason != Reason::UnsupportedShape && blockReason != Reason::UnsupportedControlFlow) {
        reason = blockReason;
    }
    return candidate;
}

LeafInlineRejectReason LeafFunctionInliner::ClassifyBodyInstruction(const IrInstruction& instruction) {
    switch (ir::KindOf(instruction)) {
        case ir::IrInstructionKind::Branch:
        case ir::IrInstructionKind::Jump:
        case ir::IrInstructionKind::IndirectJump:
        case ir::IrInstructionKind::JumpTable:
        case ir::IrInstructionKind::Return:
        case ir::IrInstructionKind::Phi:
            return Reason::UnsupportedControlFlow;
        case ir::IrInstructionKind::IndirectCall:
            return Reason::ContainsCall;
        case ir::IrInstructionKind::Undefined:
            return Reason::ContainsUndefined;
        case ir::IrInstructionKind::Call: {
            const auto& call = *ir::IrGetIf<IrCall>(instruction);
            std::uint32_t address = 0;
            if (ir::GuestTargetParser::TryParseHexPrefixedAddress(call.Target, address)) {
                return Reason::ContainsCall;
            }
            const analysis::contracts::GuestHelperEffect effect =
                analysis::contracts::GuestHelperEffectCatalog::Analyze(call);
            if (effect.BoundaryFlags != analysis::contracts::GuestCallBoundaryFlags::None) {
                return Reason::HelperBoundary;
            }
            if (effect.ReadsLr || effect.WritesLr) {
                return Reason::LinkRegisterUse;
            }
            break;
        }
        default:
            break;
    }
    return TouchesLinkRegister(instruction) ? Reason::LinkRegisterUse : Reason::None;
}

LeafInlineRejectReason LeafFunctionInliner::ClassifyWholeBody(const IrFunction& callee) {
    // Only the contract's flags and possible writes matter here, not its reads or definite writes.
    using Analyzer = analysis::contracts::GuestAbiContractAnalyzer;
    Analyzer::PossibleEffects effects;
    try {
        effects = Analyzer::AnalyzePossibleEffects(callee);
    } catch (const DuplicateKeyError&) {
        // Two blocks under one label: the callee's control flow cannot be followed.
        return Reason::UnsupportedControlFlow;
    }
    if (analysis::contracts::HasFlag(effects.BoundaryFlags,
                                     analysis::contracts::GuestCallBoundaryFlags::FullSynchronizationFence)) {
        return Reason::SynchronizationFence;
    }
    if ((effects.PossibleWrites.Gpr & 0x2u) != 0) {
        return Reason::WritesStackPointer;
    }
    return Reason::None;
}

bool LeafFunctionInliner::TouchesLinkRegister(const IrInstruction& instruction) {
    bool touches = false;
    const auto check = [&touches](std::string_view name) { touches = touches || IsLinkRegisterName(name); };
    ir::IrRegisterDataFlow::ForEachDefinition(instruction, check);
    ir::IrRegisterDataFlow::ForEachUse(instruction, check);
    return touches;
}

bool LeafFunctionInliner::IsAcyclicFrom(const std::vector<std::vector<std::size_t>>& successors,
                                        LeafInlineRejectReason& reason) {
    enum class Mark : std::uint8_t { Unseen, Visiting, Done };
    std::vector<Mark> marks(successors.size(), Mark::Unseen);
    if (!successors.empty()) {
        // Iterative, so that no callee shape can exhaust the stack: (block, next successor index).
        std::vector<std::pair<std::size_t, std::size_t>> stack{{0, 0}};
        marks[0] = Mark::Visiting;
        while (!stack.empty()) {
            auto& [block, next] = stack.back();
            if (next == successors[block].size()) {
                marks[block] = Mark::Done;
                stack.pop_back();
                continue;
            }
            const std::size_t successor = successors[block][next++];
            if (successor >= successors.size()) {
                reason = Reason::UnsupportedControlFlow;
                return false;
            }
            if (marks[successor] == Mark::Visiting) {
                reason = Reason::CyclicControlFlow;
                return false;
            }
            if (marks[successor] == Mark::Unseen) {
                marks[successor] = Mark::Visiting;
                stack.emplace_back(successor, 0);
            }
        }
    }
    if (std::find(marks.begin(), marks.end(), Mark::Unseen) != marks.end()) {
        reason = Reason::UnsupportedControlFlow;
        return false;
    }
    reason = Reason::None;
    return true;
}

std::string LeafFunctionInliner::SplicedBlockLabel(std::int32_t siteNumber, std::string_view label) {
    std::string text = "inl" + std::to_string(siteNumber) + "_";
    text.append(label);
    return text;
}

std::string LeafFunctionInliner::ContinuationLabel(std::int32_t siteNumber, std::uint32_t calleeEntry) {
    return "inl" + std::to_string(siteNumber) + "_cont_" + FormatHex8(calleeEntry);
}

// ---- Call sites and splicing ------------------------------------------------------------------

bool LeafFunctionInliner::TryMatchCallSite(const std::vector<IrInstruction>& instructions, std::size_t index,
                                           std::uint32_t& callee, bool& tailCall) {
    callee = 0;
    tailCall = false;
    if (index >= instructions.size()) {
        return false;
    }
    const auto* call = ir::IrGetIf<IrCall>(instructions[index]);
    std::uint32_t target = 0;
    if (call == nullptr || !IsNullOrWhiteSpace(call->Destination) || !ir::GuestTargetParser::TryParseHexPrefixedAddress(call->Target, target)) {
        return false;
    }
    // A jump's call is followed by the check that its target took what the jump handed it
    // (lifting::ReturnCheckRecords::HandedBack), before the trace and the return; it stays after the
    // spliced body, which takes nothing.
    std::size_t next = index + 1;
    if (next < instructions.size()) {
        const auto* back = ir::IrGetIf<IrCall>(instructions[next]);
        if (back != nullptr && back->Target == lifting::ReturnCheckRecords::HandedBackHelper) ++next;
    }
    if (next >= instructions.size()) {
        return false;
    }
    const auto* trace = ir::IrGetIf<IrTracePpc>(instructions[next]);
    if (trace == nullptr) {
        return false;
    }

    if (index > 0) {
        const auto* setLr = ir::IrGetIf<IrAssign>(instructions[index - 1]);
        if (setLr != nullptr && setLr->Value.IsConst() && IsLinkRegisterName(setLr->Destination)) {
            // Return addresses are the 32-bit pattern read as a signed value: compare the low bits.
            const std::uint32_t expected = trace->Address + 4u;
            if (!setLr->Value.Constant.has_value() ||
                static_cast<std::uint32_t>(static_cast<std::uint64_t>(*setLr->Value.Constant)) != expected) {
                return false;
            }
            callee = target;
            return true;
        }
    }
    if (next + 1 < instructions.size() && ir::IrIs<IrReturn>(instructions[next + 1])) {
        callee = target;
        tailCall = true;
        return true;
    }
    return false;
}

LeafInliningResult LeafFunctionInliner::Inline(const IrFunction& function, const LeafInliningPolicy& policy,
                                               const CandidateResolver& resolver) {
    if (function.Blocks == nullptr) {
        throw ArgumentNullError("Value cannot be null. (Parameter 'function')");
    }
    if (!resolver) {
        throw ArgumentNullError("Value cannot be null. (Parameter 'resolver')");
    }

    const auto callerCount = static_cast<std::int64_t>(CodeInstructionCount(function));
    const std::int64_t budget = std::max<std::int64_t>(policy.MinCallerGrowthInstructions,
                                                       callerCount * policy.MaxCallerGrowthPercent / 100);
    std::int64_t used = 0;
    std::int32_t sites = 0;
    std::int32_t guestInstructions = 0;

    std::vector<IrBasicBlock> emitted;
    emitted.reserve(function.Blocks->size());
    LinkRegisterLiveness linkLiveness(*function.Blocks);
    for (std::size_t blockIndex = 0; blockIndex < function.Blocks->size(); ++blockIndex) {
        const IrBasicBlock& block = (*function.Blocks)[blockIndex];
        const auto& input = *block.Instructions;
        // Created at the first splice of this block; until then the block is emitted as it is.
        std::optional<std::vector<IrInstruction>> output;
        std::string currentLabel = block.Label;

        for (std::size_t i = 0; i < input.size(); ++i) {
            std::uint32_t calleeEntry = 0;
            bool tailCall = false;
            std::optional<LeafInlineCandidate> candidate;
            // Most records are no call: skip the matcher for them.
            if (used < budget && ir::IrIs<IrCall>(input[i]) && TryMatchCallSite(input, i, calleeEntry, tailCall)) {
                candidate = resolver(calleeEntry);
            }
            if (!candidate || used + candidate->SplicedInstructionCount > budget) {
                if (output) {
                    output->push_back(input[i]);
                }
                continue;
            }

            if (!output) {
                // Room for the block with this splice, so that copying the rest never reallocates.
                output.emplace();
                output->reserve(input.size() + static_cast<std::size_t>(candidate->SplicedInstructionCount) + 2);
                output->insert(output->end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(i));
            }
            if (!tailCall && !linkLiveness.LiveAfter(blockIndex, i)) {
                // The "lr" <- return address of the call: the leaf never reads it, and nothing
                // after the call does before writing LR again. Where the caller may read it (an
                // mflr, a return or a call through LR), it stays: a returning call leaves LR
                // holding the return address.
                output->pop_back();
            }
            output->emplace_back(IrComment{InlineComment(*candidate)});

            const bool blockForm =
                candidate->Blocks.has_value() && *candidate->Blocks != nullptr && !(*candidate->Blocks)->empty();
            if (!blockForm) {
                output->insert(output->end(), candidate->Body->begin(), candidate->Body->end());
                output->emplace_back(IrComment{EndComment(*candidate)});
            } else {
                std::string continuation = ContinuationLabel(sites, candidate->EntryPoint);
                std::vector<IrBasicBlock> spliced = RenameSplicedBlocks(**candidate->Blocks, sites, continuation);
                output->emplace_back(IrJump{spliced.front().Label});
                emitted.push_back(IrBasicBlock{currentLabel, ir::MakeIrInstructionList(std::move(*output))});
                emitted.insert(emitted.end(), std::make_move_iterator(spliced.begin()),
                               std::make_move_iterator(spliced.end()));
                output.emplace();
                output->reserve(input.size() - i + 1);
                output->emplace_back(IrComment{EndComment(*candidate)});
                currentLabel = std::move(continuation);
            }

            used += candidate->SplicedInstructionCount;
            ++sites;
            guestInstructions += candidate->GuestInstructionCount;
        }

        if (output) {
            emitted.push_back(IrBasicBlock{currentLabel, ir::MakeIrInstructionList(std::move(*output))});
        } else {
            emitted.push_back(block);
        }
    }

    if (sites == 0) {
        return LeafInliningResult{function, 0, 0};
    }
    return LeafInliningResult{IrFunction{function.Name, function.EntryLabel, ir::MakeIrBlockList(std::move(emitted))},
                              sites, guestInstructions};
}

}  // namespace kavrel::core::translation
