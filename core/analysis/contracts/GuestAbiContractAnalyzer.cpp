// Per-function guest ABI contract.
//
// Each instruction is described once by three register sets: what it reads, what it may write and
// what it certainly writes. A forward must-analysis over the blocks then finds what is certainly
// written on entry to each block; it starts every set empty, so it settles on the smallest
// solution (a register written only before a loop does not count as written inside it unless the
// loop writes it on every path too) - an under-approximation, which is the safe side for both
// "certainly written" and the reads-before-write derived from it. A last pass over every block,
// reachable or not, collects reads before writes and possible writes.
//
// Calls: a callee with a known contract contributes that contract; a save/restore thunk entry
// reads or writes its run of registers; another guest address contributes only its register
// arguments; a runtime helper adds its hidden effect from the catalog.

#include "core/analysis/contracts/GuestAbiContractAnalyzer.h"

#include "core/Errors.h"
#include "core/OrderedContainers.h"
#include "core/analysis/contracts/GuestHelperEffectCatalog.h"
#include "core/analysis/dataflow/FlowGraph.h"
#include "core/analysis/dataflow/MonotoneSolver.h"
#include "core/ir/GuestTargetParser.h"
#include "core/ir/RegisterNameUtils.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace kavrel::core::analysis::contracts {

namespace {

using namespace kavrel::core::ir;
using RegisterSet = GuestAbiContractAnalyzer::RegisterSet;

constexpr RegisterSet FullState = GuestStateMask::Full();

// Nearly every name is "rN" or "fN" (N below 32 in one or two digits), bare or with one "_V"
// version suffix of digits: added directly, as the general path would; false (nothing added) for
// anything else.
bool TryPlainGprOrFpr(std::string_view name, RegisterSet& set) noexcept {
    if (name.size() < 2 || (name[0] != 'r' && name[0] != 'f') || name[1] < '0' || name[1] > '9') {
        return false;
    }
    std::size_t i = 2;
    std::uint32_t number = static_cast<std::uint32_t>(name[1] - '0');
    if (i < name.size() && name[i] >= '0' && name[i] <= '9') {
        number = number * 10 + static_cast<std::uint32_t>(name[i] - '0');
        ++i;
    }
    if (number > 31) {
        return false;
    }
    if (i < name.size()) {
        if (name[i] != '_' || i + 1 == name.size()) {
            return false;
        }
        for (++i; i < name.size(); ++i) {
            if (name[i] < '0' || name[i] > '9') return false;
        }
    }
    (name[0] == 'r' ? set.Gpr : set.Fpr) |= 1u << number;
    return true;
}

RegisterSet Register(std::string_view name) noexcept {
    return GuestStateMask::ForRegister(GuestAbiContractAnalyzer::SsaBaseName(name));
}

void AddName(RegisterSet& set, std::string_view name) noexcept {
    if (!TryPlainGprOrFpr(name, set)) {
        set = set.Union(Register(name));
    }
}

void AddValue(RegisterSet& set, const IrValue& value) noexcept {
    if (value.IsRegister() && value.RegisterName) {
        AddName(set, *value.RegisterName);
    }
}

void AddArguments(RegisterSet& set, const IrValueList& arguments) noexcept {
    if (arguments) {
        for (const IrValue& argument : *arguments) {
            AddValue(set, argument);
        }
    }
}

void AddGqr(RegisterSet& set, uint32_t index, const std::optional<uint32_t>& knownGqr, bool guardKnownGqr) noexcept {
    // A known, unguarded GQR value is baked into the code: the register itself is not read.
    if (!knownGqr.has_value() || guardKnownGqr) {
        set = set.Union(GuestStateMask::ForGqrIndex(index));
    }
}

// Registers n..31 as a 32-bit mask.
uint32_t FromRegisterUp(int32_t first) noexcept {
    if (first <= 0) {
        return 0xFFFFFFFFu;
    }
    return first >= 32 ? 0u : 0xFFFFFFFFu << (static_cast<uint32_t>(first) & 31u);
}

RegisterSet ThunkRegisters(GuestThunkKind kind, int32_t first) noexcept {
    RegisterSet set;
    if (kind == GuestThunkKind::SaveGpr || kind == GuestThunkKind::RestoreGpr) {
        set.Gpr = FromRegisterUp(first);
    } else {
        set.Fpr = FromRegisterUp(first);
    }
    return set;
}

bool IsSaveThunk(GuestThunkKind kind) noexcept {
    return kind == GuestThunkKind::SaveGpr || kind == GuestThunkKind::SaveFpr;
}

RegisterSet HiddenReads(const GuestHelperEffect& effect) noexcept {
    RegisterSet set;
    set.Gpr = effect.GprReadMask;
    set.Fpr = effect.FprReadMask;
    set.Cr = effect.CrReadMask;
    set.Xer = effect.ReadsXer;
    set.Ctr = effect.ReadsCtr;
    set.Lr = effect.ReadsLr;
    return set;
}

RegisterSet HiddenWrites(const GuestHelperEffect& effect) noexcept {
    RegisterSet set;
    set.Gpr = effect.GprWriteMask;
    set.Fpr = effect.FprWriteMask;
    set.Cr = effect.CrWriteMask;
    set.Xer = effect.WritesXer;
    set.Ctr = effect.WritesCtr;
    set.Lr = effect.WritesLr;
    return set;
}

// Special registers that a raw C++ branch condition names through the CPU context.
RegisterSet SpecialRegistersInRawExpression(std::string_view text) noexcept {
    RegisterSet set;
    // Every pattern below names the context; a plain register name never does.
    if (text.find("ctx") == std::string_view::npos) {
        return set;
    }
    const auto has = [text](std::string_view needle) { return text.find(needle) != std::string_view::npos; };
    if (has("ctx->cr") || has("GetCRBit(ctx")) set.Cr = 0xFF;
    if (has("ctx->xer")) set.Xer = true;
    if (has("ctx->ctr")) set.Ctr = true;
    if (has("ctx->lr")) set.Lr = true;
    if (has("ctx->fpscr")) set.Fpscr = true;
    if (has("ctx->hid0")) set.Hid |= 0x1;
    if (has("ctx->hid1")) set.Hid |= 0x2;
    if (has("ctx->hid2")) set.Hid |= 0x4;
    return set;
}

struct InstructionFacts {
    RegisterSet Reads;
    RegisterSet MayWrite;
    RegisterSet MustWrite;
};

// Describes instructions and collects the function-wide boundary flags and direct targets.
class Describer {
public:
    Describer(GuestAbiContractAnalyzer::KnownContracts known, const GuestSaveRestoreThunks& thunks)
        : known_(known), thunks_(thunks) {}

