// The function walk. A FIFO queue of path starts; each path runs straight on until a branch, a
// return, the window's edge or an already reached instruction ends it. The decode cache doubles as
// the reached set: an address is decoded exactly when it is first reached.
//
// The jump-table recogniser wants the reached instructions in address order. That sorted view is
// brought up to date only when a `bctr` needs it, by sorting just the instructions reached since
// the last update and merging them in, so a `bctr` costs O(n) plus the sorting of what is new, and
// a function without `bctr` never pays for the view. The finished walk reuses the same view to
// move the instructions into a result list of the exact size, and where it met a jump through CTR
// to no known target, asks which of them return through the function's own link. (Which returns and
// jumps are checked, ReturnCheckProof, is asked by the callers that translate what they walked.)

#include "core/disassembly/PpcDisassembler.h"

#include "core/Checked.h"
#include "core/Errors.h"
#include "core/Text.h"
#include "core/disassembly/JumpTableDetector.h"
#include "core/disassembly/LinkReadDetector.h"
#include "core/disassembly/PpcDecoder.h"
#include "core/disassembly/PpcDisassemblyLimitExceededException.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kavrel::core::disassembly {

namespace {

// A set of guest addresses in one flat open-addressing table (linear probing, at most half full):
// the walk tests and inserts addresses for every instruction and target it meets, and a node-based
// set would allocate for each of them.
class AddressSet {
public:
    bool contains(uint32_t address) const {
        if (slots_.empty()) {
            return false;
        }
        for (std::size_t i = Home(address);; i = (i + 1) & mask_) {
            if (slots_[i] == address) {
                return true;
            }
            if (slots_[i] == kEmpty) {
                return false;
            }
        }
    }

    void insert(uint32_t address) {
        if ((size_ + 1) * 2 > slots_.size()) {
            Grow();
        }
        std::size_t i = Home(address);
        for (; slots_[i] != kEmpty; i = (i + 1) & mask_) {
            if (slots_[i] == address) {
                return;
            }
        }
        slots_[i] = address;
        ++size_;
    }

    // Empties the set for the next walk, keeping a small table (refilling a large one would cost
    // more than a fresh start).
    void Reset() {
        if (slots_.size() > 1024) {
            slots_ = {};
            mask_ = 0;
            shift_ = 0;
        } else {
            std::fill(slots_.begin(), slots_.end(), kEmpty);
        }
        size_ = 0;
    }

private:
    static constexpr uint64_t kEmpty = UINT64_MAX;  // no address is this wide

    // Fibonacci hashing: the table index comes from the product's top bits, which every address
    // bit reaches (instruction addresses share their low two bits).
    std::size_t Home(uint32_t address) const { return static_cast<std::size_t>((address * 0x9E3779B1u) >> shift_); }

    void Grow() {
        std::vector<uint64_t> old = std::move(slots_);
        const std::size_t capacity = old.empty() ? 64 : old.size() * 2;
        slots_.assign(capacity, kEmpty);
        mask_ = capacity - 1;
        shift_ = 32u - static_cast<unsigned>(std::countr_zero(capacity));
        size_ = 0;
        for (uint64_t slot : old) {
            if (slot != kEmpty) {
                insert(static_cast<uint32_t>(slot));
            }
        }
    }

    std::vector<uint64_t> slots_;
    std::size_t mask_ = 0;
    unsigned shift_ = 0;
    std::size_t size_ = 0;
};

// The working lists of one walk. Each thread keeps one between walks, so a walk allocates only its
// result (of the exact size): the decode cache would otherwise be sized by guesswork per function.
struct WalkScratch {
    std::vector<PpcInstruction> Instructions;  // the decode cache, in the order reached
    AddressSet Reached;                        // the addresses of Instructions
    AddressSet InternalTargets;
    std::vector<uint32_t> Queue;
    std::vector<uint32_t> SortedView;  // indices of Instructions[0, size) in address order
    bool InUse = false;

