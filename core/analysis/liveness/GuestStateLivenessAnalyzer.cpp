/*
 * Computes, for one function, which guest state is live on entry to and on exit from each block,
 * and describes each direct call whose callee has a known contract. Prepare turns every
 * instruction into a Step of read and write masks, where a known call takes its callee's contract
 * sets instead, and builds the block graph from each block's last instruction. Solve runs a
 * backward solver whose transfer walks a block's steps from last to first, then replays every
 * block from its solved live-out to record the call sites. The prepared lists are kept per thread,
 * so Analyze reads the solver's lists before the next analysis on the same thread reuses them.
 */
#include "core/analysis/liveness/GuestStateLivenessAnalyzer.h"

#include "core/Errors.h"
#include "core/OrderedContainers.h"
#include "core/Text.h"
#include "core/analysis/dataflow/FlowGraph.h"
#include "core/analysis/dataflow/MonotoneSolver.h"
#include "core/analysis/liveness/GuestFlagLivenessAnalyzer.h"
#include "core/ir/GuestTargetParser.h"
#include "core/ir/IrRegisterDataFlow.h"
#include "core/ir/RegisterNameUtils.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace kavrel::core::analysis::liveness {

using namespace kavrel::core::ir;

namespace {

// Everything the mask can name. Indirect calls and jumps read it, and indirect calls and undefined
// instructions overwrite it.
constexpr contracts::GuestStateMask FullState = contracts::GuestStateMask::Full();

// Only register operands contribute; an operand that is not a register, or has no name, reads
// nothing.
void AddValue(contracts::GuestStateMask& mask, const IrValue& value) noexcept {
    if (value.IsRegister() && value.RegisterName) {
        mask = mask.Union(GuestStateLivenessAnalyzer::ReadMask(*value.RegisterName));
    }
}

void AddName(contracts::GuestStateMask& mask, std::string_view name) noexcept {
    mask = mask.Union(GuestStateLivenessAnalyzer::ReadMask(name));
}

void AddKill(contracts::GuestStateMask& mask, std::string_view name) noexcept {
    mask = mask.Union(GuestStateLivenessAnalyzer::KillMask(name));
}

// A null argument list reads nothing.
void AddArguments(contracts::GuestStateMask& mask, const IrValueList& arguments) noexcept {
    if (arguments) {
        for (const IrValue& argument : *arguments) {
            AddValue(mask, argument);
        }
    }
}

template <class Record>
void AddGqr(contracts::GuestStateMask& mask, const Record& record) noexcept {
    if (!record.KnownGqr.has_value() || record.GuardKnownGqr) {
        mask = mask.Union(contracts::GuestStateMask::ForGqrIndex(record.I));
    }
}

// A raw branch condition is a C++ expression over the CPU context ("GetCRBit(ctx, 0, 2)",
// "ctx->ctr != 0"), not a register name: what it reads is found in the text, or the branch would
// leave the CR field or CTR it tests dead across a call before it.
contracts::GuestStateMask BranchReads(std::string_view text) noexcept {
    // Any of these three markers makes the text a context expression; otherwise it is taken as a
    // plain register name and reduced to its hardware base.
    const bool readsContext = text.find("ctx->") != std::string_view::npos ||
                              text.find("GetCRBit") != std::string_view::npos ||
                              text.find("cached_cr") != std::string_view::npos;
    if (!readsContext) {
        return GuestStateLivenessAnalyzer::ReadMask(text);
    }
    contracts::GuestStateMask mask;
    // BranchCrFields throws when a GetCRBit field is not a readable number; the branch then reads
    // every CR field rather than none.
    try {
        mask.Cr = GuestFlagLivenessAnalyzer::BranchCrFields(text);
    } catch (const Error&) {
        mask.Cr = 0xFF;
    }
    // Plain substring tests: "ctx->ctr != 0" sets only Ctr here, and text naming none of these
    // registers leaves their bits clear.
    mask.Xer = text.find("ctx->xer") != std::string_view::npos;
    mask.Ctr = text.find("ctx->ctr") != std::string_view::npos;
    mask.Lr = text.find("ctx->lr") != std::string_view::npos;
    mask.Fpscr = text.find("ctx->fpscr") != std::string_view::npos;
    // Only hid0 to hid2 are tested; bit n of Hid stands for hidN, so "ctx->hid2" sets 0b100.
    for (uint32_t n = 0; n < 3; ++n) {
        const std::string field = "ctx->hid" + std::to_string(n);
        if (text.find(field) != std::string_view::npos) {
            mask.Hid = static_cast<uint8_t>(mask.Hid | (1u << n));
        }
    }
    return mask;
}

// Successor labels of a block from its last instruction; an empty block or any other last
// instruction falls through to the next block.
void AddSuccessorLabels(const std::vector<IrBasicBlock>& blocks, std::size_t index,
                        std::vector<std::string_view>& labels) {
    const IrBasicBlock& block = blocks[index];
    const auto fallThrough = [&]() {
        if (index + 1 < blocks.size()) {
            labels.push_back(blocks[index + 1].Label);
        }
    };
    // An empty block has no terminator and falls through; the last block has no next block, so
    // falling through from it adds no successor.
    if (block.Instructions->empty()) {
        fallThrough();
        return;
    }
    const IrInstruction& last = block.Instructions->back();
    // A conditional branch yields both labels; if they are equal, Prepare pushes the same edge
    // twice.
    if (const auto* branch = IrGetIf<IrBranch>(last)) {
        labels.push_back(branch->TrueLabel);
        labels.push_back(branch->FalseLabel);
    } else if (const auto* jump = IrGetIf<IrJump>(last)) {
        labels.push_back(jump->TargetLabel);
    } else if (IrIs<IrReturn>(last) || IrIs<IrUndefined>(last) || IrIs<IrIndirectJump>(last) ||
               IrIs<IrJumpTable>(last)) {
        // No successor inside the function.
    } else {
        // A call, store or any other non-terminator ends the block by falling through.
        fallThrough();
    }
}

// Compared against a name's hardware base, so any SSA version or derived name of these registers
// matches as well.
constexpr std::array<std::string_view, 9> SupervisorRegisters = {"msr", "dar",  "dsisr", "iccr", "tbr",
                                                                 "tbl", "tbu", "srr0",  "srr1"};

bool IsSupervisorRegister(std::string_view name) noexcept {
    const std::string_view base = RegisterNameUtils::HardwareBaseSpan(name);
    return std::find(SupervisorRegisters.begin(), SupervisorRegisters.end(), base) != SupervisorRegisters.end();
}

// One instruction prepared for the transfer. A known direct call carries its callee's sets.
struct Step {
    contracts::GuestStateMask Reads;   // for a known call: its inputs
    contracts::GuestStateMask Writes;  // for a known call: the registers of its destination
    // Outputs are the callee's possible writes and Definite its definite writes; both stay empty
    // for every other instruction.
    contracts::GuestStateMask Outputs;
    contracts::GuestStateMask Definite;
    // The parsed callee address, reported in the call-site contract and used to count the call's
    // ordinal.
    uint32_t Target = 0;
    bool KnownCall = false;
};

// A function's steps in one list (block b's from StepStart[b] to StepStart[b + 1]) and its edges,
// kept per thread between functions with the solver's lists.
struct Prepared {
    // Labels is scratch for one block's successor labels; its views point into the function's
    // blocks and are read only during Prepare.
    std::vector<Step> Steps;
    std::vector<std::size_t> StepStart;
    std::vector<dataflow::FlowGraph::Edge> Edges;
    std::vector<std::string_view> Labels;
    dataflow::FlowGraph Graph;
    dataflow::SolverBuffers Buffers;
    dataflow::FlowValues<contracts::GuestStateMask> Live;
};

void Prepare(const std::vector<IrBasicBlock>& blocks, const contracts::GuestAbiContractMap& contracts,
             Prepared& prepared) {
    // AddUnique throws on a repeated label before any prepared list is cleared, which is how
    // Analyze raises DuplicateKeyError.
    OrdinalOrderedMap<std::size_t> indexOf;
    indexOf.reserve(blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        AddUnique(indexOf, blocks[i].Label, i);
    }
    prepared.Steps.clear();
    // StepStart begins at 0 and gains one entry per block: for three blocks of 2, 0 and 1
    // instructions it becomes {0, 2, 2, 3}.
    prepared.StepStart.assign(1, 0);
    prepared.Edges.clear();
    std::vector<std::string_view>& labels = prepared.Labels;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        labels.clear();
        AddSuccessorLabels(blocks, i, labels);
        for (const std::string_view label : labels) {
            const auto found = indexOf.find(label);
            // A label naming no block of this function adds no edge, so a branch with one target
            // outside the function takes liveness only from its internal successor.
            if (found != indexOf.end()) {
                prepared.Edges.push_back({static_cast<int>(i), static_cast<int>(found->second)});
            }
        }
        for (const IrInstruction& instruction : *blocks[i].Instructions) {
            Step step;
            uint32_t address = 0;
            const auto* call = IrGetIf<IrCall>(instruction);
            // A call counts as known only when its target parses as a guest address and that
            // address has a contract; anything else falls back to the generic Reads and Writes.
            const auto callee = call != nullptr && GuestTargetParser::TryParseAddress(call->Target, address)
                                    ? contracts.find(address)
                                    : contracts.end();
            if (callee != contracts.end()) {
                step.KnownCall = true;
                step.Target = address;
                step.Reads = contracts::GuestStateMask::FromContractReads(callee->second);
                // With no destination the call links, so the callee reads LR; with one, the
                // destination is killed last in the transfer, so even a callee read of it does not
                // keep it live before the call.
                if (IsNullOrWhiteSpace(call->Destination)) {
                    step.Reads.Lr = true;
                } else {
                    step.Writes = GuestStateLivenessAnalyzer::KillMask(call->Destination);
                }
                step.Outputs = contracts::GuestStateMask::FromContractWrites(callee->second);
                step.Definite = contracts::GuestStateMask::FromContractDefiniteWrites(callee->second);
            } else {
                step.Reads = GuestStateLivenessAnalyzer::Reads(instruction);
                step.Writes = GuestStateLivenessAnalyzer::Writes(instruction);
            }
            prepared.Steps.push_back(step);
        }
        prepared.StepStart.push_back(prepared.Steps.size());
    }
    // Node indices are block positions, so node 0 is the first block, the entry.
    prepared.Graph.Assign(blocks.size(), prepared.Edges);
}

