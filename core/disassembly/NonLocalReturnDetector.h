#pragma once

#include "core/disassembly/KnownEntryView.h"
#include "core/disassembly/PpcInstruction.h"
#include "core/image/ProgramImage.h"

#include <cstdint>
#include <span>
#include <vector>

namespace kavrel::core::disassembly {

// Finds where a function may leave other than back to its caller as it was called: a return (`blr`,
// a conditional one) with a stack pointer other than the one it was entered with, or through an LR
// that is neither the link nor what the function saved of it in its own frame; and a jump out of
// the function (a tail `b`, a `bctr` or `bcctr` the walk could not resolve) with the stack pointer
// moved or LR so changed. Hand-written longjmp (r1 and LR reloaded from a buffer), GCC's
// `__builtin_longjmp` (`lwz r1; lwz r0; mtctr r0; bctr`) and a callee that pops its caller's frame
// (`lwz r1,0(r1); lwz r0,4(r1); mtlr r0; blr`) are such exits. The translation checks each one at
// run time against the stack pointer and LR of the function's entry; every other function's
// translation is left as it is.
//
// The scan follows the walk's control flow (both ways at a conditional branch, to the blocks a `b`
// or a jump table reaches) to a fixed point, tracking in each GPR, LR and CTR the link, a constant,
// or an address in a frame: an offset from the entry stack pointer, from r11 as the function was
// entered with it, or from the stack pointer a `stwux` moved by an amount it does not know; and the
// words stored at known offsets of those frames (the back chain `stwu` or `stwux` writes, the saved
// link). A load from a known offset gives what was stored there, so `lwz r1,0(r1)`, `lwz r0,4(r1)`
// after `addi r1,r1,N`, a frame pointer in r11 or r31 and `stmw`/`lmw` all come back as they left; a
// load from anywhere else (a buffer, the caller's frame, memory a store reached through an unknown
// address, which is taken never to be the frame's own words) gives a value that is none of these. A
// call keeps r1, r2, r13-r31 and the frame's words, and leaves r0, r3-r12 and CTR unknown and LR the
// address after it; a system call (`sc`) keeps LR too. A call followed by another known function's
// entry does not return, and the path ends at it.
//
// A return leaves as called with the entry stack pointer and the link in LR; so does one with a
// stack pointer set to a constant (start-up code, with no caller), one that frees a frame of known
// size that was there at entry through the link saved in it (`addi r1,r1,16; lwz r0,20(r1)`: the
// rest of a function the map names apart, a switch's case), and one with r1 at the entry r11 and LR
// the word at 4 from it (GCC's restore-and-return runs, `_restgpr_29_x`). A jump out leaves as called
// as a return does, or with CTR holding the link (a return through CTR), or with r11 at the entry
// stack pointer and the link in its save word (GCC's `b _restgpr_29_x`), or with the stack pointer
// still in the function's own frame (a switch whose table the walk did not read).
//
// The saved link is trusted only while no store may have reached it: a store through the stack
// pointer plus an amount not known (`stwx r3,r1,r9`), or a call while an argument register holds the
// address of the entry's LR save word (`addi r3,r1,20` handed to a helper, also once such an
// address went to memory), makes every word the function stored in its frames, and the
// words above its entry stack pointer, unknown. Compiled code indexes its arrays from their own
// addresses above the stack pointer and hands out only its locals' addresses, so it keeps its link.
//
// A jump through CTR holding the link plus an amount (`mflr r9; addi r9,r9,8; mtctr r9; bctr`)
// returns to an address of the caller's code: it is checked as a return with CTR for LR. A jump to a
// run that restores and returns for the frame in r11 (GCC's `_restgpr_31_x`: loads through r11, then
// `mr r1,r11` and `blr`, read from the image) leaves as called only with r11 at the entry stack
// pointer and the link in its save word; otherwise it is checked with those two. A function that
// builds the address of one of its own instructions other than its entry (`lis r9,1f@ha; addi
// r9,r9,1f@l`) hands out a place that others may jump to with its frame in use, as a label its
// callees return to: every return and jump out of it is checked.
//
// Pure and thread-safe.
class NonLocalReturnDetector {
public:
    struct CheckedExit {
        uint32_t Address = 0;
        ReturnCheck Check = ReturnCheck::Exit;

        bool operator==(const CheckedExit&) const = default;
    };

    // The returns and jumps of the walk (its instructions in ascending address order, `entryPoint`
    // among them) that may leave as described above, in ascending address order, each with how it
    // is checked. `image` holds the code the walk's jumps out go to. `known`, the entries of the
    // known functions, tells a call that does not return: one followed by another function's
    // entry, whose code the walk went on into.
    static std::vector<CheckedExit> Find(std::span<const PpcInstruction> walk, uint32_t entryPoint,
                                         const image::ProgramImage& image, KnownEntryView known = {});
};

}  // namespace kavrel::core::disassembly
