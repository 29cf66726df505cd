// The guest memory range lowering on tables of small functions (before -> after, as IR text):
// what becomes a range and resolved accesses, how adjacent accesses pair, and what must stay a
// plain access (hardware registers, offsets beyond 32 bits, accesses a call or a redefinition of
// the base separates from the range).

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "EmitterTestSupport.h"
#include "core/codegen/PreEmissionIrFacts.h"
#include "core/codegen/GuestMemoryRangeLowering.h"

namespace kavrel::testing::codegen {
namespace {

using irb::C;
using irb::R;
namespace ir = core::ir;
using Lowering = cg::GuestMemoryRangeLowering;

// Joins a range name and an offset into the form the expected lines use: At("guest_range_0", 8)
// gives "guest_range_0@8".
std::string At(const std::string& range, std::int32_t offset) { return range + "@" + std::to_string(offset); }

// Resolved records in a compact form; everything else as the analysis tests print it.
std::string Text(const ir::IrInstruction& instruction) {
    // The resolved forms are spelled compactly so each case table fits one line per instruction. A
    // range declaration prints its base, lowest offset and length, then "r" and/or "w" for the
    // access it needs. So "range r3 0 len 32 r" is a read-only range starting at r3+0.
    if (const auto* r = ir::IrGetIf<ir::IrResolveGuestMemoryRange>(instruction)) {
        return r->Destination + " = range " + irb::Text(r->Base) + " " + std::to_string(r->MinOffset) + " len " +
               std::to_string(r->Length) + (r->NeedsReadAccess ? " r" : "") + (r->NeedsWriteAccess ? " w" : "");
    }
    // A resolved load keeps the original address next to its place in the range, so the
    // expectations also check that the address the access came from was not lost, e.g. "rload
    // guest_range_0@8 [r3+8] 4".
    if (const auto* r = ir::IrGetIf<ir::IrResolvedLoad>(instruction)) {
        return r->Destination + " = rload " + At(r->Range, r->RangeOffset) + " " + irb::Text(r->OriginalAddress) + " " +
               std::to_string(r->SizeBytes);
    }
    // Resolved store: range place, original address, source, size; the store has no destination,
    // so the line starts with the record name.
    if (const auto* r = ir::IrGetIf<ir::IrResolvedStore>(instruction)) {
        return "rstore " + At(r->Range, r->RangeOffset) + " " + irb::Text(r->OriginalAddress) + " " +
               irb::Text(r->Source) + " " + std::to_string(r->SizeBytes);
    }
    // A pair prints both destinations, both original addresses and the size of one element, not of
    // the pair. "desc" marks a pair whose first member has the higher address; its range offset is
    // then the lower of the two, e.g. loads at 8 then 4 print "@4 ... desc".
    if (const auto* r = ir::IrGetIf<ir::IrResolvedLoadPair>(instruction)) {
        return r->FirstDestination + ", " + r->SecondDestination + " = rload2 " + At(r->Range, r->RangeOffset) + " " +
               irb::Text(r->FirstOriginalAddress) + " " + irb::Text(r->SecondOriginalAddress) + " " +
               std::to_string(r->ElementSizeBytes) + (r->Descending ? " desc" : "");
    }
    // Same layout as the load pair, with the two sources printed after the two addresses.
    if (const auto* r = ir::IrGetIf<ir::IrResolvedStorePair>(instruction)) {
        return "rstore2 " + At(r->Range, r->RangeOffset) + " " + irb::Text(r->FirstOriginalAddress) + " " +
               irb::Text(r->SecondOriginalAddress) + " " + irb::Text(r->FirstSource) + " " +
               irb::Text(r->SecondSource) + " " + std::to_string(r->ElementSizeBytes) + (r->Descending ? " desc" : "");
    }
    if (const auto* r = ir::IrGetIf<ir::IrResolvedPsqLoad>(instruction)) {
        return r->Destination + " = rpsql " + At(r->Range, r->RangeOffset) + " " + irb::Text(r->OriginalAddress) +
               " w" + std::to_string(r->W) + " i" + std::to_string(r->I) +
               (r->KnownGqr ? " known " + core::FormatHex8(*r->KnownGqr) : "") + (r->GuardKnownGqr ? " guarded" : "");
    }
    // Quantised store, printed like the quantised load with the source register after the original
    // address.
    if (const auto* r = ir::IrGetIf<ir::IrResolvedPsqStore>(instruction)) {
        return "rpsqst " + At(r->Range, r->RangeOffset) + " " + irb::Text(r->OriginalAddress) + " " +
               irb::Text(r->Source) + " w" + std::to_string(r->W) + " i" + std::to_string(r->I) +
               (r->KnownGqr ? " known " + core::FormatHex8(*r->KnownGqr) : "") + (r->GuardKnownGqr ? " guarded" : "");
    }
    // A trace prints only "trace", so expectations do not depend on its address or disassembly
    // text.
    if (ir::IrIs<ir::IrTracePpc>(instruction)) return "trace";
    // Anything not resolved prints as the shared IR printer does, e.g. "r5 = load [r4+-4]" or "[]
    // = call 0x80001234()".
    return irb::Text(instruction);
}

// Prefixes each line with its block label, e.g. "0x100: return", so the function-wide expectations
// also show which block an instruction ended up in.
std::vector<std::string> Lines(const ir::IrFunction& function) {
    std::vector<std::string> lines;
    for (const auto& block : *function.Blocks) {
        for (const auto& instruction : *block.Instructions) lines.push_back(block.Label + ": " + Text(instruction));
    }
    return lines;
}

// Unlabelled form for a single instruction list, used where the block layer or pairing is called
// on its own.
std::vector<std::string> Lines(const std::vector<ir::IrInstruction>& instructions) {
    std::vector<std::string> lines;
    for (const auto& instruction : instructions) lines.push_back(Text(instruction));
    return lines;
}

// Size defaults to 4 bytes. An offset of 0 prints as "[r3]", any other as "[r3+off]", negatives as
// "[r3+-4]".
ir::IrInstruction Load(std::string destination, std::string base, std::int32_t offset, std::int32_t size = 4) {
    return ir::IrLoad{std::move(destination), ir::IrAddress{std::move(base), offset}, size};
}
// The source is always a register operand; size defaults to 4 bytes.
ir::IrInstruction Store(std::string base, std::int32_t offset, std::string source, std::int32_t size = 4) {
    return ir::IrStore{ir::IrAddress{std::move(base), offset}, R(std::move(source)), size};
}
// A call with no destination to a guest address. The expectations show it ends a segment: loads on
// either side of it never share a range.
ir::IrInstruction GuestCall() { return irb::Call("", "0x80001234"); }
// A trace record. Its address and text are never printed, so only its position in the list
// matters.
ir::IrInstruction Trace() { return ir::IrTracePpc{0x80001000u, "lwz r4,0(r3)", "0x80830000"}; }
// The target is a parameter so the same helper also builds calls whose names carry a known GQR, in
// mixed case and with spaces, which the block table expects to be read as known values.
ir::IrInstruction PsqL(std::string destination, std::string address, int w, int i,
                       std::string target = "PPC_PsqL") {
    return irb::Call(std::move(destination), std::move(target), {R(std::move(address)), C(w), C(i)});
}
// Quantised store call: address, source, W, I, in that argument order; the destination is empty.
ir::IrInstruction PsqSt(std::string address, std::string source, int w, int i, std::string target = "PPC_PsqSt") {
    return irb::Call("", std::move(target), {R(std::move(address)), R(std::move(source)), C(w), C(i)});
}

// n 4-byte loads r<first>.. from base at 0, 4, 8, ...
std::vector<ir::IrInstruction> Loads(const std::string& base, int n, int first = 4, std::int32_t start = 0) {
    // For example, Loads("r3", 8) gives r4..r11 at offsets 0..28, so a range over them has length
    // 28 + 4 = 32.
    std::vector<ir::IrInstruction> list;
    for (int k = 0; k < n; ++k) list.push_back(Load("r" + std::to_string(first + k), base, start + 4 * k));
    return list;
}

// One block-layer case: the input list, the minimum passed to LowerBlock, and the expected lines
// after lowering and pairing.
struct BlockCase {
    std::string Name;
    std::vector<ir::IrInstruction> Before;
    // How many accesses a group needs before it becomes a range. Seven loads stay plain with 8 and
    // are lowered with 2.
    int Minimum;
    // Empty: nothing is lowered (the list comes back as it was).
    std::vector<std::string> After;
    // Forwarded to LowerBlock. No case in the block table sets it; the quantised test passes it
    // directly instead.
    bool ExcludePairedSingles = false;
};

// The block layer and pairing, as Lower runs them on one block.
std::vector<ir::IrInstruction> LowerAndPair(const std::vector<ir::IrInstruction>& list, int minimum,
                                            bool excludePairedSingles = false,
                                            const cg::KnownConstantMap& known = {}) {
    // The counter numbers the ranges, so starting it at 0 makes the first one guest_range_0.
    // LowerBlock advances it through the reference. Passing true to CombineAdjacentLoads lets
    // traces stand between the members of a pair.
    int counter = 0;
    return Lowering::CombineAdjacentLoads(Lowering::LowerBlock(list, counter, minimum, excludePairedSingles, known),
                                          true);
}

// The block layer on straight-line lists: grouping by base, the 4096-byte length limit, what
// splits a group, and which accesses pair.
TEST(GuestMemoryRangeLowering, BlockLayerGroupsAccessesOfOneBase) {
    // Length is the highest offset plus its size minus the lowest offset. Loads at 0 and 4096
    // would need 4100 bytes and stay plain, while 0 and 4092 need exactly 4096. Stores at 4, 0, 8,
    // 10 span 0..12; the 4-byte pair comes out descending because the store at 4 comes first.
    const std::vector<BlockCase> cases{
        {"eight loads become one range and four pairs",
         Loads("r3", 8),
         8,
         {"guest_range_0 = range r3 0 len 32 r", "r4, r5 = rload2 guest_range_0@0 [r3] [r3+4] 4",
          "r6, r7 = rload2 guest_range_0@8 [r3+8] [r3+12] 4", "r8, r9 = rload2 guest_range_0@16 [r3+16] [r3+20] 4",
          "r10, r11 = rload2 guest_range_0@24 [r3+24] [r3+28] 4"}},
        {"seven loads are too few for eight", Loads("r3", 7), 8, {}},
        {"seven loads are enough for two",
         Loads("r3", 7),
         2,
         {"guest_range_0 = range r3 0 len 28 r", "r4, r5 = rload2 guest_range_0@0 [r3] [r3+4] 4",
          "r6, r7 = rload2 guest_range_0@8 [r3+8] [r3+12] 4", "r8, r9 = rload2 guest_range_0@16 [r3+16] [r3+20] 4",
          "r10 = rload guest_range_0@24 [r3+24] 4"}},
        {"a range longer than 4096 bytes is not made", {Load("r4", "r3", 0), Load("r5", "r3", 4096)}, 2, {}},
        {"exactly 4096 bytes is",
         {Load("r4", "r3", 0), Load("r5", "r3", 4092)},
         2,
         {"guest_range_0 = range r3 0 len 4096 r", "r4 = rload guest_range_0@0 [r3] 4",
          "r5 = rload guest_range_0@4092 [r3+4092] 4"}},
        {"a store over a loaded word keeps the loads plain",
         {Load("r4", "r3", 0), Store("r3", 8, "r6"), Load("r5", "r3", 8)},
         2,
         {}},
        {"a store beside the loaded words does not",
         {Load("r4", "r3", 0), Store("r3", 16, "r6"), Load("r5", "r3", 8)},
         2,
         {"guest_range_0 = range r3 0 len 12 r", "r4 = rload guest_range_0@0 [r3] 4", "store [r3+16] r6",
          "r5 = rload guest_range_0@8 [r3+8] 4"}},
        {"an address temporary joins its root, the range starts from the temporary",
         {irb::Bin("t1", R("r3"), "add", C(16)), Load("r4", "t1", 0), Load("r5", "r3", 20)},
         2,
         {"t1 = r3 add 16", "guest_range_0 = range t1 0 len 8 r", "r4, r5 = rload2 guest_range_0@0 [t1] [r3+20] 4"}},
        {"a non-affine redefinition of the base starts a new root",
         {Load("r4", "r3", 0), irb::Bin("r3", R("r3"), "or", C(1)), Load("r5", "r3", 4)},
         2,
         {}},
        {"SSA versions of a register share a root until it is redefined",
         {Load("r4_1", "r3_0", 0), irb::Bin("r3_1", R("r3_0"), "add", C(8)), Load("r5_1", "r3_1", -4)},
         2,
         // (a register definition may not move between the members of a pair)
         {"guest_range_0 = range r3_0 0 len 8 r", "r4_1 = rload guest_range_0@0 [r3_0] 4", "r3_1 = r3_0 add 8",
          "r5_1 = rload guest_range_0@4 [r3_1+-4] 4"}},
        {"a direct guest call splits the segment", {Load("r4", "r3", 0), GuestCall(), Load("r5", "r3", 4)}, 2, {}},
        {"a helper that writes no GPR does not",
         {Load("r4", "r3", 0), irb::Call("f1", "PPC_Fadds", {R("f1"), R("f2")}), Load("r5", "r3", 8)},
         2,
         {"guest_range_0 = range r3 0 len 12 r", "r4 = rload guest_range_0@0 [r3] 4",
          "[f1] = call PPC_Fadds(f1, f2)", "r5 = rload guest_range_0@8 [r3+8] 4"}},
        {"stores group on their own and pair",
         {Store("r3", 4, "r5"), Store("r3", 0, "r4"), Store("r3", 8, "r6", 2), Store("r3", 10, "r7", 2)},
         2,
         {"guest_range_0 = range r3 0 len 12 w", "rstore2 guest_range_0@0 [r3+4] [r3] r5 r4 4 desc",
          "rstore2 guest_range_0@8 [r3+8] [r3+10] r6 r7 2"}},
        {"8-byte and 1-byte accesses never pair",
         {Load("f1", "r3", 0, 8), Load("f2", "r3", 8, 8), Load("r4", "r3", 16, 1), Load("r5", "r3", 17, 1)},
         2,
         {"guest_range_0 = range r3 0 len 18 r", "f1 = rload guest_range_0@0 [r3] 8",
          "f2 = rload guest_range_0@8 [r3+8] 8", "r4 = rload guest_range_0@16 [r3+16] 1",
          "r5 = rload guest_range_0@17 [r3+17] 1"}},
        {"quantised accesses join a range",
         {PsqL("f1", "r3", 0, 2), irb::Bin("t1", R("r3"), "add", C(8)), PsqSt("t1", "f1", 1, 3),
          PsqL("f2", "r3", 1, 5, "PPC_PsqLKnownGuarded_ 00040004 "), PsqL("f3", "r3", 0, 0, "PPC_PsqLKnown_zz"),
          PsqSt("t1", "f2", 0, 6, "PPC_PsqStKnown_7"), irb::Bin("t2", R("r3"), "add", C(16)),
          PsqSt("t2", "f3", 1, 1, "ppc_psqstknownguarded_00060006")},
         2,
         {"guest_range_0 = range r3 0 len 8 r", "f1 = rpsql guest_range_0@0 r3 w0 i2", "t1 = r3 add 8",
          "guest_range_1 = range t1 0 len 12 w", "rpsqst guest_range_1@0 t1 f1 w1 i3",
          "f2 = rpsql guest_range_0@0 r3 w1 i5 known 00040004 guarded", "f3 = rpsql guest_range_0@0 r3 w0 i0",
          "rpsqst guest_range_1@0 t1 f2 w0 i6 known 00000007", "t2 = r3 add 16",
          "rpsqst guest_range_1@8 t2 f3 w1 i1 known 00060006 guarded"}},
    };
    // Each case lowers a fresh copy with its own counter, so range names restart at guest_range_0.
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.Name);
        int counter = 0;
        // An empty known-constant map, so no access is treated as a proven hardware register here.
        const auto lowered = Lowering::LowerBlock(c.Before, counter, c.Minimum, c.ExcludePairedSingles, {});
        const auto after = Lowering::CombineAdjacentLoads(lowered, true);
        // An empty expectation means the list must come back unchanged and no range name may have
        // been used up, checked by the counter staying 0.
        if (c.After.empty()) {
            EXPECT_EQ(Lines(after), Lines(c.Before));
            EXPECT_EQ(counter, 0);
        } else {
            EXPECT_EQ(Lines(after), c.After);
        }
    }
}