// The live state on entry to a block, from the state live after it; records the known direct
// calls (in backward order) when `calls` is given.
contracts::GuestStateMask Transfer(std::span<const Step> steps, contracts::GuestStateMask live,
                                   const std::string* label,
                                   std::vector<contracts::GuestCallSiteStateContract>* calls) {
    // Walks backward: k counts down from size - 1 to 0, and the post-decrement test ends the loop
    // without wrapping, even on an empty span.
    for (std::size_t k = steps.size(); k-- > 0;) {
        const Step& step = steps[k];
        if (step.KnownCall) {
            if (calls != nullptr) {
                // Recorded before live changes, so the contract holds the callee's inputs, its
                // outputs still live after the call, and the whole live-after set; the ordinal
                // starts at 0 and Solve fills it in.
                calls->push_back(contracts::GuestCallSiteStateContract{*label, static_cast<int32_t>(k), 0, step.Target,
                                                                       step.Reads, live.Intersect(step.Outputs), live});
            }
            // Definite writes end what was live after the call, inputs become live, and the
            // destination dies last; a possible but not definite write keeps a live register live.
            // Live {r3, r4}, Definite {r3}, Reads {r5} gives {r4, r5}.
            live = live.Except(step.Definite).Union(step.Reads).Except(step.Writes);
        } else {
            // Killing before adding reads means an instruction that reads and writes the same
            // register, as in r3 = r3 + 1, leaves it live on entry.
            live = live.Except(step.Writes).Union(step.Reads);
        }
    }
    return live;
}

}  // namespace