    InstructionFacts Describe(const IrInstruction& instruction) {
        InstructionFacts facts;
        RegisterSet& reads = facts.Reads;
        RegisterSet written;  // W(i): both may and must
        IrVisit(
            [&](const auto& record) {
                using T = std::decay_t<decltype(record)>;
                if constexpr (std::is_same_v<T, IrAssign>) {
                    AddValue(reads, record.Value);
                    AddName(written, record.Destination);
                } else if constexpr (std::is_same_v<T, IrBinary>) {
                    AddValue(reads, record.Left);
                    AddValue(reads, record.Right);
                    AddName(written, record.Destination);
                } else if constexpr (std::is_same_v<T, IrLoad>) {
                    AddName(reads, record.Address.Base);
                    AddName(written, record.Destination);
                } else if constexpr (std::is_same_v<T, IrStore>) {
                    AddName(reads, record.Address.Base);
                    AddValue(reads, record.Source);
                } else if constexpr (std::is_same_v<T, IrResolveGuestMemoryRange>) {
                    AddValue(reads, record.Base);
                    AddName(written, record.Destination);
                } else if constexpr (std::is_same_v<T, IrResolvedLoad>) {
                    AddName(reads, record.OriginalAddress.Base);
                    AddName(written, record.Destination);
                } else if constexpr (std::is_same_v<T, IrResolvedStore>) {
                    AddName(reads, record.OriginalAddress.Base);
                    AddValue(reads, record.Source);
                } else if constexpr (std::is_same_v<T, IrResolvedPsqLoad>) {
                    AddValue(reads, record.OriginalAddress);
                    AddGqr(reads, record.I, record.KnownGqr, record.GuardKnownGqr);
                    AddName(written, record.Destination);
                } else if constexpr (std::is_same_v<T, IrResolvedPsqStore>) {
                    AddValue(reads, record.OriginalAddress);
                    AddValue(reads, record.Source);
                    AddGqr(reads, record.I, record.KnownGqr, record.GuardKnownGqr);
                } else if constexpr (std::is_same_v<T, IrResolvedLoadPair>) {
                    AddName(reads, record.FirstOriginalAddress.Base);
                    AddName(reads, record.SecondOriginalAddress.Base);
                    AddName(written, record.FirstDestination);
                    AddName(written, record.SecondDestination);
                } else if constexpr (std::is_same_v<T, IrResolvedStorePair>) {
                    AddName(reads, record.FirstOriginalAddress.Base);
                    AddName(reads, record.SecondOriginalAddress.Base);
                    AddValue(reads, record.FirstSource);
                    AddValue(reads, record.SecondSource);
                } else if constexpr (std::is_same_v<T, IrCall>) {
                    DescribeCall(record, facts, written);
                } else if constexpr (std::is_same_v<T, IrIndirectCall>) {
                    AddValue(reads, record.Target);
                    AddArguments(reads, record.Arguments);
                    reads = reads.Union(FullState);
                    AddName(written, record.Destination);
                    written = written.Union(FullState);
                    flags_ |= GuestCallBoundaryFlags::FullSynchronizationFence;
                } else if constexpr (std::is_same_v<T, IrIndirectJump>) {
                    AddValue(reads, record.Target);
                    reads = reads.Union(FullState);
                    flags_ |= GuestCallBoundaryFlags::FullSynchronizationFence;
                } else if constexpr (std::is_same_v<T, IrSetCrField>) {
                    AddValue(reads, record.Left);
                    AddValue(reads, record.Right);
                    reads.Xer = true;
                    if (record.FieldIndex >= 0 && record.FieldIndex <= 7) {
                        written.Cr |= static_cast<uint8_t>(1u << (static_cast<uint32_t>(record.FieldIndex) & 7u));
                    }
                } else if constexpr (std::is_same_v<T, IrPhi>) {
                    if (record.Sources) {
                        for (const auto& [label, name] : *record.Sources) {
                            AddName(reads, name);
                        }
                    }
                    AddName(written, record.Destination);
                } else if constexpr (std::is_same_v<T, IrBranch>) {
                    AddName(reads, record.ConditionRegister);
                    reads = reads.Union(SpecialRegistersInRawExpression(record.ConditionRegister));
                } else if constexpr (std::is_same_v<T, IrJumpTable>) {
                    AddName(reads, record.Selector);
                } else if constexpr (std::is_same_v<T, IrReturn>) {
                    if (record.Value) {
                        AddValue(reads, *record.Value);
                    }
                } else if constexpr (std::is_same_v<T, IrUndefined>) {
                    written = FullState;
                    flags_ |= GuestCallBoundaryFlags::FullSynchronizationFence;
                }
                // Jumps, comments and traces touch no guest state.
            },
            instruction);
        facts.MayWrite = facts.MayWrite.Union(written);
        facts.MustWrite = facts.MustWrite.Union(written);
        return facts;
    }

