#pragma once

// A callee that qualifies for leaf inlining, ready to be spliced: either a straight-line body (its
// IR without the final return) or, for an acyclic multi-block callee, its blocks.

#include <cstdint>
#include <optional>

#include "core/ir/IrFunction.h"

namespace kavrel::core::translation {

struct LeafInlineCandidate {
    std::uint32_t EntryPoint = 0;
    // Straight-line form; empty in the block form.
    ir::IrInstructionList Body = ir::EmptyIrInstructionList();
    // Distinct guest instructions of the callee.
    std::int32_t GuestInstructionCount = 0;
    // Block form; absent in the straight-line form.
    std::optional<ir::IrBlockList> Blocks{};
    // What a splice costs the caller's growth budget: the instructions of all blocks when present,
    // else of the body.
    std::int32_t SplicedInstructionCount = 0;

    LeafInlineCandidate() = default;
    LeafInlineCandidate(std::uint32_t entryPoint, ir::IrInstructionList body, std::int32_t guestInstructionCount,
                        std::optional<ir::IrBlockList> blocks);

    bool operator==(const LeafInlineCandidate&) const = default;
};

}  // namespace kavrel::core::translation
