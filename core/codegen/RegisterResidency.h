#pragma once

// Guest registers kept in C++ locals for the length of one translated body, and the points where
// the locals and the CPU context are made to agree: before and after guest calls, helper calls
// that touch guest state beyond their operands, indirect calls and jumps, and at every exit.
//
// The 32 GPRs (uint32_t "r0".."r31"), the 32 FPRs (PPC_FPR "f0".."f31", scalar view "fN.d") and
// cr, ctr and xer can be resident; lr, fpscr, the GQRs and HIDs never are. A body is written
// twice: a recording pass notes every register access, flush, reload and control-flow edge; its
// snapshot then drives the real pass, which declares the locals, loads them at entry and writes
// flushes and reloads. A flush writes back only what may differ from the context at that point
// (dirty): each block's summary of what it writes and cleans, joined over the recorded edges, says
// which registers can be dirty on entry to each block.
//
// Only the flushes, the reloads, the entry loads and the names made from a text offset differ
// between the two passes' texts, so a recorder that marks text leaves a marker in their place,
// with what each needs; the snapshot fills the markers in (FillMarkedText) and the real pass need
// not run.
//
// A residency belongs to one emission on one thread; the active one is a slot of the emission
// context that each body pass sets and restores.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/OrderedContainers.h"
#include "core/analysis/contracts/GuestAbiContract.h"
#include "core/analysis/contracts/GuestHelperEffect.h"

namespace kavrel::core::codegen {

struct EmissionContext;

// Bit n of Gprs / Fprs: register n; Specials: 1 cr, 2 ctr, 4 xer.
struct DirtySet {
    std::uint32_t Gprs = 0;
    std::uint32_t Fprs = 0;
    std::uint8_t Specials = 0;

    static constexpr std::uint8_t Cr = 1;
    static constexpr std::uint8_t Ctr = 2;
    static constexpr std::uint8_t Xer = 4;

    DirtySet Union(const DirtySet& other) const noexcept {
        return {Gprs | other.Gprs, Fprs | other.Fprs, static_cast<std::uint8_t>(Specials | other.Specials)};
    }
    DirtySet AndNot(const DirtySet& other) const noexcept {
        return {Gprs & ~other.Gprs, Fprs & ~other.Fprs, static_cast<std::uint8_t>(Specials & ~other.Specials)};
    }
    DirtySet Intersect(const DirtySet& other) const noexcept {
        return {Gprs & other.Gprs, Fprs & other.Fprs, static_cast<std::uint8_t>(Specials & other.Specials)};
    }
    bool operator==(const DirtySet&) const = default;
};

// r0 and r3..r13, f0..f13, cr, ctr, xer: what a callee may change without saying so.
inline constexpr DirtySet VolatileRegisters{0x00003FF9u, 0x00003FFFu, 7};

// Which registers one boundary flushes before it and reloads after it.
struct ResidencyBoundarySync {
    std::uint32_t FlushGprMask = 0;
    std::uint32_t FlushFprMask = 0;
    bool FlushesCr = false;
    bool FlushesCtr = false;
    std::uint32_t ReloadGprMask = 0;
    std::uint32_t ReloadFprMask = 0;
    bool ReloadsCr = false;
    bool ReloadsCtr = false;
    bool FlushesXer = false;
    bool ReloadsXer = false;

    bool operator==(const ResidencyBoundarySync&) const = default;

    bool IsFull() const noexcept;
    bool IsEmpty() const noexcept;
    // A copy that also flushes and reloads FPR n.
    ResidencyBoundarySync WithFpr(int n) const noexcept;

    static const ResidencyBoundarySync Full;
    // r1 and xer flushed, nothing reloaded.
    static const ResidencyBoundarySync StackPointerXerSync;

