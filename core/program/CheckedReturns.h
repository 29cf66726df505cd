#pragma once

// Returns and jumps that may leave a function with another stack pointer or LR than it was called
// with (disassembly::NonLocalReturnDetector, as the walk marks them): the translation checks each
// one at run time and stops the program when it does not return as called, since such non-local
// returns (setjmp/longjmp-like code) are not translated; `translate-recursive` names them in one
// warning.

#include "core/disassembly/PpcInstruction.h"
#include "core/program/UnresolvedJumps.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavrel::core::program {

class CheckedReturns {
public:
    CheckedReturns() = delete;

    // The addresses of the checked returns and jumps among a walk's instructions, in their order.
    static std::vector<std::uint32_t> Find(std::span<const disassembly::PpcInstruction> walk);

    // The warning's text without its "[kavrel] Warning: " prefix, or none when there is none;
    // `nameOf` gives a function's name by its entry.
    static std::optional<std::string> Warning(const UnresolvedJumps::JumpMap& exits,
                                              const std::function<std::string(std::uint32_t)>& nameOf);
};

}  // namespace kavrel::core::program
