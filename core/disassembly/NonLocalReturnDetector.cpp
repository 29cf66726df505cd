#include "core/disassembly/NonLocalReturnDetector.h"

#include "core/disassembly/JumpTableDetector.h"
#include "core/disassembly/PpcInstructionFields.h"
#include "core/disassembly/PpcRegisterEffects.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

namespace kavrel::core::disassembly {

// Named apart: a unity build puts this file's anonymous namespace together with its neighbours'.
namespace return_scan {
namespace {

constexpr uint32_t Simm(uint32_t word) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(word & 0xFFFFu))); }

// Frames addresses are counted from: the stack pointer at entry, r11 at entry, and (from 2 on) the
// stack pointer after the instruction at index anchor - 2 moved it by an unknown amount.
constexpr uint32_t EntryStack = 0;
constexpr uint32_t HandedFrame = 1;
constexpr uint32_t FirstMovedFrame = 2;

enum class Kind : uint8_t {
    Unknown,
    Constant,    // Bits
    Address,     // Bits from the frame Anchor
    Link,        // LR as the function was entered
    HandedLink,  // the word at 4 from r11 as the function was entered, not stored by it
    EntryWord,   // the word at Bits (0 or more) from the entry stack pointer, not stored by the function
    LinkPlus,    // LR as the function was entered plus Bits (not 0)
    StackIndexed,  // the stack pointer plus an amount not known
};

struct Value {
    Kind K = Kind::Unknown;
    uint32_t Anchor = 0;
    uint32_t Bits = 0;

    bool operator==(const Value&) const = default;

    static Value Constant(uint32_t bits) { return {Kind::Constant, 0, bits}; }
    static Value At(uint32_t anchor, uint32_t offset) { return {Kind::Address, anchor, offset}; }
    bool Is(uint32_t anchor, uint32_t offset) const { return K == Kind::Address && Anchor == anchor && Bits == offset; }
};

Value Plus(const Value& value, uint32_t amount) {
    if (amount == 0 || value.K == Kind::StackIndexed) return value;
    if (value.K == Kind::Address || value.K == Kind::Constant) {
        return {value.K, value.Anchor, value.Bits + amount};
    }
    if (value.K == Kind::Link || value.K == Kind::LinkPlus) {
        const uint32_t bits = value.Bits + amount;
        return bits == 0 ? Value{Kind::Link, 0, 0} : Value{Kind::LinkPlus, 0, bits};
    }
    return {};
}

// An address in the entry's LR save word, which a callee handed it could overwrite. (The entry
// stack pointer itself is in hand whenever compiled code copies the back chain, `stwux` for alloca.)
bool IsSaveWordAddress(const Value& value) {
    return value.K == Kind::Address && value.Anchor == EntryStack && value.Bits - 4u < 4u;
}

Value Sum(const Value& a, const Value& b) {
    if (b.K == Kind::Constant) return Plus(a, b.Bits);
    if (a.K == Kind::Constant) return Plus(b, a.Bits);
    return {};
}

struct Slot {
    uint32_t Anchor = 0;
    uint32_t Offset = 0;
    Value Word;

    bool operator==(const Slot&) const = default;
};

// A frame word's place: frames in anchor order, offsets as signed distances within one.
constexpr bool Before(const Slot& slot, uint32_t anchor, uint32_t offset) {
    return slot.Anchor != anchor ? slot.Anchor < anchor
                                 : static_cast<int32_t>(slot.Offset) < static_cast<int32_t>(offset);
}

// What one path knows at one point.
struct State {
    std::array<Value, 32> Gpr{};
    Value Lr;
    Value Ctr;
    std::vector<Slot> Frame;     // words stored at known offsets, at most one per address, in place order
    bool HandedStored = false;   // a store through the entry r11's frame made its words unknown
    bool StackStored = false;    // a store may have reached any word of the stack (Clobber)
    bool SaveWordOut = false;    // the address of the entry's LR save word went to memory

    bool operator==(const State&) const = default;

