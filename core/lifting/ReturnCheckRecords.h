#pragma once

// The IR of the run-time checks the function walk asks for where a function leaves
// (disassembly::ReturnCheckProof): its entry records r1 and LR in locals, and each checked return
// or jump calls the runtime's PPC_CheckReturn with what it compares, which stops the program in one
// line (naming the function, where it was going and that non-local returns are not translated)
// when the stack pointer or the link it leaves with is not what the function was entered with.
// What the proof showed is passed as the value itself, so the comparison of a proven part is of a
// value with itself, which the C++ compiler drops. The per-function driver places the records;
// nothing else makes them.
//
// The check of a `blr` that compares only r1 and LR, which nearly every function that calls has,
// is a marker comment instead ("check the return of 0x80001000 (lr)") in a function that calls,
// which the emitter writes as that same call against the values the function's body took from the
// context at its start: a call record costs each pass of the pipeline its work, and the return
// reads LR and r1 itself. The entry's records stay, so that the function's contract reads what the
// body takes at its start. A function that makes no call keeps the call record, whose reads every
// analysis sees. Either way the checks compare with the context as the function was entered, so a
// function holding any of these records keeps its context form and gets no state-free one
// (codegen::StateFreeLeafVariant::KeepsContextForm).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/disassembly/PpcInstruction.h"
#include "core/ir/IrFunction.h"
#include "core/ir/IrInstruction.h"

namespace kavrel::core::lifting {

class ReturnCheckRecords {
public:
    ReturnCheckRecords() = delete;

    // "entry_" + what ("sp" or "lr") + "_" + X8(entry) + "_loc": the local holding it at the entry.
    static std::string EntryLocal(std::string_view what, std::uint32_t entry);

    // The checks `checks` needs at the function's entry: r1 for Stack, LR for Link.
    static void AppendEntry(std::uint32_t entry, disassembly::ReturnCheck checks, std::vector<ir::IrInstruction>& out);

    // The check where `instruction` of the function at `entry` leaves by its own branch, as its
    // Checks say: LR, CTR or the word at 4 from r11 for the link, r1 or r11 for the stack pointer.
    // `markerAllowed`: the function calls, so a plain `blr` may be checked by a marker.
    static void AppendCheck(const disassembly::PpcInstruction& instruction, std::uint32_t entry, bool markerAllowed,
                            std::vector<ir::IrInstruction>& out);

    // The check where the path through `instruction` runs on past the function to `next`: r1 and
    // LR, as its Checks say.
    static void AppendFallOffCheck(const disassembly::PpcInstruction& instruction, std::uint32_t entry,
                                   std::uint32_t next, std::vector<ir::IrInstruction>& out);

    // The marker of a return through LR checking `checks` (Stack, Link or both) in the function at
    // `entry`, and its reading back.
    static std::string MarkerText(std::uint32_t entry, disassembly::ReturnCheck checks);
    static bool TryParseMarker(std::string_view text, std::uint32_t& entry, disassembly::ReturnCheck& checks) noexcept;

    // Whether a record is one of these (an entry's, a check, the load of a handed link): what sizes a
    // function's code for the decisions that weigh it leaves them out (and the blocks that hold only
    // checks, ir::SyntheticLabels::IsCheckBlock), so that checks change nothing else.
    static bool IsCheckRecord(const ir::IrInstruction& instruction);

    // Whether any record of `function`, in linear or SSA form, is one of these: a function whose
    // leaving is checked. Its entry's records tell it where the markers are gone (the IR the
    // whole-program analyses hold keeps no comments).
    static bool ChecksLeaving(const ir::IrFunction& function);
};

}  // namespace kavrel::core::lifting
