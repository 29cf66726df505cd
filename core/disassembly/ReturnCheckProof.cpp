#include "core/disassembly/ReturnCheckProof.h"

#include "core/disassembly/JumpTableDetector.h"
#include "core/disassembly/LinkReadDetector.h"
#include "core/disassembly/PpcDecoder.h"
#include "core/disassembly/PpcGprAccess.h"
#include "core/disassembly/PpcInstructionFields.h"
#include "core/disassembly/PpcRegisterEffects.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace kavrel::core::disassembly {

// Named apart: a unity build puts this file's anonymous namespace together with its neighbours'.
namespace return_proof {
namespace {

constexpr uint32_t Simm(uint32_t word) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(word & 0xFFFFu)));
}

enum class Kind : uint8_t {
    Unknown,
    Stack,     // r1 as the function was entered, plus Bits
    Constant,  // Bits
    Link,      // LR as the function was entered
    LinkPlus,  // the link plus Bits (not 0)
    Saved,     // the word loaded from r1 at entry plus Bits: never proven, only told apart
};

struct Value {
    Kind K = Kind::Unknown;
    uint32_t Bits = 0;

    bool operator==(const Value&) const = default;

    static constexpr Value Stack(uint32_t offset) { return {Kind::Stack, offset}; }
    static constexpr Value Constant(uint32_t bits) { return {Kind::Constant, bits}; }
    static constexpr Value Link() { return {Kind::Link, 0}; }
    bool IsStack(int32_t sign) const {
        const auto offset = static_cast<int32_t>(Bits);
        return K == Kind::Stack && (sign < 0 ? offset < 0 : sign > 0 ? offset > 0 : offset == 0);
    }
};

Value Plus(const Value& value, uint32_t amount) {
    if (amount == 0) return value;
    switch (value.K) {
        case Kind::Stack:
        case Kind::Constant:
            return {value.K, value.Bits + amount};
        case Kind::Link:
            return {Kind::LinkPlus, amount};
        case Kind::LinkPlus: {
            const uint32_t bits = value.Bits + amount;
            return bits == 0 ? Value::Link() : Value{Kind::LinkPlus, bits};
        }
        default:
            return {};
    }
}

Value Sum(const Value& a, const Value& b) {
    if (b.K == Kind::Constant) return Plus(a, b.Bits);
    if (a.K == Kind::Constant) return Plus(b, a.Bits);
    return {};
}

// What every path to one point agrees on.
struct State {
    std::array<Value, 32> Gpr{};
    Value Lr;
    Value Ctr;

    static State AtEntry() {
        State state;
        state.Gpr[1] = Value::Stack(0);
        state.Lr = Value::Link();
        return state;
    }

    // Joins `other` in (what both paths agree on); true when this state changed.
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
        return changed;
    }

    // After a call (or a system call): the callee may change every register but r1, which it
    // returns with as it was called (or its own check stops the program).
    void ForgetAllButStack() {
        const Value stack = Gpr[1];
        Gpr.fill({});
        Gpr[1] = stack;
        Ctr = {};
    }
};

// How an instruction leaves its function, as its word and the walk tell.
enum class Leaving : uint8_t {
    None,
    Return,      // blr, bclr: to LR
    ThroughCtr,  // bctr, bcctr to no known target: a return through CTR, or a jump out
    Jump,        // b or bc to an address outside the walk
    Handed,      // b or bc to a run that restores and returns for the frame in r11
};

struct Exit {
    std::size_t Index = 0;
    Leaving How = Leaving::None;
    bool FallsOff = false;         // its path runs on past the walk, into another function
    std::optional<State> Before;   // where it leaves by its own branch
    std::optional<State> After;    // where it runs on past the walk
};

