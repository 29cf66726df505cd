// Jump-table recognition: from a `bctr`, search back for the mtctr/lwzx that feed it, resolve the
// table base (an absolute lis/addi constant or a word from a PC-relative literal pool), find the
// index bound from a compare-immediate, and read the table. Everything is pattern matching over the
// reached instructions in address order, each search bounded, so a failed match costs little and
// never follows control flow.

#include "core/disassembly/JumpTableDetector.h"

#include "core/Checked.h"
#include "core/Text.h"
#include "core/disassembly/PpcRegisterEffects.h"

#include <algorithm>
#include <unordered_set>

namespace kavrel::core::disassembly {

namespace {

using InstructionList = std::span<const PpcInstruction* const>;

// Returns nullptr both for an index past the end and for an operand of another kind, so callers
// can reject a pattern with one test and no separate bounds check.
const PpcRegisterOperand* AsRegister(const PpcInstruction& instruction, std::size_t index) {
    return index < instruction.Operands.size() ? std::get_if<PpcRegisterOperand>(&instruction.Operands[index])
                                               : nullptr;
}

const PpcImmediateOperand* AsImmediate(const PpcInstruction& instruction, std::size_t index) {
    return index < instruction.Operands.size() ? std::get_if<PpcImmediateOperand>(&instruction.Operands[index])
                                               : nullptr;
}

const PpcDisplacementOperand* AsDisplacement(const PpcInstruction& instruction, std::size_t index) {
    return index < instruction.Operands.size() ? std::get_if<PpcDisplacementOperand>(&instruction.Operands[index])
                                               : nullptr;
}

// The register name is compared case-insensitively; a non-register operand never matches.
bool IsRegisterNamed(const PpcInstruction& instruction, std::size_t index, std::string_view name) {
    const auto* reg = AsRegister(instruction, index);
    return reg != nullptr && EqualsOrdinalIgnoreCase(reg->Name, name);
}

// True only when each of the first `count` operands is a register; any operands beyond `count` are
// not checked.
bool AllRegisters(const PpcInstruction& instruction, std::size_t count) {
    if (instruction.Operands.size() < count) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (AsRegister(instruction, i) == nullptr) {
            return false;
        }
    }
    return true;
}

// Lowest index examined by a search of `distance` instructions before `index`.
int SearchFloor(int index, int distance) { return std::max(0, index - distance); }

// Bisection, so the list must ascend by address; the result is a position in the list, not an
// address.
std::optional<int> IndexOf(InstructionList list, uint32_t address) {
    const auto it = std::lower_bound(list.begin(), list.end(), address,
                                     [](const PpcInstruction* insn, uint32_t a) { return insn->Address < a; });
    if (it == list.end() || (*it)->Address != address) {
        return std::nullopt;
    }
    return static_cast<int>(it - list.begin());
}

// Scans backwards from index - 1 down to the floor inclusive and returns the nearest match or -1.
// Example: index 10 and distance 4 examine positions 9, 8, 7 and 6.
int FindPrevious(InstructionList list, int index, std::string_view mnemonic, int distance) {
    for (int k = index - 1; k >= SearchFloor(index, distance); --k) {
        if (EqualsOrdinalIgnoreCase(list[k]->Mnemonic, mnemonic)) {
            return k;
        }
    }
    return -1;
}

// Unlike FindPrevious, the mnemonics are compared case-sensitively. The nearest lwz or lwzx
// writing `reg` wins, so an lwz closer to the mtctr than the lwzx makes TryRecognize give up.
int FindPreviousLoad(InstructionList list, int index, std::string_view reg, int distance) {
    for (int k = index - 1; k >= SearchFloor(index, distance); --k) {
        const auto& insn = *list[k];
        if ((insn.Mnemonic == "lwzx" || insn.Mnemonic == "lwz") && IsRegisterNamed(insn, 0, reg)) {
            return k;
        }
    }
    return -1;
}

// lis R, hi [; addi R', R, lo]: the constant R' holds (R tracked back through the addi).
std::optional<uint32_t> TryResolveLisAddiConstant(InstructionList list, std::string_view reg, int start) {
    // Only instructions whose first operand is the tracked register are considered. The first addi
    // switches tracking to its source, and any other writer is skipped. Example: lis r11,0x8200;
    // addi r12,r11,-0x1000 gives 0x82000000 - 0x1000 = 0x81FFF000. Without an addi, lo stays 0 and
    // the result is the lis value alone.
    std::string_view tracked = reg;
    bool seenAddi = false;
    int32_t lo = 0;
    for (int k = start - 1; k >= SearchFloor(start, JumpTableDetector::SearchDistance); --k) {
        const auto& insn = *list[k];
        if (!IsRegisterNamed(insn, 0, tracked)) {
            continue;
        }
        if (!seenAddi && insn.Mnemonic == "addi" && insn.Operands.size() >= 3 && AsRegister(insn, 1) != nullptr &&
            AsImmediate(insn, 2) != nullptr) {
            // Keeps the low 16 bits and sign-extends them, the way addi reads its immediate:
            // 0xF000 becomes -4096.
            lo = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(AsImmediate(insn, 2)->Value)));
            tracked = AsRegister(insn, 1)->Name;
            seenAddi = true;
            continue;
        }
        if (insn.Mnemonic == "lis" && insn.Operands.size() >= 2 && AsImmediate(insn, 1) != nullptr) {
            const uint32_t hi = static_cast<uint32_t>(AsImmediate(insn, 1)->Value) << 16;
            // Unsigned addition wraps modulo 2^32, which is how a negative low half lowers the lis
            // value.
            return hi + static_cast<uint32_t>(lo);
        }
    }
    return std::nullopt;
}

