#include "core/disassembly/LinkReadDetector.h"

#include "core/disassembly/PpcDecoder.h"
#include "core/disassembly/PpcGprAccess.h"
#include "core/disassembly/PpcInstructionFields.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace kavrel::core::disassembly {

// Named apart: a unity build puts this file's anonymous namespace together with its neighbours'.
namespace link_scan {
namespace {

constexpr uint32_t Bit(uint32_t reg) { return 1u << (reg & 31u); }

// r0 and r3-r12: the registers a call may change.
constexpr uint32_t VolatileGprs = 0x1FF9u;

// What may hold the link on one path, as the code left it there. Trivial, so that the scanner's
// fixed arrays of states cost nothing to set up.
struct State {
    uint32_t Link;   // GPRs that may hold the link, or a value computed from it
    uint32_t Stack;  // GPRs holding a stack pointer (r1 always)
    bool LrLink;     // LR still holds the link
    bool CtrLink;    // CTR may hold it
    bool Escaped;    // it may be in memory, or wherever a call put it

    // At the link's target: only LR holds it.
    static State AtTarget() { return {0u, Bit(1), true, false, false}; }

    bool operator==(const State&) const = default;

    bool LinkGone() const { return Link == 0 && !LrLink && !CtrLink && !Escaped; }

    void Set(uint32_t reg, bool link, bool stack) {
        Link = link ? Link | Bit(reg) : Link & ~Bit(reg);
        Stack = stack ? Stack | Bit(reg) : Stack & ~Bit(reg);
    }

    // A call sets LR. The callee may keep what it was handed in a volatile register or CTR (its
    // arguments) and leave it anywhere; what r2 and r13-r31 hold it keeps as it was.
    void AfterCall() {
        Escaped = Escaped || (Link & VolatileGprs) != 0 || CtrLink;
        LrLink = false;
        if (Escaped) {
            Link |= VolatileGprs;
            Stack &= ~VolatileGprs;
            CtrLink = true;
        }
    }
};

enum class Verdict { Read, Call, Undecided };

using GprAccess = PpcGprAccess;

class Scanner {
public:
    explicit Scanner(const image::ProgramImage& image) : memory_(image.Memory()), base_(image.BaseAddress()) {}

    // The verdict on the link to `target`; Undecided when the words or the nesting ran out.
    Verdict Decide(uint32_t target) {
        if (depth_ == LinkReadDetector::NestedLinks) {
            return Verdict::Undecided;
        }
        targets_[depth_++] = target;
        const std::size_t visitedFloor = visitedCount_;
        const std::size_t pendingFloor = pendingCount_;
        bool usedAsData = false;
        std::optional<Verdict> verdict;
        if (!Push({target, State::AtTarget()})) {
            verdict = Verdict::Undecided;
        }
        while (!verdict && pendingCount_ > pendingFloor) {
            const Item item = pending_[--pendingCount_];
            verdict = FollowPath(item, visitedFloor, usedAsData);
        }
        visitedCount_ = visitedFloor;
        pendingCount_ = pendingFloor;
        --depth_;
        return verdict.value_or(usedAsData ? Verdict::Read : Verdict::Call);
    }

private:
    struct Item {
        uint32_t Address;
        State At;
    };
    // Each word visited leaves at most one other path pending, and each decision starts one.
    static constexpr std::size_t Capacity = LinkReadDetector::ScanWords + LinkReadDetector::NestedLinks;

