#pragma once

// The branch labels that name no guest block, one make/parse pair per shape. The lifter lifts one
// instruction at a time and never makes blocks; where a branch needs work on only one of its
// paths it names that path with one of these labels, and the per-function driver builds the
// block the label describes:
//
//   "indirect_ctr_" + X8(site)                jump through CTR
//   "call_ctr_" + X8(site) + "_" + X8(R)      LR <- R, call through CTR, continue at R
//   "call_lr_" + X8(site) + "_" + X8(R)       call the old LR with LR <- R, continue at R
//   "link_branch_" + X8(R) + "_" + X8(T)      LR <- R, then go to (or call) T
//   "return"                                  return from the function
//   "check_exit_" + X8(A)                     check how the function leaves, then go on to where it
//                                             leaves for (the taken path of a conditional return or
//                                             jump out at A, or a path that runs on to A out of it)
//   "checked_entry"                           record what those checks compare with, then go on to
//                                             the entry's block (a branch target of the function)
//   "0x" + X8(A)                              the guest block at A (or a tail call to it)
//
// The parsers accept more than the makers write: prefixes compare ignoring letter case, and the
// two numbers are hex addresses (optional "0x", surrounding blanks), read after splitting the rest
// at "_" with empty parts dropped; parts past the second are ignored. Pure functions, safe on any
// thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace kavrel::core::ir {

class SyntheticLabels {
public:
    SyntheticLabels() = delete;

    static constexpr std::string_view Return = "return";

    // "0x" + X8; read back by GuestTargetParser::TryParseHexAddress.
    static std::string GuestBlock(std::uint32_t address);
    static bool TryParseGuestBlock(std::string_view label, std::uint32_t& address) noexcept;

    static std::string IndirectCtr(std::uint32_t site);
    // The prefix alone decides; what follows it is not read.
    static bool IsIndirectCtr(std::string_view label) noexcept;

    static std::string CallCtr(std::uint32_t site, std::uint32_t returnAddress);
    static bool TryParseCallCtr(std::string_view label, std::uint32_t& site, std::uint32_t& returnAddress) noexcept;

    static std::string CallLr(std::uint32_t site, std::uint32_t returnAddress);
    static bool TryParseCallLr(std::string_view label, std::uint32_t& site, std::uint32_t& returnAddress) noexcept;

    static std::string LinkBranch(std::uint32_t returnAddress, std::uint32_t target);
    static bool TryParseLinkBranch(std::string_view label, std::uint32_t& returnAddress,
                                   std::uint32_t& target) noexcept;

    // Made by the per-function driver itself, never by the lifter; read back only to tell the
    // blocks that hold nothing but checks (IsCheckBlock).
    static constexpr std::string_view CheckedEntry = "checked_entry";
    static std::string CheckedExit(std::uint32_t address);
    static bool IsCheckBlock(std::string_view label) noexcept;
};

}  // namespace kavrel::core::ir
