// Which instructions of a walk are jumps through CTR with undetermined targets, and the warning that
// names them: the first few in function and address order, then how many more.

#include "core/program/UnresolvedJumps.h"

#include "core/Text.h"
#include "core/disassembly/PpcDecoder.h"

#include <gtest/gtest.h>

#include <vector>

namespace kavrel::core::program {
namespace {

using disassembly::PpcDecoder;
using disassembly::PpcInstruction;

TEST(UnresolvedJumps, OnlyJumpsThroughCtrWithoutTargets) {
    std::vector<PpcInstruction> walk{
        PpcDecoder::Decode(0x80001000u, 0x4E800420u),  // bctr
        PpcDecoder::Decode(0x80001004u, 0x4E800421u),  // bctrl
        PpcDecoder::Decode(0x80001008u, 0x4D820420u),  // beqctr (bcctr 12,2)
        PpcDecoder::Decode(0x8000100Cu, 0x4D820421u),  // beqctrl
        PpcDecoder::Decode(0x80001010u, 0x4E800020u),  // blr
        PpcDecoder::Decode(0x80001014u, 0x4E800420u),  // bctr, given its table's targets below
        PpcDecoder::Decode(0x80001018u, 0x4E800420u),  // bctr and
        PpcDecoder::Decode(0x8000101Cu, 0x4D820420u),  // beqctr through the function's link: returns
    };
    walk[5].BranchTargets = disassembly::PpcBranchTargets(0x80001000u);
    walk[6].ReturnsThroughCtr = true;
    walk[7].ReturnsThroughCtr = true;
    EXPECT_EQ(UnresolvedJumps::Find(walk), (std::vector<std::uint32_t>{0x80001000u, 0x80001008u}));
}

TEST(UnresolvedJumps, TheWarningNamesTheFirstJumpsThenCountsTheRest) {
    const auto name = [](std::uint32_t function) { return "func_" + FormatHex8(function); };
    EXPECT_EQ(UnresolvedJumps::Warning({}, name), std::nullopt);

    UnresolvedJumps::JumpMap jumps;
    jumps[0x80002000u] = {0x80002010u, 0x80002020u, 0x80002030u, 0x80002040u, 0x80002050u};
    jumps[0x80001000u] = {0x80001010u, 0x80001020u};
    jumps[0x80003000u] = {0x80003010u, 0x80003020u};
    EXPECT_EQ(UnresolvedJumps::Warning(jumps, name),
              "9 indirect jump(s) through CTR with targets the walk could not determine: func_80001000 at "
              "0x80001010, func_80001000 at 0x80001020, func_80002000 at 0x80002010, func_80002000 at 0x80002020, "
              "func_80002000 at 0x80002030, func_80002000 at 0x80002040, func_80002000 at 0x80002050, func_80003000 "
              "at 0x80003010 and 1 more. A switch among them needs its cases in the function map (see "
              "\"Troubleshooting\" in the README).");
}

}  // namespace
}  // namespace kavrel::core::program