contracts::GuestStateMask GuestStateLivenessAnalyzer::ReadMask(std::string_view name) noexcept {
    return contracts::GuestStateMask::ForRegister(RegisterNameUtils::HardwareBaseSpan(name));
}

// Unlike ReadMask, only the numeric SSA suffix is stripped, so a derived temporary's definition
// kills nothing.
contracts::GuestStateMask GuestStateLivenessAnalyzer::KillMask(std::string_view name) noexcept {
    return contracts::GuestStateMask::ForRegister(RegisterNameUtils::StripNumericSuffixSpan(name));
}

// Each instruction kind adds the operands it reads; kinds not listed here, such as jumps and
// undefined instructions, read nothing.
contracts::GuestStateMask GuestStateLivenessAnalyzer::Reads(const IrInstruction& instruction) {
    contracts::GuestStateMask mask;
    IrVisit(
        [&mask](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, IrAssign>) {
                AddValue(mask, r.Value);
            } else if constexpr (std::is_same_v<T, IrBinary>) {
                AddValue(mask, r.Left);
                AddValue(mask, r.Right);
            } else if constexpr (std::is_same_v<T, IrLoad>) {
                // Memory accesses read the base register of their address record.
                AddName(mask, r.Address.Base);
            } else if constexpr (std::is_same_v<T, IrStore>) {
                AddName(mask, r.Address.Base);
                AddValue(mask, r.Source);
            } else if constexpr (std::is_same_v<T, IrResolveGuestMemoryRange>) {
                AddValue(mask, r.Base);
            } else if constexpr (std::is_same_v<T, IrResolvedLoad>) {
                AddName(mask, r.OriginalAddress.Base);
            } else if constexpr (std::is_same_v<T, IrResolvedStore>) {
                AddName(mask, r.OriginalAddress.Base);
                AddValue(mask, r.Source);
            } else if constexpr (std::is_same_v<T, IrResolvedPsqLoad>) {
                AddValue(mask, r.OriginalAddress);
                AddGqr(mask, r);
            } else if constexpr (std::is_same_v<T, IrResolvedPsqStore>) {
                AddValue(mask, r.OriginalAddress);
                AddValue(mask, r.Source);
                AddGqr(mask, r);
            } else if constexpr (std::is_same_v<T, IrResolvedLoadPair>) {
                AddName(mask, r.FirstOriginalAddress.Base);
                AddName(mask, r.SecondOriginalAddress.Base);
            } else if constexpr (std::is_same_v<T, IrResolvedStorePair>) {
                AddName(mask, r.FirstOriginalAddress.Base);
                AddName(mask, r.SecondOriginalAddress.Base);
                AddValue(mask, r.FirstSource);
                AddValue(mask, r.SecondSource);
            } else if constexpr (std::is_same_v<T, IrCall>) {
                // A direct call reads only its arguments here; a known callee's inputs are added
                // in Prepare instead.
                AddArguments(mask, r.Arguments);
            } else if constexpr (std::is_same_v<T, IrIndirectCall>) {
                AddValue(mask, r.Target);
                AddArguments(mask, r.Arguments);
                // Indirect calls and jumps may reach any code, so every state element is taken as
                // read.
                mask = mask.Union(FullState);
            } else if constexpr (std::is_same_v<T, IrIndirectJump>) {
                AddValue(mask, r.Target);
                mask = mask.Union(FullState);
            } else if constexpr (std::is_same_v<T, IrSetCrField>) {
                AddValue(mask, r.Left);
                AddValue(mask, r.Right);
                // Setting a CR field reads XER as well as the two compared operands.
                mask.Xer = true;
            } else if constexpr (std::is_same_v<T, IrPhi>) {
                // A phi reads every source register by its hardware base; a null source list reads
                // nothing.
                if (r.Sources) {
                    for (const auto& source : *r.Sources) {
                        AddName(mask, source.second);
                    }
                }
            } else if constexpr (std::is_same_v<T, IrBranch>) {
                // Assigned rather than added, since the condition text is a branch's only operand.
                mask = BranchReads(r.ConditionRegister);
            } else if constexpr (std::is_same_v<T, IrJumpTable>) {
                // A jump table reads its selector; AddSuccessorLabels gives it no successor edges.
                AddName(mask, r.Selector);
            } else if constexpr (std::is_same_v<T, IrReturn>) {
                // A void return reads nothing itself; what is needed after return enters through
                // the exit state.
                if (r.Value) {
                    AddValue(mask, *r.Value);
                }
            }
        },
        instruction);
    return mask;
}