    static State AtEntry() {
        State state;
        state.Gpr[1] = Value::At(EntryStack, 0);
        state.Gpr[11] = Value::At(HandedFrame, 0);
        state.Lr = {Kind::Link, 0, 0};
        return state;
    }

    // The index of the first word at or after `offset` of the frame `anchor`.
    std::ptrdiff_t LowerBound(uint32_t anchor, uint32_t offset) const {
        return std::partition_point(Frame.begin(), Frame.end(),
                                    [&](const Slot& slot) { return Before(slot, anchor, offset); }) -
               Frame.begin();
    }

    Value Load(const Value& address) const {
        if (address.K != Kind::Address) return {};
        const auto at = Frame.begin() + LowerBound(address.Anchor, address.Bits);
        if (at != Frame.end() && at->Anchor == address.Anchor && at->Offset == address.Bits) return at->Word;
        if (address.Anchor == HandedFrame && address.Bits == 4 && !HandedStored) return {Kind::HandedLink, 0, 0};
        if (address.Anchor == EntryStack && static_cast<int32_t>(address.Bits) >= 0 && !StackStored) {
            return {Kind::EntryWord, 0, address.Bits};
        }
        return {};
    }

    // A store through an address not known to be in a frame is taken never to reach a frame's
    // known words; one at a known offset replaces every word it overlaps.
    void Store(const Value& address, uint32_t size, const Value& word) {
        if (address.K == Kind::StackIndexed) Clobber();
        if (address.K != Kind::Address) {
            SaveWordOut = SaveWordOut || IsSaveWordAddress(word);
            return;
        }
        HandedStored = HandedStored || address.Anchor == HandedFrame;
        // The words that start less than 4 bytes before the store or inside it.
        const int64_t first = static_cast<int64_t>(static_cast<int32_t>(address.Bits)) - 3;
        const int64_t end = static_cast<int64_t>(static_cast<int32_t>(address.Bits)) + size;
        const auto from =
            Frame.begin() + LowerBound(address.Anchor, static_cast<uint32_t>(std::max<int64_t>(first, INT32_MIN)));
        auto to = from;
        while (to != Frame.end() && to->Anchor == address.Anchor && static_cast<int32_t>(to->Offset) < end) ++to;
        // A constant in the function's own frames is kept as unknown: no return reloads r1 or LR
        // from there as a constant, and long functions store many (their locals), which every
        // state along their paths would otherwise carry.
        const bool ownFrame = (address.Anchor == EntryStack && static_cast<int32_t>(address.Bits) < 0) ||
                              address.Anchor >= FirstMovedFrame;
        if (size == 4 && word.K != Kind::Unknown && !(word.K == Kind::Constant && ownFrame)) {
            // The stored word takes the place of the first one it overlaps.
            if (from == to) {
                Frame.insert(from, {address.Anchor, address.Bits, word});
            } else {
                *from = {address.Anchor, address.Bits, word};
                Frame.erase(from + 1, to);
            }
            return;
        }
        Frame.erase(from, to);
    }

    // A store that may have reached any word of the stack, the saved link among them.
    void Clobber() {
        Frame.clear();
        StackStored = true;
        HandedStored = true;
    }

    // A callee handed the address of the entry's LR save word, in an argument register or through
    // memory, may overwrite it.
    void BeforeCall() {
        bool handed = SaveWordOut;
        for (uint32_t r = 3; r <= 10; ++r) handed = handed || IsSaveWordAddress(Gpr[r]);
        if (handed) Clobber();
    }

    void AfterCall(uint32_t next) {
        Gpr[0] = {};
        for (uint32_t r = 3; r <= 12; ++r) Gpr[r] = {};
        Ctr = {};
        Lr = Value::Constant(next);
    }