    GuestCallBoundaryFlags Flags() const noexcept { return flags_; }
    std::vector<uint32_t>& Targets() noexcept { return targets_; }

private:
    void DescribeCall(const IrCall& call, InstructionFacts& facts, RegisterSet& written) {
        uint32_t address = 0;
        const bool isGuest = GuestTargetParser::TryParseAddress(call.Target, address);
        const RegisterSet destination = Register(call.Destination);
        // A destination naming the whole condition register stands for the field(s) a CR helper
        // picks; count it only for a helper that writes no CR field itself.
        const bool wholeCr = destination.Cr == 0xFF;

        if (!isGuest) {
            const GuestHelperEffect effect = GuestHelperEffectCatalog::Analyze(call);
            AddArguments(facts.Reads, call.Arguments);
            facts.Reads = facts.Reads.Union(HiddenReads(effect));
            if (!wholeCr || effect.CrWriteMask == 0) {
                written = written.Union(destination);
            }
            facts.MayWrite = facts.MayWrite.Union(HiddenWrites(effect));
            flags_ |= effect.BoundaryFlags;
            return;
        }

        const GuestAbiContract* callee = known_.Find(address);
        GuestThunkKind kind = GuestThunkKind::SaveGpr;
        int32_t first = -1;
        const bool isThunk = thunks_.TryFind(address, kind, first);

        // With known contracts given, a guest callee missing from them (and no thunk) is outside
        // everything known: it may read and write any state, so it fences like an indirect call.
        // Without them the contract is a local one that the interprocedural pass refines.
        const bool outsideKnown = callee == nullptr && !isThunk && known_.IsGiven();

        if (callee != nullptr) {
            facts.Reads = GuestStateMask::FromContractReads(*callee);
        } else if (isThunk && IsSaveThunk(kind)) {
            facts.Reads = ThunkRegisters(kind, first);
        } else {
            AddArguments(facts.Reads, call.Arguments);
        }
        if (outsideKnown) {
            facts.Reads = facts.Reads.Union(FullState);
            facts.MayWrite = facts.MayWrite.Union(FullState);
            flags_ |= GuestCallBoundaryFlags::FullSynchronizationFence;
        }

        if (!wholeCr) {
            written = written.Union(destination);
        }
        if (callee != nullptr) {
            facts.MayWrite = facts.MayWrite.Union(GuestStateMask::FromContractWrites(*callee));
            facts.MustWrite = facts.MustWrite.Union(GuestStateMask::FromContractDefiniteWrites(*callee));
            flags_ |= callee->BoundaryFlags;
        } else if (isThunk && !IsSaveThunk(kind)) {
            written = written.Union(ThunkRegisters(kind, first));
        }
        if (!isThunk) {
            targets_.push_back(address);
        }
    }

