// The discovery heuristics over hand-encoded instruction words (decoded by the decoder) in the
// guest fixture's image, and the function-boundary interval tests.

#include "core/program/DiscoveryHeuristics.h"
#include "core/program/FunctionBoundaries.h"
#include "core/disassembly/PpcDecoder.h"
#include "core/disassembly/PpcDisassembler.h"
#include "disassembly/WalkTestImage.h"
#include "core/image/DolFile.h"
#include "core/image/ProgramImageBuilder.h"
#include "support/GuestFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace kavrel::core::program {
namespace {

using core::disassembly::PpcDecoder;
using core::disassembly::PpcInstruction;
using kavrel::testing::GuestFixture;

class Heuristics : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dol_ = std::make_unique<core::image::DolFile>(core::image::DolFile::Load(GuestFixture::DolPath()));
        image_ = std::make_shared<const core::image::ProgramImage>(
            core::image::ProgramImageBuilder::Build(*dol_, 0x80000000u, 0x1800000));
    }
    static void TearDownTestSuite() {
        image_.reset();
        dol_.reset();
    }

    DiscoveryHeuristics heuristics_{[] { return dol_.get(); }, image_};

    // Instructions at consecutive addresses from 0x80004000.
    static std::vector<PpcInstruction> Code(std::initializer_list<std::uint32_t> words) {
        std::vector<PpcInstruction> code;
        std::uint32_t address = 0x80004000u;
        for (const std::uint32_t word : words) {
            code.push_back(PpcDecoder::Decode(address, word));
            address += 4;
        }
        return code;
    }

    static inline std::unique_ptr<core::image::DolFile> dol_;
    static inline std::shared_ptr<const core::image::ProgramImage> image_;
};

// Encodings: lis rD,imm = 0x3C000000|D<<21|imm; ori rA,rS,imm = 0x60000000|S<<21|A<<16|imm;
// addi rD,rA,imm = 0x38000000|D<<21|A<<16|imm; stw rS,d(rA) = 0x90000000|S<<21|A<<16|d;
// or rA,rS,rB = 0x7C000378|S<<21|A<<16|B<<11; bl = 0x48000001|offset; b = 0x48000000|offset.
constexpr std::uint32_t Lis(int d, std::uint32_t imm) { return 0x3C000000u | (std::uint32_t(d) << 21) | imm; }
constexpr std::uint32_t Ori(int a, int s, std::uint32_t imm) {
    return 0x60000000u | (std::uint32_t(s) << 21) | (std::uint32_t(a) << 16) | imm;
}
constexpr std::uint32_t Addi(int d, int a, std::uint32_t imm) {
    return 0x38000000u | (std::uint32_t(d) << 21) | (std::uint32_t(a) << 16) | imm;
}
constexpr std::uint32_t Stw(int s, int a, std::uint32_t disp) {
    return 0x90000000u | (std::uint32_t(s) << 21) | (std::uint32_t(a) << 16) | disp;
}
constexpr std::uint32_t Or(int a, int s, int b) {
    return 0x7C000378u | (std::uint32_t(s) << 21) | (std::uint32_t(a) << 16) | (std::uint32_t(b) << 11);
}
constexpr std::uint32_t Bl(std::int32_t offset) { return 0x48000001u | (std::uint32_t(offset) & 0x03FFFFFCu); }
constexpr std::uint32_t B(std::int32_t offset) { return 0x48000000u | (std::uint32_t(offset) & 0x03FFFFFCu); }
constexpr std::uint32_t Blr = 0x4E800020u;

TEST_F(Heuristics, ExecutableAndFunctionStartTests) {
    const std::uint32_t start = GuestFixture::TextAddress;
    EXPECT_TRUE(heuristics_.LooksExecutable(start));
    EXPECT_FALSE(heuristics_.LooksExecutable(start + 2));          // not 4-aligned
    EXPECT_FALSE(heuristics_.LooksExecutable(GuestFixture::Get().BssAddress()));  // not text
    EXPECT_FALSE(heuristics_.LooksExecutable(0x80000000u));
    EXPECT_TRUE(heuristics_.LooksLikeFunctionStart(start));
    EXPECT_FALSE(heuristics_.LooksLikeFunctionStart(0x90000000u));  // outside the image
    EXPECT_FALSE(heuristics_.LooksLikeFunctionStart(GuestFixture::Get().BssAddress()));  // a zero word
}