std::optional<int> TryFindMflrBefore(InstructionList list, std::string_view reg, int start) {
    for (int k = start - 1; k >= SearchFloor(start, JumpTableDetector::SearchDistance); --k) {
        const auto& insn = *list[k];
        if (EqualsOrdinalIgnoreCase(insn.Mnemonic, "mflr") && IsRegisterNamed(insn, 0, reg)) {
            return k;
        }
    }
    return std::nullopt;
}

// The return address of the nearest earlier linking instruction, whatever its target.
std::optional<uint32_t> TryFindLinkCallBefore(InstructionList list, int start) {
    // The return address is the linking instruction's address + 4, the value mflr would read right
    // after it.
    for (int k = start - 1; k >= SearchFloor(start, JumpTableDetector::SearchDistance); --k) {
        if (list[k]->IsCall || list[k]->SetsLinkAndJumps()) {
            return CheckedAdd(list[k]->Address, 4u);
        }
    }
    return std::nullopt;
}

// The position of the matched lwz in the list and its signed displacement.
struct DisplacementLoad {
    int Index = 0;
    int32_t Displacement = 0;
};

// The nearest earlier lwz rX, d(rY).
std::optional<DisplacementLoad> TryFindRegisterDisplacementLoadBefore(InstructionList list, std::string_view rx,
                                                                      std::string_view ry, int start) {
    // An lwz into rX from a different base register is passed over rather than ending the search.
    for (int k = start - 1; k >= SearchFloor(start, JumpTableDetector::SearchDistance); --k) {
        const auto& insn = *list[k];
        if (!EqualsOrdinalIgnoreCase(insn.Mnemonic, "lwz") || !IsRegisterNamed(insn, 0, rx)) {
            continue;
        }
        const auto* displacement = AsDisplacement(insn, 1);
        if (displacement != nullptr && EqualsOrdinalIgnoreCase(displacement->BaseRegister, ry)) {
            return DisplacementLoad{k, displacement->Offset};
        }
    }
    return std::nullopt;
}

// bl next; next: mflr R; lwz rOff, d1(R); add R, R, rOff: R = next + word at (next + d1).
std::optional<uint32_t> TryResolvePicBaseRegister(InstructionList list, std::string_view reg, int start,
                                                  const image::ProgramImage& image) {
    // Looks for add R,R,rOff with R in either source. Before that add it needs lwz rOff,d(R),
    // before that load mflr R, and before that a linking instruction; any missing step moves on to
    // an earlier add. Example: bl at 0x82001000 gives link 0x82001004; with d = 0x20 the offset is
    // read at 0x82001024, and 0x100 there makes R = 0x82001104.
    for (int k = start - 1; k >= SearchFloor(start, JumpTableDetector::SearchDistance); --k) {
        const auto& insn = *list[k];
        if (!EqualsOrdinalIgnoreCase(insn.Mnemonic, "add") || !AllRegisters(insn, 3) ||
            !IsRegisterNamed(insn, 0, reg)) {
            continue;
        }
        std::string_view offsetRegister;
        if (IsRegisterNamed(insn, 1, reg)) {
            offsetRegister = AsRegister(insn, 2)->Name;
        } else if (IsRegisterNamed(insn, 2, reg)) {
            offsetRegister = AsRegister(insn, 1)->Name;
        } else {
            continue;
        }
        const auto load = TryFindRegisterDisplacementLoadBefore(list, offsetRegister, reg, k);
        if (!load) {
            continue;
        }
        const auto mflr = TryFindMflrBefore(list, reg, load->Index);
        if (!mflr) {
            continue;
        }
        const auto link = TryFindLinkCallBefore(list, *mflr);
        if (!link) {
            continue;
        }
        // The displacement is cast to unsigned so that a negative one wraps into a subtraction.
        const auto offset = JumpTableDetector::TryReadWord(image, *link + static_cast<uint32_t>(load->Displacement));
        if (!offset) {
            continue;
        }
        return *link + *offset;
    }
    return std::nullopt;
}