// The quantised store's group is a store group of its own: its range is write-only.
TEST(GuestMemoryRangeLowering, QuantisedStoresAndExclusion) {
    // Two quantised stores through r3 and two quantised loads through r4. Only the stores become a
    // range, which is write-only with length 8; the loads through r4 stay plain calls in the
    // expected output.
    const std::vector<ir::IrInstruction> list{PsqSt("r3", "f1", 0, 1), PsqSt("r3", "f2", 0, 1),
                                              PsqL("f3", "r4", 0, 1), PsqL("f4", "r4", 1, 9)};
    EXPECT_EQ(Lines(LowerAndPair(list, 2)),
              (std::vector<std::string>{"guest_range_0 = range r3 0 len 8 w", "rpsqst guest_range_0@0 r3 f1 w0 i1",
                                        "rpsqst guest_range_0@0 r3 f2 w0 i1", "[f3] = call PPC_PsqL(r4, 0, 1)",
                                        "[f4] = call PPC_PsqL(r4, 1, 9)"}));
    // With paired singles excluded, neither quantised stores nor quantised loads are lowered, so
    // the list returns unchanged.
    EXPECT_EQ(Lines(LowerAndPair(list, 2, true)), Lines(list));
    // W above 1, a register GQR index, too few arguments and a load without a result are no accesses.
    for (const ir::IrInstruction& call :
         {PsqL("f1", "r3", 2, 0), irb::Call("f1", "PPC_PsqL", {R("r3"), C(0), R("r5")}),
          irb::Call("f1", "PPC_PsqL", {R("r3"), C(0)}), PsqL("", "r3", 0, 0)}) {
        // TryCreate turns a single instruction into an access description. Each of these four
        // calls must be rejected, so none of them can ever join a range.
        EXPECT_FALSE(Lowering::Access::TryCreate(call, 0).has_value()) << Text(call);
    }
}