// Only definitions kill; stores change memory, not a register, and kill nothing.
contracts::GuestStateMask GuestStateLivenessAnalyzer::Writes(const IrInstruction& instruction) {
    contracts::GuestStateMask mask;
    IrVisit(
        [&mask](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, IrAssign> || std::is_same_v<T, IrBinary> || std::is_same_v<T, IrLoad> ||
                          std::is_same_v<T, IrResolveGuestMemoryRange> || std::is_same_v<T, IrResolvedLoad> ||
                          std::is_same_v<T, IrResolvedPsqLoad> || std::is_same_v<T, IrCall> ||
                          std::is_same_v<T, IrPhi>) {
                // Each kind listed here has one Destination; KillMask gives no bits for a name
                // that is not a register itself.
                AddKill(mask, r.Destination);
            } else if constexpr (std::is_same_v<T, IrResolvedLoadPair>) {
                AddKill(mask, r.FirstDestination);
                AddKill(mask, r.SecondDestination);
            } else if constexpr (std::is_same_v<T, IrIndirectCall>) {
                // Killing all state and, in Reads, reading all state makes everything live before
                // an indirect call.
                mask = FullState;
            } else if constexpr (std::is_same_v<T, IrSetCrField>) {
                // Only fields 0 to 7 exist; any other index kills nothing. Field 2 gives Cr =
                // 0b100.
                if (r.FieldIndex >= 0 && r.FieldIndex <= 7) {
                    mask.Cr = static_cast<uint8_t>(1u << static_cast<uint32_t>(r.FieldIndex));
                }
            } else if constexpr (std::is_same_v<T, IrUndefined>) {
                // Overwriting all state and reading none leaves nothing live on entry to an
                // undefined instruction.
                mask = FullState;
            }
        },
        instruction);
    return mask;
}