    // Everything the helper reads or writes is flushed (so a partial write merges into current
    // values); what it writes is reloaded.
    static ResidencyBoundarySync FromHelperEffect(const analysis::contracts::GuestHelperEffect& effect) noexcept;
    // Full for a fenced callee; else what it reads or may write (and always r1 and xer) is
    // flushed, what it may write is reloaded.
    static ResidencyBoundarySync FromCalleeContract(const analysis::contracts::GuestAbiContract& contract) noexcept;
    // Without the reload of the register a helper's result is assigned to (any spelling of a GPR,
    // FPR, cr, ctr or xer; anything else leaves the sync as it is).
    static ResidencyBoundarySync ExcludeDestinationFromReload(const ResidencyBoundarySync& sync,
                                                              std::string_view destination);

    std::string ToString() const;
};

class RegisterResidency {
public:
    // Dirtied: written in the block and not flushed or reloaded since; Cleaned: flushed or
    // reloaded since their last write in the block.
    struct Transfer {
        DirtySet Dirtied{};
        DirtySet Cleaned{};

        Transfer Join(const Transfer& other) const noexcept {
            return {Dirtied.Union(other.Dirtied), Cleaned.Intersect(other.Cleaned)};
        }
    };
    struct EdgeTransfer {
        std::string Target;
        DirtySet Writes{};
    };
    struct BlockSummary {
        std::vector<EdgeTransfer> Transfers{};
        Transfer Effect{};
    };
    using SummaryMap = IgnoreCaseOrderedMap<std::shared_ptr<BlockSummary>>;

    // With `marksText`, flushes, reloads and entry loads leave markers in the text (see OffsetName).
    static RegisterResidency CreateRecorder(std::string entryLabel, bool marksText = false);
    // The emitting residency: the recorder's sets, its summaries and the solved entry states.
    RegisterResidency Snapshot() const;

    bool IsRecording() const noexcept { return recording_; }
    bool IsEmpty() const noexcept { return usedGprs_ == 0 && usedFprs_ == 0 && usedSpecials_ == 0; }
    // "r" + n, "f" + n ascending, then cr, ctr, xer, for the used ones.
    std::vector<std::string> DeclaredLocalNames() const;
    std::uint32_t UsedGprs() const noexcept { return usedGprs_; }
    std::uint32_t UsedFprs() const noexcept { return usedFprs_; }
    std::uint32_t WrittenGprs() const noexcept { return writtenGprs_; }
    std::uint32_t WrittenFprs() const noexcept { return writtenFprs_; }
    std::uint8_t UsedSpecials() const noexcept { return usedSpecials_; }
    std::uint8_t WrittenSpecials() const noexcept { return writtenSpecials_; }

    // The local of a register, recording the access (recording pass) or checking that the
    // recorder saw it (real pass: InvalidOperationError otherwise).
    std::string_view Gpr(int n, bool write);
    std::string_view FprScalar(int n, bool write);
    std::string_view FprStorage(int n, bool write);
    std::string_view Cr(bool write);
    std::string_view Ctr(bool write);
    std::string_view Xer(bool write);

    void BeginBlock(std::string_view label);
    // Edge code (the paired-form conversions of one control-flow edge) between these two.
    void BeginEdge(std::string_view target);
    void EndEdge();
    // If/else code whose branches each start from the same state.
    void BeginAlternatives();
    void NextAlternative();
    void EndAlternatives();
    void NoteWrite(const DirtySet& set);
    DirtySet CurrentDirty() const;
    DirtySet WrittenSet() const noexcept;
    // The entry state of a block in the real pass (WrittenSet for a block without one).
    DirtySet EntryState(std::string_view label) const;
    bool HasCurrentBlock() const noexcept { return current_ != nullptr; }

    // The entry loads and, when there are any, an empty line.
    void AppendEntryLoads(std::string& text);
    void AppendFlush(std::string& text, std::string_view indent, const ResidencyBoundarySync& sync, bool keepState);
    void AppendReload(std::string& text, std::string_view indent, const ResidencyBoundarySync& sync);