    // Joins `other` into this state (what both paths agree on); true when this state changed.
    bool Join(const State& other) {
        bool changed = false;
        const auto meet = [&changed](Value& mine, const Value& theirs) {
            if (mine.K != Kind::Unknown && mine != theirs) {
                mine = {};
                changed = true;
            }
        };
        for (std::size_t r = 0; r < Gpr.size(); ++r) meet(Gpr[r], other.Gpr[r]);
        meet(Lr, other.Lr);
        meet(Ctr, other.Ctr);
        // Both frames are in place order: one pass keeps the words both hold.
        auto theirs = other.Frame.begin();
        auto kept = Frame.begin();
        for (const Slot& slot : Frame) {
            while (theirs != other.Frame.end() && Before(*theirs, slot.Anchor, slot.Offset)) ++theirs;
            if (theirs != other.Frame.end() && *theirs == slot) *kept++ = slot;
        }
        changed = changed || kept != Frame.end();
        Frame.erase(kept, Frame.end());
        const auto either = [&changed](bool& mine, bool theirs) {
            if (theirs && !mine) {
                mine = true;
                changed = true;
            }
        };
        either(HandedStored, other.HandedStored);
        either(StackStored, other.StackStored);
        either(SaveWordOut, other.SaveWordOut);
        return changed;
    }

    // Back to the caller as it called: the entry stack pointer and the link, or the frame handed
    // in r11 and the link saved in it. A stack pointer set to a constant is the program's start-up
    // code setting up the stack, which has no caller to return to. Freeing a frame of a known size
    // that was there at entry, through the link saved in it (`addi r1,r1,16; lwz r0,4(r1); mtlr r0;
    // blr`), is the end of a function whose frame the code that jumped here allocated: a switch's
    // case that the function map names as a function of its own.
    bool ReturnsAsCalled() const {
        const Value& sp = Gpr[1];
        return (sp.Is(EntryStack, 0) && Lr.K == Kind::Link) || sp.K == Kind::Constant ||
               (sp.Is(HandedFrame, 0) && Lr.K == Kind::HandedLink) ||
               (sp.K == Kind::Address && sp.Anchor == EntryStack && static_cast<int32_t>(sp.Bits) > 0 &&
                Lr.K == Kind::EntryWord && Lr.Bits == sp.Bits + 4);
    }

    // The stack pointer inside the function's own frames: below the entry's, or moved from it.
    bool InOwnFrame() const {
        const Value& sp = Gpr[1];
        return sp.K == Kind::Address && ((sp.Anchor == EntryStack && static_cast<int32_t>(sp.Bits) < 0) ||
                                         sp.Anchor >= FirstMovedFrame);
    }

    // A jump out that the function jumped to returns from as this function was called: with the
    // entry stack pointer and the link in LR (a tail call) or, as a return through CTR, in CTR; or
    // handing its frame in r11 to a run that restores and returns (its link in the save word). One
    // made with the stack pointer still in the function's own frame goes on with its code (a switch
    // whose table the walk did not read, a part of it the function map names apart), whose own
    // returns are what tells.
    bool JumpsAsCalled(bool throughCtr) const {
        return ReturnsAsCalled() || InOwnFrame() || (throughCtr && Gpr[1].Is(EntryStack, 0) && Ctr.K == Kind::Link) ||
               (Gpr[11].Is(EntryStack, 0) && Load(Value::At(EntryStack, 4)).K == Kind::Link);
    }
};

// rA + rB as an address. The stack pointer plus an amount not known may be any word of the stack:
// compiled code indexes an array from the array's own address, above the stack pointer.
Value Indexed(const State& s, const Value& a, const Value& b) {
    const Value sum = Sum(a, b);
    if (sum.K != Kind::Unknown) return sum;
    const auto isStack = [&s](const Value& v) { return v.K == Kind::Address && v == s.Gpr[1]; };
    if ((isStack(a) && b.K != Kind::Address) || (isStack(b) && a.K != Kind::Address)) return {Kind::StackIndexed, 0, 0};
    return {};
}

