#pragma once

#include "core/disassembly/PpcInstruction.h"
#include "core/image/ProgramImage.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kavrel::core::disassembly {

// Recovers the case targets of a compiled switch that ends in `bctr`.
//
// The shape it knows, in address order (not control-flow order), searching back from the `bctr`:
//   table base in rBase: lis/addi, or a word loaded from a PC-relative literal pool
//                        (bl next; next: mflr rPic; lwz rOff,d1(rPic); add rPic,rPic,rOff; lwz rBase,d2(rPic))
//   bound:               cmplwi/cmpwi rIdx, N (possibly before the index is copied or scaled)
//   lwzx rT, rBase, rIdx4
//   [add rT, rT, rBase]  entries are offsets from the table base
//   mtctr rT             within six instructions of the bctr
//   bctr
// Every backward search is bounded, and a table has at most 512 entries. One entry that lands
// neither on a reached instruction nor on an aligned address inside the window rejects the whole
// table: a partial table would silently drop cases.
//
// `instructions` are the instructions reached so far in ascending address order; addresses are
// looked up in it by binary search. Stateless and thread-safe.
class JumpTableDetector {
public:
    static constexpr int MtctrSearchDistance = 6;
    static constexpr int SearchDistance = 192;
    static constexpr uint32_t MaxTableIndex = 511;

    // The distinct targets in first-seen table order, or nothing when the shape is not recognised.
    static std::optional<std::vector<uint32_t>> TryRecognize(std::span<const PpcInstruction* const> instructions,
                                                             uint32_t bctrAddress, uint32_t entryPoint,
                                                             uint64_t windowEnd, const image::ProgramImage& image);

    // The same over a plain list (tests and one-off callers).
    static std::optional<std::vector<uint32_t>> TryRecognize(std::span<const PpcInstruction> instructions,
                                                             uint32_t bctrAddress, uint32_t entryPoint,
                                                             uint64_t windowEnd, const image::ProgramImage& image);

    // Whether `instruction` may write GPR `gpr`: by the primary opcode outside opcode 31, by the
    // mnemonic and operands inside it.
    static bool DefinesGpr(const PpcInstruction& instruction, int32_t gpr);

    // A copy (mr, extsb, extsh) or a left-scaling rlwinm (ME = 31 - SH) of the index register.
    static bool IsIndexDerivation(const PpcInstruction& instruction);

    struct CompareImmediate {
        int32_t Register = 0;
        int32_t Immediate = 0;
    };
    // The register and immediate of a cmplwi / cmpwi (a leading CR field operand is skipped).
    static std::optional<CompareImmediate> TryGetCompareImmediate(const PpcInstruction& instruction);

    // The big-endian word at `address` when the image holds all four bytes.
    static std::optional<uint32_t> TryReadWord(const image::ProgramImage& image, uint32_t address);
};

}  // namespace kavrel::core::disassembly