    // `prefix` and the hex offset in the unit of the end of `text` (`textOffset` is the unit
    // offset of the text's start). A marking recorder returns a marker, filled in as the offset
    // the real pass's text would have had there.
    std::string OffsetName(std::string& text, std::string_view prefix, std::size_t textOffset);
    // The real pass's text from the text a marking recorder wrote, called on its snapshot; none
    // when the markers are not each found once in the order written (text copied or dropped).
    std::optional<std::string> FillMarkedText(std::string_view marked) const;

    // ---- The active residency of a pass (nothing happens without one) ----

    static void AppendFlush(EmissionContext& context, std::string& text, std::string_view indent,
                            const ResidencyBoundarySync& sync = ResidencyBoundarySync::Full);
    // Everything dirty written back where the body ends; the dirty state is left as it is.
    static void AppendExitFlush(EmissionContext& context, std::string& text, std::string_view indent);
    static void AppendReload(EmissionContext& context, std::string& text, std::string_view indent,
                             const ResidencyBoundarySync& sync = ResidencyBoundarySync::Full);
    // The callee's contract sync when a residency is active and the contract is known, else Full.
    static ResidencyBoundarySync ResolveDirectCallBoundarySync(const EmissionContext& context, std::uint32_t callee);
    // InvalidOperationError when a local of the residency is already a local of the body.
    static void RequireResidencyNamesAreFree(const RegisterResidency& residency, std::uint32_t functionAddress,
                                             const std::vector<std::string>& existingLocalNames);

private:
    explicit RegisterResidency(std::string entryLabel, bool recording)
        : entryLabel_(std::move(entryLabel)), recording_(recording) {}

    void Track(char kind, int n, bool write);
    void TrackSpecial(std::uint8_t bit, std::string_view name, bool write);
    void Clean(const DirtySet& set);
    // The entry state of each summary, in the summaries' order (none without the entry's summary).
    std::optional<std::vector<DirtySet>> SolveDirtyEntryStates(const DirtySet& written) const;
    DirtySet DirtyIn(std::size_t summary, const Transfer& effect) const;
    void AppendEntryLoadLines(std::string& text) const;
    void AppendFlushLines(std::string& text, std::string_view indent, const ResidencyBoundarySync& sync,
                          const DirtySet& dirty) const;
    void AppendReloadLines(std::string& text, std::string_view indent, const ResidencyBoundarySync& sync) const;

    // What a marker of a marking recorder stands for.
    struct TextMark {
        enum class Kind : std::uint8_t { EntryLoads, Flush, Reload, OffsetName };
        Kind What = Kind::Flush;
        std::string Text{};  // the indent (flush, reload) or the name's prefix
        ResidencyBoundarySync Sync{};
        std::size_t Summary = NoSummary;  // the flush's block; none before the first block
        Transfer Effect{};                // the block's effect up to the flush
        std::size_t Offset = 0;           // the unit offset of the name's text start
    };
    static constexpr std::size_t NoSummary = static_cast<std::size_t>(-1);
    void AppendMark(std::string& text, TextMark mark);

    std::string entryLabel_;
    bool recording_ = true;
    std::uint32_t usedGprs_ = 0;
    std::uint32_t usedFprs_ = 0;
    std::uint32_t writtenGprs_ = 0;
    std::uint32_t writtenFprs_ = 0;
    std::uint8_t usedSpecials_ = 0;
    std::uint8_t writtenSpecials_ = 0;
    std::shared_ptr<SummaryMap> summaries_ = std::make_shared<SummaryMap>();
    std::optional<std::vector<DirtySet>> entryStates_{};
    std::shared_ptr<BlockSummary> current_{};
    std::size_t currentSummary_ = NoSummary;
    // Non-null for a marking recorder and its snapshot.
    std::shared_ptr<std::vector<TextMark>> marks_{};
    DirtySet blockEntryDirty_{};
    std::optional<std::string> openEdgeTarget_{};
    DirtySet edgeWrites_{};
    struct AlternativeFrame {
        std::vector<Transfer> Branches;
        Transfer Saved;
    };
    std::vector<AlternativeFrame> alternatives_{};
};

}  // namespace kavrel::core::codegen
