#include "core/disassembly/LinkReadDetector.h"

#include "core/disassembly/PpcDecoder.h"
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
constexpr uint32_t AllGprs = 0xFFFFFFFFu;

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

// The GPR number of a register operand, or -1 (an FPR, a CR field, an immediate ...).
int32_t GprOf(const PpcOperand& operand) {
    const auto* reg = std::get_if<PpcRegisterOperand>(&operand);
    return reg != nullptr && !reg->Name.empty() && reg->Name[0] == 'r' ? reg->Number : -1;
}

uint32_t GprBit(const PpcOperand& operand) {
    const int32_t gpr = GprOf(operand);
    return gpr >= 0 ? Bit(static_cast<uint32_t>(gpr)) : 0u;
}

// GPRs `first` and up, `count` of them, wrapping past r31 as the string instructions do.
uint32_t GprRun(uint32_t first, uint32_t count) {
    uint32_t run = 0;
    for (uint32_t i = 0; i < count && i < 32; ++i) {
        run |= Bit(first + i);
    }
    return run;
}

// How one instruction (no branch, no move to or from LR or CTR) reaches the GPRs.
struct GprAccess {
    uint32_t Reads = 0;     // operands read as values
    uint32_t Bases = 0;     // registers an address is formed from
    uint32_t Stored = 0;    // GPRs whose values a store writes to memory
    uint32_t Written = 0;   // destinations (a D-form update's base keeps what it was)
    uint32_t Updated = 0;   // an indexed update form's rA, which takes the address rA + rB
    bool Load = false;
    bool Store = false;     // of any register: GPR, FPR or pair
    bool Move = false;      // mr: the destination is the source
    bool BackChain = false; // lwz rD,0(r1): the word the frame starts with, the caller's stack pointer
    bool Special = false;   // a move to or from a special register
};

// What kind of access a mnemonic makes, told once per mnemonic of the decoder's table.
enum class Shape : uint8_t {
    Computes,   // the first operand written from the others
    Inserts,    // rlwimi: the first operand read too
    Copies,     // mr
    ReadsOnly,  // compares, traps, tlbie: every register operand read
    MovesTo,    // mt*: the GPR goes to a special register
    MovesFrom,  // mf*: a special register's value comes into the first operand
    Cache,      // dcb*, icbi: rA and rB form an address
    Load,
    Store,
};

// How many GPRs a load or store moves from its first operand.
enum class Count : uint8_t { One, ToR31, ByImmediate, Unknown };

struct MnemonicShape {
    Shape Kind = Shape::Computes;
    Count Moved = Count::One;
    bool UpdatesIndexed = false;  // lwzux, stwux ...: rA takes rA + rB
};

constexpr MnemonicShape ShapeOfMnemonic(std::string_view m) {
    MnemonicShape shape;
    if (m.starts_with("dcb") || m == "icbi") {
        shape.Kind = Shape::Cache;
    } else if (m.starts_with("st") || m.starts_with("psq_st") || m == "ecowx") {
        shape.Kind = Shape::Store;
    } else if ((m.starts_with("l") && m != "li" && m != "lis") || m.starts_with("psq_l") || m == "eciwx") {
        shape.Kind = Shape::Load;
    } else if (m == "mr") {
        shape.Kind = Shape::Copies;
    } else if (m.starts_with("mt")) {
        shape.Kind = Shape::MovesTo;
    } else if (m.starts_with("cmp") || m == "invalid_cmp" || m.starts_with("tw") || m == "tlbie") {
        shape.Kind = Shape::ReadsOnly;
    } else if (m.starts_with("mf")) {
        shape.Kind = Shape::MovesFrom;
    } else if (m.starts_with("rlwimi")) {
        shape.Kind = Shape::Inserts;
    }
    shape.Moved = m == "stmw" || m == "lmw"     ? Count::ToR31
                  : m == "stswi" || m == "lswi" ? Count::ByImmediate
                  : m == "stswx" || m == "lswx" ? Count::Unknown
                                                : Count::One;
    shape.UpdatesIndexed = (shape.Kind == Shape::Load || shape.Kind == Shape::Store) && m.ends_with("ux");
    return shape;
}

constexpr auto kMnemonicShapes = [] {
    std::array<MnemonicShape, kPpcOpcodeCount> shapes{};
    for (std::size_t i = 0; i < kPpcOpcodeCount; ++i) {
        shapes[i] = ShapeOfMnemonic(kPpcMnemonics[i]);
    }
    return shapes;
}();