    void Reset() {
        // A walk that reached thousands of instructions does not pin their memory to the thread.
        if (Instructions.capacity() > 1024) {
            Instructions = {};
        } else {
            Instructions.clear();
        }
        Reached.Reset();
        InternalTargets.Reset();
        Queue.clear();
        SortedView.clear();
    }
};

// Lends the thread's scratch to one walk (or a private one when a walk is already using it).
class ScratchLease {
public:
    ScratchLease() {
        thread_local WalkScratch shared;
        if (!shared.InUse) {
            scratch_ = &shared;
        } else {
            own_ = std::make_unique<WalkScratch>();
            scratch_ = own_.get();
        }
        scratch_->Reset();
        scratch_->InUse = true;
    }
    ~ScratchLease() { scratch_->InUse = false; }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

    WalkScratch& operator*() const { return *scratch_; }

private:
    WalkScratch* scratch_ = nullptr;
    std::unique_ptr<WalkScratch> own_;
};

class FunctionWalk {
public:
    FunctionWalk(const image::ProgramImage& image, uint32_t entryPoint, int32_t maxInstructions, int32_t maxBytes,
                 KnownEntryView known, BoundaryProbeLog* probeLog, WalkScratch& scratch)
        : instructions_(scratch.Instructions),
          reached_(scratch.Reached),
          internalTargets_(scratch.InternalTargets),
          queue_(scratch.Queue),
          sortedView_(scratch.SortedView),
          image_(image),
          memory_(image.Memory()),
          entry_(entryPoint),
          maxInstructions_(maxInstructions),
          known_(known),
          probeLog_(probeLog) {
        if (!image.Contains(entryPoint, 4)) {
            throw ArgumentOutOfRangeError("Address 0x" + FormatHex8(entryPoint) +
                                          " is outside the loaded RAM image. (Parameter 'entryPoint')");
        }
        const int64_t remaining =
            static_cast<int64_t>(memory_.size()) - static_cast<int64_t>(entryPoint - image.BaseAddress());
        // A negative byte budget is an empty window, not one that wraps around the address space;
        // the end is kept in 64 bits so a window reaching the top of the address space does not wrap.
        const int64_t length = std::max<int64_t>(0, std::min<int64_t>(remaining, maxBytes));
        windowEnd_ = static_cast<uint64_t>(entryPoint) + static_cast<uint64_t>(length);
    }

    // False when the budget ran out (the next address is then in exhaustedAt_).
    bool Run() {
        queue_.push_back(entry_);
        while (queueHead_ < queue_.size()) {
            if (BudgetSpent()) {
                exhaustedAt_ = queue_[queueHead_];
                return false;
            }
            uint32_t address = queue_[queueHead_++];
            if (!FollowPath(address)) {
                return false;
            }
        }
        return true;
    }

    // The reached instructions in address order, moved out of the cache into a list of their own.
    std::vector<PpcInstruction> TakeResult() {
        UpdateSortedView();
        std::vector<PpcInstruction> result;
        result.reserve(sortedView_.size());
        for (uint32_t index : sortedView_) {
            result.push_back(std::move(instructions_[index]));
        }
        return result;
    }

    // Where a walk that ran out of budget first went astray, in the order it reached instructions:
    // outside the image's text ranges (when it knows them), or at a word that is no instruction.
    // Only asked after a failed walk, so a completed one pays nothing for it.
    std::optional<PpcWalkStray> FindStray() const {
        const std::span<const image::AddressRange> text = image_.TextRanges();
        const auto inText = [text](uint32_t address) {
            return std::any_of(text.begin(), text.end(), [address](const image::AddressRange& range) {
                return address >= range.Start && address < range.End;
            });
        };
        for (const PpcInstruction& insn : instructions_) {
            if (!text.empty() && !inText(insn.Address)) {
                return PpcWalkStray{PpcWalkStray::StrayKind::LeftTextSections, insn.Address, insn.Word};
            }
            if (PpcDecoder::IsUndecodable(insn)) {
                return PpcWalkStray{PpcWalkStray::StrayKind::NoInstruction, insn.Address, insn.Word};
            }
        }
        return std::nullopt;
    }

    bool JumpsThroughCtr() const { return ctrJumps_; }
    int32_t ReachedCount() const { return static_cast<int32_t>(instructions_.size()); }
    bool LeftWindow() const { return leftWindow_; }
    uint32_t ExhaustedAt() const { return exhaustedAt_; }

private:
    bool BudgetSpent() const { return static_cast<int64_t>(instructions_.size()) >= maxInstructions_; }