// An addis of 0x8000 puts the base 2 GiB away: accesses whose offset from the root then leaves
// 32 bits stay plain, the others still group.
TEST(GuestMemoryRangeLowering, OffsetsBeyond32BitsStayPlain) {
    // r4 is r3 - 2^31. Measured from r3, the loads sit at -2147483652, -2147483648, -2147483644
    // and -2147483656. Only the middle two fit in a signed 32-bit offset, so only r6 and r7 are
    // lowered and paired.
    const std::vector<ir::IrInstruction> list{irb::Bin("r4", R("r3"), "add", C(-2147483648LL)), Load("r5", "r4", -4),
                                              Load("r6", "r4", 0), Load("r7", "r4", 4), Load("r8", "r4", -8)};
    EXPECT_EQ(Lines(LowerAndPair(list, 2)),
              (std::vector<std::string>{"r4 = r3 add -2147483648", "r5 = load [r4+-4]",
                                        "guest_range_0 = range r4 0 len 8 r",
                                        "r6, r7 = rload2 guest_range_0@0 [r4] [r4+4] 4", "r8 = load [r4+-8]"}));
    // Through the whole pass with an address temporary, which the function-wide layer follows to r3
    // (it keeps an architectural register as a root of its own).
    const auto function = irb::OneBlock({irb::Bin("t4", R("r3"), "add", C(-2147483648LL)), Load("r5", "t4", -4),
                                         Load("r6", "t4", 0), Load("r7", "t4", 4), Load("r8", "t4", -8)});
    // Here t4 is followed to r3, so the range is declared on r3 with lowest offset -2147483648 and
    // the length 8 of the two loads that fit. The accesses still print their original t4
    // addresses.
    EXPECT_EQ(Lines(Lowering::Lower(function, 2, true, true)),
              (std::vector<std::string>{"0x100: t4 = r3 add -2147483648", "0x100: r5 = load [t4+-4]",
                                        "0x100: guest_range_0 = range r3 -2147483648 len 8 r",
                                        "0x100: r6, r7 = rload2 guest_range_0@0 [t4] [t4+4] 4",
                                        "0x100: r8 = load [t4+-8]", "0x100: return"}));
    // The constant as an unsigned 0x80000000 is no 32-bit displacement: r4 becomes a root of its own.
    const std::vector<ir::IrInstruction> unsignedForm{irb::Bin("r4", R("r3"), "add", C(0x80000000LL)),
                                                      Load("r5", "r4", -4), Load("r6", "r4", 0)};
    // 2147483648 does not fit in a signed 32-bit value, so r4 is not taken as an alias of r3. The
    // group is measured from r4 itself, from -4 to +4, giving "range r4 -4 len 8".
    EXPECT_EQ(Lines(LowerAndPair(unsignedForm, 2)),
              (std::vector<std::string>{"r4 = r3 add 2147483648", "guest_range_0 = range r4 -4 len 8 r",
                                        "r5, r6 = rload2 guest_range_0@0 [r4+-4] [r4] 4"}));
}

