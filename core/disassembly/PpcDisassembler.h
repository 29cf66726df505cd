#pragma once

#include "core/disassembly/BoundaryProbeLog.h"
#include "core/disassembly/KnownEntryView.h"
#include "core/disassembly/PpcInstruction.h"
#include "core/image/ProgramImage.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kavrel::core::disassembly {

// Finds the instructions of one guest function by walking its control flow from the entry, within
// two budgets: the number of distinct instructions reached and a byte window starting at the entry.
//
// Conditional branches are followed (both ways); calls fall through and their callees are never
// walked; an unconditional branch to another known function's entry is a tail call and is not
// followed; a `bctr` is handed to the jump-table recogniser, and a recognised table's targets are
// walked even when some of them are known entries. Branch targets outside the window are dropped.
//
// Whether a target is "another function" depends on what the walk has seen so far (a conditional
// branch of this function to an address makes it internal), so the order is fixed: each straight-line
// path is followed to its end before the next queued address, and targets are queued in the order the
// instruction lists them.
//
// Pure and thread-safe: all working state belongs to one call.
class PpcDisassembler {
public:
    // The reached instructions in ascending address order. Budget exhausted: throws
    // PpcDisassemblyLimitExceededException when `throwOnLimit`, else returns nothing; when the walk
    // had reached an address outside the image's text ranges or a word that decodes to no
    // instruction (PpcDecoder::IsUndecodable), the error names the first of them in the order
    // reached instead of blaming the budget (see PpcWalkStray). An entry whose word lies outside
    // the image is an ArgumentOutOfRangeError. `probeLog`, when given, receives the
    // targets that were tested against `knownFunctionEntryPoints` and found absent. `leftWindow`,
    // when given, tells whether a path ended at the window's end (maxBytes from the entry) with the
    // image going on there: a wider window would have walked further.
    static std::optional<std::vector<PpcInstruction>> DisassembleFunctionCore(
        const image::ProgramImage& image, uint32_t entryPoint, int32_t maxInstructions, int32_t maxBytes,
        KnownEntryView knownFunctionEntryPoints = {}, BoundaryProbeLog* probeLog = nullptr, bool throwOnLimit = true,
        bool* leftWindow = nullptr);
};

}  // namespace kavrel::core::disassembly