    GuestAbiContractAnalyzer::KnownContracts known_;
    const GuestSaveRestoreThunks& thunks_;
    GuestCallBoundaryFlags flags_ = GuestCallBoundaryFlags::None;
    std::vector<uint32_t> targets_;
};

constexpr std::size_t NoBlock = static_cast<std::size_t>(-1);

}  // namespace

std::string_view GuestAbiContractAnalyzer::SsaBaseName(std::string_view name) noexcept {
    const std::size_t underscore = name.find('_');
    if (underscore == std::string_view::npos || underscore == 0 || name.rfind('_') != underscore) {
        return name;
    }
    // Exactly one "_", not in front: the shared suffix rule decides whether digits follow it.
    return RegisterNameUtils::StripNumericSuffixSpan(name);
}

bool GuestAbiContractAnalyzer::TryGetInlineThunk(uint32_t address, int32_t& kind, int32_t& firstRegister) noexcept {
    GuestThunkKind thunkKind = GuestThunkKind::SaveGpr;
    const bool found = GuestSaveRestoreThunks::Current().TryFind(address, thunkKind, firstRegister);
    kind = static_cast<int32_t>(thunkKind);
    return found;
}

GuestAbiContractAnalyzer::PossibleEffects GuestAbiContractAnalyzer::AnalyzePossibleEffects(
    const IrFunction& function, KnownContracts knownContracts) {
    return AnalyzePossibleEffects(function, knownContracts, GuestSaveRestoreThunks::Current());
}

GuestAbiContractAnalyzer::PossibleEffects GuestAbiContractAnalyzer::AnalyzePossibleEffects(
    const IrFunction& function, KnownContracts knownContracts, const GuestSaveRestoreThunks& thunks) {
    static const std::vector<IrBasicBlock> noBlocks;
    const std::vector<IrBasicBlock>& blocks = function.Blocks ? *function.Blocks : noBlocks;

    // Analyze's one failure: two blocks under one label (compared exactly).
    std::vector<std::string_view> labels;
    labels.reserve(blocks.size());
    for (const IrBasicBlock& block : blocks) {
        labels.emplace_back(block.Label);
    }
    std::sort(labels.begin(), labels.end());
    if (const auto duplicate = std::adjacent_find(labels.begin(), labels.end()); duplicate != labels.end()) {
        throw DuplicateKeyError(*duplicate);
    }

    // Possible writes are the union over every instruction of every block, reachable or not, and
    // the flags come from describing them: neither depends on the order or the flow.
    Describer describer(knownContracts, thunks);
    RegisterSet possible;
    for (const IrBasicBlock& block : blocks) {
        if (const IrInstructionList& instructions = block.Instructions) {
            for (const IrInstruction& instruction : *instructions) {
                possible = possible.Union(describer.Describe(instruction).MayWrite);
            }
        }
    }
    return PossibleEffects{describer.Flags(), possible};
}