// A base holding a known constant in the hardware register window keeps all its loads and stores
// plain, even though there are enough of them to pass the minimum.
TEST(GuestMemoryRangeLowering, HardwareRegistersNeverJoinARange) {
    const auto function =
        irb::OneBlock({irb::Assign("r5", C(0xCC008000LL)), Load("r6", "r5", 0), Load("r7", "r5", 4),
                       Store("r5", 0, "r6"), Store("r5", 0, "r7")});
    // Compared as whole functions, so the return is the input with nothing added, not even a range
    // declaration.
    EXPECT_TRUE(Lowering::Lower(function, 2, true, true) == function);
    // The known constants come from the function itself, which shows that r5 = 0xCC008000 is
    // enough to prove the first load a hardware access.
    const cg::KnownConstantMap known = cg::PreEmissionIrFacts::BuildKnownUIntConstants(function);
    EXPECT_TRUE(Lowering::IsProvenHardwareRegisterAccess((*(*function.Blocks)[0].Instructions)[1], known));
    // 0xCDFFFFFC is still in the window, 0xCE000000 is not.
    const auto edge = irb::OneBlock({irb::Assign("r5", C(0xCDFFFFFCLL)), Load("r6", "r5", 0), Load("r7", "r5", 4)});
    // The load at 0xCDFFFFFC is inside the window and never joins, which leaves at most one
    // candidate, fewer than the minimum 2, so both loads stay plain. The constant prints in
    // decimal.
    EXPECT_EQ(Lines(Lowering::Lower(edge, 2, true, true)),
              (std::vector<std::string>{"0x100: r5 = 3456106492", "0x100: r6 = load [r5]",
                                        "0x100: r7 = load [r5+4]", "0x100: return"}));
}