// The size of what an X-form store writes, from its mnemonic.
uint32_t StoredBytes(std::string_view mnemonic) {
    if (mnemonic.starts_with("stb")) return 1;
    if (mnemonic.starts_with("sth")) return 2;
    if (mnemonic.starts_with("stfd") || mnemonic.starts_with("psq")) return 8;
    if (mnemonic.starts_with("stsw")) return 128;
    return 4;
}

class Scan {
public:
    Scan(std::span<const PpcInstruction> walk, uint32_t entryPoint, const image::ProgramImage& image,
         KnownEntryView known)
        : walk_(walk), image_(image), known_(known), entryPoint_(entryPoint), join_(walk.size(), false),
          queued_(walk.size(), false), exits_(walk.size(), ReturnCheck::None), marks_(walk.size(), 0) {
        const std::optional<std::size_t> entry = IndexOf(entryPoint);
        if (!entry) return;
        join_[*entry] = true;
        for (std::size_t i = 0; i < walk_.size(); ++i) {
            for (const uint32_t target : walk_[i].BranchTargets) {
                if (const auto t = IndexOf(target)) join_[*t] = true;
            }
        }
        // A state only where paths may meet: the entry and where a branch lands.
        slot_.assign(walk_.size(), 0);
        uint32_t joins = 0;
        for (std::size_t i = 0; i < walk_.size(); ++i) {
            if (join_[i]) slot_[i] = joins++;
        }
        at_.resize(joins);
        Propagate(*entry, State::AtEntry());
        // Joins are taken in address order, so a join is mostly followed once every path from
        // above has reached it, and again only when a loop brings it something new to forget. Each
        // join only forgets, so this ends; the bound keeps a pathological walk from costing more
        // than a few passes per join, and what it leaves unexplored is checked.
        std::size_t budget = 16 * walk_.size() + 64;
        while (!pending_.empty()) {
            if (budget-- == 0) {
                for (std::size_t i = 0; i < walk_.size(); ++i) {
                    if (exits_[i] == ReturnCheck::None && IsExit(walk_[i])) exits_[i] = ReturnCheck::Exit;
                }
                return;
            }
            std::pop_heap(pending_.begin(), pending_.end(), std::greater<>());
            const std::size_t start = pending_.back();
            pending_.pop_back();
            queued_[start] = false;
            Follow(start);
        }
    }

    std::vector<NonLocalReturnDetector::CheckedExit> Exits() const {
        std::vector<NonLocalReturnDetector::CheckedExit> exits;
        const bool labelTaken = std::find(marks_.begin(), marks_.end(), Reached | Labelled) != marks_.end();
        for (std::size_t i = 0; i < walk_.size(); ++i) {
            if (exits_[i] != ReturnCheck::None) {
                exits.push_back({walk_[i].Address, exits_[i]});
            } else if (labelTaken && LeavesTheWalk(walk_[i])) {
                exits.push_back({walk_[i].Address, ReturnCheck::Exit});
            }
        }
        return exits;
    }

private:
    static bool IsExit(const PpcInstruction& instruction) {
        const uint32_t word = instruction.Word;
        const uint32_t primary = Primary(word);
        if ((word & 1u) != 0) return false;
        return (primary == 19 && (Extended(word) == 16 || (Extended(word) == 528 && instruction.BranchTargets.empty()))) ||
               primary == 18 || primary == 16;
    }

    // A return, or a jump to no instruction of the walk.
    bool LeavesTheWalk(const PpcInstruction& instruction) const {
        if (!IsExit(instruction)) return false;
        if (Primary(instruction.Word) == 19 && Extended(instruction.Word) == 16) return true;
        return instruction.BranchTargets.empty() ||
               std::any_of(instruction.BranchTargets.begin(), instruction.BranchTargets.end(),
                           [this](uint32_t target) { return !IndexOf(target); });
    }

    std::optional<std::size_t> IndexOf(uint32_t address) const { return IndexOfAddress(walk_, address); }