namespace {

// The forward problem's graph and lists, and the per-block and per-instruction working lists, kept
// per thread between functions.
struct Flow {
    std::vector<dataflow::FlowGraph::Edge> Edges;
    dataflow::FlowGraph Graph;
    dataflow::SolverBuffers Buffers;
    dataflow::FlowValues<RegisterSet> Values;
    tsl::ordered_map<std::string_view, std::size_t, OrdinalHash, OrdinalEqual,
                     std::allocator<std::pair<std::string_view, std::size_t>>,
                     std::vector<std::pair<std::string_view, std::size_t>>>
        IndexByLabel;
    std::vector<InstructionFacts> Facts;
    std::vector<std::size_t> FirstFact;
    std::vector<RegisterSet> Gen;
    std::vector<char> IsExit;
};

}  // namespace

GuestAbiContract GuestAbiContractAnalyzer::Analyze(const IrFunction& function, KnownContracts knownContracts) {
    return Analyze(function, knownContracts, GuestSaveRestoreThunks::Current());
}

GuestAbiContract GuestAbiContractAnalyzer::Analyze(const IrFunction& function, KnownContracts knownContracts,
                                                   const GuestSaveRestoreThunks& thunks) {
    static const std::vector<IrBasicBlock> noBlocks;
    const std::vector<IrBasicBlock>& blocks = function.Blocks ? *function.Blocks : noBlocks;
    const std::size_t count = blocks.size();
    thread_local Flow kept;
    Flow& flow = kept;

    auto& indexByLabel = flow.IndexByLabel;
    indexByLabel.clear();
    indexByLabel.reserve(count);
    for (std::size_t b = 0; b < count; ++b) {
        if (!indexByLabel.try_emplace(blocks[b].Label, b).second) {
            throw DuplicateKeyError(blocks[b].Label);
        }
    }
    const auto indexOf = [&indexByLabel](const std::string& label) {
        const auto found = indexByLabel.find(std::string_view(label));
        return found == indexByLabel.end() ? NoBlock : found->second;
    };

    // Describe every instruction once; gen(b) is the union of its must-writes.
    Describer describer(knownContracts, thunks);
    std::vector<InstructionFacts>& facts = flow.Facts;
    facts.clear();
    std::vector<std::size_t>& firstFact = flow.FirstFact;
    firstFact.assign(count + 1, 0);
    std::vector<RegisterSet>& gen = flow.Gen;
    gen.assign(count, RegisterSet{});
    for (std::size_t b = 0; b < count; ++b) {
        firstFact[b] = facts.size();
        if (const IrInstructionList& instructions = blocks[b].Instructions) {
            for (const IrInstruction& instruction : *instructions) {
                // Jumps, comments and traces (a third of the records) touch no guest state: their
                // facts would be empty and change nothing below.
                if (IrIs<IrTracePpc>(instruction) || IrIs<IrComment>(instruction) || IrIs<IrJump>(instruction)) {
                    continue;
                }
                facts.push_back(describer.Describe(instruction));
                gen[b] = gen[b].Union(facts.back().MustWrite);
            }
        }
    }
    firstFact[count] = facts.size();

    // Successors come from the last instruction; labels outside the function are ignored. The
    // entry's row ignores what flows into it, so edges into it are left out of the graph.
    flow.Edges.clear();
    std::vector<char>& isExit = flow.IsExit;
    isExit.assign(count, 1);
    for (std::size_t b = 0; b < count; ++b) {
        const IrInstructionList& instructions = blocks[b].Instructions;
        if (!instructions || instructions->empty()) {
            continue;
        }
        const IrInstruction& last = instructions->back();
        const auto link = [&](std::size_t successor) {
            isExit[b] = 0;
            if (blocks[successor].Label != function.EntryLabel) {
                flow.Edges.push_back({static_cast<int>(b), static_cast<int>(successor)});
            }
        };
        const auto linkLabel = [&](const std::string& label) {
            const std::size_t successor = indexOf(label);
            if (successor != NoBlock) link(successor);
        };
        if (const auto* branch = IrGetIf<IrBranch>(last)) {
            linkLabel(branch->TrueLabel);
            linkLabel(branch->FalseLabel);
        } else if (const auto* jump = IrGetIf<IrJump>(last)) {
            linkLabel(jump->TargetLabel);
        } else if (!IrIs<IrReturn>(last) && !IrIs<IrIndirectJump>(last) && !IrIs<IrJumpTable>(last) &&
                   !IrIs<IrUndefined>(last) && b + 1 < count) {
            // Lifted code splits straight-line runs at branch targets without adding a jump: such
            // a block falls through to the next one, as in the function's control-flow graph.
            // Without this edge the next block would look unreachable and every register set
            // before the split would count as read there.
            link(b + 1);
        }
    }
    flow.Graph.Assign(count, flow.Edges);

    // Certainly written on entry/exit: the intersection over predecessors, but the least fixed
    // point from empty sets (a loop adds nothing its way in did not write); a block without
    // predecessors starts empty.
    dataflow::SolveValues(
        flow.Graph, dataflow::Direction::Forward, {}, RegisterSet{}, RegisterSet{},
        [](const RegisterSet& a, const RegisterSet& b) { return a.Intersect(b); },
        [&gen](int block, const RegisterSet& entry) { return entry.Union(gen[static_cast<std::size_t>(block)]); },
        flow.Values, flow.Buffers);
    const std::vector<RegisterSet>& in = flow.Values.Input;
    const std::vector<RegisterSet>& out = flow.Values.Output;

    RegisterSet reads;
    RegisterSet possible;
    for (std::size_t b = 0; b < count; ++b) {
        RegisterSet current = in[b];
        for (std::size_t i = firstFact[b]; i < firstFact[b + 1]; ++i) {
            reads = reads.Union(facts[i].Reads.Except(current));
            possible = possible.Union(facts[i].MayWrite);
            current = current.Union(facts[i].MustWrite);
        }
    }

    std::optional<RegisterSet> definite;
    for (std::size_t b = 0; b < count; ++b) {
        if (isExit[b]) {
            definite = definite ? definite->Intersect(out[b]) : out[b];
        }
    }
    const RegisterSet certain = definite.value_or(RegisterSet{});

    GuestAbiContract contract;
    contract.GprReadBeforeWriteMask = reads.Gpr;
    contract.GprPossibleWriteMask = possible.Gpr;
    contract.GprReturnMask = possible.Gpr & 0x18u;
    contract.FprReadBeforeWriteMask = reads.Fpr;
    contract.FprPossibleWriteMask = possible.Fpr;
    contract.FprReturnMask = possible.Fpr & 0x2u;
    contract.CrReadBeforeWriteMask = reads.Cr;
    contract.CrPossibleWriteMask = possible.Cr;
    contract.ReadsXerBeforeWrite = reads.Xer;
    contract.MayWriteXer = possible.Xer;
    contract.ReadsCtrBeforeWrite = reads.Ctr;
    contract.MayWriteCtr = possible.Ctr;
    contract.ReadsLrBeforeWrite = reads.Lr;
    contract.MayWriteLr = possible.Lr;
    contract.BoundaryFlags = describer.Flags();
    contract.DirectCallTargets = GuestAbiContract::ShareDirectCallTargets(std::move(describer.Targets()));
    contract.ReadsFpscrBeforeWrite = reads.Fpscr;
    contract.MayWriteFpscr = possible.Fpscr;
    contract.GqrReadBeforeWriteMask = reads.Gqr;
    contract.GqrPossibleWriteMask = possible.Gqr;
    contract.HidReadBeforeWriteMask = reads.Hid;
    contract.HidPossibleWriteMask = possible.Hid;
    contract.GprDefiniteWriteMask = certain.Gpr;
    contract.FprDefiniteWriteMask = certain.Fpr;
    contract.CrDefiniteWriteMask = certain.Cr;
    contract.DefinitelyWritesXer = certain.Xer;
    contract.DefinitelyWritesCtr = certain.Ctr;
    contract.DefinitelyWritesLr = certain.Lr;
    contract.DefinitelyWritesFpscr = certain.Fpscr;
    contract.GqrDefiniteWriteMask = certain.Gqr;
    contract.HidDefiniteWriteMask = certain.Hid;
    return contract;
}

}  // namespace kavrel::core::analysis::contracts
