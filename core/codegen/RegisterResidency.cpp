/*
 * Keeps the guest registers a function body uses (r0-r31, f0-f31, cr, ctr, xer) in C locals and
 * decides where those locals are loaded from and written back to the context. Emission runs twice.
 * A recording pass (CreateRecorder) notes every register used or written and, for each block, its
 * dirty/clean effect and its outgoing edge writes; it can also emit marked text with placeholders.
 * Snapshot then solves which registers are dirty on entry to each block and yields a replay
 * instance. That instance either emits the real lines directly, throwing on any register the
 * recording did not see, or fills the placeholders of the recorded text (FillMarkedText).
 */
#include "core/codegen/RegisterResidency.h"

#include <array>
#include <bit>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/analysis/dataflow/FlowGraph.h"
#include "core/analysis/dataflow/MonotoneSolver.h"
#include "core/codegen/EmissionContext.h"
#include "core/codegen/EmissionText.h"
#include "core/codegen/RegisterAccess.h"

namespace kavrel::core::codegen {

namespace {

// Every one of the 32 registers of a bank; the Full sync flushes and reloads all of them.
constexpr std::uint32_t AllBits = 0xFFFFFFFFu;

// Any bit other than Cr or Ctr yields "xer", so callers pass only the three special bits.
std::string_view SpecialName(std::uint8_t bit) noexcept {
    return bit == DirtySet::Cr ? "cr" : bit == DirtySet::Ctr ? "ctr" : "xer";
}

// The fixed cr, ctr, xer order of special declarations, entry loads, flushes and reloads.
constexpr std::uint8_t SpecialBits[] = {DirtySet::Cr, DirtySet::Ctr, DirtySet::Xer};

// The sync's flush side as a DirtySet, so Clean and the special-register checks can use set
// operations on it.
DirtySet FlushSet(const ResidencyBoundarySync& sync) noexcept {
    return {sync.FlushGprMask, sync.FlushFprMask,
            static_cast<std::uint8_t>((sync.FlushesCr ? DirtySet::Cr : 0) | (sync.FlushesCtr ? DirtySet::Ctr : 0) |
                                      (sync.FlushesXer ? DirtySet::Xer : 0))};
}

// The reload side, in the same form as FlushSet.
DirtySet ReloadSet(const ResidencyBoundarySync& sync) noexcept {
    return {sync.ReloadGprMask, sync.ReloadFprMask,
            static_cast<std::uint8_t>((sync.ReloadsCr ? DirtySet::Cr : 0) | (sync.ReloadsCtr ? DirtySet::Ctr : 0) |
                                      (sync.ReloadsXer ? DirtySet::Xer : 0))};
}

// Capitalised words, as ToString prints them.
std::string Bool(bool value) { return value ? "True" : "False"; }

// One register's entry load, flush and reload lines (after the indent), made once instead of
// formatted for each of the many flushes and reloads.
enum RegisterLine { GprEntryLoad, FprEntryLoad, GprFlush, FprFlush, GprReload, FprReload, RegisterLineKinds };

// Built on first call by a function-local static, then shared. Indexed [kind][register]; entry
// loads carry their own four-space indent and declare the local, while flush and reload lines take
// the caller's indent.
const std::array<std::array<std::string, 32>, RegisterLineKinds>& RegisterLines() {
    static const auto lines = [] {
        std::array<std::array<std::string, 32>, RegisterLineKinds> made;
        for (std::size_t n = 0; n < 32; ++n) {
            const std::string i = std::to_string(n);
            const std::string end = ";" + std::string(LineEnd);
            made[GprEntryLoad][n] = "    uint32_t r" + i + " = ctx->gpr[" + i + "]" + end;
            made[FprEntryLoad][n] = "    PPC_FPR f" + i + " = ctx->fpr[" + i + "]" + end;
            made[GprFlush][n] = "ctx->gpr[" + i + "] = r" + i + end;
            made[FprFlush][n] = "ctx->fpr[" + i + "] = f" + i + end;
            made[GprReload][n] = "r" + i + " = ctx->gpr[" + i + "]" + end;
            made[FprReload][n] = "f" + i + " = ctx->fpr[" + i + "]" + end;
        }
        return made;
    }();
    return lines;
}

// The `kind` line of each register in `registers`, lowest first.
void AppendRegisterLines(std::string& text, std::string_view indent, std::uint32_t registers, RegisterLine kind) {
    const auto& lines = RegisterLines()[kind];
    // `registers &= registers - 1` clears the lowest set bit and countr_zero names it, so 0b1010
    // emits register 1, then register 3.
    for (; registers != 0; registers &= registers - 1) {
        text.append(indent);
        text.append(lines[static_cast<std::size_t>(std::countr_zero(registers))]);
    }
}

}  // namespace

// ---- ResidencyBoundarySync ----

const ResidencyBoundarySync ResidencyBoundarySync::Full{AllBits, AllBits, true, true, AllBits, AllBits, true, true,
                                                        true,    true};
// Read in the field order ToString prints: flushes only bit 1 (r1) and xer, and reloads nothing.
const ResidencyBoundarySync ResidencyBoundarySync::StackPointerXerSync{
    0x00000002u, 0, false, false, 0, 0, false, false, true, false};

// Exact field-by-field equality, so a sync that lacks any single bit of Full is not full.
bool ResidencyBoundarySync::IsFull() const noexcept { return *this == Full; }

// Empty means equal to a default-constructed sync: nothing flushed, nothing reloaded.
bool ResidencyBoundarySync::IsEmpty() const noexcept { return *this == ResidencyBoundarySync{}; }

// Adds the FPR to both sides; an n outside 0-31 returns the copy unchanged.
ResidencyBoundarySync ResidencyBoundarySync::WithFpr(int n) const noexcept {
    ResidencyBoundarySync copy = *this;
    if (n >= 0 && n < 32) {
        copy.FlushFprMask |= 1u << n;
        copy.ReloadFprMask |= 1u << n;
    }
    return copy;
}

// Reload lines load every written register from the context unconditionally. A written register is
// therefore flushed too, so the context holds the caller's current value on any path where the
// helper leaves it alone. Example: read 0b0100 and write 0b1000 flush r2 and r3 but reload only
// r3.
ResidencyBoundarySync ResidencyBoundarySync::FromHelperEffect(
    const analysis::contracts::GuestHelperEffect& effect) noexcept {
    ResidencyBoundarySync sync;
    sync.FlushGprMask = effect.GprReadMask | effect.GprWriteMask;
    sync.FlushFprMask = effect.FprReadMask | effect.FprWriteMask;
    sync.FlushesCr = (effect.CrReadMask | effect.CrWriteMask) != 0;
    sync.FlushesCtr = effect.ReadsCtr || effect.WritesCtr;
    sync.FlushesXer = effect.ReadsXer || effect.WritesXer;
    sync.ReloadGprMask = effect.GprWriteMask;
    sync.ReloadFprMask = effect.FprWriteMask;
    sync.ReloadsCr = effect.CrWriteMask != 0;
    sync.ReloadsCtr = effect.WritesCtr;
    sync.ReloadsXer = effect.WritesXer;
    return sync;
}

// A full fence short-circuits to Full. Otherwise the sync flushes what the callee may read or
// possibly write, plus r1 (0x2) and xer in every case, and reloads what it may write. Flushing
// possible writes keeps the later reload correct on the callee's paths that skip the write.
ResidencyBoundarySync ResidencyBoundarySync::FromCalleeContract(
    const analysis::contracts::GuestAbiContract& contract) noexcept {
    if (contract.HasFullSynchronizationFence()) {
        return Full;
    }
    ResidencyBoundarySync sync;
    sync.FlushGprMask = contract.GprReadBeforeWriteMask | contract.GprPossibleWriteMask | 0x00000002u;
    sync.FlushFprMask = contract.FprReadBeforeWriteMask | contract.FprPossibleWriteMask;
    sync.FlushesCr = (contract.CrReadBeforeWriteMask | contract.CrPossibleWriteMask) != 0;
    sync.FlushesCtr = contract.ReadsCtrBeforeWrite || contract.MayWriteCtr;
    sync.FlushesXer = true;
    sync.ReloadGprMask = contract.GprPossibleWriteMask;
    sync.ReloadFprMask = contract.FprPossibleWriteMask;
    sync.ReloadsCr = contract.CrPossibleWriteMask != 0;
    sync.ReloadsCtr = contract.MayWriteCtr;
    sync.ReloadsXer = contract.MayWriteXer;
    return sync;
}

// Drops the destination from the reload side only, so the reload lines do not load it from the
// context; its flush side is kept. Blank names and names that are no r/f 0-31, cr, ctr or xer
// return the sync unchanged.
ResidencyBoundarySync ResidencyBoundarySync::ExcludeDestinationFromReload(const ResidencyBoundarySync& sync,
                                                                          std::string_view destination) {
    if (IsNullOrWhiteSpace(destination)) {
        return sync;
    }
    const std::string_view base = RegisterAccess::GetRegisterBaseName(destination);
    ResidencyBoundarySync copy = sync;
    // TryParseInt32 alone could accept text such as a sign; the digit loop then requires plain
    // decimal digits, so "r07" is 7 but "r+7" is rejected.
    const auto number = [&](int& n) {
        std::int32_t value = 0;
        if (base.size() < 2 || !TryParseInt32(base.substr(1), value) || value < 0 || value > 31) return false;
        for (const char c : base.substr(1)) {
            if (c < '0' || c > '9') return false;
        }
        n = value;
        return true;
    };
    int n = -1;
    // Example: "F12" clears bit 12 of ReloadFprMask. "rtmp" fails the number test and falls
    // through to the named checks, which also miss.
    if ((base[0] == 'r' || base[0] == 'R') && number(n)) {
        copy.ReloadGprMask &= ~(1u << n);
    } else if ((base[0] == 'f' || base[0] == 'F') && number(n)) {
        copy.ReloadFprMask &= ~(1u << n);
    } else if (EqualsOrdinalIgnoreCase(base, "cr")) {
        copy.ReloadsCr = false;
    } else if (EqualsOrdinalIgnoreCase(base, "ctr")) {
        copy.ReloadsCtr = false;
    } else if (EqualsOrdinalIgnoreCase(base, "xer")) {
        copy.ReloadsXer = false;
    }
    return copy;
}

// Masks print in decimal, so r1 alone shows as 2.
std::string ResidencyBoundarySync::ToString() const {
    return "ResidencyBoundarySync { FlushGprMask = " + std::to_string(FlushGprMask) +
           ", FlushFprMask = " + std::to_string(FlushFprMask) + ", FlushesCr = " + Bool(FlushesCr) +
           ", FlushesCtr = " + Bool(FlushesCtr) + ", ReloadGprMask = " + std::to_string(ReloadGprMask) +
           ", ReloadFprMask = " + std::to_string(ReloadFprMask) + ", ReloadsCr = " + Bool(ReloadsCr) +
           ", ReloadsCtr = " + Bool(ReloadsCtr) + ", FlushesXer = " + Bool(FlushesXer) +
           ", ReloadsXer = " + Bool(ReloadsXer) + " }";
}

// ---- RegisterResidency ----

RegisterResidency RegisterResidency::CreateRecorder(std::string entryLabel, bool marksText) {
    // The true flag makes this the recording pass: Track accumulates instead of checking. Without
    // marksText, entry loads, flushes and reloads append nothing, and OffsetName gives plain
    // names.
    RegisterResidency recorder(std::move(entryLabel), true);
    if (marksText) recorder.marks_ = std::make_shared<std::vector<TextMark>>();
    return recorder;
}

// The copy is not recording, so later Track calls are checked against the masks gathered here. Its
// entry states come from solving the recorded summaries with every written register as the
// unknown-state default.
RegisterResidency RegisterResidency::Snapshot() const {
    RegisterResidency snapshot(entryLabel_, false);
    snapshot.usedGprs_ = usedGprs_;
    snapshot.usedFprs_ = usedFprs_;
    snapshot.writtenGprs_ = writtenGprs_;
    snapshot.writtenFprs_ = writtenFprs_;
    snapshot.usedSpecials_ = usedSpecials_;
    snapshot.writtenSpecials_ = writtenSpecials_;
    snapshot.summaries_ = summaries_;
    snapshot.marks_ = marks_;
    snapshot.entryStates_ = SolveDirtyEntryStates(WrittenSet());
    return snapshot;
}

// GPRs ascending, then FPRs ascending, then cr, ctr, xer.
std::vector<std::string> RegisterResidency::DeclaredLocalNames() const {
    std::vector<std::string> names;
    for (int n = 0; n < 32; ++n) {
        if ((usedGprs_ & (1u << n)) != 0) names.emplace_back(RegisterAccess::GprRegisterName(n));
    }
    for (int n = 0; n < 32; ++n) {
        if ((usedFprs_ & (1u << n)) != 0) names.emplace_back(RegisterAccess::FprRegisterName(n));
    }
    for (const std::uint8_t bit : SpecialBits) {
        if ((usedSpecials_ & bit) != 0) names.emplace_back(SpecialName(bit));
    }
    return names;
}

// The write reaches the dirty state in both passes, so CurrentDirty in replay follows the same
// effects the recording saw. In replay it throws when the register was never used in the
// recording, or is written now but was not written then: entry loads and flush masks come from
// that record. The caller has already range-checked n.
void RegisterResidency::Track(char kind, int n, bool write) {
    const std::uint32_t bit = 1u << n;
    const bool gpr = kind == 'r';
    if (write) {
        NoteWrite(gpr ? DirtySet{bit, 0, 0} : DirtySet{0, bit, 0});
    }
    std::uint32_t& used = gpr ? usedGprs_ : usedFprs_;
    std::uint32_t& written = gpr ? writtenGprs_ : writtenFprs_;
    if (recording_) {
        used |= bit;
        if (write) written |= bit;
        return;
    }
    if ((used & bit) == 0 || (write && (written & bit) == 0)) {
        throw InvalidOperationError("Register residency did not localize " + std::string(1, kind) +
                                    std::to_string(n) + " for this function body.");
    }
}

// The same recording/checking split as Track, for cr, ctr and xer.
void RegisterResidency::TrackSpecial(std::uint8_t bit, std::string_view name, bool write) {
    if (write) {
        NoteWrite(DirtySet{0, 0, bit});
    }
    if (recording_) {
        usedSpecials_ |= bit;
        if (write) writtenSpecials_ |= bit;
        return;
    }
    if ((usedSpecials_ & bit) == 0 || (write && (writtenSpecials_ & bit) == 0)) {
        throw InvalidOperationError("Register residency did not localize " + std::string(name) +
                                    " for this function body.");
    }
}

namespace {

// Guards the shift in Track: a number outside 0-31 would shift past the mask width.
void RequireRegisterNumber(int n) {
    if (n < 0 || n > 31) {
        throw ArgumentOutOfRangeError("Register number " + std::to_string(n) + " is not 0 to 31.");
    }
}

}  // namespace

// Returns the local's name after noting the use, which may throw in replay.
std::string_view RegisterResidency::Gpr(int n, bool write) {
    RequireRegisterNumber(n);
    Track('r', n, write);
    return RegisterAccess::GprRegisterName(n);
}

// FprScalar and FprStorage track the same FPR bit and differ only in the local name they return.
std::string_view RegisterResidency::FprScalar(int n, bool write) {
    RequireRegisterNumber(n);
    Track('f', n, write);
    return RegisterAccess::FprScalarLocalName(n);
}

std::string_view RegisterResidency::FprStorage(int n, bool write) {
    RequireRegisterNumber(n);
    Track('f', n, write);
    return RegisterAccess::FprRegisterName(n);
}

// The special accessors track one bit each and return the fixed local name.
std::string_view RegisterResidency::Cr(bool write) {
    TrackSpecial(DirtySet::Cr, "cr", write);
    return "cr";
}

std::string_view RegisterResidency::Ctr(bool write) {
    TrackSpecial(DirtySet::Ctr, "ctr", write);
    return "ctr";
}

std::string_view RegisterResidency::Xer(bool write) {
    TrackSpecial(DirtySet::Xer, "xer", write);
    return "xer";
}

// A new block discards any open edge and alternative frames. When recording, the summary is stored
// under its label; a label begun again replaces its summary at the same ordered position, which
// becomes currentSummary_. In replay the fresh summary is never stored: it only tracks this
// block's effect on top of its solved entry state.
void RegisterResidency::BeginBlock(std::string_view label) {
    current_ = std::make_shared<BlockSummary>();
    openEdgeTarget_.reset();
    edgeWrites_ = {};
    alternatives_.clear();
    if (recording_) {
        const auto slot = summaries_->insert_or_assign(std::string(label), current_).first;
        currentSummary_ = static_cast<std::size_t>(slot - summaries_->begin());
        blockEntryDirty_ = {};
    } else {
        blockEntryDirty_ = EntryState(label);
    }
}

// Writes until EndEdge belong to this edge only, not the block's effect; before any block it does
// nothing.
void RegisterResidency::BeginEdge(std::string_view target) {
    if (current_ == nullptr) return;
    openEdgeTarget_ = std::string(target);
    edgeWrites_ = {};
}

// Only the recording keeps the edge's writes, as an input to the solver; replay just closes the
// edge.
void RegisterResidency::EndEdge() {
    if (current_ == nullptr || !openEdgeTarget_) return;
    if (recording_) {
        current_->Transfers.push_back(EdgeTransfer{*openEdgeTarget_, edgeWrites_});
    }
    openEdgeTarget_.reset();
    edgeWrites_ = {};
}

// Saves the effect at the start of a set of branches. Frames stack, so alternatives can nest.
void RegisterResidency::BeginAlternatives() {
    if (current_ == nullptr) return;
    alternatives_.push_back(AlternativeFrame{{}, current_->Effect});
}

void RegisterResidency::NextAlternative() {
    if (current_ == nullptr || alternatives_.empty()) return;
    // Stores the finished branch's effect and restarts the next branch from the saved effect, so
    // each branch is measured from the same point.
    alternatives_.back().Branches.push_back(current_->Effect);
    current_->Effect = alternatives_.back().Saved;
}

void RegisterResidency::EndAlternatives() {
    if (current_ == nullptr || alternatives_.empty()) return;
    Transfer joined = current_->Effect;
    // The last branch is still in Effect, and the stored ones are folded into it with
    // Transfer::Join.
    for (const Transfer& branch : alternatives_.back().Branches) joined = joined.Join(branch);
    alternatives_.pop_back();
    current_->Effect = joined;
}

// A write inside an open edge counts only for that edge. Otherwise it makes the register dirty and
// cancels an earlier clean in this block.
void RegisterResidency::NoteWrite(const DirtySet& set) {
    if (current_ == nullptr) return;
    if (openEdgeTarget_) {
        edgeWrites_ = edgeWrites_.Union(set);
        return;
    }
    current_->Effect.Dirtied = current_->Effect.Dirtied.Union(set);
    current_->Effect.Cleaned = current_->Effect.Cleaned.AndNot(set);
}

// Ignored inside an edge, so a flush emitted on an edge does not mark the block's registers clean.
void RegisterResidency::Clean(const DirtySet& set) {
    if (current_ == nullptr || openEdgeTarget_) return;
    current_->Effect.Dirtied = current_->Effect.Dirtied.AndNot(set);
    current_->Effect.Cleaned = current_->Effect.Cleaned.Union(set);
}

// Outside any block every written register counts as dirty. Example: entry {r3, r4}, block cleaned
// r3 and dirtied r5, giving {r4, r5}.
DirtySet RegisterResidency::CurrentDirty() const {
    if (current_ == nullptr) return WrittenSet();
    return blockEntryDirty_.AndNot(current_->Effect.Cleaned).Union(current_->Effect.Dirtied);
}

DirtySet RegisterResidency::WrittenSet() const noexcept { return {writtenGprs_, writtenFprs_, writtenSpecials_}; }

// Recomputes a recorded flush's dirty set from its block's solved entry and the effect captured at
// the mark. A mark made outside a block, or a missing solution, falls back to every written
// register.
DirtySet RegisterResidency::DirtyIn(std::size_t summary, const Transfer& effect) const {
    if (summary == NoSummary) return WrittenSet();
    const DirtySet entry = entryStates_ ? (*entryStates_)[summary] : WrittenSet();
    return entry.AndNot(effect.Cleaned).Union(effect.Dirtied);
}

// Labels that were never summarised also fall back to the written set.
DirtySet RegisterResidency::EntryState(std::string_view label) const {
    if (entryStates_) {
        if (const auto found = summaries_->find(label); found != summaries_->end()) {
            return (*entryStates_)[static_cast<std::size_t>(found - summaries_->begin())];
        }
    }
    return WrittenSet();
}

// No summaries, no entry label or an entry block that was never begun gives no solution, and every
// lookup then uses the written set.
std::optional<std::vector<DirtySet>> RegisterResidency::SolveDirtyEntryStates(const DirtySet& written) const {
    if (!summaries_ || entryLabel_.empty() || !summaries_->contains(entryLabel_)) {
        return std::nullopt;
    }
    // Nodes are the summaries in their order, edges the recorded transfers whose target has one.
    // A block starts clean when it is the entry or some edge's target (all its entries are then
    // recorded), else with every written register dirty; an edge brings its source's exit state
    // and its own writes, which depend on nothing and are united into the target up front.
    const SummaryMap& summaries = *summaries_;
    const std::size_t n = summaries.size();
    std::vector<analysis::dataflow::FlowGraph::Edge> edges;
    std::vector<DirtySet> start(n, written);
    std::vector<bool> targeted(n, false);
    for (std::size_t s = 0; s < n; ++s) {
        for (const EdgeTransfer& edge : (summaries.begin() + static_cast<std::ptrdiff_t>(s))->second->Transfers) {
            const auto target = summaries.find(edge.Target);
            // n serves as the not-found index.
            const std::size_t t = target == summaries.end() ? n : static_cast<std::size_t>(target - summaries.begin());
            if (t == n) continue;  // no block of that label was written: nothing to carry the state to
            // The first recorded edge into a block replaces its all-written default with empty:
            // its entry state then comes from its edges alone.
            if (!targeted[t]) {
                targeted[t] = true;
                start[t] = {};
            }
            // Example: edge writes {r4} plus a predecessor exit of {r3} give the target an entry
            // of {r3, r4}.
            start[t] = start[t].Union(edge.Writes);
            edges.push_back({static_cast<int>(s), static_cast<int>(t)});
        }
    }
    const std::size_t entry = static_cast<std::size_t>(summaries.find(entryLabel_) - summaries.begin());
    // Nothing is dirty at function entry, since every local has just been loaded.
    if (!targeted[entry]) start[entry] = {};
    analysis::dataflow::FlowGraph graph(n, edges);
    // The block's exit: (start ∪ in) minus what it cleaned, plus what it dirtied. Union is the
    // join and the transfer is monotone, so the forward solve settles.
    const auto transfer = [&](int node, const DirtySet& in) {
        const std::size_t at = static_cast<std::size_t>(node);
        const Transfer& effect = (summaries.begin() + static_cast<std::ptrdiff_t>(at))->second->Effect;
        return start[at].Union(in).AndNot(effect.Cleaned).Union(effect.Dirtied);
    };
    const int roots[] = {static_cast<int>(entry)};
    const auto values = analysis::dataflow::SolveValues(
        graph, analysis::dataflow::Direction::Forward, roots, DirtySet{}, DirtySet{},
        [](const DirtySet& a, const DirtySet& b) { return a.Union(b); }, transfer);
    std::vector<DirtySet> states(n);
    // Input holds the joined predecessor exits; blocks the solve never reaches keep only their
    // start value.
    for (std::size_t i = 0; i < n; ++i) states[i] = start[i].Union(values.Input[i]);
    return states;
}

// The recording cannot know the final used set yet, so it leaves a placeholder, or nothing when
// unmarked.
void RegisterResidency::AppendEntryLoads(std::string& text) {
    if (recording_) {
        if (marks_) AppendMark(text, {TextMark::Kind::EntryLoads});
        return;
    }
    AppendEntryLoadLines(text);
}

// Loads every used register, not just those read, because this is where the locals are declared; a
// blank line follows when anything was emitted.
void RegisterResidency::AppendEntryLoadLines(std::string& text) const {
    const std::size_t before = text.size();
    AppendRegisterLines(text, "", usedGprs_, GprEntryLoad);
    AppendRegisterLines(text, "", usedFprs_, FprEntryLoad);
    for (const std::uint8_t bit : SpecialBits) {
        if ((usedSpecials_ & bit) != 0) {
            AppendLine(text, "    uint32_t ", SpecialName(bit), " = ctx->", SpecialName(bit), ";");
        }
    }
    if (text.size() != before) {
        AppendLine(text);
    }
}

// Replay writes back only dirty registers. The recording instead stores the summary index and the
// effect as it stands before Clean, so filling reproduces the same dirty set. keepState leaves the
// state as it was, so code after an exit flush still treats the registers as dirty.
void RegisterResidency::AppendFlush(std::string& text, std::string_view indent, const ResidencyBoundarySync& sync,
                                    bool keepState) {
    if (!recording_) {
        AppendFlushLines(text, indent, sync, CurrentDirty());
    } else if (marks_) {
        TextMark mark{TextMark::Kind::Flush, std::string(indent), sync};
        if (current_ != nullptr) {
            mark.Summary = currentSummary_;
            mark.Effect = current_->Effect;
        }
        AppendMark(text, std::move(mark));
    }
    if (!keepState) {
        Clean(FlushSet(sync));
    }
}

// A line needs all three: written somewhere in the function, in the flush set, and dirty here.
// Example: written {r3, r4}, flush {r3, r5}, dirty {r3, r4} flush r3 only.
void RegisterResidency::AppendFlushLines(std::string& text, std::string_view indent,
                                         const ResidencyBoundarySync& sync, const DirtySet& dirty) const {
    AppendRegisterLines(text, indent, writtenGprs_ & sync.FlushGprMask & dirty.Gprs, GprFlush);
    AppendRegisterLines(text, indent, writtenFprs_ & sync.FlushFprMask & dirty.Fprs, FprFlush);
    const DirtySet flushed = FlushSet(sync);
    for (const std::uint8_t bit : SpecialBits) {
        if ((writtenSpecials_ & bit) != 0 && (flushed.Specials & bit) != 0 && (dirty.Specials & bit) != 0) {
            AppendLine(text, indent, "ctx->", SpecialName(bit), " = ", SpecialName(bit), ";");
        }
    }
}

void RegisterResidency::AppendReload(std::string& text, std::string_view indent, const ResidencyBoundarySync& sync) {
    const DirtySet reloaded = ReloadSet(sync);
    // A volatile register this boundary does not refresh may now differ from the context.
    NoteWrite(VolatileRegisters.AndNot(reloaded));
    // Reloaded locals now equal the context. Clean runs after NoteWrite, so a volatile register
    // that is also reloaded ends clean.
    Clean(reloaded);
    if (!recording_) {
        AppendReloadLines(text, indent, sync);
    } else if (marks_) {
        AppendMark(text, {TextMark::Kind::Reload, std::string(indent), sync});
    }
}

void RegisterResidency::AppendReloadLines(std::string& text, std::string_view indent,
                                          const ResidencyBoundarySync& sync) const {
    const DirtySet reloaded = ReloadSet(sync);
    AppendRegisterLines(text, indent, usedGprs_ & sync.ReloadGprMask, GprReload);
    AppendRegisterLines(text, indent, usedFprs_ & sync.ReloadFprMask, FprReload);
    for (const std::uint8_t bit : SpecialBits) {
        if ((usedSpecials_ & reloaded.Specials & bit) != 0) {
            AppendLine(text, indent, SpecialName(bit), " = ctx->", SpecialName(bit), ";");
        }
    }
}

// ---- Marked text ----
//
// A marker is '\x01', the mark's number in decimal, then '\x02' where the mark's text goes (each
// mark once, in order) or '\x03' where an offset name is used again (after its own mark).

namespace {

// These control bytes separate markers from the emitted C text they sit in.
constexpr char MarkStart = '\x01';
constexpr char MarkPlace = '\x02';
constexpr char MarkUse = '\x03';

// Decimal mark number between the start byte and the kind byte; FillMarkedText accepts at most
// nine digits.
void AppendMarker(std::string& text, std::size_t number, char end) {
    text.push_back(MarkStart);
    text.append(std::to_string(number));
    text.push_back(end);
}

}  // namespace

// Numbers are indices into marks_, so places appear in ascending order; callers check that marks_
// exists.
void RegisterResidency::AppendMark(std::string& text, TextMark mark) {
    AppendMarker(text, marks_->size(), MarkPlace);
    marks_->push_back(std::move(mark));
}

// The name is prefix plus the hex offset of this point in the final text. While recording with
// marks, the placeholders before it have not expanded yet. It therefore places a mark here, to
// measure the filled length, and returns a use marker that filling replaces with the same name.
std::string RegisterResidency::OffsetName(std::string& text, std::string_view prefix, std::size_t textOffset) {
    if (!recording_ || !marks_) {
        return std::string(prefix) + FormatHex(textOffset + text.size());
    }
    std::string use;
    AppendMarker(use, marks_->size(), MarkUse);
    TextMark mark{TextMark::Kind::OffsetName, std::string(prefix)};
    mark.Offset = textOffset;
    AppendMark(text, std::move(mark));
    return use;
}

std::optional<std::string> RegisterResidency::FillMarkedText(std::string_view marked) const {
    if (!marks_) return std::nullopt;
    const std::vector<TextMark>& marks = *marks_;
    std::string out;
    out.reserve(marked.size() + marks.size() * 24);
    std::vector<std::string> names;
    std::size_t next = 0;
    std::size_t at = 0;
    for (std::size_t start = marked.find(MarkStart); start != std::string_view::npos;
         start = marked.find(MarkStart, at)) {
        out.append(marked.substr(at, start - at));
        std::size_t number = 0;
        std::size_t end = start + 1;
        // `end - start <= 9` stops after nine digits, keeping number within size_t.
        while (end < marked.size() && marked[end] >= '0' && marked[end] <= '9' && end - start <= 9) {
            number = number * 10 + static_cast<std::size_t>(marked[end] - '0');
            ++end;
        }
        // Fails on a start byte without digits or one with nothing after them.
        if (end == start + 1 || end >= marked.size()) return std::nullopt;
        at = end + 1;
        if (marked[end] == MarkUse) {
            // A use must name an offset mark that has already been placed, since its name exists
            // only from its place on.
            if (number >= next || marks[number].What != TextMark::Kind::OffsetName) return std::nullopt;
            out.append(names[number]);
            continue;
        }
        // Places must come in mark order, each once; a gap or repeat fails the whole fill.
        if (marked[end] != MarkPlace || number != next) return std::nullopt;
        ++next;
        const TextMark& mark = marks[number];
        switch (mark.What) {
            case TextMark::Kind::EntryLoads: AppendEntryLoadLines(out); break;
            case TextMark::Kind::Flush:
                AppendFlushLines(out, mark.Text, mark.Sync, DirtyIn(mark.Summary, mark.Effect));
                break;
            case TextMark::Kind::Reload: AppendReloadLines(out, mark.Text, mark.Sync); break;
            case TextMark::Kind::OffsetName:
                // Sized lazily on the first offset mark, and read only through uses of marks
                // already placed.
                names.resize(marks.size());
                names[number] = mark.Text + FormatHex(mark.Offset + out.size());
                break;
        }
    }
    // Every recorded mark must have been placed; otherwise the text and the mark list do not
    // match.
    if (next != marks.size()) return std::nullopt;
    out.append(marked.substr(at));
    return out;
}

// ---- The active residency ----

void RegisterResidency::AppendFlush(EmissionContext& context, std::string& text, std::string_view indent,
                                    const ResidencyBoundarySync& sync) {
    // Every static entry point is a no-op when the context has no residency.
    if (context.Residency != nullptr) context.Residency->AppendFlush(text, indent, sync, false);
}

void RegisterResidency::AppendExitFlush(EmissionContext& context, std::string& text, std::string_view indent) {
    // Full, but keeping the dirty state, since other paths of the block continue past this exit.
    if (context.Residency != nullptr) context.Residency->AppendFlush(text, indent, ResidencyBoundarySync::Full, true);
}

void RegisterResidency::AppendReload(EmissionContext& context, std::string& text, std::string_view indent,
                                     const ResidencyBoundarySync& sync) {
    if (context.Residency != nullptr) context.Residency->AppendReload(text, indent, sync);
}

// A contract counts only with an active residency and a contract for exactly that callee; every
// other case is Full.
ResidencyBoundarySync RegisterResidency::ResolveDirectCallBoundarySync(const EmissionContext& context,
                                                                       std::uint32_t callee) {
    if (context.Residency != nullptr && context.Options.GuestAbiContracts) {
        if (const auto found = context.Options.GuestAbiContracts->find(callee);
            found != context.Options.GuestAbiContracts->end()) {
            return ResidencyBoundarySync::FromCalleeContract(found->second);
        }
    }
    return ResidencyBoundarySync::Full;
}

// Exact, case-sensitive comparison; every colliding name is listed, comma-separated, in one error.
void RegisterResidency::RequireResidencyNamesAreFree(const RegisterResidency& residency,
                                                     std::uint32_t functionAddress,
                                                     const std::vector<std::string>& existingLocalNames) {
    std::string colliding;
    for (const std::string& name : residency.DeclaredLocalNames()) {
        for (const std::string& existing : existingLocalNames) {
            if (existing == name) {
                if (!colliding.empty()) colliding += ", ";
                colliding += name;
                break;
            }
        }
    }
    if (!colliding.empty()) {
        throw InvalidOperationError("Register residency local name(s) " + colliding +
                                    " collide with an existing local in 0x" + FormatHex8(functionAddress) + ".");
    }
}

}  // namespace kavrel::core::codegen