// CombineAdjacentLoads on its own: which resolved accesses pair and what may stand between the two
// members.
TEST(GuestMemoryRangeLowering, PairingAndWhatMayStandBetween) {
    // Builds a resolved load whose range offset equals its address offset from r3, so pairing is
    // tested without running the block layer first.
    const auto resolved = [](std::string destination, std::int32_t offset, std::int32_t size = 4,
                             std::string range = "guest_range_0") {
        return ir::IrInstruction(
            ir::IrResolvedLoad{std::move(destination), std::move(range), ir::IrAddress{"r3", offset}, offset, size});
    };
    // Traces is passed straight to CombineAdjacentLoads as the switch for allowing a trace between
    // the members of a pair.
    struct PairCase {
        std::string Name;
        std::vector<ir::IrInstruction> Before;
        bool Traces;
        std::vector<std::string> After;
    };
    // A pair needs the same range, the same size and offsets exactly one element apart, in either
    // order. An instruction between them may stay only if it neither reads nor redefines the first
    // result and defines no register; a temporary such as t1 may be defined there. Of three loads
    // in a row, the first two pair.
    const std::vector<PairCase> cases{
        {"descending", {resolved("r4", 8), resolved("r5", 4)}, true,
         {"r4, r5 = rload2 guest_range_0@4 [r3+8] [r3+4] 4 desc"}},
        {"a trace between, traces allowed", {resolved("r4", 0), Trace(), resolved("r5", 4)}, true,
         {"trace", "r4, r5 = rload2 guest_range_0@0 [r3] [r3+4] 4"}},
        {"a trace between, traces not allowed", {resolved("r4", 0), Trace(), resolved("r5", 4)}, false,
         {"r4 = rload guest_range_0@0 [r3] 4", "trace", "r5 = rload guest_range_0@4 [r3+4] 4"}},
        {"an address calculation between",
         {resolved("r4", 0), irb::Bin("t1", R("r6"), "add", C(4)), resolved("r5", 4)},
         true,
         {"t1 = r6 add 4", "r4, r5 = rload2 guest_range_0@0 [r3] [r3+4] 4"}},
        {"a reader of the first result between",
         {resolved("r4", 0), irb::Bin("t1", R("r4"), "add", C(4)), resolved("r5", 4)},
         true,
         {"r4 = rload guest_range_0@0 [r3] 4", "t1 = r4 add 4", "r5 = rload guest_range_0@4 [r3+4] 4"}},
        {"a register definition between",
         {resolved("r4", 0), irb::Bin("r6", R("r6"), "add", C(4)), resolved("r5", 4)},
         true,
         {"r4 = rload guest_range_0@0 [r3] 4", "r6 = r6 add 4", "r5 = rload guest_range_0@4 [r3+4] 4"}},
        {"a redefinition of the first result between",
         {resolved("t4", 0), irb::Assign("t4", C(1)), resolved("r5", 4)},
         true,
         {"t4 = rload guest_range_0@0 [r3] 4", "t4 = 1", "r5 = rload guest_range_0@4 [r3+4] 4"}},
        {"different ranges", {resolved("r4", 0), resolved("r5", 4, 4, "guest_range_1")}, true,
         {"r4 = rload guest_range_0@0 [r3] 4", "r5 = rload guest_range_1@4 [r3+4] 4"}},
        {"not adjacent", {resolved("r4", 0), resolved("r5", 8)}, true,
         {"r4 = rload guest_range_0@0 [r3] 4", "r5 = rload guest_range_0@8 [r3+8] 4"}},
        {"halfwords", {resolved("r4", 2, 2), resolved("r5", 0, 2)}, true,
         {"r4, r5 = rload2 guest_range_0@0 [r3+2] [r3] 2 desc"}},
        {"three in a row pair the first two",
         {resolved("r4", 0), resolved("r5", 4), resolved("r6", 8)},
         true,
         {"r4, r5 = rload2 guest_range_0@0 [r3] [r3+4] 4", "r6 = rload guest_range_0@8 [r3+8] 4"}},
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The second argument comes from the case, so the same trace-between input is checked both
        // with and without traces allowed.
        EXPECT_EQ(Lines(Lowering::CombineAdjacentLoads(c.Before, c.Traces)), c.After);
    }
    // A store pair must not move its first store past a redefinition of its source.
    const std::vector<ir::IrInstruction> stores{
        ir::IrResolvedStore{"guest_range_0", ir::IrAddress{"r3", 0}, 0, R("t1"), 4},
        irb::Bin("t1", R("t1"), "add", C(1)),
        ir::IrResolvedStore{"guest_range_0", ir::IrAddress{"r3", 4}, 4, R("t1"), 4}};
    // Pairing would move the first store down to the second, past the change of t1, and so store
    // the new value. The list must therefore come back exactly as it was.
    EXPECT_EQ(Lines(Lowering::CombineAdjacentLoads(stores, true)), Lines(stores));
}