// The access of a decoded instruction, one of the table's.
GprAccess AccessOf(const PpcInstruction& instruction) {
    const MnemonicShape shape = kMnemonicShapes[static_cast<std::size_t>(instruction.Opcode)];
    const PpcOperandList& ops = instruction.Operands;
    GprAccess access;
    const uint32_t first = ops.empty() ? 0u : GprBit(ops[0]);
    switch (shape.Kind) {
        case Shape::Cache:
            // rA (r0 reads as 0) and rB form the address.
            for (std::size_t i = 0; i < ops.size(); ++i) {
                const int32_t gpr = GprOf(ops[i]);
                access.Bases |= gpr > 0 || (gpr == 0 && i > 0) ? Bit(static_cast<uint32_t>(gpr)) : 0u;
            }
            return access;
        case Shape::Load:
        case Shape::Store: {
            access.Store = shape.Kind == Shape::Store;
            access.Load = !access.Store;
            bool displacement = false;
            for (const PpcOperand& operand : ops) {
                if (const auto* d = std::get_if<PpcDisplacementOperand>(&operand)) {
                    displacement = true;
                    access.Bases |= d->BaseRegisterNumber != 0 ? Bit(static_cast<uint32_t>(d->BaseRegisterNumber)) : 0u;
                }
            }
            if (!displacement && ops.size() >= 2) {
                // Indexed: rA (r0 reads as 0), then rB; lswi and stswi have a byte count instead of rB.
                const int32_t a = GprOf(ops[1]);
                access.Bases |= a > 0 ? Bit(static_cast<uint32_t>(a)) : 0u;
                access.Bases |= ops.size() >= 3 ? GprBit(ops[2]) : 0u;
                access.Updated = shape.UpdatesIndexed ? GprBit(ops[1]) : 0u;
            }
            uint32_t moved = first;
            if (first != 0) {
                const uint32_t reg = static_cast<uint32_t>(GprOf(ops[0]));
                if (shape.Moved == Count::ToR31) {
                    moved = GprRun(reg, 32 - reg);
                } else if (shape.Moved == Count::ByImmediate) {
                    const auto* bytes = ops.size() >= 3 ? std::get_if<PpcImmediateOperand>(&ops[2]) : nullptr;
                    const uint32_t count = bytes != nullptr && bytes->Value != 0 ? static_cast<uint32_t>(bytes->Value) : 32u;
                    moved = GprRun(reg, (count + 3) / 4);
                } else if (shape.Moved == Count::Unknown) {
                    moved = AllGprs;
                }
            }
            (access.Store ? access.Stored : access.Written) = moved;
            return access;
        }
        case Shape::Copies:
            access.Move = true;
            access.Written = first;
            access.Reads = ops.size() >= 2 ? GprBit(ops[1]) : 0u;
            return access;
        case Shape::MovesTo:
        case Shape::ReadsOnly:
            access.Special = shape.Kind == Shape::MovesTo;
            for (const PpcOperand& operand : ops) {
                access.Reads |= GprBit(operand);
            }
            return access;
        case Shape::Computes:
        case Shape::Inserts:
        case Shape::MovesFrom:
            break;
    }
    access.Special = shape.Kind == Shape::MovesFrom;
    access.Written = first;
    for (std::size_t i = 1; i < ops.size(); ++i) {
        access.Reads |= GprBit(ops[i]);
    }
    if (shape.Kind == Shape::Inserts) {
        access.Reads |= first;
    }
    return access;
}

// The same from the word alone, for the D-form instructions that make up most code: immediate
// arithmetic, compares, rotates, logical immediates, loads and stores. Nothing for the rest, which
// the decoder names.
std::optional<GprAccess> WordAccessOf(uint32_t word) {
    const uint32_t primary = Primary(word);
    const uint32_t d = FieldD(word);
    const uint32_t a = FieldA(word);
    const uint32_t b = FieldB(word);
    GprAccess access;
    switch (primary) {
        case 3: case 10: case 11:  // twi, cmplwi, cmpwi
            access.Reads = Bit(a);
            return access;
        case 7: case 8: case 12: case 13:  // mulli, subfic, addic, addic.
            access.Written = Bit(d);
            access.Reads = Bit(a);
            return access;
        case 14: case 15:  // addi, addis; li and lis with rA = 0
            access.Written = Bit(d);
            access.Reads = a != 0 ? Bit(a) : 0u;
            return access;
        case 20: case 21: case 23:  // rlwimi inserts into rA; rlwnm shifts by rB
            access.Written = Bit(a);
            access.Reads = Bit(d) | (primary == 20 ? Bit(a) : 0u) | (primary == 23 ? Bit(b) : 0u);
            return access;
        case 24: case 25: case 26: case 27: case 28: case 29:  // ori .. andis.; ori 0 (nop, mr) copies
            if (word == 0x60000000u) {
                return access;
            }
            access.Written = Bit(a);
            access.Reads = Bit(d);
            access.Move = primary <= 27 && (word & 0xFFFFu) == 0;
            return access;
        default: break;
    }
    if ((primary >= 32 && primary <= 57) || primary == 60 || primary == 61) {
        // lwz .. stfdu, psq_l .. psq_stu: rA (r0 reads as 0) plus a displacement; an update form
        // moves rA by it, which leaves what it holds a stack pointer or the link's derivative.
        const bool store = (primary >= 36 && primary <= 39) || primary == 44 || primary == 45 || primary == 47 ||
                           (primary >= 52 && primary <= 55) || primary >= 60;
        const bool integer = primary <= 47;
        access.Store = store;
        access.Load = !store;
        access.Bases = a != 0 ? Bit(a) : 0u;
        const uint32_t moved = !integer ? 0u : (primary == 46 || primary == 47) ? GprRun(d, 32 - d) : Bit(d);
        (store ? access.Stored : access.Written) = moved;
        access.BackChain = primary == 32 && a == 1 && (word & 0xFFFFu) == 0;
        return access;
    }
    // Floating-point arithmetic, moves and compares (and paired singles' arithmetic is primary 4,
    // decoded) touch no GPR.
    if (primary == 59 || primary == 63) {
        return access;
    }
    return std::nullopt;
}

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
            std::optional<GprAccess> fromWord = WordAccessOf(word);
            if (!fromWord) {
                const PpcInstruction instruction = PpcDecoder::Decode(address, word);
                if (instruction.Opcode == PpcOpcode::None) {
                    return Verdict::Call;  // no instruction, or one the tables do not name
                }
                fromWord = AccessOf(instruction);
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
    std::optional<GprAccess> fromWord = WordAccessOf(word);
    if (!fromWord) {
        if (instruction.Opcode == PpcOpcode::None) {
            s = CtrState{};  // no instruction: nothing is known after it
            s.Reached = true;
            return;
        }
        fromWord = AccessOf(instruction);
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
