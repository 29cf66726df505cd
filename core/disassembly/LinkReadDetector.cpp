#include "core/disassembly/LinkReadDetector.h"

#include "core/disassembly/JumpTableDetector.h"
#include "core/disassembly/PpcDecoder.h"

#include <optional>
#include <string_view>
#include <variant>

namespace kavrel::core::disassembly {

// Named apart: a unity build puts this file's anonymous namespace together with its neighbours'.
namespace link_scan {
namespace {

constexpr uint32_t Primary(uint32_t word) { return word >> 26; }
constexpr uint32_t Extended(uint32_t word) { return (word >> 1) & 0x3FFu; }

// Every branch (relative, conditional, through LR or CTR), sc and rfi: the end of straight-line code.
constexpr bool IsBranch(uint32_t word) {
    const uint32_t primary = Primary(word);
    if (primary == 16 || primary == 17 || primary == 18) {
        return true;
    }
    const uint32_t extended = Extended(word);
    return primary == 19 && (extended == 16 || extended == 528 || extended == 50);
}

// blr, bclr and their conditional and linking forms: they go to the address LR holds.
constexpr bool BranchesThroughLink(uint32_t word) { return Primary(word) == 19 && Extended(word) == 16; }

// mfspr or mtspr of SPR 8 (its two five-bit halves are swapped in the word).
constexpr bool AccessesLink(uint32_t word) {
    return Primary(word) == 31 && (Extended(word) == 339 || Extended(word) == 467) && ((word >> 11) & 0x3FFu) == 0x100u;
}

constexpr bool IsMflr(uint32_t word) { return AccessesLink(word) && Extended(word) == 339; }

// The GPR number of a register operand, or -1 (an FPR, a CR field, an immediate ...).
int32_t GprOf(const PpcOperand& operand) {
    const auto* reg = std::get_if<PpcRegisterOperand>(&operand);
    return reg != nullptr && !reg->Name.empty() && reg->Name[0] == 'r' ? reg->Number : -1;
}

bool IsStore(std::string_view mnemonic) {
    return mnemonic.starts_with("st") || mnemonic.starts_with("psq_st") || mnemonic == "ecowx";
}

// Mnemonics whose first register operand is read, not written: compares, traps, moves to special
// registers, cache and TLB operations, and rlwimi, which inserts into its destination.
bool ReadsFirstOperand(std::string_view mnemonic) {
    return mnemonic.starts_with("cmp") || mnemonic == "invalid_cmp" || mnemonic.starts_with("tw") ||
           mnemonic.starts_with("mt") || mnemonic.starts_with("dcb") || mnemonic == "icbi" || mnemonic == "tlbie" ||
           mnemonic.starts_with("rlwimi");
}

// An indexed load or store (lwzx rD, rA, rB; stwx rS, rA, rB ...), whose rA of 0 reads as 0.
bool IsIndexed(std::string_view mnemonic) {
    const bool memory = mnemonic.starts_with("l") || IsStore(mnemonic) || mnemonic == "eciwx" || mnemonic.starts_with("dcb") ||
                        mnemonic == "icbi";
    return memory && (mnemonic.ends_with("x") || mnemonic.ends_with("x."));
}

enum class Effect { None, Read, Saved, Overwritten };

// What `instruction` (no branch, no LR access) does with the value in GPR `reg`.
Effect EffectOn(const PpcInstruction& instruction, int32_t reg) {
    const std::string_view mnemonic = instruction.Mnemonic;
    const PpcOperandList& operands = instruction.Operands;
    const bool indexed = IsIndexed(mnemonic);
    // The address base (a displacement's register, an indexed form's rA) is read unless it is r0,
    // which there reads as 0; any other register operand but the first is read.
    int32_t base = -1;
    bool readsReg = false;
    for (std::size_t i = 0; i < operands.size(); ++i) {
        if (const auto* displacement = std::get_if<PpcDisplacementOperand>(&operands[i])) {
            base = displacement->BaseRegisterNumber;
            readsReg = readsReg || (base == reg && reg != 0);
            continue;
        }
        const int32_t gpr = GprOf(operands[i]);
        if (indexed && i == 1) {
            base = gpr;
            readsReg = readsReg || (gpr == reg && reg != 0);
        } else if (i > 0 && gpr == reg) {
            readsReg = true;
        }
    }
    const int32_t first = operands.size() > 0 ? GprOf(operands[0]) : -1;
    if (IsStore(mnemonic)) {
        // stmw stores its register and every one above it.
        const bool stored = first == reg || (mnemonic == "stmw" && first >= 0 && reg >= first);
        if (stored && !readsReg) {
            return base == 1 ? Effect::Saved : Effect::Read;
        }
        return readsReg ? Effect::Read : Effect::None;
    }
    if (readsReg || (first == reg && ReadsFirstOperand(mnemonic))) {
        return Effect::Read;
    }
    if (first == reg || (mnemonic == "lmw" && first >= 0 && reg >= first)) {
        return Effect::Overwritten;
    }
    return Effect::None;
}

bool ReadsLinkAsValue(const image::ProgramImage& image, uint32_t target) {
    int32_t linkRegister = -1;  // rD of the mflr, once met
    bool read = false;          // rD was read as a value
    for (uint32_t i = 0; i < LinkReadDetector::ScanWords; ++i) {
        if (!read && i == LinkReadDetector::ReadSearchWords) {
            return false;
        }
        const uint64_t address = static_cast<uint64_t>(target) + 4u * i;
        const std::optional<uint32_t> word =
            address <= UINT32_MAX - 3u ? JumpTableDetector::TryReadWord(image, static_cast<uint32_t>(address))
                                       : std::nullopt;
        if (!word) {
            return read;
        }
        if (read) {
            // Read: a call only if the code now returns through the link it read.
            if (IsBranch(*word) || AccessesLink(*word)) {
                return !BranchesThroughLink(*word);
            }
            continue;
        }
        if (IsBranch(*word)) {
            return false;
        }
        if (AccessesLink(*word)) {
            if (linkRegister >= 0 || !IsMflr(*word)) {
                return false;
            }
            linkRegister = static_cast<int32_t>((*word >> 21) & 31u);
            continue;
        }
        if (linkRegister < 0) {
            // Only branches and LR matter until the mflr; a zero word is padding or data, no code.
            if (*word == 0) {
                return false;
            }
            continue;
        }
        // The usual prologue's save, stw rD,d(r1), is told from the word alone.
        if (Primary(*word) == 36 && static_cast<int32_t>((*word >> 21) & 31u) == linkRegister &&
            ((*word >> 16) & 31u) == 1u) {
            return false;
        }
        const PpcInstruction instruction = PpcDecoder::Decode(static_cast<uint32_t>(address), *word);
        if (PpcDecoder::IsUndecodable(instruction)) {
            return false;
        }
        switch (EffectOn(instruction, linkRegister)) {
            case Effect::Read: read = true; break;
            case Effect::Saved:
            case Effect::Overwritten: return false;
            case Effect::None: break;
        }
    }
    return read;
}

}  // namespace
}  // namespace link_scan

bool LinkReadDetector::ReadsLinkAsValue(const image::ProgramImage& image, uint32_t target) {
    return link_scan::ReadsLinkAsValue(image, target);
}

}  // namespace kavrel::core::disassembly