// An architectural name is r or f (either case) with a number 0..31, optionally followed by an SSA
// suffix _n, which normalising drops: "r3_7" and "F31_2" become "r3" and "F31". Any other name,
// including r32, cr0, temporaries and malformed names, is left as it is.
TEST(GuestMemoryRangeLowering, RegisterIdentity) {
    for (const auto& [name, architectural, normalised] :
         std::vector<std::tuple<std::string, bool, std::string>>{{"r3", true, "r3"},
                                                                {"r3_7", true, "r3"},
                                                                {"F31_2", true, "F31"},
                                                                {"r32", false, "r32"},
                                                                {"r3_addr_2", false, "r3_addr_2"},
                                                                {"t5", false, "t5"},
                                                                {"r", false, "r"},
                                                                {"cr0", false, "cr0"},
                                                                {"f-1", false, "f-1"}}) {
        EXPECT_EQ(Lowering::IsArchitecturalRegister(name), architectural) << name;
        EXPECT_EQ(Lowering::NormalizeRegisterIdentity(name), normalised) << name;
    }
}

// ---- The function-wide layer ----

ir::IrInstruction Branch(const std::string& yes, const std::string& no) { return irb::Br(yes, no, "cr0", "beq"); }

// One function-wide case: the function, the minimum, and the expected labelled lines.
struct FunctionCase {
    std::string Name;
    ir::IrFunction Before;
    int Minimum;
    // Empty: the very same function comes back.
    std::vector<std::string> After;
};

// Runs LowerFunctionLiveInRanges alone, without CombineAdjacentLoads, which is why the
// expectations here contain no load pairs. The known constants are rebuilt from each case's own
// function.
void RunFunctionWide(const std::vector<FunctionCase>& cases) {
    for (const FunctionCase& c : cases) {
        SCOPED_TRACE(c.Name);
        int counter = 0;
        const cg::KnownConstantMap known = cg::PreEmissionIrFacts::BuildKnownUIntConstants(c.Before);
        const auto after = Lowering::LowerFunctionLiveInRanges(c.Before, counter, c.Minimum, true, known);
        if (c.After.empty()) {
            // An empty expectation requires the identical function. On failure the lowered lines
            // are printed, so a mismatch shows what changed.
            EXPECT_TRUE(after == c.Before) << ::testing::PrintToString(Lines(after));
        } else {
            EXPECT_EQ(Lines(after), c.After);
        }
    }
}

// Seven loads through the entry value of r3: one in the entry block, the others in blocks it dominates.
ir::IrFunction SevenLoadsInADiamond(ir::IrInstruction extra = irb::Note()) {
    // The offsets are 0, 8, 40, 16, 24, 32 and 56, so a range over all of them runs from 0 to 56 +
    // 4 = 60. The extra instruction goes first in block 0x300, where a guest call cuts off the
    // 0x300 load from the entry range.
    return irb::Function("0x100", {irb::Block("0x100", {Load("r4", "r3", 0), irb::Cmp(0, R("r4"), C(0)),
                                                        Branch("0x200", "0x300")}),
                                   irb::Block("0x200", {Load("r5", "r3", 8), Load("r6", "r3", 40), irb::Jmp("0x400")}),
                                   irb::Block("0x300", {extra, Load("r7", "r3", 16), irb::Jmp("0x400")}),
                                   irb::Block("0x400", {Load("r8", "r3", 24), Load("r9", "r3", 32),
                                                        Load("r10", "r3", 56), irb::Ret()})});
}