    bool Reached(uint32_t address) const { return reached_.contains(address); }

    bool InImage(uint32_t address) const {
        return address >= image_.BaseAddress() &&
               static_cast<uint64_t>(address - image_.BaseAddress()) + 4u <= memory_.size();
    }

    // Follows one straight-line path; false when the budget ran out on it.
    bool FollowPath(uint32_t address) {
        for (;;) {
            if (address < entry_ || address >= windowEnd_) {
                leftWindow_ = leftWindow_ || (address >= windowEnd_ && InImage(address));
                return true;
            }
            if (BudgetSpent()) {
                exhaustedAt_ = address;
                return false;
            }
            if (Reached(address)) {
                return true;
            }
            if (!InImage(address)) {
                return true;
            }
            const std::size_t slot = Decode(address);
            bool fromJumpTable = false;
            if (instructions_[slot].BranchTargets.empty() &&
                EqualsOrdinalIgnoreCase(instructions_[slot].Mnemonic, "bctr")) {
                fromJumpTable = TryResolveJumpTable(slot);
            } else if (instructions_[slot].IsCall && instructions_[slot].BranchTargets.size() == 1 &&
                       !instructions_[slot].LinksToNextInstruction() &&
                       LinkReadDetector::ReadsLinkAsValue(image_, instructions_[slot].BranchTargets[0])) {
                // The code there reads the link and runs on: a branch that sets LR, not a call. A bcl
                // whose BO ignores both the condition and the counter (bcl 20,31) always branches, as
                // bl does: the word after it (data, as often as not) is no path of the function.
                instructions_[slot].IsCall = false;
                const uint32_t bo = (instructions_[slot].Word >> 21) & 31u;
                instructions_[slot].IsConditional = instructions_[slot].IsConditional && (bo & 0x14u) != 0x14u;
            }

            const PpcInstruction& insn = instructions_[slot];
            // A bctr or bcctr (no link) through an address the walk could not determine.
            ctrJumps_ = ctrJumps_ || ((insn.Word & 0xFC0007FFu) == 0x4C000420u && insn.BranchTargets.empty());
            // A link to the next instruction is straight-line code: its target is no branch target
            // of this function and no entry to test against the known ones.
            if (insn.IsConditional && !insn.LinksToNextInstruction()) {
                for (uint32_t target : insn.BranchTargets) {
                    if (insn.IsCall && IsKnownExternalEntry(target)) {
                        continue;
                    }
                    internalTargets_.insert(target);
                    if (!Reached(target)) {
                        queue_.push_back(target);
                    }
                }
                address = CheckedAdd(insn.Address, 4u);
            } else if (insn.IsUnconditionalBranch()) {
                // The target of a link that is read belongs to this function, as a jump table's do.
                const bool internal = fromJumpTable || insn.SetsLinkAndJumps();
                for (uint32_t target : insn.BranchTargets) {
                    if (!internal && IsKnownExternalEntry(target)) {
                        continue;  // a tail call
                    }
                    if (insn.SetsLinkAndJumps()) {
                        internalTargets_.insert(target);
                    }
                    if (!Reached(target)) {
                        queue_.push_back(target);
                    }
                }
                return true;
            } else if (insn.IsReturn) {
                return true;
            } else {
                address = CheckedAdd(insn.Address, 4u);
            }
        }
    }

