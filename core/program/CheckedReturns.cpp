/*
 * Collects the addresses a walk marked as checked exits and builds the single warning that names
 * them.
 */
#include "core/program/CheckedReturns.h"

#include "core/Text.h"

namespace kavrel::core::program {

std::vector<std::uint32_t> CheckedReturns::Find(std::span<const disassembly::PpcInstruction> walk) {
    std::vector<std::uint32_t> addresses;
    for (const disassembly::PpcInstruction& instruction : walk) {
        // Any mark other than None and Entry counts; instructions marked Entry are not reported.
        if (instruction.Checks != disassembly::ReturnCheck::None && instruction.Checks != disassembly::ReturnCheck::Entry) {
            addresses.push_back(instruction.Address);
        }
    }
    return addresses;
}

std::optional<std::string> CheckedReturns::Warning(const UnresolvedJumps::JumpMap& exits,
                                                   const std::function<std::string(std::uint32_t)>& nameOf) {
    const auto [count, named] = UnresolvedJumps::Named(exits, nameOf);
    // No exits means no warning at all, rather than an empty one.
    if (count == 0) return std::nullopt;
    return FormatN0(count) +
           " return(s) or jump(s) that may leave with another stack pointer or link than the function was called "
           "with: " +
           named +
           ". Each is checked when it runs, and the program stops there when it does not return as called: "
           "non-local returns (setjmp/longjmp-like code) are not translated.";
}

}  // namespace kavrel::core::program