    // Whether the code at `target` is a run that restores registers from the frame in r11 and
    // returns for it: loads through r11 (and `mtlr r0`) up to `mr r1,r11`.
    bool RestoresFrameInR11(uint32_t target) const {
        constexpr uint32_t MrR1R11 = 0x7D615B78u;
        constexpr uint32_t MtlrR0 = 0x7C0803A6u;
        for (uint32_t k = 0; k < 32; ++k) {
            const uint32_t address = target + 4u * k;
            const std::optional<uint32_t> read =
                address < target ? std::nullopt : JumpTableDetector::TryReadWord(image_, address);
            if (!read) return false;
            const uint32_t word = *read;
            if (word == MrR1R11) return k > 0;
            const uint32_t primary = Primary(word);
            const bool loadThroughR11 = (primary == 32 || primary == 46 || primary == 48 || primary == 50) &&
                                        FieldA(word) == 11 && (primary != 32 || FieldD(word) != 11);
            if (!loadThroughR11 && word != MtlrR0) return false;
        }
        return false;
    }

    void Propagate(std::size_t index, const State& state) {
        std::optional<State>& at = at_[slot_[index]];
        if (!at) {
            at = state;
        } else if (!at->Join(state)) {
            return;
        }
        if (!queued_[index]) {
            queued_[index] = true;
            pending_.push_back(index);
            std::push_heap(pending_.begin(), pending_.end(), std::greater<>());
        }
    }

    // Whether the call at `i` is followed by another known function's entry that no branch of this
    // function reaches: the callee does not return (`bl exit` as a function's last instruction),
    // and what follows is that function's code, which returns for itself.
    bool NeverReturns(std::size_t i) const {
        return i + 1 < walk_.size() && walk_[i + 1].Address == walk_[i].Address + 4u && !join_[i + 1] &&
               known_.Contains(walk_[i + 1].Address);
    }

    // A jump to `target`: into the function, or out of it (checked). A run that restores and
    // returns for the frame in r11 leaves as called only when that frame is the entry's and holds
    // the link; it is checked with those two, whatever r1 and LR are.
    void JumpTo(std::size_t from, uint32_t target, const State& state) {
        if (const auto t = IndexOf(target)) {
            Propagate(*t, state);
        } else if (RestoresFrameInR11(target)) {
            if (!state.Gpr[11].Is(EntryStack, 0) || state.Load(Value::At(EntryStack, 4)).K != Kind::Link) {
                exits_[from] = ReturnCheck::HandedExit;
            }
        } else if (!state.JumpsAsCalled(false)) {
            Mark(from, ReturnCheck::Exit);
        }
    }

    // The first check found at an instruction stays; the HandedExit and CtrExit checks, which
    // compare what such a jump leaves with, are set in its place.
    void Mark(std::size_t index, ReturnCheck check) {
        if (exits_[index] == ReturnCheck::None) exits_[index] = check;
    }

    // Follows the straight-line path from the join at `start` to its end.
    void Follow(std::size_t start) {
        State& s = path_;
        s = *at_[slot_[start]];
        for (std::size_t i = start;;) {
            const PpcInstruction& instruction = walk_[i];
            marks_[i] |= Reached;
            if (!Step(i, instruction, s)) return;
            if (i + 1 >= walk_.size() || walk_[i + 1].Address != instruction.Address + 4u) return;
            ++i;
            if (join_[i]) {
                Propagate(i, s);
                return;
            }
        }
    }

    // An address of one of the function's own instructions other than its entry: a place others
    // may come back to while its frame is in use, once the scan finds it reached through the
    // function's own code (not the next function's, after a call that does not return).
    void NoteLabel(const Value& value) {
        if (value.K != Kind::Constant || value.Bits == entryPoint_) return;
        if (const auto at = IndexOf(value.Bits)) marks_[*at] |= Labelled;
    }

