/*
 * Computes backward liveness of guest registers and IR locals for each block, and answers
 * per-instruction use and definition queries from the same walks. ForEachUse and ForEachDef visit
 * each instruction kind and report names or register masks to a sink. NameSink turns masks into
 * names for the name-list and name-set forms, while LivenessWorkspace's EventSink records them as
 * numbered events. The workspace folds each block's events into a backward program of gen/kill
 * runs and phi steps, builds a flow graph from the CFG and lets the monotone solver iterate until
 * each block's live-in row stops changing. Calls are described by a callee contract, a
 * save/restore thunk spec, the helper catalog or the all-registers pair.
 */
#include "core/codegen/RegisterLiveness.h"

#include "core/Text.h"
#include "core/analysis/contracts/GuestHelperEffectCatalog.h"
#include "core/analysis/dataflow/FlowGraph.h"
#include "core/analysis/dataflow/MonotoneSolver.h"
#include "core/analysis/ssa/FlatNameTable.h"
#include "core/codegen/CallWriter.h"
#include "core/codegen/RegisterAccess.h"
#include "core/codegen/SaveRestoreThunkWriter.h"
#include "core/ir/GuestTargetParser.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

namespace kavrel::core::codegen {

namespace {

using ContractMap = RegisterLivenessAnalysis::ContractMap;

// Both masks full: a call with no usable contract reads and writes every register of the class,
// and since uses are applied after definitions, all of them end up live before it.
constexpr GuestCallEffectPair FullPair{0xFFFFFFFFu, 0xFFFFFFFFu};

// What the name walks below report to: a base name, or a mask of GPRs or FPRs (bit n: register
// n). Masks stay masks for the analysis's bit rows and become names for the name-list forms.
template <class OnName>
struct NameSink {
    OnName OnNameOf;
    void Name(std::string_view name) { OnNameOf(name); }
    // Bit n becomes the name rn or fn from the fixed tables, lowest bit first; a zero mask reports
    // nothing.
    void Mask(std::uint32_t mask, bool fpr) {
        for (int n = 0; n < 32; ++n) {
            if ((mask & (1u << n)) != 0) {
                OnNameOf(fpr ? RegisterAccess::FprRegisterName(n) : RegisterAccess::GprRegisterName(n));
            }
        }
    }
};

template <class OnName>
NameSink<OnName> Names(OnName onName) {
    return NameSink<OnName>{std::move(onName)};
}

template <class Sink>
void ValueUses(const ir::IrValue& value, Sink& sink) {
    // Only register operands with a non-blank name count, and their version suffix is stripped, so
    // "r3_12" and "r3_4" are both reported as r3.
    if (value.IsRegister() && value.RegisterName && !IsNullOrWhiteSpace(*value.RegisterName)) {
        sink.Name(RegisterAccess::GetRegisterBaseName(*value.RegisterName));
    }
}

template <class Sink>
void ValueListUses(const ir::IrValueList& values, Sink& sink) {
    if (values) {
        for (const ir::IrValue& value : *values) ValueUses(value, sink);
    }
}

template <class Sink>
void NameOf(std::string_view name, Sink& sink) {
    // No blank check here: an empty name is reported as an empty base; BlankOrName is for fields
    // that may be unset.
    sink.Name(RegisterAccess::GetRegisterBaseName(name));
}

template <class Sink>
void BlankOrName(std::string_view name, Sink& sink) {
    if (!IsNullOrWhiteSpace(name)) NameOf(name, sink);
}

bool TryThunk(const ir::IrCall& call, InlineGuestThunkSpec& spec) {
    // A call is a thunk only if its target parses as an address and that address has an inline
    // thunk spec.
    std::uint32_t address = 0;
    return ir::GuestTargetParser::TryParseAddress(call.Target, address) &&
           SaveRestoreThunkWriter::TryGetInlineGuestThunkSpec(address, spec);
}

template <class Sink>
void ThunkNames(const ir::IrCall& call, bool uses, Sink& sink) {
    InlineGuestThunkSpec spec;
    if (!TryThunk(call, spec)) return;
    // save is true for save runs and fpr for FPR runs; uses asks for the run's reads, otherwise
    // for its writes.
    const bool save = spec.Kind == InlineGuestThunkKind::SaveGpr || spec.Kind == InlineGuestThunkKind::SaveFpr;
    const bool fpr = spec.Kind == InlineGuestThunkKind::SaveFpr || spec.Kind == InlineGuestThunkKind::RestoreFpr;
    if (uses) {
        // Every run addresses its slots from r11, whichever way it moves registers.
        sink.Name(RegisterAccess::GprRegisterName(11));
    }
    // A save reads its registers and a restore writes them: SaveGpr from 28 gives uses r11 and
    // r28..r31 and no defs, while RestoreFpr from 28 gives use r11 and defs f28..f31.
    if (save != uses) return;
    for (std::int32_t i = spec.FirstRegister; i <= 31; ++i) {
        sink.Name(fpr ? RegisterAccess::FprRegisterName(i) : RegisterAccess::GprRegisterName(i));
    }
}

GuestCallEffectPair CallEffects(const ir::IrCall& call, const ContractMap* contracts, bool fpr) {
    std::uint32_t address = 0;
    // A target that does not parse as an address gets the full pair.
    if (!ir::GuestTargetParser::TryParseAddress(call.Target, address)) return FullPair;
    InlineGuestThunkSpec spec;
    // Thunks report an empty pair here; ThunkNames lists their exact registers instead.
    if (SaveRestoreThunkWriter::TryGetInlineGuestThunkSpec(address, spec)) return {};
    if (contracts != nullptr) {
        // A contract with a full synchronization fence counts as unknown and falls through to the
        // full pair.
        if (const auto found = contracts->find(address);
            found != contracts->end() && !found->second.HasFullSynchronizationFence()) {
            const auto& contract = found->second;
            // Only a definite write kills: where the callee may leave a register alone the caller's
            // value passes through.
            return fpr ? GuestCallEffectPair{contract.FprReadBeforeWriteMask, contract.FprDefiniteWriteMask}
                       : GuestCallEffectPair{contract.GprReadBeforeWriteMask, contract.GprDefiniteWriteMask};
        }
    }
    return FullPair;
}

template <class Sink>
void CallUses(const ir::IrCall& call, const ContractMap* contracts, Sink& sink) {
    // Thunk registers and argument operands are reported for every call; guest calls then add the
    // callee's read masks for both register files.
    ThunkNames(call, true, sink);
    ValueListUses(call.Arguments, sink);
    if (CallWriter::IsGuestCallTarget(call.Target)) {
        sink.Mask(CallEffects(call, contracts, false).Uses, false);
        sink.Mask(CallEffects(call, contracts, true).Uses, true);
        return;
    }
    std::uint32_t address = 0;
    // A non-guest target that is no address reads the GPRs the helper catalog gives; a non-guest
    // target that parses as an address adds nothing more.
    if (!ir::GuestTargetParser::TryParseAddress(call.Target, address)) {
        sink.Mask(analysis::contracts::GuestHelperEffectCatalog::Analyze(call).GprReadMask, false);
    }
}

template <class Sink>
void CallDefs(const ir::IrCall& call, const ContractMap* contracts, Sink& sink) {
    // The call's own destination may be unset, hence BlankOrName.
    BlankOrName(call.Destination, sink);
    ThunkNames(call, false, sink);
    if (CallWriter::IsGuestCallTarget(call.Target)) {
        sink.Mask(CallEffects(call, contracts, false).Defs, false);
        sink.Mask(CallEffects(call, contracts, true).Defs, true);
        return;
    }
    std::uint32_t address = 0;
    if (!ir::GuestTargetParser::TryParseAddress(call.Target, address)) {
        // Helpers contribute only a GPR write mask here.
        sink.Mask(analysis::contracts::GuestHelperEffectCatalog::Analyze(call).GprWriteMask, false);
    }
}

template <class Sink>
void ForEachUse(const ir::IrInstruction& instruction, const ReturnFlushRegisters& flush, const ContractMap* contracts,
                Sink& sink) {
    // Instruction kinds not listed below report no uses.
    ir::IrVisit(
        [&](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, ir::IrAssign>) {
                ValueUses(r.Value, sink);
            } else if constexpr (std::is_same_v<T, ir::IrBinary>) {
                ValueUses(r.Left, sink);
                ValueUses(r.Right, sink);
            } else if constexpr (std::is_same_v<T, ir::IrLoad>) {
                // Memory accesses use the base register of their address; for stores the stored
                // value is a use as well.
                NameOf(r.Address.Base, sink);
            } else if constexpr (std::is_same_v<T, ir::IrStore>) {
                NameOf(r.Address.Base, sink);
                ValueUses(r.Source, sink);
            } else if constexpr (std::is_same_v<T, ir::IrResolveGuestMemoryRange>) {
                ValueUses(r.Base, sink);
            } else if constexpr (std::is_same_v<T, ir::IrResolvedLoad>) {
                NameOf(r.OriginalAddress.Base, sink);
            } else if constexpr (std::is_same_v<T, ir::IrResolvedStore>) {
                NameOf(r.OriginalAddress.Base, sink);
                ValueUses(r.Source, sink);
            } else if constexpr (std::is_same_v<T, ir::IrResolvedPsqLoad>) {
                ValueUses(r.OriginalAddress, sink);
            } else if constexpr (std::is_same_v<T, ir::IrResolvedPsqStore>) {
                ValueUses(r.OriginalAddress, sink);
                ValueUses(r.Source, sink);
            } else if constexpr (std::is_same_v<T, ir::IrResolvedLoadPair>) {
                NameOf(r.FirstOriginalAddress.Base, sink);
                NameOf(r.SecondOriginalAddress.Base, sink);
            } else if constexpr (std::is_same_v<T, ir::IrResolvedStorePair>) {
                NameOf(r.FirstOriginalAddress.Base, sink);
                NameOf(r.SecondOriginalAddress.Base, sink);
                ValueUses(r.FirstSource, sink);
                ValueUses(r.SecondSource, sink);
            } else if constexpr (std::is_same_v<T, ir::IrCall>) {
                CallUses(r, contracts, sink);
            } else if constexpr (std::is_same_v<T, ir::IrIndirectCall>) {
                ValueUses(r.Target, sink);
                ValueListUses(r.Arguments, sink);
            } else if constexpr (std::is_same_v<T, ir::IrIndirectJump>) {
                ValueUses(r.Target, sink);
            } else if constexpr (std::is_same_v<T, ir::IrPhi>) {
                // Every phi source is a use in this form; the bit-row analysis keeps phis as
                // separate steps so that a dead phi keeps none of its sources live.
                for (const auto& [label, name] : *r.Sources) NameOf(name, sink);
            } else if constexpr (std::is_same_v<T, ir::IrReturn>) {
                if (r.Value) ValueUses(*r.Value, sink);
                // A return also reads the registers in the flush set, which keeps their last
                // writes live to the function's end.
                for (const std::int32_t n : flush.WrittenGprs) sink.Name(RegisterAccess::GprRegisterName(n));
                for (const std::int32_t n : flush.WrittenFprs) sink.Name(RegisterAccess::FprRegisterName(n));
            } else if constexpr (std::is_same_v<T, ir::IrBranch>) {
                // Only a condition that classifies as a guest register counts; a condition held in
                // a local name is not reported.
                if (RegisterAccess::ClassifyRegisterBase(RegisterAccess::RegisterBaseSpan(r.ConditionRegister)).Kind !=
                    RegisterKind::None) {
                    NameOf(r.ConditionRegister, sink);
                }
            } else if constexpr (std::is_same_v<T, ir::IrJumpTable>) {
                BlankOrName(r.Selector, sink);
            } else if constexpr (std::is_same_v<T, ir::IrSetCrField>) {
                ValueUses(r.Left, sink);
                ValueUses(r.Right, sink);
            }
        },
        instruction);
}

template <class Sink>
void ForEachDef(const ir::IrInstruction& instruction, const ContractMap* contracts, Sink& sink) {
    ir::IrVisit(
        [&](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            // Instructions with a Destination listed here always report it, even when it is empty,
            // since NameOf does not check for blanks; stores, branches, jumps and returns define
            // nothing.
            if constexpr (std::is_same_v<T, ir::IrAssign> || std::is_same_v<T, ir::IrBinary> ||
                          std::is_same_v<T, ir::IrLoad> || std::is_same_v<T, ir::IrResolveGuestMemoryRange> ||
                          std::is_same_v<T, ir::IrResolvedLoad> || std::is_same_v<T, ir::IrResolvedPsqLoad> ||
                          std::is_same_v<T, ir::IrPhi>) {
                NameOf(r.Destination, sink);
            } else if constexpr (std::is_same_v<T, ir::IrResolvedLoadPair>) {
                NameOf(r.FirstDestination, sink);
                NameOf(r.SecondDestination, sink);
            } else if constexpr (std::is_same_v<T, ir::IrCall>) {
                CallDefs(r, contracts, sink);
            } else if constexpr (std::is_same_v<T, ir::IrIndirectCall>) {
                BlankOrName(r.Destination, sink);
            }
        },
        instruction);
}

// The transfer on a name set, for the one-instruction form.
template <class Live>
void Transfer(const ir::IrInstruction& instruction, Live& live, const ReturnFlushRegisters& flush,
              const ContractMap* contracts) {
    if (const auto* phi = ir::IrGetIf<ir::IrPhi>(instruction)) {
        // A dead phi keeps none of its sources alive.
        if (live.erase(std::string(RegisterAccess::GetRegisterBaseName(phi->Destination))) == 0) return;
        for (const auto& [label, name] : *phi->Sources) live.insert(std::string(RegisterAccess::GetRegisterBaseName(name)));
        return;
    }
    // Definitions leave the set before uses enter it, so an instruction that both reads and writes
    // r3 leaves r3 live before it.
    auto erase = Names([&](std::string_view name) { live.erase(std::string(name)); });
    ForEachDef(instruction, contracts, erase);
    auto insert = Names([&](std::string_view name) { live.insert(std::string(name)); });
    ForEachUse(instruction, flush, contracts, insert);
}

// ---- The analysis over bit rows ----------------------------------------------------------------
//
// The names are numbered once per function while the blocks' uses and definitions are collected;
// then each block becomes a short program applied backward from its live-out row: a run of
// ordinary instructions is one gen/kill pair (live := gen | (live & ~kill)), a phi stays a phi
// (a live destination is replaced by its sources). The solver then sweeps the blocks.

// One step of the collected walk, in instruction order: within an instruction its definitions,
// then its uses; a phi's destination, then its sources.
enum class EventKind : std::uint8_t { Def, Use, DefGprMask, DefFprMask, UseGprMask, UseFprMask, PhiDest, PhiSource };

struct Event {
    EventKind Kind = EventKind::Def;
    std::uint32_t Value = 0;  // a name number or a mask
};

// One step of a block's program, in the order it is applied (last instruction first).
struct Step {
    bool Phi = false;
    // A run: its gen and kill rows at Offset and Offset + words of the row buffer. A phi: its
    // destination number at Offset of the number buffer, then Count source numbers.
    std::uint32_t Offset = 0;
    std::uint32_t Count = 0;
};

class LivenessWorkspace {
public:
    RegisterLiveness Solve(const ir::IrFunction& function, const analysis::ssa::IrCfg& cfg,
                           const ReturnFlushRegisters& flush, const ContractMap* contracts) {
        const auto& blocks = *function.Blocks;
        const std::size_t n = blocks.size();
        // Collect numbers the names first; words depends on that final count, so BuildPrograms and
        // the rows must come after it.
        Collect(blocks, flush, contracts);
        // One bit per number, rounded up to whole 64-bit words: with 70 numbers, words is 2.
        const std::size_t words = (static_cast<std::size_t>(others_.End()) + 63) / 64;
        BuildPrograms(n, words);
        BuildGraph(blocks, cfg);

        std::vector<std::uint64_t> rows(n * words, 0);
        std::vector<std::string> otherNames;
        // otherNames[i] stands for number FixedRegisterCount + i, the order RegisterLiveness uses
        // to name the bits past the fixed registers.
        otherNames.reserve(static_cast<std::size_t>(others_.End() - RegisterLiveness::FixedRegisterCount));
        for (int number = RegisterLiveness::FixedRegisterCount; number < others_.End(); ++number) {
            otherNames.emplace_back(others_.NameOf(number));
        }
        if (n != 0) {
            scratch_.assign(words, 0);
            Problem problem{*this, rows.data(), words};
            int roots[1] = {0};
            std::size_t rootCount = 0;
            // The entry block, matched by label ignoring case, is the only root; if no label
            // matches, no root is passed to the solver.
            for (std::size_t b = 0; b < n; ++b) {
                if (EqualsOrdinalIgnoreCase(blocks[b].Label, function.EntryLabel)) {
                    roots[0] = static_cast<int>(b);
                    rootCount = 1;
                    break;
                }
            }
            std::uint64_t* scratch = scratch_.data();
            analysis::dataflow::SolveProblem(graph_, analysis::dataflow::Direction::Backward,
                                             std::span<const int>(roots, rootCount), problem, scratch, buffers_);
        }
        // rows holds each block's live-in row, block b starting at b * words; with no blocks it
        // stays empty.
        return RegisterLiveness(words, std::move(rows), std::move(otherNames));
    }

private:
    struct Problem {
        using Value = std::uint64_t*;
        LivenessWorkspace& Workspace;
        std::uint64_t* Rows;
        std::size_t Words;