    // The big-endian word at `address`, when the image holds all four bytes.
    std::optional<uint32_t> ReadWord(uint32_t address) const {
        const uint64_t offset = static_cast<uint64_t>(address) - base_;
        if (address < base_ || offset + 4u > memory_.size()) {
            return std::nullopt;
        }
        const uint8_t* bytes = memory_.data() + offset;
        return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
               (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
    }

    bool Push(const Item& item) {
        if (pendingCount_ == Capacity) {
            return false;
        }
        pending_[pendingCount_++] = item;
        return true;
    }

    bool Visited(const Item& item, std::size_t floor) const {
        for (std::size_t i = floor; i < visitedCount_; ++i) {
            if (visited_[i].Address == item.Address && visited_[i].At == item.At) {
                return true;
            }
        }
        return false;
    }

    bool InDecision(uint32_t target) const {
        for (uint32_t i = 0; i < depth_; ++i) {
            if (targets_[i] == target) {
                return true;
            }
        }
        return false;
    }

    // Follows one path from `item`: nothing when it ends without returning through the link, else
    // the verdict for the whole decision. Paths meet only at their starts and at branch targets, so
    // only there is a word and state already explored looked for and recorded.
    std::optional<Verdict> FollowPath(Item item, std::size_t visitedFloor, bool& usedAsData) {
        State& s = item.At;
        bool joins = true;
        for (;;) {
            if (s.LinkGone()) {
                return std::nullopt;
            }
            if (wordsLeft_ == 0) {
                return Verdict::Undecided;
            }
            if (joins) {
                if (Visited(item, visitedFloor)) {
                    return std::nullopt;
                }
                visited_[visitedCount_++] = item;
                joins = false;
            }
            --wordsLeft_;
            const uint32_t address = item.Address;
            const std::optional<uint32_t> read = address <= UINT32_MAX - 4u ? ReadWord(address) : std::nullopt;
            if (!read) {
                return Verdict::Call;
            }
            const uint32_t word = *read;
            const uint32_t next = address + 4u;
            const uint32_t primary = Primary(word);
            const bool link = (word & 1u) != 0;
            if (primary == 16 || primary == 18) {
                const int32_t displacement = primary == 18 ? PpcDecoder::SignExtend(word & 0x03FFFFFCu, 26)
                                                           : PpcDecoder::SignExtend(word & 0xFFFCu, 16);
                const uint32_t target = ((word & 2u) != 0 ? 0u : address) + static_cast<uint32_t>(displacement);
                const bool always = primary == 18 || (FieldD(word) & 0x14u) == 0x14u;
                if (!link) {
                    if (!always && !Push({next, s})) {
                        return Verdict::Undecided;
                    }
                    item.Address = target;
                    joins = true;
                    continue;
                }
                // LR gets the address after the link whichever way it goes; where that was the
                // link's last trace, how this link goes does not matter.
                s.LrLink = false;
                if (s.LinkGone()) {
                    return std::nullopt;
                }
                bool jumps = target == next || InDecision(target);
                if (!jumps) {
                    const Verdict nested = Decide(target);
                    if (nested == Verdict::Undecided) {
                        return nested;
                    }
                    jumps = nested == Verdict::Read;
                }
                if (!jumps) {
                    s.AfterCall();
                    item.Address = next;
                    continue;
                }
                if (!always && target != next && !Push({next, s})) {
                    return Verdict::Undecided;
                }
                item.Address = target;
                joins = true;
                continue;
            }
            if (primary == 17) {
                return Verdict::Call;  // sc
            }
            if (primary == 19) {
                const uint32_t extended = Extended(word);
                const bool always = (FieldD(word) & 0x14u) == 0x14u;
                if (extended == 16) {
                    // blr and its conditional forms; blrl calls somewhere unknown.
                    if (link || s.LrLink) {
                        return Verdict::Call;
                    }
                    if (always) {
                        return std::nullopt;
                    }
                    item.Address = next;
                    continue;
                }
                if (extended == 528) {
                    // bctr leaves for somewhere unknown; bctrl calls it and comes back.
                    if (!link || s.CtrLink) {
                        return Verdict::Call;
                    }
                    s.AfterCall();
                    item.Address = next;
                    continue;
                }
                // CR logic, mcrf and isync touch no GPR; rfi and anything unknown end the scan.
                switch (extended) {
                    case 0: case 33: case 129: case 150: case 193: case 225: case 257: case 289: case 417: case 449:
                        item.Address = next;
                        continue;
                    default: return Verdict::Call;
                }
            }
            if (primary == 31 && (Extended(word) == 339 || Extended(word) == 467) && (DecodeSpr(word) == 8 || DecodeSpr(word) == 9)) {
                const uint32_t reg = FieldD(word);
                const bool lr = DecodeSpr(word) == 8;
                if (Extended(word) == 339) {
                    const bool value = lr ? s.LrLink : s.CtrLink;
                    if (reg == 1 && value) {
                        return Verdict::Call;
                    }
                    s.Set(reg, value, reg == 1);
                } else if (lr) {
                    // The link put back into LR is a return through it.
                    if ((s.Link & Bit(reg)) != 0) {
                        return Verdict::Call;
                    }
                    s.LrLink = false;
                } else {
                    s.CtrLink = (s.Link & Bit(reg)) != 0;
                }
                item.Address = next;
                continue;
            }
            std::optional<GprAccess> fromWord = PpcGprAccess::OfWord(word);
            if (!fromWord) {
                const PpcInstruction instruction = PpcDecoder::Decode(address, word);
                if (instruction.Opcode == PpcOpcode::None) {
                    return Verdict::Call;  // no instruction, or one the tables do not name
                }
                fromWord = PpcGprAccess::OfDecoded(instruction);
            }
            const GprAccess& access = *fromWord;
            const bool throughStack = (access.Bases & s.Stack) != 0;
            const bool linkAddress = (access.Bases & s.Link) != 0;
            usedAsData = usedAsData || linkAddress;
            if ((access.Stored & s.Link) != 0) {
                if (throughStack) {
                    return Verdict::Call;  // saved in the frame
                }
                usedAsData = true;
                s.Escaped = true;
            } else if (access.Store && access.Stored == 0 && throughStack && s.Escaped) {
                return Verdict::Call;  // an FPR loaded after the link went to memory may carry it to the frame
            }
            const bool readsLink = (access.Reads & s.Link) != 0;
            usedAsData = usedAsData || (readsLink && !access.Move);
            s.Escaped = s.Escaped || (readsLink && access.Special);
            if (access.Written != 0) {
                // Once the link went to memory or to a callee, a load through anything but a stack
                // pointer, or a special register, may bring it back.
                bool toLink = readsLink;
                bool toStack = false;
                if (access.Load) {
                    toLink = s.Escaped && !throughStack;
                    toStack = access.BackChain;
                } else if (access.Special) {
                    toLink = toLink || s.Escaped;
                } else {
                    // Whatever is computed from a stack pointer alone (a copy, an offset, an aligned
                    // address: addic, rlwinm ...) may address the frame, so a store through it is a save.
                    toStack = !toLink && (access.Reads & s.Stack) != 0;
                }
                if ((access.Written & Bit(1)) != 0 && toLink) {
                    return Verdict::Call;
                }
                s.Link = toLink ? s.Link | access.Written : s.Link & ~access.Written;
                s.Stack = toStack ? s.Stack | access.Written : s.Stack & ~access.Written;
                s.Stack |= Bit(1);
            }
            if (linkAddress && access.Updated != 0) {
                if ((access.Updated & Bit(1)) != 0) {
                    return Verdict::Call;
                }
                s.Link |= access.Updated;
                s.Stack &= ~access.Updated;
            }
            item.Address = next;
        }
    }

    std::span<const uint8_t> memory_;
    uint32_t base_;
    uint32_t wordsLeft_ = LinkReadDetector::ScanWords;  // for the whole decision, nested ones included
    std::array<uint32_t, LinkReadDetector::NestedLinks> targets_{};
    uint32_t depth_ = 0;
    // Shared by the nested decisions, each above the one that asked it.
    std::array<Item, LinkReadDetector::ScanWords> visited_;
    std::size_t visitedCount_ = 0;
    std::array<Item, Capacity> pending_;
    std::size_t pendingCount_ = 0;
};

// ---- Returns through CTR ----

// What a GPR or a stack word surely holds at one point of a function, whichever path led there.
struct Held {
    enum class Kind : uint8_t { Unknown, Link, Stack };
    Kind What = Kind::Unknown;
    int32_t Offset = 0;  // Stack: the function's entry r1 + Offset