// The function-wide layer: one range for loads spread over several blocks, and the cases it
// refuses or shortens.
TEST(GuestMemoryRangeLowering, FunctionWideRanges) {
    // With a call in 0x300, the entry range covers only 0, 8 and 40 (len 44), and the 0x300 load
    // stays plain. Block 0x400 gets its own range from 24 to 60 (len 36) with places 0, 8 and 32.
    // In the window case, 3584 would stretch -3584..3588 to 7172 bytes and is skipped, while the
    // others fit in 3588.
    const std::vector<FunctionCase> cases{
        {"seven loads are too few for eight", SevenLoadsInADiamond(), 8, {}},
        {"one range for seven loads in four blocks",
         SevenLoadsInADiamond(),
         2,
         {"0x100: guest_range_0 = range r3 0 len 60 r", "0x100: r4 = rload guest_range_0@0 [r3] 4",
          "0x100: cmp cr0 r4 0", "0x100: branch beq cr0 ? 0x200 : 0x300",
          "0x200: r5 = rload guest_range_0@8 [r3+8] 4", "0x200: r6 = rload guest_range_0@40 [r3+40] 4",
          "0x200: jump 0x400", "0x300: comment", "0x300: r7 = rload guest_range_0@16 [r3+16] 4",
          "0x300: jump 0x400", "0x400: r8 = rload guest_range_0@24 [r3+24] 4",
          "0x400: r9 = rload guest_range_0@32 [r3+32] 4", "0x400: r10 = rload guest_range_0@56 [r3+56] 4",
          "0x400: return"}},
        {"a guest call on one path leaves what follows it to the block layer",
         SevenLoadsInADiamond(GuestCall()),
         2,
         {"0x100: guest_range_0 = range r3 0 len 44 r", "0x100: r4 = rload guest_range_0@0 [r3] 4",
          "0x100: cmp cr0 r4 0", "0x100: branch beq cr0 ? 0x200 : 0x300",
          "0x200: r5 = rload guest_range_0@8 [r3+8] 4", "0x200: r6 = rload guest_range_0@40 [r3+40] 4",
          "0x200: jump 0x400", "0x300: [] = call 0x80001234()", "0x300: r7 = load [r3+16]", "0x300: jump 0x400",
          "0x400: guest_range_1 = range r3 24 len 36 r", "0x400: r8 = rload guest_range_1@0 [r3+24] 4",
          "0x400: r9 = rload guest_range_1@8 [r3+32] 4", "0x400: r10 = rload guest_range_1@32 [r3+56] 4",
          "0x400: return"}},
        {"a base defined twice is left to the block layer",
         irb::Function("0x100", {irb::Block("0x100", {irb::Assign("t1", R("r3")), Load("r4", "t1", 0),
                                                      irb::Assign("t1", R("r5")), Load("r6", "t1", 4), irb::Ret()})}),
         2,
         {}},
        {"a base defined once before its uses",
         irb::Function("0x100", {irb::Block("0x100", {Load("t1", "r9", 0), Load("r4", "t1", 0), Branch("0x200", "0x200")}),
                                 irb::Block("0x200", {Load("r5", "t1", 4), irb::Ret()})}),
         2,
         {"0x100: t1 = load [r9]", "0x100: guest_range_0 = range t1 0 len 8 r",
          "0x100: r4 = rload guest_range_0@0 [t1] 4", "0x100: branch beq cr0 ? 0x200 : 0x200",
          "0x200: r5 = rload guest_range_0@4 [t1+4] 4", "0x200: return"}},
        {"in a loop whose second block calls, nothing is compatible",
         irb::Function("0x100", {irb::Block("0x100", {irb::Jmp("0x200")}),
                                 irb::Block("0x200", {Load("r4", "r3", 0), Load("r5", "r3", 8), irb::Jmp("0x300")}),
                                 irb::Block("0x300", {Load("r6", "r3", 16), GuestCall(), Branch("0x200", "0x400")}),
                                 irb::Block("0x400", {irb::Ret()})}),
         2,
         {}},
        {"after leading phis",
         irb::Function("0x100",
                       {irb::Block("0x100", {irb::Jmp("0x200")}),
                        irb::Block("0x200", {ir::IrPhi{"r4_1", std::make_shared<const ir::IrPhiSourceMap>(
                                                                     ir::IrPhiSourceMap{{"0x100", "r4_0"}})},
                                             irb::Note(),
                                             ir::IrPhi{"r5_1", std::make_shared<const ir::IrPhiSourceMap>(
                                                                     ir::IrPhiSourceMap{{"0x100", "r5_0"}})},
                                             Load("r6", "r3", 0), Load("r7", "r3", 8), irb::Ret()})}),
         2,
         {"0x100: jump 0x200", "0x200: r4_1 = phi(0x100: r4_0)", "0x200: comment", "0x200: r5_1 = phi(0x100: r5_0)",
          "0x200: guest_range_0 = range r3 0 len 12 r", "0x200: r6 = rload guest_range_0@0 [r3] 4",
          "0x200: r7 = rload guest_range_0@8 [r3+8] 4", "0x200: return"}},
        {"the window skips what would stretch it past 4096 bytes and takes what still fits",
         irb::OneBlock({Load("r4", "r3", 0), Load("r5", "r3", -3072), Load("r6", "r3", 3584), Load("r7", "r3", -3584)}),
         2,
         {"0x100: guest_range_0 = range r3 -3584 len 3588 r", "0x100: r4 = rload guest_range_0@3584 [r3] 4",
          "0x100: r5 = rload guest_range_0@512 [r3+-3072] 4", "0x100: r6 = load [r3+3584]",
          "0x100: r7 = rload guest_range_0@0 [r3+-3584] 4", "0x100: return"}},
        {"a root register redefined after an alias was taken from it",
         irb::OneBlock({irb::Bin("t1", R("r3"), "add", C(16)), Load("r3", "r9", 0), Load("r4", "t1", 0),
                        Load("r5", "r3", 4)}),
         2,
         {}},
        {"an SSA version redefined after an alias was taken: the range starts from the alias",
         irb::OneBlock({irb::Bin("t1", R("r3_1"), "add", C(16)), Load("r3_2", "r9", 0), Load("r4", "t1", 0),
                        Load("r5", "t1", 4)}),
         2,
         {"0x100: t1 = r3_1 add 16", "0x100: r3_2 = load [r9]", "0x100: guest_range_0 = range t1 0 len 8 r",
          "0x100: r4, r5 = rload2 guest_range_0@0 [t1] [t1+4] 4", "0x100: return"}},
    };
    // Every case starts with the counter at 0, so the expected names start at guest_range_0 in
    // each one.
    RunFunctionWide(cases);
}