        // Merges successors' live-in rows into a block's live-out: the first source copies, later
        // ones OR in, and a Boundary source zeroes acc.
        void Contribute(std::uint64_t* acc, int source, bool first) {
            if (source == analysis::dataflow::Boundary) {
                std::fill(acc, acc + Words, 0);
                return;
            }
            const std::uint64_t* row = Rows + static_cast<std::size_t>(source) * Words;
            for (std::size_t w = 0; w < Words; ++w) acc[w] = first ? row[w] : acc[w] | row[w];
        }

        // Runs the block's program on live, turning live-out into live-in, then stores it;
        // returning false when the row is unchanged is what lets the solver stop.
        bool Update(int node, std::uint64_t* live) {
            Workspace.Apply(static_cast<std::size_t>(node), live, Words);
            std::uint64_t* row = Rows + static_cast<std::size_t>(node) * Words;
            if (std::equal(live, live + Words, row)) return false;
            std::copy(live, live + Words, row);
            return true;
        }
    };

    // rn and fn with n from 0 to 31 take their fixed numbers; every other name is interned after
    // them.
    int Number(std::string_view name) {
        const int fixed = RegisterLiveness::FixedNumber(name);
        return fixed >= 0 ? fixed : others_.Intern(name);
    }

    void Collect(const std::vector<ir::IrBasicBlock>& blocks, const ReturnFlushRegisters& flush,
                 const ContractMap* contracts) {
        // Everything is cleared first because one workspace is reused across functions on a
        // thread.
        others_.Clear();
        events_.clear();
        instructionStarts_.clear();
        blockStarts_.clear();
        const auto push = [&](EventKind kind, std::uint32_t value) { events_.push_back(Event{kind, value}); };
        struct EventSink {
            LivenessWorkspace& Workspace;
            bool Defs;
            void Name(std::string_view name) {
                Workspace.events_.push_back(Event{Defs ? EventKind::Def : EventKind::Use,
                                                  static_cast<std::uint32_t>(Workspace.Number(name))});
            }
            void Mask(std::uint32_t mask, bool fpr) {
                // An empty mask adds no event.
                if (mask == 0) return;
                const EventKind kind = Defs ? (fpr ? EventKind::DefFprMask : EventKind::DefGprMask)
                                            : (fpr ? EventKind::UseFprMask : EventKind::UseGprMask);
                Workspace.events_.push_back(Event{kind, mask});
            }
        };
        EventSink defs{*this, true};
        EventSink uses{*this, false};
        for (const ir::IrBasicBlock& block : blocks) {
            // blockStarts_ indexes instructionStarts_, which indexes events_: block b's
            // instructions are [blockStarts_[b], blockStarts_[b+1]) and instruction i's events are
            // [instructionStarts_[i], instructionStarts_[i+1]).
            blockStarts_.push_back(static_cast<std::uint32_t>(instructionStarts_.size()));
            for (const ir::IrInstruction& instruction : *block.Instructions) {
                instructionStarts_.push_back(static_cast<std::uint32_t>(events_.size()));
                // A phi is recorded as PhiDest followed by one PhiSource per source, with no plain
                // defs or uses, so BuildPrograms recognises it by its first event.
                if (const auto* phi = ir::IrGetIf<ir::IrPhi>(instruction)) {
                    push(EventKind::PhiDest,
                         static_cast<std::uint32_t>(Number(RegisterAccess::GetRegisterBaseName(phi->Destination))));
                    for (const auto& [label, name] : *phi->Sources) {
                        push(EventKind::PhiSource,
                             static_cast<std::uint32_t>(Number(RegisterAccess::GetRegisterBaseName(name))));
                    }
                    continue;
                }
                // Definitions before uses: the gen/kill fold below depends on this order.
                ForEachDef(instruction, contracts, defs);
                ForEachUse(instruction, flush, contracts, uses);
            }
        }
        // Closing sentinels, so the last block and the last instruction also have an end index.
        blockStarts_.push_back(static_cast<std::uint32_t>(instructionStarts_.size()));
        instructionStarts_.push_back(static_cast<std::uint32_t>(events_.size()));
    }