    static Held Link() { return {Kind::Link, 0}; }
    static Held Stack(int32_t offset) { return {Kind::Stack, offset}; }
    bool IsStack() const { return What == Kind::Stack; }
    bool operator==(const Held&) const = default;
};

// The words of the stack the function stored a link or a stack pointer in, by offset from its entry r1.
struct Slot {
    int32_t Offset;
    Held Value;
    bool operator==(const Slot&) const = default;
};

struct CtrState {
    // The words tracked at once: a frame's LR save word and back chain, and a few more. Forgetting
    // one past them is safe: what is not known to hold the link does not.
    static constexpr std::size_t MaxSlots = 6;

    bool Reached = false;
    bool LrLink = false;
    bool CtrLink = false;
    std::array<Held, 32> Gprs{};
    std::array<Slot, MaxSlots> Slots{};
    std::size_t SlotCount = 0;

    static CtrState AtEntry() {
        CtrState state;
        state.Reached = true;
        state.LrLink = true;
        state.Gprs[1] = Held::Stack(0);
        return state;
    }

    // What holds on every path: into `this` from one more. True when `this` changed.
    bool Meet(const CtrState& other) {
        if (!Reached) {
            *this = other;
            return true;
        }
        bool changed = false;
        const auto both = [&changed](bool& mine, bool theirs) {
            if (mine && !theirs) {
                mine = false;
                changed = true;
            }
        };
        both(LrLink, other.LrLink);
        both(CtrLink, other.CtrLink);
        for (std::size_t i = 0; i < Gprs.size(); ++i) {
            if (Gprs[i].What != Held::Kind::Unknown && !(Gprs[i] == other.Gprs[i])) {
                Gprs[i] = Held{};
                changed = true;
            }
        }
        const std::size_t before = SlotCount;
        EraseSlots([&other](const Slot& slot) {
            return std::find(other.Slots.begin(), other.Slots.begin() + static_cast<std::ptrdiff_t>(other.SlotCount),
                             slot) == other.Slots.begin() + static_cast<std::ptrdiff_t>(other.SlotCount);
        });
        return changed || SlotCount != before;
    }

