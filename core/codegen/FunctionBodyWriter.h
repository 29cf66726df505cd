#pragma once

// Writes the body of a function's definition: "{", the declarations of its locals, the jump to
// the entry block, then every block as a C label with its statements and its terminator (a
// return, gotos, an if/else over a branch condition, or a switch over a jump table), and "}".
// The driver runs it once to record and, unless the recording's marked text can be filled in,
// once for real; each run installs its own per-pass slots in the context and restores the
// caller's when it ends, also when it fails.

#include <string>
#include <string_view>

#include "core/codegen/EmissionContext.h"

namespace kavrel::core::codegen {

class FunctionBodyWriter {
public:
    FunctionBodyWriter() = delete;

    // The body text ("{" ... "}" without a final line end). With a residency, registers go
    // through its locals (loaded at entry, synchronised at calls and exits); a recording residency
    // learns them, and the text is of use only as a marking recorder's marked text.
    static std::string EmitFunctionBody(EmissionContext& context, RegisterResidency* residency = nullptr);

    // What the body takes from the context at its start, where a marker of the IR asks to check a
    // return against it (lifting::ReturnCheckRecords): r1 and LR as the function was entered.
    static constexpr std::string_view EntryStackLocal = "zul_entry_sp";
    static constexpr std::string_view EntryLinkLocal = "zul_entry_lr";
};

}  // namespace kavrel::core::codegen
