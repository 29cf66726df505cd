#pragma once

#include "core/image/ProgramImage.h"

#include <cstdint>

namespace kavrel::core::disassembly {

// Decides what a branch and link is from the code at its target. A call's target returns through
// the link: a leaf ends in `blr` with LR as the branch set it, and a function with a frame saves LR
// first (`mflr r0; stw r0,4(r1)`, or keeps it in r0 for an out-of-line save it branches to). Code
// that instead reads the link as a value and runs on is the target of a branch that only sets LR:
// the inline-data idiom `bl 1f; .long 0x3F800000; 1: mflr r4; lwz r5,0(r4)` and the program
// counter read past an instruction (`bl 1f; nop; 1: mflr r4`). Calling such a target would run the
// rest of the function twice.
//
// The scan runs straight on from the target, a bounded number of words, and stops at any branch.
// The first instruction that touches LR must be `mflr rD`; after it rD must be read as a value (an
// address base, a source operand, stored anywhere but through r1) before it is stored through r1,
// overwritten, or a branch or another LR access is met; and from there the code must not return
// through the link before LR is written again. Everything else (a branch or `blr` first, a save
// through r1, no `mflr` in reach, a word that is no instruction) is a call: a real function is never
// taken for a link that is read. Most targets are decided in one to three words.
//
// Stateless and thread-safe.
class LinkReadDetector {
public:
    // Words scanned for the `mflr` and the read of its register, and in all.
    static constexpr uint32_t ReadSearchWords = 16;
    static constexpr uint32_t ScanWords = 32;

    // Whether the code at `target` reads the link as a value and goes on (no call), by the rule above.
    static bool ReadsLinkAsValue(const image::ProgramImage& image, uint32_t target);
};

}  // namespace kavrel::core::disassembly