// A value stored before a call may be changed by it: the loads after the call read memory again
// through a range resolved after the call, never through the one before it (nor from a value
// kept in a register).
TEST(GuestMemoryRangeLowering, LoadsAfterACallAreReadAgain) {
    // The store at r3+0 comes before the call, and the loads after the call read that word and its
    // neighbour. They get guest_range_1, declared after the call, and the load in 0x200 stays
    // plain.
    const auto function = irb::Function(
        "0x100", {irb::Block("0x100", {Store("r3", 0, "r6"), Load("r4", "r3", 4), Load("r5", "r3", 8), GuestCall(),
                                       Load("r7", "r3", 0), Load("r8", "r3", 4), Branch("0x200", "0x300")}),
                  irb::Block("0x200", {Load("r9", "r3", 0), irb::Jmp("0x300")}), irb::Block("0x300", {irb::Ret()})});
    // The full pass with minimum 2, so here pairing runs as well and the two loads on each side of
    // the call pair up.
    EXPECT_EQ(Lines(Lowering::Lower(function, 2, true, true)),
              (std::vector<std::string>{
                  "0x100: store [r3] r6", "0x100: guest_range_0 = range r3 4 len 8 r",
                  "0x100: r4, r5 = rload2 guest_range_0@0 [r3+4] [r3+8] 4", "0x100: [] = call 0x80001234()",
                  "0x100: guest_range_1 = range r3 0 len 8 r",
                  "0x100: r7, r8 = rload2 guest_range_1@0 [r3] [r3+4] 4", "0x100: branch beq cr0 ? 0x200 : 0x300",
                  "0x200: r9 = load [r3]", "0x200: jump 0x300", "0x300: return"}));
    // Without the store over them, the loads after the call get a range of their own, made after it.
    const auto noStore = irb::Function(
        "0x100", {irb::Block("0x100", {Load("r4", "r3", 4), Load("r5", "r3", 8), GuestCall(), Load("r7", "r3", 0),
                                       Load("r8", "r3", 4), irb::Ret()})});
    // Even with no store over them, the later loads still get guest_range_1 declared after the
    // call, with the same layout as in the first function.
    EXPECT_EQ(Lines(Lowering::Lower(noStore, 2, true, true)),
              (std::vector<std::string>{
                  "0x100: guest_range_0 = range r3 4 len 8 r",
                  "0x100: r4, r5 = rload2 guest_range_0@0 [r3+4] [r3+8] 4", "0x100: [] = call 0x80001234()",
                  "0x100: guest_range_1 = range r3 0 len 8 r", "0x100: r7, r8 = rload2 guest_range_1@0 [r3] [r3+4] 4",
                  "0x100: return"}));
}

// An empty block, seven loads against a minimum of 8, the diamond with a call, and two loads split
// by a call: in each, Lower must return a function equal to its input.
TEST(GuestMemoryRangeLowering, NothingToLowerGivesTheSameFunction) {
    for (const auto& function :
         {irb::OneBlock({}), irb::OneBlock(Loads("r3", 7)), SevenLoadsInADiamond(GuestCall()),
          irb::OneBlock({Load("r4", "r3", 0), GuestCall(), Load("r5", "r3", 4)})}) {
        EXPECT_TRUE(Lowering::Lower(function, 8, true, true) == function) << ::testing::PrintToString(Lines(function));
    }
}

// Duplicate declarations collapse to one per name. Names are sorted as plain strings, so
// "guest_range_10" comes before "guest_range_2" because '1' sorts before '2'.
TEST(GuestMemoryRangeLowering, RangeDeclarationsAreOnePerNameSortedOrdinally) {
    const auto range = [](std::string name) {
        // The base, offset, length and flags are the same in every call, so only the names decide
        // what is collected and in what order.
        return ir::IrInstruction(ir::IrResolveGuestMemoryRange{std::move(name), R("r3"), 0, 4, true, false});
    };
    const auto function = irb::Function(
        "0x100", {irb::Block("0x100", {range("guest_range_2"), range("guest_range_10"), irb::Jmp("0x200")}),
                  irb::Block("0x200", {range("guest_range_2"), irb::Ret()})});
    std::vector<std::string> names;
    for (const auto& declaration : Lowering::CollectRangeDeclarations(function)) names.push_back(declaration.Destination);
    EXPECT_EQ(names, (std::vector<std::string>{"guest_range_10", "guest_range_2"}));
}

}  // namespace
}  // namespace kavrel::testing::codegen