TEST_F(Heuristics, CallbackConstantsStoredPassedAndReturned) {
    const std::uint32_t target = GuestFixture::TextAddress;  // _start: a plausible function start
    const std::uint32_t high = target >> 16;
    const std::uint32_t low = target & 0xFFFFu;
    const auto& args = DiscoveryHeuristics::ArgumentRegisters();
    struct Case {
        const char* Name;
        std::vector<PpcInstruction> Code;
        std::vector<std::uint32_t> Expected;
    };
    const std::vector<Case> cases{
        {"Stored", Code({Lis(3, high), Ori(3, 3, low), Stw(3, 1, 8)}), {target}},
        {"PassedThenForgotten", Code({Lis(3, high), Ori(3, 3, low), Bl(0x100), Stw(3, 1, 8)}), {target}},
        // A link to the next instruction is no call: it passes nothing and r3 stays known.
        {"NotPassedToALinkToTheNextInstruction", Code({Lis(3, high), Ori(3, 3, low), Bl(4)}), {}},
        {"KeptAcrossALinkToTheNextInstruction", Code({Lis(3, high), Ori(3, 3, low), Bl(4), Stw(3, 1, 8), Bl(0x100)}),
         {target, target}},
        {"Returned", Code({Lis(3, high), Ori(3, 3, low), Blr}), {target}},
        {"MovedByMr", Code({Lis(4, high), Ori(4, 4, low), Or(5, 4, 4), Stw(5, 1, 8)}), {target}},
        {"OrOfTwoRegistersForgets", Code({Lis(4, high), Ori(4, 4, low), Or(6, 4, 7), Stw(6, 1, 8)}), {}},
        {"DataAddressIsNoCode", Code({Lis(3, 0x8000), Ori(3, 3, 0x0100), Stw(3, 1, 8)}), {}},
        {"MisalignedIsNoCode", Code({Lis(3, high), Ori(3, 3, low + 2), Stw(3, 1, 8)}), {}},
        {"OverwrittenByALoad", Code({Lis(3, high), Ori(3, 3, low), 0x80630000u /* lwz r3,0(r3) */, Stw(3, 1, 8)}), {}},
        // A constant an address is computed from is data, or the high half of an address (`lis r9,x@ha;
        // addi r3,r9,x@l`, r9 alone inside the code), while the register holds it.
        {"BaseOfALoadPassed", Code({Lis(9, high), Ori(9, 9, low), 0x80690008u /* lwz r3,8(r9) */, Bl(0x100)}), {}},
        {"BaseOfAnAddressPassed", Code({Lis(9, high), Ori(9, 9, low), Addi(3, 9, 0xFE00), Bl(0x100)}), {}},
        {"BaseOfAStoreStored", Code({Lis(9, high), Ori(9, 9, low), Stw(3, 9, 8), Stw(9, 1, 8)}), {}},
        {"CompletedInPlaceByAddi", Code({Lis(3, high), Addi(3, 3, low), Stw(3, 1, 8)}), {target}},
        {"RebuiltAfterServingAsABase",
         Code({Lis(9, high), Ori(9, 9, low), Addi(3, 9, 0xFE00), Lis(9, high), Ori(9, 9, low + 4), Bl(0x100)}),
         {target + 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(heuristics_.DiscoverCallbackTargetsCore(c.Code, args, true), c.Expected);
    }
}

TEST_F(Heuristics, ConstantTracking) {
    DiscoveryHeuristics::ConstantMap map;
    const auto run = [&](std::uint32_t word) { DiscoveryHeuristics::TrackConstants(PpcDecoder::Decode(0x80004000u, word), map); };
    run(Addi(4, 0, 0x100));  // r0 reads as 0
    EXPECT_EQ(map.at("r4"), 0x100u);
    run(Or(5, 4, 4));
    EXPECT_EQ(map.at("r5"), 0x100u);
    run(Addi(6, 5, 0xFFFF));  // -1
    EXPECT_EQ(map.at("r6"), 0xFFu);
    run(Addi(7, 9, 4));  // no base
    EXPECT_FALSE(map.contains("r7"));
    run(Lis(8, 0xFFFF));
    run(Addi(8, 8, 0x8000));  // -0x8000: wraps below the high half
    EXPECT_EQ(map.at("r8"), 0xFFFE8000u);
    DiscoveryHeuristics::ClearVolatileAfterCall(map);
    EXPECT_TRUE(map.empty());
}

TEST_F(Heuristics, ConstantsMadeOnAnEmptyMap) {
    // oris rA,rS,imm = 0x64000000|S<<21|A<<16|imm. An ori/oris source r0 reads as 0, as in addi.
    struct Case {
        const char* Name;
        std::uint32_t Word;
        std::uint32_t Expected;
    };
    const Case cases[] = {
        {"li", Addi(4, 0, 0x100), 0x100u},
        {"lis", Lis(4, 0x8000), 0x80000000u},
        {"ori", Ori(4, 0, 0x10), 0x10u},
        {"oris", 0x64000000u | (4u << 16) | 0x10u, 0x100000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        DiscoveryHeuristics::ConstantMap map;
        DiscoveryHeuristics::TrackConstants(PpcDecoder::Decode(0x80004000u, c.Word), map);
        ASSERT_TRUE(map.contains("r4"));
        EXPECT_EQ(map.at("r4"), c.Expected);
    }
}

TEST_F(Heuristics, FlowTargetsAndSiblingEntries) {
    // 0x80004000: bl +0x100; b +0x8 (inside); b -> 0x80005000 (outside); beq (conditional); blr.
    const auto code = Code({Bl(0x100), B(0x8), B(0x1000 - 8), 0x41820008u, Blr});
    const auto targets = heuristics_.DiscoverTranslationTargetsCore(code, core::ir::IrFunction{});
    EXPECT_EQ(targets, (std::vector<std::uint32_t>{0x80004100u, 0x80005000u}));

    // How each target was found, for the line of one that fails: a call, a branch leaving the
    // function, a pointer the code builds (here _start, stored; a call's target found again as a
    // pointer keeps its first kind).
    using Kind = DiscoveryHeuristics::TargetKind;
    const std::uint32_t start = GuestFixture::TextAddress;
    const auto found = Code({Bl(0x100), Lis(3, start >> 16), Ori(3, 3, start & 0xFFFFu), Stw(3, 1, 8),
                             Lis(4, 0x8000), Ori(4, 4, 0x4100), Stw(4, 1, 12), B(0x1000 - 28)});
    std::vector<Kind> kinds{Kind::Call};  // replaced, not appended to
    EXPECT_EQ(heuristics_.DiscoverTranslationTargetsCore(found, core::ir::IrFunction{}, &kinds),
              (std::vector<std::uint32_t>{0x80004100u, 0x80005000u, start}));
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Call, Kind::Branch, Kind::Pointer}));

    // A branch and link to its own next instruction only sets LR: no function starts there, whether
    // mflr reads LR at once, later or never, and for the conditional forms too. A link anywhere else
    // is a call, even into the function's own code.
    constexpr std::uint32_t MflrR12 = 0x7D8802A6u;
    constexpr std::uint32_t Lwz5 = 0x80A30000u;      // lwz r5,0(r3)
    constexpr std::uint32_t Addi5 = 0x38A50001u;     // addi r5,r5,1
    constexpr std::uint32_t BclAlways = 0x429F0005u;  // bcl 20,31,+4
    constexpr std::uint32_t BnelCr1 = 0x40860005u;    // bnel cr1,+4
    struct LinkCase {
        const char* Name;
        std::vector<PpcInstruction> Code;
        std::vector<std::uint32_t> Expected;
    };
    const LinkCase links[] = {
        {"BlThenMflr", Code({Bl(4), MflrR12, Bl(0x100), Blr}), {0x80004108u}},
        {"BlThenMflrTwoLater", Code({Bl(4), Lwz5, Addi5, MflrR12, Blr}), {}},
        {"BlWithoutMflr", Code({Bl(4), Blr}), {}},
        {"BlAsTheLastInstruction", Code({Blr, Bl(4)}), {}},
        {"BclAlwaysThenMflrLater", Code({BclAlways, Lwz5, MflrR12, Blr}), {}},
        {"ConditionalLink", Code({BnelCr1, Lwz5, MflrR12, Blr}), {}},
        {"BlPastTheNextInstruction", Code({Bl(8), Lwz5, MflrR12, Blr}), {0x80004008u}},
    };
    for (const LinkCase& c : links) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(heuristics_.DiscoverTranslationTargetsCore(c.Code, core::ir::IrFunction{}), c.Expected);
    }

    // A branch to a "stwu r1" of the function's own code is a sibling's prologue; one back to the
    // entry is not.
    core::translation::FunctionDiscoveryResult discovery;
    discovery.EntryPoint = 0x80004000u;
    discovery.Instructions = std::make_shared<const std::vector<PpcInstruction>>(
        Code({0x9421FFF0u /* stwu r1,-16(r1) */, B(0x8), Blr, 0x9421FFE0u, B(-0x10)}));
    EXPECT_EQ(DiscoveryHeuristics::DiscoverSwallowedSiblingEntries(discovery), (std::vector<std::uint32_t>{0x8000400Cu}));
}

