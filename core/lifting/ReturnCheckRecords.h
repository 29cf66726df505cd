#pragma once

// The IR of the run-time checks the function walk asks for where a function leaves
// (disassembly::ReturnCheckProof). A function that takes what it is handed begins with a marker
// comment ("take what is handed to 0x80001000") and two records that give the locals entry_sp_X_loc
// and entry_lr_X_loc what it was handed: PPC_HandedSp(function, r1) and PPC_HandedLr(function, lr),
// which the emitter writes as the values its entry took (the context's r1 and LR, unless a jump
// handed it others through the runtime). Each checked return calls the runtime's PPC_CheckReturn
// with them and what it leaves with, which stops the program in one line (naming the function,
// where it was going and that non-local returns are not translated) where they differ. Each jump
// out calls PPC_HandOn(target, handed r1, handed LR, r1, LR) first, which hands them on to the code
// there where r1 or LR differ from them; a jump is followed (by the lifter and the synthetic blocks,
// and by the emitter after a jump through CTR) by PPC_HandedBack(target), which stops where code
// that took nothing returned from a jump that handed it something. The per-function driver places
// the records; nothing else makes them.
//
// The check of a `blr`, which nearly every function that calls has, is a marker comment instead
// ("check the return of 0x80001000 (r1, lr)") in a function that calls, which the emitter writes as
// that same call against the values the function's body took at its start: a call record costs each
// pass of the pipeline its work, and the return reads LR and r1 itself. The entry's records stay,
// so that the function's contract reads what the body takes at its start. A function that makes no
// call keeps the call record, whose reads every analysis sees.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/disassembly/PpcInstruction.h"
#include "core/ir/IrInstruction.h"

namespace kavrel::core::lifting {

class ReturnCheckRecords {
public:
    ReturnCheckRecords() = delete;

    // The runtime's entries the records call besides PPC_CheckReturn.
    static constexpr std::string_view HandOnHelper = "PPC_HandOn";
    static constexpr std::string_view HandedBackHelper = "PPC_HandedBack";
    // What the function was handed, taken at its entry: (function, r1) and (function, lr).
    static constexpr std::string_view HandedSpHelper = "PPC_HandedSp";
    static constexpr std::string_view HandedLrHelper = "PPC_HandedLr";

    // "entry_" + what ("sp" or "lr") + "_" + X8(entry) + "_loc": the local holding what the function
    // was handed.
    static std::string EntryLocal(std::string_view what, std::uint32_t entry);

    // What the function's entry takes where `checks` (its instructions' together) is not None: the
    // take marker, then what it was handed into its two entry locals.
    static void AppendEntry(std::uint32_t entry, disassembly::ReturnCheck checks, std::vector<ir::IrInstruction>& out);

    // The check where `instruction` of the function at `entry` leaves by its own branch, as its
    // Checks say: at a return, LR, CTR or the word at 4 from r11 for the link and r1 or r11 for the
    // stack pointer, against what the function was handed; at a jump, the hand-on.
    // `markerAllowed`: the function calls, so a plain `blr` may be checked by a marker.
    static void AppendCheck(const disassembly::PpcInstruction& instruction, std::uint32_t entry, bool markerAllowed,
                            std::vector<ir::IrInstruction>& out);

    // The hand-on where the path through `instruction` runs on past the function to `next`, as its
    // Checks say.
    static void AppendFallOffCheck(const disassembly::PpcInstruction& instruction, std::uint32_t entry,
                                   std::uint32_t next, std::vector<ir::IrInstruction>& out);

    // PPC_HandedBack(target), after a jump to `target`.
    static ir::IrCall HandedBack(std::uint32_t target);

    // The marker of a function's entry that takes what it is handed, and its reading back.
    static std::string TakeMarkerText(std::uint32_t entry);
    static bool TryParseTakeMarker(std::string_view text, std::uint32_t& entry) noexcept;

    // The marker of a return through LR checking `checks` (Stack, Link or both) in the function at
    // `entry`, and its reading back.
    static std::string MarkerText(std::uint32_t entry, disassembly::ReturnCheck checks);
    static bool TryParseMarker(std::string_view text, std::uint32_t& entry, disassembly::ReturnCheck& checks) noexcept;

    // Whether a record is one of these (an entry's, a check, a hand-on, the load of a handed link): what sizes a
    // function's code for the decisions that weigh it leaves them out (and the blocks that hold only
    // checks, ir::SyntheticLabels::IsCheckBlock), so that checks change nothing else.
    static bool IsCheckRecord(const ir::IrInstruction& instruction);
};

}  // namespace kavrel::core::lifting
