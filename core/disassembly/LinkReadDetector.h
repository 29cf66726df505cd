#pragma once

#include "core/disassembly/PpcInstruction.h"
#include "core/image/ProgramImage.h"

#include <cstdint>
#include <span>

namespace kavrel::core::disassembly {

// Decides what a branch and link is from the code at its target. A call's target returns through
// the link: a leaf ends in `blr` with LR as the branch set it, a function with a frame saves LR
// (`mflr r0; stw r0,4(r1)`, or through a copy of r1 such as GCC's `mr r12,r1` for frames over
// 32 KiB) and puts it back, a function may keep it in a register across its calls and `mtlr` it
// back, or end in a tail branch that returns through it. Code that instead reads the link as a
// value and runs on is the target of a branch that only sets LR: the inline-data idiom
// `bl 1f; .long 0x3F800000; 1: mflr r4; lwz r5,0(r4)` and the program counter read past an
// instruction (`bl 1f; nop; 1: mflr r4`). Calling such a target would run the rest of the function
// twice; taking a real function for one would let its caller return from inside it. So a link is
// read only on positive evidence, and everything undecided is a call.
//
// The scan follows the code at the target as a small abstract interpretation: along every path
// (both ways at a conditional branch, into the target of a `b`), it tracks which GPRs hold the link
// or a value computed from it (an indexed update's base too), which hold a stack pointer (r1,
// whatever is computed from a stack pointer alone, and the back chain `lwz rD,0(r1)`, the caller's
// r1 where its LR save word lies), and whether LR still holds the link. The link is read when on no
// path it is saved through a stack pointer, moved back into LR (`mtlr` of a copy, also after a call
// from a register the call keeps), or still in LR at a return (`blr`, a conditional one, or
// wherever a `b` leads), every path instead ending in a return after LR was rewritten from another
// value (the caller's own, kept before the link) or with every copy of the link gone, and some path
// used it as data (an address base, an operand, stored through anything but a stack pointer). A
// call met on the way (`bl`, `bctrl`) sets LR to another value; once the link was stored to memory
// or was in a volatile register (r0, r3-r12) or CTR at a call, the call's volatile registers and
// every load not through a stack pointer may hold it. A callee keeps r2 and r13-r31 as they were
// and has no cause to copy what they hold, so a value computed from the link kept there across
// calls (GCC's GOT pointer r30 in position-independent code) stays where it is. A branch and link
// to another target met on the way is followed as that target's own decision says (the scan asks
// it, nested); back to a target already being decided, it goes there. `bctr`, `sc`, `rfi`, `blrl`,
// a word the decoder names no instruction (outside the floating-point primaries, whose words touch
// no GPR) or one outside the image end the scan as a call, and so does running out of its words or
// of nesting.
//
// Stateless and thread-safe.
class LinkReadDetector {
public:
    // Words the scan visits for one link, in all: along every path, and in the nested decisions of
    // the links it meets.
    static constexpr uint32_t ScanWords = 128;
    // Decisions nested inside one another, the first included.
    static constexpr uint32_t NestedLinks = 4;

    // Whether the code at `target` reads the link as a value and goes on (no call), by the rule above.
    static bool ReadsLinkAsValue(const image::ProgramImage& image, uint32_t target);

    // Sets ReturnsThroughCtr on each bctr (without a table's targets) and bcctr of a function's walk
    // (its instructions in address order, from `entry`) at which CTR holds the function's own link
    // on every path the walk follows there: moved from LR by mflr and mtctr, through copies, and
    // through the words of the stack the function stored it in (tracked by their offsets from its
    // entry r1 through stwu, addi, mr, lwz of a back chain). A call keeps r2, r13-r31 and the
    // stack's words at and above its caller's r1 but the LR save word 4(r1), as compiled code does;
    // a store through anything but a stack pointer leaves the stack's words as they were.
    static void MarkCtrReturns(std::span<PpcInstruction> walk, uint32_t entry);
};

}  // namespace kavrel::core::disassembly