// Walked code (the walk decides what a branch and link is from the code at its target): no function
// starts where the code reads the link as a value and runs on, and such a link passes no pointers;
// a link to code that returns through it is a call, conditional or not.
TEST_F(Heuristics, NoFunctionStartsWhereTheLinkIsRead) {
    KAVREL_REQUIRE_PPC_TOOLS();
    using core::disassembly::testing::CodeBase;
    const std::uint32_t start = GuestFixture::TextAddress;  // a text address of the fixture's DOL
    const std::string pointerInR9 = "lis r9, " + std::to_string(start >> 16) + "\nori r9, r9, " +
                                    std::to_string(start & 0xFFFFu) + "\n";
    struct Case {
        const char* Name;
        std::string Source;
        std::vector<std::uint32_t> Expected;
    };
    const Case cases[] = {
        {"ReadPastADataWord", "bl .Lr\n.long 0x3F800000\n.Lr: mflr r4\nlwz r5, 0(r4)\nmtlr r0\nblr\n", {}},
        {"ReadPastAnInstruction", "mflr r0\nbl .Lr\nnop\n.Lr: mflr r4\nsubf r3, r6, r4\nmtlr r0\nblr\n", {}},
        {"ConditionalReadPastAnInstruction", "cmpwi r3, 0\nbeql .Lr\nnop\n.Lr: mflr r4\nlwz r5, 0(r4)\nmtlr r0\nblr\n", {}},
        {"NoPointerPassedToALinkThatIsRead", pointerInR9 + "bl .Lr\nnop\n.Lr: mflr r4\nlwz r5, 0(r4)\nmtlr r0\nblr\n", {}},
        {"ControlPointerPassedToACall", pointerInR9 + "bl .Ls\nblr\n.Ls: li r3, 5\nblr\n", {CodeBase + 16, start}},
        {"ControlLeafSubroutine", "bl .Ls\nblr\n.Ls: li r3, 5\nblr\n", {CodeBase + 8}},
        {"ControlConditionalLeafSubroutine", "cmpwi r3, 0\nbeql .Ls\nblr\n.Ls: li r3, 5\nblr\n", {CodeBase + 12}},
        {"ControlFramedSubroutine",
         "bl .Ls\nblr\n.Ls: stwu r1, -16(r1)\nmflr r0\nstw r0, 20(r1)\nlwz r0, 20(r1)\nmtlr r0\naddi r1, r1, 16\nblr\n",
         {CodeBase + 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The pointer's target holds an instruction, so that it looks like a function's start.
        const auto image = std::make_shared<const core::image::ProgramImage>(
            core::disassembly::testing::MakeCodeImage(c.Source, {{start, {0x60000000u}}}));
        const DiscoveryHeuristics heuristics{[] { return dol_.get(); }, image};
        const auto walked = core::disassembly::PpcDisassembler::DisassembleFunctionCore(*image, CodeBase, 100, 0x100);
        ASSERT_TRUE(walked.has_value());
        EXPECT_EQ(heuristics.DiscoverTranslationTargetsCore(*walked, core::ir::IrFunction{}), c.Expected);
    }
}

TEST_F(Heuristics, FlowTargetsAndSiblingEntriesOfAListOutOfAddressOrder) {
    // The same code listed backwards: a branch inside the function is still no target.
    auto code = Code({Bl(0x100), B(0x8), B(0x1000 - 8), 0x41820008u, Blr});
    std::reverse(code.begin(), code.end());
    EXPECT_EQ(heuristics_.DiscoverTranslationTargetsCore(code, core::ir::IrFunction{}),
              (std::vector<std::uint32_t>{0x80005000u, 0x80004100u}));

    // Out of order and with 0x8000400C listed twice: the first instruction listed there decides.
    const auto base = Code({0x9421FFF0u /* stwu r1,-16(r1) */, B(0x8), Blr, 0x9421FFE0u});
    const PpcInstruction li = PpcDecoder::Decode(0x8000400Cu, 0x38600000u /* li r3,0 */);
    struct Case {
        const char* Name;
        std::vector<PpcInstruction> Instructions;
        std::vector<std::uint32_t> Expected;
    };
    const Case cases[] = {
        {"PrologueListedFirst", {base[3], base[0], li, base[2], base[1]}, {0x8000400Cu}},
        {"OtherInstructionListedFirst", {li, base[0], base[3], base[2], base[1]}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        core::translation::FunctionDiscoveryResult discovery;
        discovery.EntryPoint = 0x80004000u;
        discovery.Instructions = std::make_shared<const std::vector<PpcInstruction>>(c.Instructions);
        EXPECT_EQ(DiscoveryHeuristics::DiscoverSwallowedSiblingEntries(discovery), c.Expected);
    }
}

TEST(FunctionBoundaries, RangesAndInteriorTests) {
    EXPECT_EQ(FunctionBoundaries::CoalesceInstructionRanges({0x108, 0x100, 0x104, 0x110, 0x104}),
              (std::vector<std::uint32_t>{0x100, 0x10C, 0x110, 0x114}));
    EXPECT_TRUE(FunctionBoundaries::CoalesceInstructionRanges(std::vector<std::uint32_t>{}).empty());

    const std::vector<std::uint32_t> ranges{0x100, 0x10C, 0x110, 0x114};
    const std::vector<std::uint32_t> inGap{0x10C};
    const std::vector<std::uint32_t> inside{0x104};
    const std::vector<std::uint32_t> misaligned{0x106};
    const std::vector<std::uint32_t> own{0x100};
    EXPECT_FALSE(FunctionBoundaries::CoversInteriorInstruction(ranges, 0x100, inGap));
    EXPECT_TRUE(FunctionBoundaries::CoversInteriorInstruction(ranges, 0x100, inside));
    EXPECT_FALSE(FunctionBoundaries::CoversInteriorInstruction(ranges, 0x100, misaligned));
    EXPECT_FALSE(FunctionBoundaries::CoversInteriorInstruction(ranges, 0x100, own));

    // The span test sees the gap; an entry exactly at the end is outside.
    const std::vector<std::uint32_t> known{0x100, 0x10C, 0x200};
    EXPECT_TRUE(FunctionBoundaries::ContainsInteriorBoundary(0x100, 0x114, known));
    EXPECT_FALSE(FunctionBoundaries::ContainsInteriorBoundary(0x100, 0x10C, known));
    EXPECT_FALSE(FunctionBoundaries::ContainsInteriorBoundary(0x200, 0x200, known));

    const std::map<std::uint32_t, std::vector<std::uint32_t>> byEntry{
        {0x100, {0x100, 0x120}}, {0x110, {0x110, 0x120}}, {0x200, {0x200, 0x204}}};
    EXPECT_EQ(FunctionBoundaries::ComputeInteriorEntryPoints(byEntry), (std::set<std::uint32_t>{0x110}));
}

}  // namespace
}  // namespace kavrel::core::program