// lwz R, d(rPic) with rPic resolved by TryResolvePicBaseRegister: the word at rPic + d.
std::optional<uint32_t> TryResolvePcRelativeLoadedConstant(InstructionList list, std::string_view reg, int start,
                                                           const image::ProgramImage& image) {
    // When the PIC base resolves but no word can be read at base + d, the search goes on to an
    // earlier lwz into the same register.
    for (int k = start - 1; k >= SearchFloor(start, JumpTableDetector::SearchDistance); --k) {
        const auto& insn = *list[k];
        if (!EqualsOrdinalIgnoreCase(insn.Mnemonic, "lwz") || insn.Operands.size() < 2 ||
            !IsRegisterNamed(insn, 0, reg)) {
            continue;
        }
        const auto* displacement = AsDisplacement(insn, 1);
        if (displacement == nullptr) {
            continue;
        }
        const auto pic = TryResolvePicBaseRegister(list, displacement->BaseRegister, k, image);
        if (!pic) {
            continue;
        }
        const auto word = JumpTableDetector::TryReadWord(image, *pic + static_cast<uint32_t>(displacement->Offset));
        if (word) {
            return word;
        }
    }
    return std::nullopt;
}

// add rT, rT, rBase (either order of the sources) strictly between the load and the mtctr.
bool HasRelativeEntryAdd(InstructionList list, int load, int mtctr, std::string_view target, std::string_view base) {
    // Decides whether table entries are offsets from the table base rather than absolute targets.
    // It looks only strictly between the load and the mtctr and only for an add onto the loaded
    // register itself.
    for (int k = load + 1; k < mtctr; ++k) {
        const auto& insn = *list[k];
        if (!EqualsOrdinalIgnoreCase(insn.Mnemonic, "add") || !AllRegisters(insn, 3) ||
            !IsRegisterNamed(insn, 0, target)) {
            continue;
        }
        if ((IsRegisterNamed(insn, 1, target) && IsRegisterNamed(insn, 2, base)) ||
            (IsRegisterNamed(insn, 1, base) && IsRegisterNamed(insn, 2, target))) {
            return true;
        }
    }
    return false;
}