namespace {

// Solves the function's liveness into `prepared` (live-in per block in Live.Output, live-out in
// Live.Input) and returns its known direct call sites, sorted, with their ordinals.
std::shared_ptr<GuestStateLivenessResult::CallSiteList> Solve(const IrFunction& function,
                                                              const contracts::GuestAbiContractMap& calleeContracts,
                                                              const contracts::GuestStateMask& exitState,
                                                              Prepared& prepared) {
    const std::vector<IrBasicBlock>& blocks = *function.Blocks;
    const std::size_t count = blocks.size();
    // Prepare throws on duplicate labels before the solver runs.
    Prepare(blocks, calleeContracts, prepared);
    const auto stepsOf = [&prepared](std::size_t block) {
        return std::span<const Step>(prepared.Steps.data() + prepared.StepStart[block],
                                     prepared.Steps.data() + prepared.StepStart[block + 1]);
    };

    // A may-problem: transfers are monotone and the sets only grow from nothing. Block order
    // first (the entry is the first block); labels outside the function give no edge, and a
    // block without successors takes the exit state.
    dataflow::SolveValues(
        prepared.Graph, dataflow::Direction::Backward, {}, contracts::GuestStateMask{}, exitState,
        [](const contracts::GuestStateMask& a, const contracts::GuestStateMask& b) { return a.Union(b); },
        [&stepsOf](int block, const contracts::GuestStateMask& out) {
            // No label and no list, so no call site is recorded while the solver iterates and
            // live-out is not yet final.
            return Transfer(stepsOf(static_cast<std::size_t>(block)), out, nullptr, nullptr);
        },
        prepared.Live, prepared.Buffers);
    const std::vector<contracts::GuestStateMask>& liveOut = prepared.Live.Input;

    // Second pass over the fixed point: each block is replayed from its final live-out, so every
    // call site sees the state live after it; Transfer's result is dropped.
    auto calls = std::make_shared<GuestStateLivenessResult::CallSiteList>();
    for (std::size_t k = 0; k < count; ++k) {
        Transfer(stepsOf(k), liveOut[k], &blocks[k].Label, calls.get());
    }
    // Transfer pushes a block's calls last to first; sorting by label, then by instruction index,
    // restores instruction order and groups each block's calls.
    std::sort(calls->begin(), calls->end(),
              [](const contracts::GuestCallSiteStateContract& a, const contracts::GuestCallSiteStateContract& b) {
                  const int byLabel = CompareOrdinal(a.BlockLabel, b.BlockLabel);
                  return byLabel != 0 ? byLabel < 0 : a.InstructionIndex < b.InstructionIndex;
              });
    // Ordinals count per (block, target) in instruction order: the list is grouped by block now.
    for (std::size_t i = 0; i < calls->size();) {
        // end stops at the first call from a different block.
        std::size_t end = i;
        while (end < calls->size() && (*calls)[end].BlockLabel == (*calls)[i].BlockLabel) {
            ++end;
        }
        for (std::size_t k = i; k < end; ++k) {
            // Counts earlier calls to the same target in this block: for targets A, B, A the
            // ordinals are 0, 0, 1.
            int32_t ordinal = 0;
            for (std::size_t j = i; j < k; ++j) {
                if ((*calls)[j].Target == (*calls)[k].Target) {
                    ++ordinal;
                }
            }
            (*calls)[k].CallOrdinal = ordinal;
        }
        i = end;
    }
    return calls;
}

// Solver and step lists reused across analyses on one thread; callers copy what they need out of
// it before another analysis runs.
thread_local Prepared kept;

}  // namespace