    template <typename Predicate>
    void EraseSlots(Predicate erase) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < SlotCount; ++i) {
            if (!erase(Slots[i])) {
                Slots[kept++] = Slots[i];
            }
        }
        SlotCount = kept;
    }

    uint32_t StackGprs() const {
        uint32_t stack = 0;
        for (uint32_t reg = 0; reg < 32; ++reg) {
            stack |= Gprs[reg].IsStack() ? Bit(reg) : 0u;
        }
        return stack;
    }

    const Held* SlotAt(int32_t offset) const {
        for (std::size_t i = 0; i < SlotCount; ++i) {
            if (Slots[i].Offset == offset) {
                return &Slots[i].Value;
            }
        }
        return nullptr;
    }

    // Forgets the words a store of `bytes` bytes at `offset` may overlap (from there up when
    // `bytes` is 0, every word when there is no offset).
    void Clobber(std::optional<int32_t> offset, int64_t bytes) {
        EraseSlots([&](const Slot& slot) {
            return !offset || (static_cast<int64_t>(slot.Offset) + 4 > *offset &&
                               (bytes == 0 || slot.Offset < static_cast<int64_t>(*offset) + bytes));
        });
    }

    void Store(int32_t offset, const Held& value) {
        Clobber(offset, 4);
        if (value.What != Held::Kind::Unknown && SlotCount < MaxSlots) {
            Slots[SlotCount++] = {offset, value};
        }
    }

