/*
 * Builds and reads back the branch labels that name no guest block. Makers join a fixed prefix
 * with FormatHex8 of each address, and a second address follows after "_". Parsers first match the
 * prefix ignoring case. They then split the rest at "_" and read the first two parts with
 * GuestTargetParser's hex reader. Guest block labels use FormatAddress and parse with that same
 * reader. Every failed two-address parse sets both outputs to zero.
 */
#include "core/ir/SyntheticLabels.h"

#include "core/Text.h"
#include "core/ir/GuestTargetParser.h"

namespace kavrel::core::ir {

namespace {

constexpr std::string_view IndirectCtrPrefix = "indirect_ctr_";
constexpr std::string_view CallCtrPrefix = "call_ctr_";
constexpr std::string_view CallLrPrefix = "call_lr_";
constexpr std::string_view LinkBranchPrefix = "link_branch_";
constexpr std::string_view CheckedExitPrefix = "check_exit_";

std::string TwoAddresses(std::string_view prefix, std::uint32_t first, std::uint32_t second) {
    return std::string(prefix) + FormatHex8(first) + "_" + FormatHex8(second);
}

// The first two non-empty "_"-separated parts of `rest` as hex addresses.
bool TryParseTwoAddresses(std::string_view rest, std::uint32_t& first, std::uint32_t& second) noexcept {
    // Collects at most two non-empty parts: for "_a__b_c" the empty pieces are dropped, the parts
    // become "a" and "b", and "c" is never looked at because the loop stops at two.
    std::string_view parts[2];
    std::size_t count = 0;
    std::size_t position = 0;
    // Allowing position to equal rest.size() lets a trailing "_" yield one final empty piece,
    // which is then dropped.
    while (count < 2 && position <= rest.size()) {
        const std::size_t end = rest.find('_', position);
        const std::string_view part =
            rest.substr(position, end == std::string_view::npos ? rest.size() - position : end - position);
        if (!part.empty()) {
            parts[count++] = part;
        }
        if (end == std::string_view::npos) {
            break;
        }
        position = end + 1;
    }
    // Parsing into locals means the outputs are written once: both addresses on success, or both
    // zero on any failure, never one half-filled.
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    if (count < 2 || !GuestTargetParser::TryParseHexAddress(parts[0], a) ||
        !GuestTargetParser::TryParseHexAddress(parts[1], b)) {
        first = 0;
        second = 0;
        return false;
    }
    first = a;
    second = b;
    return true;
}

bool TryParseTwoAddressLabel(std::string_view label, std::string_view prefix, std::uint32_t& first,
                             std::uint32_t& second) noexcept {
    // A prefix mismatch zeroes the outputs as well, so a false result always leaves 0 and 0.
    if (!StartsWithOrdinalIgnoreCase(label, prefix)) {
        first = 0;
        second = 0;
        return false;
    }
    return TryParseTwoAddresses(label.substr(prefix.size()), first, second);
}

}  // namespace

std::string SyntheticLabels::GuestBlock(std::uint32_t address) { return FormatAddress(address); }

bool SyntheticLabels::TryParseGuestBlock(std::string_view label, std::uint32_t& address) noexcept {
    return GuestTargetParser::TryParseHexAddress(label, address);
}

std::string SyntheticLabels::IndirectCtr(std::uint32_t site) { return std::string(IndirectCtrPrefix) + FormatHex8(site); }

bool SyntheticLabels::IsIndirectCtr(std::string_view label) noexcept {
    return StartsWithOrdinalIgnoreCase(label, IndirectCtrPrefix);
}

std::string SyntheticLabels::CallCtr(std::uint32_t site, std::uint32_t returnAddress) {
    return TwoAddresses(CallCtrPrefix, site, returnAddress);
}

bool SyntheticLabels::TryParseCallCtr(std::string_view label, std::uint32_t& site,
                                      std::uint32_t& returnAddress) noexcept {
    return TryParseTwoAddressLabel(label, CallCtrPrefix, site, returnAddress);
}

std::string SyntheticLabels::CallLr(std::uint32_t site, std::uint32_t returnAddress) {
    return TwoAddresses(CallLrPrefix, site, returnAddress);
}

bool SyntheticLabels::TryParseCallLr(std::string_view label, std::uint32_t& site,
                                     std::uint32_t& returnAddress) noexcept {
    return TryParseTwoAddressLabel(label, CallLrPrefix, site, returnAddress);
}

std::string SyntheticLabels::LinkBranch(std::uint32_t returnAddress, std::uint32_t target) {
    return TwoAddresses(LinkBranchPrefix, returnAddress, target);
}

bool SyntheticLabels::TryParseLinkBranch(std::string_view label, std::uint32_t& returnAddress,
                                         std::uint32_t& target) noexcept {
    return TryParseTwoAddressLabel(label, LinkBranchPrefix, returnAddress, target);
}

std::string SyntheticLabels::CheckedExit(std::uint32_t address) {
    return std::string(CheckedExitPrefix) + FormatHex8(address);
}

bool SyntheticLabels::IsCheckBlock(std::string_view label) noexcept {
    // Unlike the other readers this compares exactly, so only the lower-case "check_exit_" prefix
    // and the exact "checked_entry" match.
    return label.starts_with(CheckedExitPrefix) || label == CheckedEntry;
}

}  // namespace kavrel::core::ir