// Whether the code at `target` is a run that restores registers from the frame in r11 and returns
// for it: loads through r11 (and `mtlr r0`) up to `mr r1,r11`.
bool RestoresFrameInR11(const image::ProgramImage& image, uint32_t target) {
    constexpr uint32_t MrR1R11 = 0x7D615B78u;
    constexpr uint32_t MtlrR0 = 0x7C0803A6u;
    for (uint32_t k = 0; k < 32; ++k) {
        const uint32_t address = target + 4u * k;
        const std::optional<uint32_t> read =
            address < target ? std::nullopt : JumpTableDetector::TryReadWord(image, address);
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

// A branch and link that calls (and comes back), as the walk left it: not a link to the next
// instruction, nor one to code that reads the link.
bool Calls(const PpcInstruction& instruction) {
    return (instruction.Word & 1u) != 0 && !instruction.LinksToNextInstruction() && !instruction.SetsLinkAndJumps();
}

// Whether the flow goes on from the instruction to the next address (its path does not end).
bool FlowsOn(const PpcInstruction& instruction) {
    if (Primary(instruction.Word) == 19 && Extended(instruction.Word) == 50) return false;  // rfi
    if (instruction.IsConditional && !instruction.LinksToNextInstruction()) return true;
    return !instruction.IsUnconditionalBranch() && !instruction.IsReturn;
}

bool MayNeedChecks(std::span<const PpcInstruction> walk) {
    for (std::size_t i = 0; i < walk.size(); ++i) {
        const PpcInstruction& instruction = walk[i];
        const uint32_t word = instruction.Word;
        const uint32_t primary = Primary(word);
        // A path that runs on into another function: a jump.
        if (FlowsOn(instruction) && instruction.Address <= UINT32_MAX - 4u &&
            (i + 1 >= walk.size() || walk[i + 1].Address != instruction.Address + 4u)) {
            return true;
        }
        if (PpcRegisterEffects::MayWriteGpr(word, 1) || (primary == 31 && Extended(word) == 467) ||
            (primary == 31 && (Extended(word) == 597 || Extended(word) == 533)) || primary == 4) {
            return true;  // r1, mtspr, the string loads (lswi, lswx), the paired-single update forms
        }
        if (PpcDecoder::IsUndecodable(instruction) && primary != 0) return true;  // (opc_0 is lifted as no-op)
        if (primary != 16 && primary != 18 && primary != 19) continue;
        if ((word & 1u) != 0) return true;
        if (primary == 19 && Extended(word) == 528 && instruction.BranchTargets.empty()) return true;
        if (primary != 19) {
            for (const uint32_t target : instruction.BranchTargets) {
                if (!IndexOfAddress(walk, target)) return true;
            }
        }
    }
    return false;
}

// The working lists of one scan. Each thread keeps one between scans, so that a scan allocates
// nothing once its lists have grown to the longest walk's.
struct ScanLists {
    std::vector<bool> Join;            // the entry, and where a branch lands: where paths may meet
    std::vector<bool> Queued;
    std::vector<uint32_t> Slot;        // a join's state in At
    std::vector<std::optional<State>> At;
    std::vector<uint32_t> ExitOf;      // an instruction's place in Exits, or none
    std::vector<Exit> Exits;
    std::vector<std::size_t> Pending;  // joins to follow, a heap with the lowest index on top
    std::vector<ReturnCheck> Checks;
};

class Scan {
public:
    Scan(std::span<PpcInstruction> walk, uint32_t entryPoint, const image::ProgramImage& image, ScanLists& lists)
        : walk_(walk), image_(image), join_(lists.Join), queued_(lists.Queued), slot_(lists.Slot), at_(lists.At),
          exitOf_(lists.ExitOf), exits_(lists.Exits), pending_(lists.Pending), checks_(lists.Checks) {
        join_.assign(walk.size(), false);
        queued_.assign(walk.size(), false);
        exitOf_.assign(walk.size(), NoExit);
        exits_.clear();
        pending_.clear();
        at_.clear();
        const std::optional<std::size_t> entry = IndexOfAddress(walk_, entryPoint);
        if (!entry) return;
        join_[*entry] = true;
        for (std::size_t i = 0; i < walk_.size(); ++i) {
            for (const uint32_t target : walk_[i].BranchTargets) {
                if (const auto t = IndexOf(target)) join_[*t] = true;
            }
            Classify(i);
        }
        // A state only where paths may meet: the entry and where a branch lands.
        slot_.assign(walk_.size(), 0);
        uint32_t joins = 0;
        for (std::size_t i = 0; i < walk_.size(); ++i) {
            if (join_[i]) slot_[i] = joins++;
        }
        at_.resize(joins);
        Propagate(*entry, State::AtEntry());
        // Joins are taken in address order, so a join is mostly followed once every path from above
        // has reached it. A join's state only loses what it knows, a bounded number of times, so
        // this ends.
        while (!pending_.empty()) {
            std::pop_heap(pending_.begin(), pending_.end(), std::greater<>());
            const std::size_t start = pending_.back();
            pending_.pop_back();
            queued_[start] = false;
            Follow(start);
        }
    }

    // The checks each exit needs, set on the walk.
    void Mark(uint32_t entryPoint) {
        bool aware = std::any_of(walk_.begin(), walk_.end(), [](const PpcInstruction& instruction) {
            const uint32_t primary = Primary(instruction.Word);
            return (primary == 16 || primary == 18 || primary == 19) && Calls(instruction);
        });
        std::vector<ReturnCheck>& checks = checks_;
        checks.assign(exits_.size(), ReturnCheck::None);
        for (std::size_t k = 0; k < exits_.size(); ++k) {
            const Exit& exit = exits_[k];
            if (exit.How != Leaving::None) checks[k] |= Verdict(exit.How, walk_[exit.Index], exit.Before);
            if (exit.FallsOff) checks[k] |= Verdict(Leaving::Jump, walk_[exit.Index], exit.After);
            aware = aware || (checks[k] != ReturnCheck::None && checks[k] != ReturnCheck::Aware);
        }
        // A restore run, or code a branch and link reaches to read the link, returns for the
        // function that jumped there (asked last: each reads the image).
        if (!aware || RestoresFrameInR11(image_, entryPoint) || LinkReadDetector::ReadsLinkAsValue(image_, entryPoint)) {
            return;
        }
        for (std::size_t k = 0; k < exits_.size(); ++k) walk_[exits_[k].Index].Checks = checks[k];
        if (const auto entry = IndexOf(entryPoint)) walk_[*entry].Checks |= ReturnCheck::Aware;
    }

private:
    static constexpr uint32_t NoExit = UINT32_MAX;

    std::optional<std::size_t> IndexOf(uint32_t address) const { return IndexOfAddress(walk_, address); }

    // How the instruction at `i` leaves the function, from its word and the walk.
    void Classify(std::size_t i) {
        const PpcInstruction& instruction = walk_[i];
        const uint32_t word = instruction.Word;
        Leaving how = Leaving::None;
        const auto inWalk = [this](uint32_t address) { return IndexOf(address).has_value(); };
        if (ReturnCheckProof::LeavesByItsBranch(instruction, inWalk)) {
            if (Primary(word) == 19) {
                how = Extended(word) == 16 ? Leaving::Return : Leaving::ThroughCtr;
            } else {
                for (const uint32_t target : instruction.BranchTargets) {
                    if (!IndexOf(target)) how = RestoresFrameInR11(image_, target) ? Leaving::Handed : Leaving::Jump;
                }
            }
        }
        // (A branch and link out of the walk that only sets LR goes to code that continues this
        // function: it is no exit.)
        bool fallsOff = false;
        if (FlowsOn(instruction) && instruction.Address <= UINT32_MAX - 4u) {
            fallsOff = i + 1 >= walk_.size() || walk_[i + 1].Address != instruction.Address + 4u;
        }
        if (how != Leaving::None || fallsOff) {
            exitOf_[i] = static_cast<uint32_t>(exits_.size());
            exits_.push_back(Exit{i, how, fallsOff, std::nullopt, std::nullopt});
        }
    }

    static void JoinInto(std::optional<State>& at, const State& state) {
        if (!at) {
            at = state;
        } else {
            at->Join(state);
        }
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

    // Follows the straight-line path from the join at `start` to its end.
    void Follow(std::size_t start) {
        State& s = path_;
        s = *at_[slot_[start]];
        for (std::size_t i = start;;) {
            const PpcInstruction& instruction = walk_[i];
            Exit* exit = exitOf_[i] == NoExit ? nullptr : &exits_[exitOf_[i]];
            if (exit != nullptr && exit->How != Leaving::None) JoinInto(exit->Before, s);
            if (!Step(instruction, s)) return;
            if (exit != nullptr && exit->FallsOff) {
                JoinInto(exit->After, s);
                return;
            }
            if (i + 1 >= walk_.size() || walk_[i + 1].Address != instruction.Address + 4u) return;
            ++i;
            if (join_[i]) {
                Propagate(i, s);
                return;
            }
        }
    }

    static void Set(State& s, uint32_t reg, const Value& value) { s.Gpr[reg] = value; }

    static void ForgetWritten(State& s, uint32_t written) {
        for (; written != 0; written &= written - 1) s.Gpr[static_cast<std::size_t>(std::countr_zero(written))] = {};
    }

    // One instruction's effect on `s`, with the flow to its branch targets; false when its path ends.
    bool Step(const PpcInstruction& instruction, State& s) {
        const uint32_t word = instruction.Word;
        const uint32_t primary = Primary(word);
        const uint32_t d = FieldD(word);
        const uint32_t a = FieldA(word);
        const auto base = [&s](uint32_t reg) { return reg == 0 ? Value::Constant(0) : s.Gpr[reg]; };
        switch (primary) {
            case 16:
            case 18:
            case 19:
                return StepBranch(instruction, s);
            case 17:  // sc: the system call keeps r1 and LR
                s.ForgetAllButStack();
                return true;
            case 12:
            case 13:  // addic, addic.: rA 0 is r0
                Set(s, d, Plus(s.Gpr[a], Simm(word)));
                return true;
            case 14:
            case 15: {  // addi, addis, li, lis
                Set(s, d, Plus(base(a), primary == 14 ? Simm(word) : Simm(word) << 16));
                return true;
            }
            case 24:
            case 25: {  // ori, oris: a copy when nothing is or-ed in
                const uint32_t bits = primary == 24 ? (word & 0xFFFFu) : (word & 0xFFFFu) << 16;
                const Value source = s.Gpr[d];
                Set(s, a, bits == 0 ? source : source.K == Kind::Constant ? Value::Constant(source.Bits | bits) : Value{});
                return true;
            }
            case 32: {  // lwz: a word loaded, told apart only where r1 at entry addresses it
                const Value address = Plus(base(a), Simm(word));
                Set(s, d, address.K == Kind::Stack ? Value{Kind::Saved, address.Bits} : Value{});
                return true;
            }
            case 33: case 35: case 37: case 39: case 41: case 43: case 45:
            case 49: case 51: case 53: case 55: {  // the D-form update forms: rA takes the address
                // rA is the register even where field A is 0: the one such form the lifter accepts
                // (sthu's alias) moves r0 by the displacement, the others it refuses.
                const Value address = Plus(s.Gpr[a], Simm(word));
                if (primary == 33 || primary == 35 || primary == 41 || primary == 43) Set(s, d, {});
                Set(s, a, address);
                return true;
            }
            case 57:
            case 61: {  // psq_lu, psq_stu: a 12-bit displacement
                const auto offset = static_cast<uint32_t>(static_cast<int32_t>((word & 0xFFFu) << 20) >> 20);
                Set(s, a, Plus(s.Gpr[a], offset));
                return true;
            }
            case 31:
                return StepIndexed(instruction, s);
            default:
                break;
        }
        return StepOther(instruction, s);
    }

    // Primary 31: moves to and from LR and CTR, register copies and sums, the indexed update forms.
    bool StepIndexed(const PpcInstruction& instruction, State& s) {
        const uint32_t word = instruction.Word;
        const uint32_t d = FieldD(word);
        const uint32_t a = FieldA(word);
        const uint32_t b = FieldB(word);
        switch (Extended(word)) {
            case 339:  // mfspr
                Set(s, d, DecodeSpr(word) == 8 ? s.Lr : DecodeSpr(word) == 9 ? s.Ctr : Value{});
                return true;
            case 467:  // mtspr
                if (DecodeSpr(word) == 8) s.Lr = s.Gpr[d];
                if (DecodeSpr(word) == 9) s.Ctr = s.Gpr[d];
                return true;
            case 444:  // or: mr when both sources are one register
                Set(s, a, d == b ? s.Gpr[d] : Value{});
                return true;
            case 266:  // add
                Set(s, d, Sum(s.Gpr[a], s.Gpr[b]));
                return true;
            default:
                break;
        }
        if (instruction.Opcode == PpcOpcode::None) return StepOther(instruction, s);
        const PpcGprAccess access = PpcGprAccess::OfDecoded(instruction);
        // An indexed update form (stwux, lwzux ...): rA takes rA + rB.
        const Value updated = Sum(s.Gpr[a], s.Gpr[b]);
        ForgetWritten(s, access.Written & ~access.Updated);
        if (access.Updated != 0) Set(s, a, updated);
        return true;
    }

    bool StepOther(const PpcInstruction& instruction, State& s) {
        const uint32_t word = instruction.Word;
        std::optional<PpcGprAccess> access = PpcGprAccess::OfWord(word);
        if (!access) {
            if (instruction.Opcode == PpcOpcode::None) {
                // A form the decoder gives a fallback name ("xo_200" for subfze): it writes rD or rA,
                // which the lifter reads from the word. Primary 0 is lifted as nothing; any other such
                // word is no instruction, which may write any GPR.
                const uint32_t primary = Primary(word);
                const bool form = primary == 31 || primary == 4;
                if (primary != 0) ForgetWritten(s, form ? (1u << FieldD(word)) | (1u << FieldA(word)) : 0xFFFFFFFFu);
                return true;
            }
            access = PpcGprAccess::OfDecoded(instruction);
        }
        ForgetWritten(s, access->Written | access->Updated);
        return true;
    }

    bool StepBranch(const PpcInstruction& instruction, State& s) {
        const uint32_t word = instruction.Word;
        const uint32_t primary = Primary(word);
        const uint32_t extended = Extended(word);
        if (primary == 19 && extended != 16 && extended != 528) {
            return extended != 50;  // rfi ends the path; CR logic and isync touch no GPR
        }
        // bc and bclr whose BO counts down CTR (bcctr does not).
        if ((primary == 16 || (primary == 19 && extended == 16)) && (FieldD(word) & 4u) == 0) s.Ctr = {};
        if ((word & 1u) != 0) {
            // LR is set whether or not the branch is taken.
            s.Lr = Value::Constant(instruction.Address + 4u);
            if (Calls(instruction)) s.ForgetAllButStack();
        }
        if (instruction.IsConditional && !instruction.LinksToNextInstruction()) {
            if (!instruction.IsCall) {
                for (const uint32_t target : instruction.BranchTargets) {
                    if (const auto t = IndexOf(target)) Propagate(*t, s);
                }
            }
            return true;
        }
        if (instruction.IsUnconditionalBranch()) {
            for (const uint32_t target : instruction.BranchTargets) {
                if (const auto t = IndexOf(target)) Propagate(*t, s);
            }
            return false;
        }
        return !instruction.IsReturn;
    }

    // What leaving by `how` from `instruction` with `state` (none where no path the scan followed
    // reaches it) needs checked, with Aware where it is checked in a function that takes what it is
    // handed (None where it never is: start-up code, with r1 a constant, has no caller).
    ReturnCheck Verdict(Leaving how, const PpcInstruction& instruction, const std::optional<State>& state) const {
        const bool throughCtr = how == Leaving::ThroughCtr &&
                                (instruction.ReturnsThroughCtr ||
                                 (state && (state->Ctr.K == Kind::Link || state->Ctr.K == Kind::LinkPlus)));
        if (state && state->Gpr[1].K == Kind::Constant) return ReturnCheck::None;  // start-up code: no caller
        if (how == Leaving::Jump || (how == Leaving::ThroughCtr && !throughCtr)) {
            // Whatever r1 and LR hold, the code there returns with what this function was handed.
            return ReturnCheck::Jump | ReturnCheck::Aware;
        }
        const ReturnCheck kind = how == Leaving::Handed ? ReturnCheck::Handed
                                 : throughCtr           ? ReturnCheck::ThroughCtr
                                                        : ReturnCheck::None;
        if (!state) return ReturnCheck::Stack | ReturnCheck::Link | kind | ReturnCheck::Aware;
        if (how == Leaving::Handed) {
            // The run returns with the word at 4(r11) for LR, which is memory, and r11 for r1.
            return ReturnCheck::Handed | ReturnCheck::Link | ReturnCheck::Aware |
                   (state->Gpr[11].IsStack(0) ? ReturnCheck::None : ReturnCheck::Stack);
        }
        const Value& sp = state->Gpr[1];
        const Value& went = throughCtr ? state->Ctr : state->Lr;
        const ReturnCheck checks = (sp.IsStack(0) ? ReturnCheck::None : ReturnCheck::Stack) |
                                   (went == Value::Link() ? ReturnCheck::None : ReturnCheck::Link);
        return (checks == ReturnCheck::None ? ReturnCheck::None : checks | kind) | ReturnCheck::Aware;
    }

    std::span<PpcInstruction> walk_;
    const image::ProgramImage& image_;
    std::vector<bool>& join_;
    std::vector<bool>& queued_;
    std::vector<uint32_t>& slot_;
    std::vector<std::optional<State>>& at_;
    std::vector<uint32_t>& exitOf_;
    std::vector<Exit>& exits_;
    std::vector<std::size_t>& pending_;
    std::vector<ReturnCheck>& checks_;
    State path_;                        // the state along the path Follow is on
};

}  // namespace
}  // namespace return_proof

bool ReturnCheckProof::MayNeedChecks(std::span<const PpcInstruction> walk) { return return_proof::MayNeedChecks(walk); }

void ReturnCheckProof::Mark(std::span<PpcInstruction> walk, uint32_t entryPoint, const image::ProgramImage& image) {
    if (!return_proof::MayNeedChecks(walk)) return;
    // The thread's own lists: a scan calls nothing that scans again, so one set per thread serves.
    thread_local return_proof::ScanLists lists;
    return_proof::Scan scan(walk, entryPoint, image, lists);
    scan.Mark(entryPoint);
}

}  // namespace kavrel::core::disassembly
