// The function walk. A FIFO queue of path starts; each path runs straight on until a branch, a
// return, the window's edge or an already reached instruction ends it. The decode cache doubles as
// the reached set: an address is decoded exactly when it is first reached.
//
// The jump-table recogniser wants the reached instructions in address order. That sorted view is
// brought up to date only when a `bctr` needs it, by sorting just the instructions reached since
// the last update and merging them in, so a `bctr` costs O(n) plus the sorting of what is new, and
// a function without `bctr` never pays for the view. The finished walk reuses the same view.

#include "core/disassembly/PpcDisassembler.h"

#include "core/Checked.h"
#include "core/Errors.h"
#include "core/Text.h"
#include "core/disassembly/JumpTableDetector.h"
#include "core/disassembly/PpcDecoder.h"
#include "core/disassembly/PpcDisassemblyLimitExceededException.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

namespace kavrel::core::disassembly {

namespace {

class FunctionWalk {
public:
    FunctionWalk(const image::ProgramImage& image, uint32_t entryPoint, int32_t maxInstructions, int32_t maxBytes,
                 KnownEntryView known, BoundaryProbeLog* probeLog)
        : image_(image),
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
        instructions_.reserve(64);
        slots_.reserve(64);
    }

    // False when the budget ran out (the next address is then in exhaustedAt_).
    bool Run() {
        queue_.push_back(entry_);
        while (!queue_.empty()) {
            if (BudgetSpent()) {
                exhaustedAt_ = queue_.front();
                return false;
            }
            uint32_t address = queue_.front();
            queue_.pop_front();
            if (!FollowPath(address)) {
                return false;
            }
        }
        return true;
    }

    // The cache itself, put into address order in place: walks reach most instructions in ascending
    // order already, so this usually moves nothing and never copies the whole function.
    std::vector<PpcInstruction> TakeResult() {
        UpdateSortedView();
        // Apply the permutation cycle by cycle: position i receives instructions_[sortedView_[i]].
        for (std::size_t i = 0; i < sortedView_.size(); ++i) {
            if (sortedView_[i] == i) {
                continue;
            }
            PpcInstruction held = std::move(instructions_[i]);
            std::size_t hole = i;
            for (;;) {
                const std::size_t from = sortedView_[hole];
                sortedView_[hole] = static_cast<uint32_t>(hole);
                if (from == i) {
                    instructions_[hole] = std::move(held);
                    break;
                }
                instructions_[hole] = std::move(instructions_[from]);
                hole = from;
            }
        }
        return std::move(instructions_);
    }

    int32_t ReachedCount() const { return static_cast<int32_t>(instructions_.size()); }
    uint32_t ExhaustedAt() const { return exhaustedAt_; }

private:
    bool BudgetSpent() const { return static_cast<int64_t>(instructions_.size()) >= maxInstructions_; }

    bool Reached(uint32_t address) const { return slots_.contains(address); }

    // Follows one straight-line path; false when the budget ran out on it.
    bool FollowPath(uint32_t address) {
        for (;;) {
            if (address < entry_ || address >= windowEnd_) {
                return true;
            }
            if (BudgetSpent()) {
                exhaustedAt_ = address;
                return false;
            }
            if (Reached(address)) {
                return true;
            }
            if (address < image_.BaseAddress() ||
                static_cast<uint64_t>(address - image_.BaseAddress()) + 4u > memory_.size()) {
                return true;
            }
            const std::size_t slot = Decode(address);
            bool fromJumpTable = false;
            if (instructions_[slot].BranchTargets.empty() &&
                EqualsOrdinalIgnoreCase(instructions_[slot].Mnemonic, "bctr")) {
                fromJumpTable = TryResolveJumpTable(slot);
            }

            const PpcInstruction& insn = instructions_[slot];
            if (insn.IsConditional) {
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
                for (uint32_t target : insn.BranchTargets) {
                    if (!fromJumpTable && IsKnownExternalEntry(target)) {
                        continue;  // a tail call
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
        slots_.emplace(address, slot);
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
        const auto middle = sortedView_.begin() + static_cast<std::ptrdiff_t>(sorted);
        std::sort(middle, sortedView_.end(), byAddress);
        std::inplace_merge(sortedView_.begin(), middle, sortedView_.end(), byAddress);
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
        internalTargets_.insert(targets->begin(), targets->end());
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

    const image::ProgramImage& image_;
    std::span<const uint8_t> memory_;
    uint32_t entry_;
    int32_t maxInstructions_;
    KnownEntryView known_;
    BoundaryProbeLog* probeLog_;
    uint64_t windowEnd_ = 0;

    std::vector<PpcInstruction> instructions_;  // the decode cache, in the order reached
    std::unordered_map<uint32_t, std::size_t> slots_;
    std::unordered_set<uint32_t> internalTargets_;
    std::deque<uint32_t> queue_;
    std::vector<uint32_t> sortedView_;  // indices of instructions_[0, size) in address order
    uint32_t exhaustedAt_ = 0;
};

}  // namespace

std::optional<std::vector<PpcInstruction>> PpcDisassembler::DisassembleFunctionCore(
    const image::ProgramImage& image, uint32_t entryPoint, int32_t maxInstructions, int32_t maxBytes,
    KnownEntryView knownFunctionEntryPoints, BoundaryProbeLog* probeLog, bool throwOnLimit) {
    FunctionWalk walk(image, entryPoint, maxInstructions, maxBytes, knownFunctionEntryPoints, probeLog);
    if (walk.Run()) {
        return walk.TakeResult();
    }
    if (throwOnLimit) {
        throw PpcDisassemblyLimitExceededException(entryPoint, maxInstructions, maxBytes, walk.ReachedCount(),
                                                   walk.ExhaustedAt());
    }
    return std::nullopt;
}

}  // namespace kavrel::core::disassembly