    // A call sets LR and may change CTR and the volatile GPRs, the words below its caller's stack
    // pointer and the LR save word of the caller's frame header (4(r1)); the rest of the stack it
    // leaves as it was, as every compiled function does.
    void AfterCall() {
        LrLink = false;
        CtrLink = false;
        for (uint32_t reg = 0; reg < 32; ++reg) {
            if ((VolatileGprs & Bit(reg)) != 0) {
                Gprs[reg] = Held{};
            }
        }
        if (Gprs[1].IsStack()) {
            const int64_t top = Gprs[1].Offset;
            EraseSlots([top](const Slot& slot) { return slot.Offset < top || (slot.Offset > top && slot.Offset < top + 8); });
        } else {
            SlotCount = 0;
        }
    }
};

// The displacement of a D-form word.
constexpr int32_t DisplacementOf(uint32_t word) { return PpcDecoder::SignExtend(word & 0xFFFFu, 16); }

int32_t Add(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }

// How one instruction, none of the branches (primaries 16, 18, 19), changes what the function surely
// holds. A load or store through anything but a stack pointer leaves the stack's words as they were.
void Step(const PpcInstruction& instruction, CtrState& s) {
    const uint32_t word = instruction.Word;
    const uint32_t primary = Primary(word);
    const uint32_t d = FieldD(word);
    const uint32_t a = FieldA(word);
    if (primary == 31 && (Extended(word) == 339 || Extended(word) == 467) && (DecodeSpr(word) == 8 || DecodeSpr(word) == 9)) {
        const bool lr = DecodeSpr(word) == 8;
        if (Extended(word) == 339) {
            s.Gprs[d] = (lr ? s.LrLink : s.CtrLink) ? Held::Link() : Held{};
        } else {
            (lr ? s.LrLink : s.CtrLink) = s.Gprs[d] == Held::Link();
        }
        return;
    }
    std::optional<GprAccess> fromWord = PpcGprAccess::OfWord(word);
    if (!fromWord) {
        if (instruction.Opcode == PpcOpcode::None) {
            s = CtrState{};  // no instruction: nothing is known after it
            s.Reached = true;
            return;
        }
        fromWord = PpcGprAccess::OfDecoded(instruction);
    }
    const GprAccess& access = *fromWord;
    // A D-form access's address, when its base is a stack pointer: lwz .. stfdu.
    std::optional<int32_t> address;
    const bool dForm = primary >= 32 && primary <= 55;
    if (dForm && a != 0 && s.Gprs[a].IsStack()) {
        address = Add(s.Gprs[a].Offset, DisplacementOf(word));
    }
    const bool update = dForm && (primary & 1u) != 0 && primary != 47;
    // dcbz and dcbz_l clear a whole cache block.
    const bool clearsBlock = (primary == 31 || primary == 4) && Extended(word) == 1014;
    if (clearsBlock && (access.Bases & s.StackGprs()) != 0) {
        s.Clobber(std::nullopt, 0);
    }
    if (access.Store && (access.Bases & s.StackGprs()) != 0) {
        if (address && (primary == 36 || primary == 37)) {
            s.Store(*address, s.Gprs[d]);  // stw, stwu
        } else if (address) {
            // stmw from rD up, a byte, a halfword or a double: what it may overlap.
            const int64_t bytes = primary == 47 ? 0 : primary >= 50 ? 8 : primary >= 44 ? 2 : primary >= 38 ? 1 : 4;
            s.Clobber(address, bytes);
        } else {
            s.Clobber(std::nullopt, 0);
        }
    }
    Held loaded;
    if (access.Load && address && (primary == 32 || primary == 33)) {
        if (const Held* held = s.SlotAt(*address)) {
            loaded = *held;  // lwz, lwzu of a word the function stored
        }
    }
    Held moved;
    if (access.Move) {
        const uint32_t from = access.Reads;
        for (uint32_t reg = 0; reg < 32; ++reg) {
            if (from == Bit(reg)) {
                moved = s.Gprs[reg];
            }
        }
    } else if (primary == 14 && a != 0 && s.Gprs[a].IsStack()) {
        moved = Held::Stack(Add(s.Gprs[a].Offset, DisplacementOf(word)));  // addi from a stack pointer
    }
    for (uint32_t reg = 0; reg < 32; ++reg) {
        if ((access.Written & Bit(reg)) != 0 || (access.Updated & Bit(reg)) != 0) {
            s.Gprs[reg] = access.Load ? loaded : moved;
        }
    }
    if (update && a != 0) {
        s.Gprs[a] = address ? Held::Stack(*address) : Held{};
    } else if (primary == 57 || primary == 61) {
        s.Gprs[a] = Held{};  // psq_lu, psq_stu
    }
}

// Whether a branch word is a call (it sets LR and comes back): bl, bctrl, blrl and their
// conditional forms, unless the walk found that it only sets LR.
bool Calls(const PpcInstruction& instruction) {
    if ((instruction.Word & 1u) == 0 || instruction.LinksToNextInstruction() || instruction.SetsLinkAndJumps()) {
        return false;
    }
    const uint32_t primary = Primary(instruction.Word);
    return primary == 16 || primary == 18 || primary == 19;
}

// A bctr or bcctr (no link).
bool JumpsThroughCtr(uint32_t word) { return Primary(word) == 19 && Extended(word) == 528 && (word & 1u) == 0; }

}  // namespace
}  // namespace link_scan

