#pragma once

#include "core/disassembly/PpcInstruction.h"
#include "core/disassembly/PpcInstructionFields.h"
#include "core/image/ProgramImage.h"

#include <cstdint>
#include <span>

namespace kavrel::core::disassembly {

// Decides which returns and jumps of a walked function the translation checks when they run. A
// translated function returns to the code that called it, so it may return only where the CPU
// would: with what it was handed. A call hands its callee the link (the instruction after the call)
// and r1 at the call; a jump (a tail `b`, a `bctr` to a function or to a case named in the function
// map, a taken conditional branch out, a path that runs on into another function) hands on what the
// jumping function was itself handed, whatever LR and r1 hold at the jump. So every return (`blr`,
// a taken `bclr`, a `bctr` translated as a return) compares LR (CTR at a return through CTR) and r1
// with what the function was handed, and the program stops where either differs; every jump hands
// on what the function was handed (Jump). A case entered by the `bctr` of its switch while the
// switch's frame is in use, or GCC's cold part of a function, then returns through that frame with
// exactly the values the switching function was handed, and runs; code that frees a frame it was
// not handed stops.
//
// What a function was handed is the context's r1 and LR at its entry, unless a jump made with other
// values handed it something else. A function that calls, jumps or has a return the proof cannot
// show takes what it was handed at its entry (Aware, on its entry and on every return and jump) and
// compares each return with it. A function that does none of these (a leaf whose every return the
// proof shows to leave with its entry's r1 and LR) takes nothing and is left as it was: a jump to it
// made with r1 or LR not what the jumper was handed is checked by the jumper once it returns, since
// such code returns with exactly what it was entered with.
//
// The proof is a forward dataflow over the walk to a fixed point, each GPR, LR and CTR holding one
// of: the entry r1 plus a known amount, the link, the link plus an amount, a constant, a word
// loaded from the entry r1 plus an amount, or nothing known; where paths meet, what differs becomes
// nothing known. It follows only what the function's own instructions do: addi, addis, addic,
// stwu and the other update forms, mr (or, ori and oris of 0), add, mflr, mtlr, mfctr, mtctr, li,
// lis and ori of constants. Anything loaded from memory is never proven (the saved link reloaded
// from the frame, r1 reloaded through the back chain); any other write of a GPR makes it unknown. A
// branch with its link bit set (a call, `bl` to the next instruction, `bcl 20,31`, taken or not)
// sets LR. A call leaves every GPR but r1 unknown, and CTR: r1 is what it was, since a callee that
// returns does so with the r1 it was called with (or stops at its own check). `sc` keeps r1 and LR.
// The Stack and Link bits of a return say which of r1 and LR the proof could not show to be the
// entry's; the comparison with what was handed is made either way, since code entered by a jump may
// have been handed other values than its entry's.
//
// Code that returns on behalf of another function is checked against what it is handed:
// - a jump to a run that restores registers from the frame in r11 and returns for it (GCC's
//   `b _restgpr_29_x`; the code there is read from the image: loads through r11, `mtlr r0`, up to
//   `mr r1,r11`) compares r11 and the word at 4 from it, which that run returns with, with what the
//   jumping function was handed; the run itself, translated as a function of its own, is not checked;
// - start-up code, which sets r1 to a constant, has no caller to return to: neither its returns nor
//   its jumps are checked or hand anything on;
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

    // Whether the walk holds anything a return could leave with other than the entry's r1 and LR
    // by, or a call or jump: a write of r1 or LR, a branch and link, a jump through CTR to no known
    // target, a jump out of the walk. Without any, every return is proven, the dataflow is not run,
    // and the function's code is what it was without checks (most leaves).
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