GuestStateLivenessResult GuestStateLivenessAnalyzer::Analyze(const IrFunction& function,
                                                             const contracts::GuestAbiContractMap& calleeContracts,
                                                             const contracts::GuestStateMask& exitState) {
    // Live.Output and Live.Input are read right after Solve, before any other analysis on this
    // thread can reuse kept.
    Prepared& prepared = kept;
    auto calls = Solve(function, calleeContracts, exitState, prepared);
    const std::vector<IrBasicBlock>& blocks = *function.Blocks;
    const std::size_t count = blocks.size();
    const std::vector<contracts::GuestStateMask>& liveIn = prepared.Live.Output;
    const std::vector<contracts::GuestStateMask>& liveOut = prepared.Live.Input;
    auto in = std::make_shared<GuestStateLivenessResult::StateMap>();
    auto out = std::make_shared<GuestStateLivenessResult::StateMap>();
    in->reserve(count);
    out->reserve(count);
    // Both maps are filled in block order from the solver's per-position lists.
    for (std::size_t k = 0; k < count; ++k) {
        in->emplace(blocks[k].Label, liveIn[k]);
        out->emplace(blocks[k].Label, liveOut[k]);
    }
    return GuestStateLivenessResult{std::move(in), std::move(out), std::move(calls)};
}

std::shared_ptr<const GuestStateLivenessResult::CallSiteList> GuestStateLivenessAnalyzer::AnalyzeCallSites(
    const IrFunction& function, const contracts::GuestAbiContractMap& calleeContracts,
    const contracts::GuestStateMask& exitState) {
    // The same solve, without building the per-block maps.
    return Solve(function, calleeContracts, exitState, kept);
}

uint32_t GuestStateLivenessAnalyzer::RequiredStateFreeGprInputs(const contracts::GuestAbiContract& callee,
                                                                uint32_t liveGprsAfterCall) noexcept {
    // A register the callee may leave untouched must flow in to flow out unchanged: reads 0b0001,
    // possible 0b0110, definite 0b0010, live-after 0b0100 give 0b0100 | 0b0001 = 0b0101.
    return callee.GprReadBeforeWriteMask |
           (liveGprsAfterCall & callee.GprPossibleWriteMask & ~callee.GprDefiniteWriteMask);
}

bool GuestStateLivenessAnalyzer::CanDeconstructWithoutContext(const IrFunction& function) {
    for (const IrBasicBlock& block : *function.Blocks) {
        for (const IrInstruction& instruction : *block.Instructions) {
            // Any one of these kinds rules the function out; a function with no blocks or
            // instructions passes.
            if (IrIs<IrIndirectCall>(instruction) || IrIs<IrIndirectJump>(instruction) ||
                IrIs<IrJumpTable>(instruction) || IrIs<IrUndefined>(instruction)) {
                return false;
            }
            // One callback serves uses and definitions alike; once supervisor is true it stays
            // true.
            bool supervisor = false;
            const auto check = [&supervisor](std::string_view name) { supervisor = supervisor || IsSupervisorRegister(name); };
            IrRegisterDataFlow::ForEachUse(instruction, check);
            IrRegisterDataFlow::ForEachDefinition(instruction, check);
            if (supervisor) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace kavrel::core::analysis::liveness
