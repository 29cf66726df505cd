#pragma once

#include "core/disassembly/PpcInstruction.h"
#include "core/disassembly/PpcInstructionFields.h"
#include "core/image/ProgramImage.h"

#include <cstdint>
#include <span>

namespace kavrel::core::disassembly {

// Decides which returns and jumps of a walked function the translation checks when they run. A
// translated function returns to the code that called it, so it may return only where the CPU
// would: with LR (CTR at a return through CTR) holding the link it was entered with and r1 at its
// entry value. Every return (`blr`, a taken `bclr`, a `bctr` translated as a return) and every jump
// out of the function (a tail `b`, a `bctr` to no known target, a taken conditional branch out, a
// path that runs on into another function) compares the two with what the function's entry
// recorded, and the program stops where either differs. A check is left out only where this proof
// shows both values, and so the comparison is known to hold.
//
// The proof is a forward dataflow over the walk to a fixed point, each GPR, LR and CTR holding one
// of: the entry r1 plus a known amount, the link, the link plus an amount, a constant, a word
// loaded from the entry r1 plus an amount, or nothing known; where paths meet, what differs becomes
// nothing known. It follows only what the function's own instructions do: addi, addis, addic,
// stwu and the other update forms, mr (or, ori and oris of 0), add, mflr, mtlr, mfctr, mtctr, li,
// lis and ori of constants. Anything loaded from memory is never proven (the saved link reloaded
// from the frame, r1 reloaded through the back chain); any other write of a GPR makes it unknown. A
// branch with its link bit set (a call, `bl` to the next instruction, `bcl 20,31`, taken or not)
// sets LR. A call leaves every GPR but r1 and CTR unknown: r1 is what it was, since a callee that
// returns does so with the r1 it was called with (or stops at its own check). `sc` keeps r1 and LR.
// So a function that never writes LR and moves r1 only by a balanced frame of constant size needs
// no check, and a function that calls needs one wherever it reloads the link.
//
// Code that returns on behalf of another function is checked against what it is handed, not
// against its own entry:
// - a jump to a run that restores registers from the frame in r11 and returns for it (GCC's
//   `b _restgpr_29_x`; the code there is read from the image: loads through r11, `mtlr r0`, up to
//   `mr r1,r11`) compares r11 and the word at 4 from it, which that run returns with; the run
//   itself, translated as a function of its own, is not checked;
// - a jump made with the function's own frame still in use (r1 a known amount below its entry's)
//   hands that frame to the code it jumps to, which continues the function: a switch whose table
//   the walk did not read, its cases named in the function map. Such a case, a function that never
//   moves r1 below its entry and calls nothing, frees the frame it was handed (r1 its entry's plus
//   a known amount) and returns through the link saved in it (or the link itself); it is not
//   checked (and so neither is a callee of that shape that frees its caller's frame);
// - start-up code, which sets r1 to a constant, has no caller to return to and is not checked;
// - code a branch and link reaches that reads the link as a value (LinkReadDetector) continues the
//   function that branched, and neither the jump there nor that code as a function of its own is
//   checked.
//
// Pure and thread-safe.
class ReturnCheckProof {
public:
    // Sets Checks on each instruction of `walk` (a function's instructions in ascending address
    // order, `entryPoint` among them, ReturnsThroughCtr already set) where a check is needed; the
    // others keep None. `image` holds the code of the functions the walk jumps to and its own entry.
    static void Mark(std::span<PpcInstruction> walk, uint32_t entryPoint, const image::ProgramImage& image);

    // Whether the walk holds anything a return or jump could leave with other than the entry's r1
    // and LR by: a write of r1 or LR, a jump through CTR to no known target, a jump out of the walk
    // (to a restore run, r11 may hold any frame). Without any, every return and jump is proven, the
    // dataflow is not run, and the function's code is what it was without checks (most leaves).
    static bool MayNeedChecks(std::span<const PpcInstruction> walk);

    // Whether `instruction` leaves the function by its own branch (a return, a jump through CTR to no
    // known target, a branch to an address outside the function); `inFunction` tells the
    // function's addresses. The other exits Mark checks are paths that run on past the function.
    template <class Contains>
    static bool LeavesByItsBranch(const PpcInstruction& instruction, const Contains& inFunction) {
        const uint32_t word = instruction.Word;
        const uint32_t primary = Primary(word);
        const uint32_t extended = Extended(word);
        if ((word & 1u) != 0) return false;
        if (primary == 19) return extended == 16 || (extended == 528 && instruction.BranchTargets.empty());
        if (primary != 16 && primary != 18) return false;
        for (const uint32_t target : instruction.BranchTargets) {
            if (!inFunction(target)) return true;
        }
        return false;
    }
};

}  // namespace kavrel::core::disassembly