// The compare-immediate that bounds the index. Phase 1 follows the index register back through
// copies and scalings; phase 2 falls back to the nearest small compare into cr0 on any register.
std::optional<int32_t> TryFindUpperBound(InstructionList list, const PpcRegisterOperand& index, int start) {
    // Phase 1 stops at a call or at a write to the tracked register that is no index derivation. A
    // derivation moves tracking to its source, e.g. rlwinm r11,r10,2,0,29 preceded by cmplwi r10,7
    // gives 7. Compares on other registers are skipped. In phase 1 a compare with an explicit CR
    // field is accepted.
    const int floor = SearchFloor(start, JumpTableDetector::SearchDistance);
    int32_t tracked = index.Number;
    for (int k = start - 1; k >= floor; --k) {
        const auto& insn = *list[k];
        if (const auto compare = JumpTableDetector::TryGetCompareImmediate(insn)) {
            if (compare->Register == tracked) {
                return compare->Immediate;
            }
            continue;
        }
        if (insn.IsCall) {
            break;
        }
        if (!JumpTableDetector::DefinesGpr(insn, tracked)) {
            continue;
        }
        if (!JumpTableDetector::IsIndexDerivation(insn)) {
            break;
        }
        const auto* destination = AsRegister(insn, 0);
        const auto* source = AsRegister(insn, 1);
        if (destination == nullptr || destination->Number != tracked || source == nullptr) {
            break;
        }
        tracked = source->Number;
    }
    for (int k = start - 1; k >= floor; --k) {
        const auto& insn = *list[k];
        const auto compare = JumpTableDetector::TryGetCompareImmediate(insn);
        const bool explicitField =
            !insn.Operands.empty() && std::holds_alternative<PpcConditionRegisterOperand>(insn.Operands[0]);
        // A negative immediate casts to a huge unsigned value and so never passes this bound.
        if (compare && !explicitField && static_cast<uint32_t>(compare->Immediate) <= JumpTableDetector::MaxTableIndex) {
            return compare->Immediate;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<uint32_t>> JumpTableDetector::TryRecognize(std::span<const PpcInstruction* const> list,
                                                                     uint32_t bctrAddress, uint32_t entryPoint,
                                                                     uint64_t windowEnd,
                                                                     const image::ProgramImage& image) {
    // The bctr must be one of the listed instructions, or there is no position to search back
    // from.
    const auto bctr = IndexOf(list, bctrAddress);
    if (!bctr) {
        return std::nullopt;
    }
    const int mtctr = FindPrevious(list, *bctr, "mtctr", MtctrSearchDistance);
    if (mtctr < 0) {
        return std::nullopt;
    }
    const auto* target = AsRegister(*list[mtctr], 0);
    if (target == nullptr) {
        return std::nullopt;
    }
    // The nearest load into the mtctr source register must be an lwzx with three register
    // operands: destination, table base and index.
    const int load = FindPreviousLoad(list, mtctr, target->Name, SearchDistance);
    if (load < 0) {
        return std::nullopt;
    }
    const auto& lwzx = *list[load];
    if (!EqualsOrdinalIgnoreCase(lwzx.Mnemonic, "lwzx") || !AllRegisters(lwzx, 3) ||
        !IsRegisterNamed(lwzx, 0, target->Name)) {
        return std::nullopt;
    }
    const auto& tableRegister = *AsRegister(lwzx, 1);
    const auto& indexRegister = *AsRegister(lwzx, 2);

    // An absolute lis/addi base is tried first; only then the PC-relative literal-pool form.
    auto base = TryResolveLisAddiConstant(list, tableRegister.Name, load);
    if (!base) {
        base = TryResolvePcRelativeLoadedConstant(list, tableRegister.Name, load, image);
    }
    if (!base) {
        return std::nullopt;
    }
    const bool relative = HasRelativeEntryAdd(list, load, mtctr, target->Name, tableRegister.Name);
    const auto maxIndex = TryFindUpperBound(list, indexRegister, load);
    // Rechecked because phase 1 returns any immediate: cmpwi r3,-1 casts to 0xFFFFFFFF and is
    // rejected.
    if (!maxIndex || static_cast<uint32_t>(*maxIndex) > MaxTableIndex) {
        return std::nullopt;
    }

    std::vector<uint32_t> targets;
    std::unordered_set<uint32_t> seen;
    // The compare bound is the largest valid index, so cmplwi 7 means 8 entries.
    const auto count = static_cast<uint32_t>(*maxIndex) + 1u;
    targets.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        // Entries are read at base + 4*i in unsigned arithmetic; TryReadWord rejects any address
        // whose four bytes are not all in the image, and one failed read rejects the whole table.
        const auto word = TryReadWord(image, *base + 4u * i);
        if (!word) {
            return std::nullopt;
        }
        // Relative entries add to the base: base 0x82010000 with entry 0x40 gives 0x82010040.
        const uint32_t caseTarget = relative ? *base + *word : *word;
        if (!IndexOf(list, caseTarget)) {
            // A listed instruction passes without this check; any other target must be
            // word-aligned and lie in [entryPoint, windowEnd), or the whole table is rejected.
            if (caseTarget < entryPoint || caseTarget >= windowEnd || (caseTarget & 3u) != 0) {
                return std::nullopt;
            }
        }
        // Duplicates are dropped and first occurrences kept: entries A, B, A give A, B.
        if (seen.insert(caseTarget).second) {
            targets.push_back(caseTarget);
        }
    }
    if (targets.empty()) {
        return std::nullopt;
    }
    return targets;
}

std::optional<std::vector<uint32_t>> JumpTableDetector::TryRecognize(std::span<const PpcInstruction> instructions,
                                                                     uint32_t bctrAddress, uint32_t entryPoint,
                                                                     uint64_t windowEnd,
                                                                     const image::ProgramImage& image) {
    // The pointer list keeps the span's order, so the ascending-address requirement of the
    // bisections carries over unchecked.
    std::vector<const PpcInstruction*> list;
    list.reserve(instructions.size());
    for (const auto& insn : instructions) {
        list.push_back(&insn);
    }
    return TryRecognize(std::span<const PpcInstruction* const>(list), bctrAddress, entryPoint, windowEnd, image);
}

bool JumpTableDetector::DefinesGpr(const PpcInstruction& instruction, int32_t gpr) {
    // Primary opcode is the top six bits. Any opcode other than 31 goes to PpcRegisterEffects;
    // opcode 31 is judged here by mnemonic and operands.
    if ((instruction.Word >> 26) != 31u) {
        return PpcRegisterEffects::MayWriteGpr(instruction.Word, gpr);
    }
    const std::string_view mnemonic = instruction.Mnemonic;
    // Update-indexed forms also write their base register (operand 1): lwzux r3,r4,r5 defines r4
    // as well as r3. This check comes first so that a stux is caught before the store test below.
    if (mnemonic.size() >= 2 && mnemonic.ends_with("ux") && instruction.Operands.size() >= 2) {
        const auto* base = AsRegister(instruction, 1);
        if (base != nullptr && base->Number == gpr) {
            return true;
        }
    }
    // Stores, compares, moves to special registers, cache operations and traps write no GPR
    // through operand 0.
    if (mnemonic.starts_with("st") || mnemonic.starts_with("cmp") || mnemonic.starts_with("mt") ||
        mnemonic.starts_with("dcb") || mnemonic.starts_with("icb") || mnemonic.starts_with("tw")) {
        return false;
    }
    const auto* destination = AsRegister(instruction, 0);
    return destination != nullptr && destination->Number == gpr;
}

bool JumpTableDetector::IsIndexDerivation(const PpcInstruction& instruction) {
    const std::string_view mnemonic = instruction.Mnemonic;
    // A register copy or a sign extension keeps the index value, so tracking may move to the
    // source.
    if (mnemonic == "mr" || mnemonic == "extsb" || mnemonic == "extsh") {
        return instruction.Operands.size() >= 2;
    }
    // rlwinm counts only when its mask end equals 31 minus its shift, as in rlwinm r11,r3,2,0,29;
    // the mask begin is not checked.
    if (mnemonic == "rlwinm" && instruction.Operands.size() == 5) {
        const auto* shift = AsImmediate(instruction, 2);
        const auto* maskEnd = AsImmediate(instruction, 4);
        // Widened: a hand-built operand may hold any int32, and 31 - INT32_MIN overflows.
        return shift != nullptr && maskEnd != nullptr &&
               int64_t{maskEnd->Value} == 31 - int64_t{shift->Value};
    }
    return false;
}

std::optional<JumpTableDetector::CompareImmediate> JumpTableDetector::TryGetCompareImmediate(
    const PpcInstruction& instruction) {
    // Only these two lower-case mnemonics match; the comparison is case-sensitive.
    if (instruction.Mnemonic != "cmplwi" && instruction.Mnemonic != "cmpwi") {
        return std::nullopt;
    }
    std::size_t next = 0;
    // An explicit CR field, as in cmplwi cr6,r11,7, shifts the register and immediate one operand
    // to the right; that example gives {11, 7}.
    if (!instruction.Operands.empty() && std::holds_alternative<PpcConditionRegisterOperand>(instruction.Operands[0])) {
        next = 1;
    }
    const auto* reg = AsRegister(instruction, next);
    const auto* immediate = AsImmediate(instruction, next + 1);
    if (reg == nullptr || immediate == nullptr) {
        return std::nullopt;
    }
    return CompareImmediate{reg->Number, immediate->Value};
}

std::optional<uint32_t> JumpTableDetector::TryReadWord(const image::ProgramImage& image, uint32_t address) {
    // Contains is checked first, so the subspan below stays inside the image memory.
    if (!image.Contains(address, 4)) {
        return std::nullopt;
    }
    const auto bytes = image.Memory().subspan(static_cast<std::size_t>(address - image.BaseAddress()), 4);
    // Assembles the bytes big-endian, most significant first: 82 00 10 00 gives 0x82001000.
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

}  // namespace kavrel::core::disassembly