    static void SetBit(std::uint64_t* row, std::uint32_t bit) noexcept { row[bit / 64] |= std::uint64_t{1} << (bit % 64); }
    static void ClearBit(std::uint64_t* row, std::uint32_t bit) noexcept {
        row[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
    }
    static bool TestBit(const std::uint64_t* row, std::uint32_t bit) noexcept {
        return ((row[bit / 64] >> (bit % 64)) & 1u) != 0;
    }

    // Each block's steps, from its last instruction to its first.
    void BuildPrograms(std::size_t blockCount, std::size_t words) {
        steps_.clear();
        stepStarts_.clear();
        runRows_.clear();
        phiNumbers_.clear();
        for (std::size_t b = 0; b < blockCount; ++b) {
            stepStarts_.push_back(static_cast<std::uint32_t>(steps_.size()));
            bool openRun = false;
            // i counts down from the block's last instruction to its first.
            for (std::uint32_t i = blockStarts_[b + 1]; i-- > blockStarts_[b];) {
                const std::uint32_t first = instructionStarts_[i];
                const std::uint32_t end = instructionStarts_[i + 1];
                // A phi closes the current run, so the instructions on either side of it never
                // share one gen/kill pair.
                if (first != end && events_[first].Kind == EventKind::PhiDest) {
                    openRun = false;
                    // Count is end - first - 1, the number of sources after the destination.
                    steps_.push_back(Step{true, static_cast<std::uint32_t>(phiNumbers_.size()), end - first - 1});
                    for (std::uint32_t e = first; e < end; ++e) phiNumbers_.push_back(events_[e].Value);
                    continue;
                }
                if (!openRun) {
                    openRun = true;
                    // runRows_ may reallocate here, which is why gen is taken afresh from its
                    // Offset for every instruction.
                    steps_.push_back(Step{false, static_cast<std::uint32_t>(runRows_.size()), 0});
                    runRows_.resize(runRows_.size() + 2 * words, 0);
                }
                // Before this instruction: gen := uses | (gen & ~defs), kill := kill | defs.
                std::uint64_t* gen = runRows_.data() + steps_.back().Offset;
                std::uint64_t* kill = gen + words;
                // Folding backward: with "r5 = r3" last and "r3 = r4 + 1" before it, the first
                // gives gen {r3} kill {r5}; the second clears r3 from gen, kills it and adds r4,
                // giving gen {r4} kill {r3, r5}. A live-out of {r5, r6} then yields a live-in of
                // {r4, r6}.
                for (std::uint32_t e = first; e < end; ++e) {
                    const Event& event = events_[e];
                    switch (event.Kind) {
                        case EventKind::Def:
                            ClearBit(gen, event.Value);
                            SetBit(kill, event.Value);
                            break;
                        case EventKind::DefGprMask:
                        case EventKind::DefFprMask: {
                            // Masks land in word 0: GPR n is bit n and FPR n is bit 32 + n,
                            // matching FixedNumber.
                            const unsigned shift = event.Kind == EventKind::DefFprMask ? 32u : 0u;
                            gen[0] &= ~(std::uint64_t{event.Value} << shift);
                            kill[0] |= std::uint64_t{event.Value} << shift;
                            break;
                        }
                        case EventKind::Use:
                            SetBit(gen, event.Value);
                            break;
                        case EventKind::UseGprMask:
                        case EventKind::UseFprMask:
                            gen[0] |= std::uint64_t{event.Value} << (event.Kind == EventKind::UseFprMask ? 32u : 0u);
                            break;
                        // Phi events never reach a run; the branch above handles them.
                        case EventKind::PhiDest:
                        case EventKind::PhiSource:
                            break;
                    }
                }
            }
        }
        stepStarts_.push_back(static_cast<std::uint32_t>(steps_.size()));
    }

    // From a block's live-out to its live-in, in place.
    void Apply(std::size_t block, std::uint64_t* live, std::size_t words) const {
        for (std::uint32_t s = stepStarts_[block]; s < stepStarts_[block + 1]; ++s) {
            const Step& step = steps_[s];
            if (step.Phi) {
                const std::uint32_t* numbers = phiNumbers_.data() + step.Offset;
                // A dead destination leaves live unchanged; a live one is replaced by all of the
                // phi's sources.
                if (!TestBit(live, numbers[0])) continue;
                ClearBit(live, numbers[0]);
                for (std::uint32_t k = 1; k <= step.Count; ++k) SetBit(live, numbers[k]);
                continue;
            }
            const std::uint64_t* gen = runRows_.data() + step.Offset;
            const std::uint64_t* kill = gen + words;
            for (std::size_t w = 0; w < words; ++w) live[w] = gen[w] | (live[w] & ~kill[w]);
        }
    }

    // Nodes are the function's blocks by position; edges are the graph's successors of each.
    void BuildGraph(const std::vector<ir::IrBasicBlock>& blocks, const analysis::ssa::IrCfg& cfg) {
        const std::size_t n = blocks.size();
        // When the CFG lists exactly the function's labels in the same order, node numbers are
        // block positions and no label lookup is needed.
        bool samePositions = cfg.BlockCount() == n;
        for (std::size_t b = 0; samePositions && b < n; ++b) {
            samePositions = cfg.LabelAt(static_cast<int>(b)) == blocks[b].Label;
        }
        if (!samePositions) {
            // Otherwise labels are interned in block order, so Find returns a block's position.
            labels_.Clear();
            for (const ir::IrBasicBlock& block : blocks) labels_.Intern(block.Label);
        }
        edges_.clear();
        for (std::size_t b = 0; b < n; ++b) {
            const int node = samePositions ? static_cast<int>(b) : cfg.IndexOf(blocks[b].Label);
            // Blocks the CFG does not know get no outgoing edges.
            if (node < 0) continue;
            for (const int successor : cfg.SuccessorIndices(node)) {
                const int to = samePositions ? successor : labels_.Find(cfg.LabelAt(successor));
                // A successor the function does not hold contributes nothing.
                if (to >= 0) edges_.push_back({static_cast<int>(b), to});
            }
        }
        graph_.Assign(n, edges_);
    }

    // Names beyond the fixed registers, numbered from FixedRegisterCount upward.
    analysis::ssa::FlatNameTable<true> others_{RegisterLiveness::FixedRegisterCount, 64};
    analysis::ssa::FlatNameTable<true> labels_{0, 64};
    std::vector<Event> events_;
    std::vector<std::uint32_t> instructionStarts_;
    std::vector<std::uint32_t> blockStarts_;
    std::vector<Step> steps_;
    std::vector<std::uint32_t> stepStarts_;
    std::vector<std::uint64_t> runRows_;
    std::vector<std::uint32_t> phiNumbers_;
    std::vector<analysis::dataflow::FlowGraph::Edge> edges_;
    analysis::dataflow::FlowGraph graph_;
    analysis::dataflow::SolverBuffers buffers_;
    std::vector<std::uint64_t> scratch_;
};

}  // namespace

int RegisterLiveness::FixedNumber(std::string_view name) noexcept {
    // "r"/"f" in either case and 0-31 written without leading zeros, as "r" + n spells it.
    if (name.size() < 2 || name.size() > 3) return -1;
    const char letter = name[0];
    // Offset 0 for r/R and 32 for f/F: "r7" is 7 and "F12" is 44, while "r07" (leading zero),
    // "r32" and "r100" are -1.
    const int offset = letter == 'r' || letter == 'R' ? 0 : letter == 'f' || letter == 'F' ? 32 : -1;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (offset < 0 || !digit(name[1]) || (name.size() == 3 && (name[1] == '0' || !digit(name[2])))) return -1;
    const int value = name.size() == 2 ? name[1] - '0' : (name[1] - '0') * 10 + (name[2] - '0');
    return value < 32 ? offset + value : -1;
}

bool RegisterLiveness::IsLiveIn(int block, std::string_view name) const {
    // Fixed spellings test their bit directly; any other name is found by a linear, case-ignoring
    // search of otherNames_, and a name never seen in the function is not live.
    const int fixed = FixedNumber(name);
    if (fixed >= 0) return IsLiveIn(block, fixed);
    for (std::size_t i = 0; i < otherNames_.size(); ++i) {
        if (EqualsOrdinalIgnoreCase(otherNames_[i], name)) return IsLiveIn(block, FixedRegisterCount + static_cast<int>(i));
    }
    return false;
}

std::vector<std::string> RegisterLiveness::LiveInNames(int block) const {
    std::vector<std::string> names;
    const int count = FixedRegisterCount + static_cast<int>(otherNames_.size());
    for (int number = 0; number < count; ++number) {
        if (!IsLiveIn(block, number)) continue;
        // Names come out in number order: GPRs, then FPRs, then other names in the order they were
        // first met.
        if (number < 32) {
            names.emplace_back(RegisterAccess::GprRegisterName(number));
        } else if (number < FixedRegisterCount) {
            names.emplace_back(RegisterAccess::FprRegisterName(number - 32));
        } else {
            names.push_back(otherNames_[static_cast<std::size_t>(number - FixedRegisterCount)]);
        }
    }
    return names;
}

RegisterLiveness RegisterLivenessAnalysis::ComputeRegisterLiveness(const ir::IrFunction& function,
                                                                   const analysis::ssa::IrCfg& cfg,
                                                                   const ReturnFlushRegisters& flush,
                                                                   const ContractMap* contracts) {
    // Each thread keeps its tables between functions.
    thread_local LivenessWorkspace workspace;
    // Collect, BuildPrograms and BuildGraph clear what they fill before using it, so nothing from
    // an earlier function carries into the result.
    return workspace.Solve(function, cfg, flush, contracts);
}

void RegisterLivenessAnalysis::ApplyLivenessTransfer(const ir::IrInstruction& instruction, LiveRegisterSet& live,
                                                     const ReturnFlushRegisters& flush, const ContractMap* contracts) {
    // The name-set form: one instruction applied backward, with a phi handled as in the bit rows.
    Transfer(instruction, live, flush, contracts);
}

std::vector<std::string> RegisterLivenessAnalysis::InstructionRegisterUsesForLiveness(
    const ir::IrInstruction& instruction, const ReturnFlushRegisters& flush, const ContractMap* contracts) {
    // Names are appended for each occurrence, so a name read twice appears twice, and each mask
    // expands to one name per set bit.
    std::vector<std::string> names;
    auto sink = Names([&](std::string_view name) { names.emplace_back(name); });
    ForEachUse(instruction, flush, contracts, sink);
    return names;
}

std::vector<std::string> RegisterLivenessAnalysis::InstructionRegisterDefsForLiveness(
    const ir::IrInstruction& instruction, const ContractMap* contracts) {
    std::vector<std::string> names;
    auto sink = Names([&](std::string_view name) { names.emplace_back(name); });
    ForEachDef(instruction, contracts, sink);
    return names;
}

GuestCallEffectPair RegisterLivenessAnalysis::GuestCallGprEffects(const ir::IrCall& call, const ContractMap* contracts) {
    // The call's read mask and definite-write mask for GPRs, exactly as the analysis uses them.
    return CallEffects(call, contracts, false);
}

GuestCallEffectPair RegisterLivenessAnalysis::GuestCallFprEffects(const ir::IrCall& call, const ContractMap* contracts) {
    return CallEffects(call, contracts, true);
}

// r11 plus, for a save run, the registers from FirstRegister to 31; empty for a call that is no
// thunk.
std::vector<std::string> RegisterLivenessAnalysis::InlineGuestThunkRegisterUses(const ir::IrCall& call) {
    std::vector<std::string> names;
    auto sink = Names([&](std::string_view name) { names.emplace_back(name); });
    ThunkNames(call, true, sink);
    return names;
}

// For a restore run, the registers from FirstRegister to 31; empty for saves and for calls that
// are no thunk.
std::vector<std::string> RegisterLivenessAnalysis::InlineGuestThunkRegisterDefs(const ir::IrCall& call) {
    std::vector<std::string> names;
    auto sink = Names([&](std::string_view name) { names.emplace_back(name); });
    ThunkNames(call, false, sink);
    return names;
}

}  // namespace kavrel::core::codegen