    // One instruction's effect on `s`; false when the path ends at it.
    bool Step(std::size_t i, const PpcInstruction& instruction, State& s) {
        const uint32_t word = instruction.Word;
        const uint32_t primary = Primary(word);
        const uint32_t d = FieldD(word);
        const uint32_t a = FieldA(word);
        const uint32_t next = instruction.Address + 4u;
        const bool link = (word & 1u) != 0;
        const auto base = [&s](uint32_t reg) { return reg == 0 ? Value::Constant(0) : s.Gpr[reg]; };
        switch (primary) {
            case 16:
            case 18: {
                const bool always = primary == 18 || (d & 0x14u) == 0x14u;
                if (primary == 16 && (d & 4u) == 0) s.Ctr = {};
                if (link) {
                    // A call comes back; a link that only sets LR goes on or jumps, as the walk decided.
                    if (instruction.IsCall && !instruction.LinksToNextInstruction()) {
                        s.BeforeCall();
                        s.AfterCall(next);
                        return !always || !NeverReturns(i);
                    }
                    s.Lr = Value::Constant(next);
                    if (!instruction.SetsLinkAndJumps()) return true;
                }
                for (const uint32_t target : instruction.BranchTargets) JumpTo(i, target, s);
                return !always;
            }
            case 17: {  // sc: the handler is called with the context and keeps r1 and LR
                const Value lr = s.Lr;
                s.AfterCall(next);
                s.Lr = lr;
                return true;
            }
            case 19: {
                const uint32_t extended = Extended(word);
                const bool always = (d & 0x14u) == 0x14u;
                if (extended == 16 || extended == 528) {
                    if (link) {
                        s.BeforeCall();
                        s.AfterCall(next);
                        return !always || !NeverReturns(i);
                    }
                    if (extended == 528 && !instruction.BranchTargets.empty()) {
                        for (const uint32_t target : instruction.BranchTargets) JumpTo(i, target, s);
                        return false;
                    }
                    if (extended == 16 && (d & 4u) == 0) s.Ctr = {};
                    if (extended == 528 && s.Ctr.K == Kind::LinkPlus) {
                        exits_[i] = ReturnCheck::CtrExit;  // a return past the link, into the caller's code
                    } else if (extended == 16 ? !s.ReturnsAsCalled() : !s.JumpsAsCalled(true)) {
                        Mark(i, ReturnCheck::Exit);
                    }
                    return !always;
                }
                return extended != 50;  // rfi ends the path; CR logic and isync touch no GPR
            }
            case 12:
            case 13:
            case 14:
            case 15: {  // addic, addic., addi, addis
                const uint32_t amount = primary != 15 ? Simm(word) : Simm(word) << 16;
                s.Gpr[d] = Plus(primary <= 13 ? s.Gpr[a] : base(a), amount);  // addic's rA 0 is r0
                // Not lis alone: its value is the high half of an address (0x80010000 may lie in code).
                if (primary == 14) NoteLabel(s.Gpr[d]);
                return true;
            }
            case 24:
            case 25: {
                const uint32_t bits = primary == 24 ? (word & 0xFFFFu) : (word & 0xFFFFu) << 16;
                const Value& source = s.Gpr[d];
                s.Gpr[a] = bits == 0                    ? source
                           : source.K == Kind::Constant ? Value::Constant(source.Bits | bits)
                                                        : Value{};
                NoteLabel(s.Gpr[a]);
                return true;
            }
            case 32:
            case 33: {  // lwz, lwzu
                const Value address = Plus(base(a), Simm(word));
                s.Gpr[d] = s.Load(address);
                if (primary == 33) s.Gpr[a] = address;
                return true;
            }
            case 36:
            case 37: {  // stw, stwu
                const Value address = Plus(base(a), Simm(word));
                s.Store(address, 4, s.Gpr[d]);
                if (primary == 37) s.Gpr[a] = address;
                return true;
            }
            case 46:
            case 47: {  // lmw, stmw
                const Value address = Plus(base(a), Simm(word));
                for (uint32_t r = d; r < 32; ++r) {
                    const Value at = Plus(address, 4 * (r - d));
                    if (primary == 46) {
                        s.Gpr[r] = s.Load(at);
                    } else {
                        s.Store(at, 4, s.Gpr[r]);
                    }
                }
                return true;
            }
            case 34: case 35: case 40: case 41: case 42: case 43:  // byte and halfword loads
                s.Gpr[d] = {};
                if ((primary & 1u) != 0) s.Gpr[a] = Plus(base(a), Simm(word));
                return true;
            case 38: case 39: case 44: case 45: case 52: case 53: case 54: case 55: {  // other stores
                const Value address = Plus(base(a), Simm(word));
                const uint32_t size = primary <= 39 ? 1 : primary <= 45 ? 2 : primary <= 53 ? 4 : 8;
                s.Store(address, size, {});
                if ((primary & 1u) != 0) s.Gpr[a] = address;
                return true;
            }
            case 49: case 51:  // lfsu, lfdu
                s.Gpr[a] = Plus(base(a), Simm(word));
                return true;
            case 57: case 61: case 60: {  // psq_lu, psq_stu, psq_st: a 12-bit displacement
                const uint32_t offset = static_cast<uint32_t>(static_cast<int32_t>((word & 0xFFFu) << 20) >> 20);
                const Value address = Plus(base(a), offset);
                if (primary != 57) s.Store(address, 8, {});
                if (primary != 60) s.Gpr[a] = address;
                return true;
            }
            case 7: case 8:  // mulli, subfic
                s.Gpr[d] = {};
                return true;
            case 21:  // rlwinm: a copy when it neither rotates nor masks
                s.Gpr[a] = (word & 0xFFFEu) == 0x003Eu ? s.Gpr[d] : Value{};
                return true;
            case 20: case 23: case 26: case 27: case 28: case 29:  // rotates, logical immediates
                s.Gpr[a] = {};
                return true;
            case 4:
            case 31:
                return StepIndexed(i, instruction, s);
            default:
                // Compares, traps, floating point and paired-single arithmetic write no GPR; a word
                // that is no instruction stops the program when it runs.
                return true;
        }
    }

