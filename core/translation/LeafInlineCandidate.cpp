/*
 * Builds a leaf-inline candidate, swapping a null body for the empty list and precomputing its
 * splice cost.
 */
#include "core/translation/LeafInlineCandidate.h"

#include <utility>

namespace kavrel::core::translation {

LeafInlineCandidate::LeafInlineCandidate(std::uint32_t entryPoint, ir::IrInstructionList body,
                                         std::int32_t guestInstructionCount, std::optional<ir::IrBlockList> blocks)
    : EntryPoint(entryPoint),
      Body(body ? std::move(body) : ir::EmptyIrInstructionList()),
      GuestInstructionCount(guestInstructionCount),
      Blocks(std::move(blocks)) {
    std::size_t count = 0;
    // Blocks of 3 and 4 instructions cost 7; an absent or null block list costs the body's size
    // instead.
    if (Blocks && *Blocks) {
        for (const auto& block : **Blocks) {
            count += block.Instructions->size();
        }
    } else {
        count = Body->size();
    }
    SplicedInstructionCount = static_cast<std::int32_t>(count);
}

}  // namespace kavrel::core::translation
