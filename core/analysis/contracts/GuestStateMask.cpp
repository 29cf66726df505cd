/*
 * Builds guest-state masks from one register name or from three views of a callee contract, and
 * gives masks their text and hash. ForRegister maps a name to a single bit, or to all CR fields
 * for the bare "cr". A blank or unrecognised name yields an empty mask rather than an error. The
 * FromContract functions copy a contract's before-write reads, possible writes or definite writes
 * into the mask, member for member.
 */
#include "core/analysis/contracts/GuestStateMask.h"

#include "core/Text.h"
#include "core/analysis/contracts/GuestAbiContract.h"

#include <fmt/format.h>

namespace kavrel::core::analysis::contracts {

namespace {

// Digits of "rN"/"fN"/"crbN" are read the way a decimal integer field is parsed elsewhere in
// the system: surrounding blanks and a sign are tolerated, so "r+3" is r3 and "r 3" too.
bool TryRegisterIndex(std::string_view digits, uint32_t& index) noexcept {
    int32_t value = 0;
    // The range 0..31 serves GPR, FPR and CR-bit numbers alike; on failure `index` is left
    // untouched.
    if (!TryParseInt32(digits, value) || value < 0 || value > 31) {
        return false;
    }
    index = static_cast<uint32_t>(value);
    return true;
}

// "prefix" (any letter case) followed by one digit in '0'..maxDigit.
bool TryPrefixedDigit(std::string_view name, std::string_view prefix, char maxDigit, uint32_t& index) noexcept {
    // The exact length rules out two-digit suffixes: "cr10" fails here, while "gqr8" fails on the
    // digit bound below.
    if (name.size() != prefix.size() + 1 || !StartsWithOrdinalIgnoreCase(name, prefix)) {
        return false;
    }
    const char digit = name.back();
    if (digit < '0' || digit > maxDigit) {
        return false;
    }
    index = static_cast<uint32_t>(digit - '0');
    return true;
}

const char* MaskBoolText(bool value) { return value ? "True" : "False"; }

}  // namespace

GuestStateMask GuestStateMask::ForRegister(std::string_view name) noexcept {
    GuestStateMask mask;
    if (IsNullOrWhiteSpace(name)) {
        return mask;
    }
    uint32_t index = 0;
    // Only lowercase 'r' and 'f' are accepted here, unlike the case-insensitive names below, so
    // "R3" gives an empty mask.
    if (name.front() == 'r' && TryRegisterIndex(name.substr(1), index)) {
        mask.Gpr = 1u << (index & 31u);
        return mask;
    }
    // A failed parse falls through, so "fpscr" still reaches its own check below.
    if (name.front() == 'f' && TryRegisterIndex(name.substr(1), index)) {
        mask.Fpr = 1u << (index & 31u);
        return mask;
    }
    if (TryPrefixedDigit(name, "cr", '7', index)) {
        mask.Cr = static_cast<uint8_t>(1u << (index & 7u));
        return mask;
    }
    // Length 4 or 5 allows one or two digits after "crb"; "crb32" still fails the 0..31 range.
    if ((name.size() == 4 || name.size() == 5) && StartsWithOrdinalIgnoreCase(name, "crb") &&
        TryRegisterIndex(name.substr(3), index)) {
        // Four bits per field: crb13 gives field 13 / 4 = 3, so Cr = 0x08.
        mask.Cr = static_cast<uint8_t>(1u << ((index / 4u) & 7u));
        return mask;
    }
    if (EqualsOrdinalIgnoreCase(name, "cr")) {
        mask.Cr = 0xFF;
        return mask;
    }
    if (EqualsOrdinalIgnoreCase(name, "xer")) {
        mask.Xer = true;
        return mask;
    }
    if (EqualsOrdinalIgnoreCase(name, "ctr")) {
        mask.Ctr = true;
        return mask;
    }
    if (EqualsOrdinalIgnoreCase(name, "lr")) {
        mask.Lr = true;
        return mask;
    }
    if (EqualsOrdinalIgnoreCase(name, "fpscr")) {
        mask.Fpscr = true;
        return mask;
    }
    if (TryPrefixedDigit(name, "gqr", '7', index)) {
        mask.Gqr = static_cast<uint8_t>(1u << (index & 7u));
        return mask;
    }
    // Only hid0..hid2 are accepted; "hid3" falls through to the empty mask.
    if (TryPrefixedDigit(name, "hid", '2', index)) {
        mask.Hid = static_cast<uint8_t>(1u << (index & 7u));
        return mask;
    }
    return mask;
}

GuestStateMask GuestStateMask::FromContractReads(const GuestAbiContract& c) noexcept {
    // The positional braces follow the mask's member order: Gpr, Fpr, Cr, Xer, Ctr, Lr, Fpscr,
    // Gqr, Hid.
    return {c.GprReadBeforeWriteMask, c.FprReadBeforeWriteMask, c.CrReadBeforeWriteMask,
            c.ReadsXerBeforeWrite,    c.ReadsCtrBeforeWrite,    c.ReadsLrBeforeWrite,
            c.ReadsFpscrBeforeWrite,  c.GqrReadBeforeWriteMask, c.HidReadBeforeWriteMask};
}

GuestStateMask GuestStateMask::FromContractWrites(const GuestAbiContract& c) noexcept {
    return {c.GprPossibleWriteMask, c.FprPossibleWriteMask, c.CrPossibleWriteMask,
            c.MayWriteXer,          c.MayWriteCtr,          c.MayWriteLr,
            c.MayWriteFpscr,        c.GqrPossibleWriteMask, c.HidPossibleWriteMask};
}

GuestStateMask GuestStateMask::FromContractDefiniteWrites(const GuestAbiContract& c) noexcept {
    return {c.GprDefiniteWriteMask,  c.FprDefiniteWriteMask, c.CrDefiniteWriteMask,
            c.DefinitelyWritesXer,   c.DefinitelyWritesCtr,  c.DefinitelyWritesLr,
            c.DefinitelyWritesFpscr, c.GqrDefiniteWriteMask, c.HidDefiniteWriteMask};
}

std::string GuestStateMask::ToString() const {
    return fmt::format(
        "GuestStateMask {{ Gpr = {}, Fpr = {}, Cr = {}, Xer = {}, Ctr = {}, Lr = {}, Fpscr = {}, Gqr = {}, "
        "Hid = {}, IsEmpty = {} }}",
        Gpr, Fpr, Cr, MaskBoolText(Xer), MaskBoolText(Ctr), MaskBoolText(Lr), MaskBoolText(Fpscr), Gqr, Hid,
        MaskBoolText(IsEmpty()));
}

}  // namespace kavrel::core::analysis::contracts

std::size_t std::hash<kavrel::core::analysis::contracts::GuestStateMask>::operator()(
    const kavrel::core::analysis::contracts::GuestStateMask& mask) const noexcept {
    // Pack all nine members into one 64-bit word plus the two wide ones: no information is lost
    // before the final mix.
    const uint64_t small = uint64_t{mask.Cr} | (uint64_t{mask.Gqr} << 8) | (uint64_t{mask.Hid} << 16) |
                           (uint64_t{mask.Xer} << 24) | (uint64_t{mask.Ctr} << 25) | (uint64_t{mask.Lr} << 26) |
                           (uint64_t{mask.Fpscr} << 27);
    // Gpr takes the high half and Fpr the low half. The small word holds Cr in bits 0..7, Gqr in
    // 8..15, Hid in 16..23 and the four flags in bits 24..27.
    uint64_t h = (uint64_t{mask.Gpr} << 32) | mask.Fpr;
    h ^= small * 0x9E3779B97F4A7C15ull;
    // Xor-shift, multiply, xor-shift mixes the high bits into the low bits a hash table uses.
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
}