void LinkReadDetector::MarkCtrReturns(std::span<PpcInstruction> walk, uint32_t entry) {
    using link_scan::CtrState;
    const auto jumps = [](const PpcInstruction& instruction) {
        return link_scan::JumpsThroughCtr(instruction.Word) && instruction.BranchTargets.empty();
    };
    // CTR can hold the link only where some mflr read it.
    const auto readsLr = [](const PpcInstruction& instruction) {
        return (instruction.Word & 0xFC1FFFFEu) == 0x7C0802A6u;
    };
    if (std::none_of(walk.begin(), walk.end(), jumps) || std::none_of(walk.begin(), walk.end(), readsLr)) {
        return;
    }
    const std::optional<std::size_t> start = IndexOfAddress(walk, entry);
    if (!start) {
        return;
    }
    // What holds on entry to each instruction, met over every path the walk follows there.
    std::vector<CtrState> in(walk.size());
    std::vector<std::size_t> work{*start};
    std::vector<bool> queued(walk.size(), false);
    in[*start] = CtrState::AtEntry();
    queued[*start] = true;
    const auto flowTo = [&](uint32_t address, const CtrState& state) {
        if (const std::optional<std::size_t> next = IndexOfAddress(walk, address)) {
            if (in[*next].Meet(state) && !queued[*next]) {
                queued[*next] = true;
                work.push_back(*next);
            }
        }
    };
    while (!work.empty()) {
        const std::size_t index = work.back();
        work.pop_back();
        queued[index] = false;
        const PpcInstruction& insn = walk[index];
        CtrState out = in[index];
        const uint32_t primary = Primary(insn.Word);
        if (link_scan::Calls(insn) || primary == 17) {
            out.AfterCall();  // a call, or sc
        } else if (primary == 16 || primary == 18 || primary == 19) {
            out.LrLink = out.LrLink && (insn.Word & 1u) == 0;  // a branch; one with link only sets LR here
        } else {
            link_scan::Step(insn, out);
        }
        const bool next = insn.Address <= UINT32_MAX - 4u;
        if (insn.IsConditional && !insn.LinksToNextInstruction()) {
            if (!insn.IsCall) {
                for (uint32_t target : insn.BranchTargets) {
                    flowTo(target, out);
                }
            }
            if (next) {
                flowTo(insn.Address + 4u, out);
            }
        } else if (insn.IsUnconditionalBranch()) {
            for (uint32_t target : insn.BranchTargets) {
                flowTo(target, out);
            }
        } else if (!insn.IsReturn && next) {
            flowTo(insn.Address + 4u, out);
        }
    }
    for (std::size_t i = 0; i < walk.size(); ++i) {
        if (jumps(walk[i]) && in[i].Reached && in[i].CtrLink) {
            walk[i].ReturnsThroughCtr = true;
        }
    }
}

bool LinkReadDetector::ReadsLinkAsValue(const image::ProgramImage& image, uint32_t target) {
    link_scan::Scanner scanner(image);
    return scanner.Decide(target) == link_scan::Verdict::Read;
}

}  // namespace kavrel::core::disassembly
