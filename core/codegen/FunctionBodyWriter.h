#pragma once

// Writes the body of a function's definition: "{", the declarations of its locals, the jump to
// the entry block, then every block as a C label with its statements and its terminator (a
// return, gotos, an if/else over a branch condition, or a switch over a jump table), and "}".
// The driver runs it once to record and, unless the recording's marked text can be filled in,
// once for real; each run installs its own per-pass slots in the context and restores the
// caller's when it ends, also when it fails.

#include <string>

#include "core/codegen/EmissionContext.h"

namespace kavrel::core::codegen {

class FunctionBodyWriter {
public:
    FunctionBodyWriter() = delete;

    // The body text ("{" ... "}" without a final line end). With a residency, registers go
    // through its locals (loaded at entry, synchronised at calls and exits); a recording residency
    // learns them, and the text is of use only as a marking recorder's marked text.
    static std::string EmitFunctionBody(EmissionContext& context, RegisterResidency* residency = nullptr);
};

}  // namespace kavrel::core::codegen
