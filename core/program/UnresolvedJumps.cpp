#include "core/program/UnresolvedJumps.h"

#include "core/Text.h"

namespace kavrel::core::program {

std::vector<std::uint32_t> UnresolvedJumps::Find(std::span<const disassembly::PpcInstruction> walk) {
    std::vector<std::uint32_t> addresses;
    for (const disassembly::PpcInstruction& instruction : walk) {
        // The walk gives a bctr its table's targets when it recognises one, and never follows a
        // bcctr; the mnemonics are the lifter's, whose linking forms are named apart. One through the
        // function's own link is a return.
        if (instruction.BranchTargets.empty() && !instruction.ReturnsThroughCtr &&
            (EqualsOrdinalIgnoreCase(instruction.Mnemonic, "bctr") ||
             EqualsOrdinalIgnoreCase(instruction.Mnemonic, "bcctr"))) {
            addresses.push_back(instruction.Address);
        }
    }
    return addresses;
}

std::pair<std::int64_t, std::string> UnresolvedJumps::Named(const JumpMap& jumps,
                                                           const std::function<std::string(std::uint32_t)>& nameOf) {
    std::int64_t count = 0;
    std::string named;
    for (const auto& [function, addresses] : jumps) {
        for (const std::uint32_t address : addresses) {
            if (static_cast<std::size_t>(count++) >= NamedJumps) continue;
            if (!named.empty()) named += ", ";
            named += nameOf(function) + " at 0x" + FormatHex8(address);
        }
    }
    if (count > static_cast<std::int64_t>(NamedJumps)) {
        named += " and " + FormatN0(count - static_cast<std::int64_t>(NamedJumps)) + " more";
    }
    return {count, std::move(named)};
}

std::optional<std::string> UnresolvedJumps::Warning(const JumpMap& jumps,
                                                    const std::function<std::string(std::uint32_t)>& nameOf) {
    const auto [count, named] = Named(jumps, nameOf);
    if (count == 0) return std::nullopt;
    return FormatN0(count) + " indirect jump(s) through CTR with targets the walk could not determine: " + named +
           ". A switch among them needs its cases in the function map (see \"Troubleshooting\" in the README).";
}

}  // namespace kavrel::core::program