    // The X forms (primary 31) and the paired-single indexed loads and stores (primary 4).
    static bool StepIndexed(std::size_t index, const PpcInstruction& instruction, State& s) {
        const uint32_t word = instruction.Word;
        const uint32_t d = FieldD(word);
        const uint32_t a = FieldA(word);
        const uint32_t b = FieldB(word);
        const std::string_view m = instruction.Mnemonic;
        const auto address = [&] { return Indexed(s, a == 0 ? Value::Constant(0) : s.Gpr[a], s.Gpr[b]); };
        if (Primary(word) == 31) {
            switch (Extended(word)) {
                case 266:  // add
                    s.Gpr[d] = Indexed(s, s.Gpr[a], s.Gpr[b]);
                    return true;
                case 444:  // or, mr when both sources are one register
                    s.Gpr[a] = d == b ? s.Gpr[d] : Value{};
                    return true;
                case 339:  // mfspr
                    s.Gpr[d] = DecodeSpr(word) == 8 ? s.Lr : DecodeSpr(word) == 9 ? s.Ctr : Value{};
                    return true;
                case 467:  // mtspr
                    if (DecodeSpr(word) == 8) s.Lr = s.Gpr[d];
                    if (DecodeSpr(word) == 9) s.Ctr = s.Gpr[d];
                    return true;
                case 23:
                case 55: {  // lwzx, lwzux
                    const Value at = address();
                    s.Gpr[d] = s.Load(at);
                    if (Extended(word) == 55) s.Gpr[a] = at;
                    return true;
                }
                case 151:
                case 183: {  // stwx, stwux
                    const Value at = address();
                    if (Extended(word) == 183 && (at.K == Kind::Unknown || at.K == Kind::StackIndexed) &&
                        s.Gpr[a].K == Kind::Address) {
                        // The stack pointer moved by an amount not known: a new frame, whose first word
                        // (the back chain) is what was stored.
                        const Value moved = Value::At(FirstMovedFrame + static_cast<uint32_t>(index), 0);
                        s.Store(moved, 4, s.Gpr[d]);
                        s.Gpr[a] = moved;
                        return true;
                    }
                    s.Store(at, 4, s.Gpr[d]);
                    if (Extended(word) == 183) s.Gpr[a] = at;
                    return true;
                }
                default:
                    break;
            }
        }
        const bool update = m.size() >= 2 && m.ends_with("ux");
        if (m.starts_with("st") || m.starts_with("psq_st")) {
            const Value at = address();
            s.Store(at, StoredBytes(m.starts_with("psq_") ? "psq" : m), {});
            if (update) s.Gpr[a] = at;
            return true;
        }
        if (m.starts_with("lsw")) {
            s.Gpr.fill({});  // string loads: as many registers as a count says
            return true;
        }
        if (update) {
            s.Gpr[a] = address();
            if (!m.starts_with("lf") && !m.starts_with("psq")) s.Gpr[d] = {};
            return true;
        }
        if (m.starts_with("cmp") || m.starts_with("mt") || m.starts_with("dcb") || m.starts_with("icb") ||
            m.starts_with("tw") || Primary(word) == 4) {
            return true;
        }
        if (!instruction.Operands.empty()) {
            if (const auto* reg = std::get_if<PpcRegisterOperand>(&instruction.Operands[0]);
                reg != nullptr && !reg->Name.empty() && reg->Name[0] == 'r' && reg->Number >= 0 && reg->Number < 32) {
                s.Gpr[static_cast<std::size_t>(reg->Number)] = {};
            }
        }
        return true;
    }

