#pragma once

// Indirect jumps through CTR whose targets the function walk could not determine: a `bctr` whose
// switch table the walk did not recognise (or that is a tail call through a pointer), and every
// `bcctr`, unless CTR holds the function's own link there (a return). The lifter makes each of
// them a jump the runtime resolves by address, so a switch among them runs only the cases the
// function map lists; the translation names them in one warning.
// A `bctr` the walk resolved through its table, and the linking forms (`bctrl`, `bcctrl`), are not
// among them.

#include "core/disassembly/PpcInstruction.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kavrel::core::program {

class UnresolvedJumps {
public:
    UnresolvedJumps() = delete;

    // Function entry -> the addresses of its unresolved jumps, ascending.
    using JumpMap = std::map<std::uint32_t, std::vector<std::uint32_t>>;

    // How many jumps the warning names, in function and then address order.
    static constexpr std::size_t NamedJumps = 8;

    // The addresses of the unresolved jumps among a walk's instructions, in their order.
    static std::vector<std::uint32_t> Find(std::span<const disassembly::PpcInstruction> walk);

    // The warning's text without its "[kavrel] Warning: " prefix, or none when there is no jump;
    // `nameOf` gives a function's name by its entry.
    static std::optional<std::string> Warning(const JumpMap& jumps,
                                              const std::function<std::string(std::uint32_t)>& nameOf);

    // How many jumps there are, and the first NamedJumps of them named ("F at 0xA, ..." and "and N
    // more"), as the warnings about jumps list them.
    static std::pair<std::int64_t, std::string> Named(const JumpMap& jumps,
                                                      const std::function<std::string(std::uint32_t)>& nameOf);
};

}  // namespace kavrel::core::program