    std::size_t Decode(uint32_t address) {
        const auto bytes = memory_.subspan(static_cast<std::size_t>(address - image_.BaseAddress()), 4);
        const uint32_t word = (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
                              (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
        const std::size_t slot = instructions_.size();
        instructions_.push_back(PpcDecoder::Decode(address, word));
        reached_.insert(address);
        return slot;
    }

    // Appends the instructions reached since the last update and merges them into place.
    void UpdateSortedView() {
        const std::size_t sorted = sortedView_.size();
        if (sorted == instructions_.size()) {
            return;
        }
        for (std::size_t i = sorted; i < instructions_.size(); ++i) {
            sortedView_.push_back(static_cast<uint32_t>(i));
        }
        const auto byAddress = [this](uint32_t a, uint32_t b) {
            return instructions_[a].Address < instructions_[b].Address;
        };
        // Paths mostly run on in ascending order past everything reached before them: then the new
        // run is already in place and neither the sort nor the merge (which allocates) is needed.
        const auto middle = sortedView_.begin() + static_cast<std::ptrdiff_t>(sorted);
        if (!std::is_sorted(middle, sortedView_.end(), byAddress)) {
            std::sort(middle, sortedView_.end(), byAddress);
        }
        if (sorted > 0 && byAddress(*middle, *std::prev(middle))) {
            std::inplace_merge(sortedView_.begin(), middle, sortedView_.end(), byAddress);
        }
    }

    // Gives the bctr in `slot` its table's targets when the recogniser finds one. The copy replaces
    // the cached instruction in place, so the view (which indexes the cache) stays current.
    bool TryResolveJumpTable(std::size_t slot) {
        UpdateSortedView();
        std::vector<const PpcInstruction*> list;
        list.reserve(sortedView_.size());
        for (uint32_t index : sortedView_) {
            list.push_back(&instructions_[index]);
        }
        auto targets = JumpTableDetector::TryRecognize(std::span<const PpcInstruction* const>(list),
                                                       instructions_[slot].Address, entry_, windowEnd_, image_);
        if (!targets) {
            return false;
        }
        PpcInstruction& insn = instructions_[slot];
        insn.BranchTargets = PpcBranchTargets(*targets);
        insn.IsReturn = false;
        for (uint32_t target : *targets) {
            internalTargets_.insert(target);
        }
        return true;
    }

    // Whether `target` is the entry of another known function. Addresses that are tested against
    // the set and found absent go to the probe log, so a cached walk can later be recognised as stale.
    bool IsKnownExternalEntry(uint32_t target) {
        if (target == entry_ || internalTargets_.contains(target) || !known_.HasSet()) {
            return false;
        }
        if (known_.Contains(target)) {
            return true;
        }
        if (probeLog_ != nullptr) {
            probeLog_->RecordAbsent(target);
        }
        return false;
    }

    // The thread's scratch lists (see WalkScratch).
    std::vector<PpcInstruction>& instructions_;  // the decode cache, in the order reached
    AddressSet& reached_;  // the addresses of instructions_
    AddressSet& internalTargets_;
    // First in, first out: entries before queueHead_ are taken (a vector allocates less than a deque).
    std::vector<uint32_t>& queue_;
    std::vector<uint32_t>& sortedView_;  // indices of instructions_[0, size) in address order

    const image::ProgramImage& image_;
    std::span<const uint8_t> memory_;
    uint32_t entry_;
    int32_t maxInstructions_;
    KnownEntryView known_;
    BoundaryProbeLog* probeLog_;
    uint64_t windowEnd_ = 0;

    std::size_t queueHead_ = 0;
    uint32_t exhaustedAt_ = 0;
    bool leftWindow_ = false;
    bool ctrJumps_ = false;
};

}  // namespace

std::optional<std::vector<PpcInstruction>> PpcDisassembler::DisassembleFunctionCore(
    const image::ProgramImage& image, uint32_t entryPoint, int32_t maxInstructions, int32_t maxBytes,
    KnownEntryView knownFunctionEntryPoints, BoundaryProbeLog* probeLog, bool throwOnLimit, bool* leftWindow) {
    const ScratchLease scratch;
    FunctionWalk walk(image, entryPoint, maxInstructions, maxBytes, knownFunctionEntryPoints, probeLog, *scratch);
    const bool completed = walk.Run();
    if (leftWindow != nullptr) {
        *leftWindow = walk.LeftWindow();
    }
    if (completed) {
        std::vector<PpcInstruction> result = walk.TakeResult();
        if (walk.JumpsThroughCtr()) {
            LinkReadDetector::MarkCtrReturns(result, entryPoint);
        }
        return result;
    }
    if (throwOnLimit) {
        if (const std::optional<PpcWalkStray> stray = walk.FindStray()) {
            throw PpcDisassemblyLimitExceededException(entryPoint, maxInstructions, maxBytes, walk.ReachedCount(),
                                                       walk.ExhaustedAt(), *stray);
        }
        throw PpcDisassemblyLimitExceededException(entryPoint, maxInstructions, maxBytes, walk.ReachedCount(),
                                                   walk.ExhaustedAt());
    }
    return std::nullopt;
}

}  // namespace kavrel::core::disassembly