    std::span<const PpcInstruction> walk_;
    const image::ProgramImage& image_;
    KnownEntryView known_;
    uint32_t entryPoint_;
    std::vector<uint32_t> slot_;  // a join's state in at_
    std::vector<std::optional<State>> at_;
    std::vector<bool> join_;
    std::vector<bool> queued_;
    std::vector<ReturnCheck> exits_;
    static constexpr uint8_t Reached = 1;   // marks_: the scan stepped through the instruction
    static constexpr uint8_t Labelled = 2;  // marks_: the function builds the instruction's address
    std::vector<uint8_t> marks_;
    std::vector<std::size_t> pending_;  // joins to follow, a heap with the lowest index on top
    State path_;                        // the state along the path Follow is on
};

// Whether the walk has anything that could make a return or jump leave other than as called: a
// write of r1, a move to LR or CTR, a branch and link, a jump through CTR the walk did not
// resolve, or a branch out of the walk. Most functions have a frame or a call and are
// scanned; a leaf that touches none of these returns as called.
bool MayLeaveElsewhere(std::span<const PpcInstruction> walk) {
    for (const PpcInstruction& instruction : walk) {
        const uint32_t word = instruction.Word;
        const uint32_t primary = Primary(word);
        if (PpcRegisterEffects::MayWriteGpr(word, 1) || (primary == 31 && Extended(word) == 467)) {
            return true;
        }
        if (primary == 16 || primary == 18 || primary == 19) {
            if ((word & 1u) != 0 || (primary == 19 && (Extended(word) == 50 ||
                                                         (Extended(word) == 528 && instruction.BranchTargets.empty())))) {
                return true;
            }
            for (const uint32_t target : instruction.BranchTargets) {
                if (!IndexOfAddress(walk, target)) return true;
            }
        }
    }
    return false;
}

}  // namespace
}  // namespace return_scan

std::vector<NonLocalReturnDetector::CheckedExit> NonLocalReturnDetector::Find(std::span<const PpcInstruction> walk,
                                                                             uint32_t entryPoint,
                                                                             const image::ProgramImage& image,
                                                                             KnownEntryView known) {
    if (!return_scan::MayLeaveElsewhere(walk)) return {};
    const return_scan::Scan scan(walk, entryPoint, image, known);
    return scan.Exits();
}

}  // namespace kavrel::core::disassembly
