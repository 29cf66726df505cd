/*
 * Tests how GuestAbiContractAnalyzer summarises a function's effect on guest state. The summary
 * holds masks of registers read before write, possibly written, definitely written and returned,
 * plus boundary flags and the sorted direct call targets. A callee may come from a table of known
 * contracts, from save and restore thunk ranges, or from helpers with fixed effects. When a map is
 * given but lacks the callee, it is treated as unknown, which reads and writes everything and
 * fences. The tests check small functions whole, compare AnalyzePossibleEffects with the full
 * contract, and cover loops into the entry, missing maps, installed thunks, duplicate labels,
 * empty functions and SSA base names.
 */
#include "core/analysis/contracts/GuestAbiContractAnalyzer.h"

#include "core/Errors.h"
#include "core/Text.h"
#include "tests/analysis/IrBuild.h"

#include <gtest/gtest.h>

// g++ 12 reports a false maybe-uninitialized on the shared target list of contracts built inside
// nested braced initialisers (the case table below).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <map>
#include <string>
#include <vector>

namespace kavrel::core::analysis::contracts {
namespace {

using namespace kavrel::testing::irb;
using ir::IrFunction;
using ir::IrInstruction;

constexpr uint32_t ThunkBase = 0x80005000;  // save GPR 14..31; restore GPR, save FPR, restore FPR follow

GuestSaveRestoreThunks Thunks() {
    GuestSaveRestoreThunks thunks;
    // Each range covers registers 14 to 31, 4 bytes per entry. For example, save GPR at +0x38 is
    // register 28 and covers r28 to r31, giving 0xF0000000.
    thunks.SaveGpr = GuestSaveRestoreThunkRange{ThunkBase, 14, 31};
    thunks.RestoreGpr = GuestSaveRestoreThunkRange{ThunkBase + 0x100, 14, 31};
    thunks.SaveFpr = GuestSaveRestoreThunkRange{ThunkBase + 0x200, 14, 31};
    thunks.RestoreFpr = GuestSaveRestoreThunkRange{ThunkBase + 0x300, 14, 31};
    return thunks;
}

IrInstruction Trace() { return ir::IrTracePpc{0x80003000, "nop", "0x60000000"}; }

// Calls name a target either as 0x plus the address or as func_ plus it; in the cases both forms
// reach the same known contract.
std::string Target(uint32_t address) { return "0x" + FormatHex8(address); }

// The contract every state element possibly written gives.
GuestAbiContract WithFullPossibleWrites(GuestAbiContract c) {
    // Bit n of a GPR or FPR mask is register n. The return masks in every case equal the possible
    // writes limited to r3 and r4 (0x18) and to f1 (0x2).
    c.GprPossibleWriteMask = 0xFFFFFFFFu;
    c.GprReturnMask = 0x18;
    c.FprPossibleWriteMask = 0xFFFFFFFFu;
    c.FprReturnMask = 0x2;
    c.CrPossibleWriteMask = 0xFF;
    c.MayWriteXer = c.MayWriteCtr = c.MayWriteLr = c.MayWriteFpscr = true;
    c.GqrPossibleWriteMask = 0xFF;
    c.HidPossibleWriteMask = 0xFF;
    return c;
}

// Reads before any write the registers of `mask`, and XER, CTR, LR, the FPSCR, every GQR and HID.
void ReadsBeforeWrite(GuestAbiContract& c, const GuestStateMask& mask) {
    c.GprReadBeforeWriteMask = mask.Gpr;
    c.FprReadBeforeWriteMask = mask.Fpr;
    c.CrReadBeforeWriteMask = mask.Cr;
    c.ReadsXerBeforeWrite = c.ReadsCtrBeforeWrite = c.ReadsLrBeforeWrite = true;
    c.ReadsFpscrBeforeWrite = true;
    c.GqrReadBeforeWriteMask = 0xFF;
    c.HidReadBeforeWriteMask = 0xFF;
}

constexpr auto Fence = GuestCallBoundaryFlags::FullSynchronizationFence;

struct ContractCase {
    std::string Label;
    IrFunction Function;
    GuestAbiContract Expected;
    // Expected direct call targets, ascending; empty for most cases.
    std::vector<uint32_t> Targets{};
};

const std::map<uint32_t, GuestAbiContract>& Known() {
    // The callee at 0x80004100 reads r3 and r4, may write r3 and r5, definitely writes and returns
    // r3, and may write cr0.
    static const std::map<uint32_t, GuestAbiContract> known{
        {0x80004100,
         {.GprReadBeforeWriteMask = 0x18,
          .GprPossibleWriteMask = 0x28,
          .GprReturnMask = 0x8,
          .CrPossibleWriteMask = 0x01,
          .BoundaryFlags = static_cast<GuestCallBoundaryFlags>(3),
          .GprDefiniteWriteMask = 0x8}},
        // Callees known to touch no state.
        {0x80003000, {}},
        {0x80004200, {}},
        // A known contract wins over the thunk reading of the same address.
        {ThunkBase + 0x40, {.GprReadBeforeWriteMask = 0x1, .BoundaryFlags = static_cast<GuestCallBoundaryFlags>(9)}},
    };
    return known;
}

std::vector<ContractCase> Cases() {
    std::vector<ContractCase> cases;
    // r3 is read before its write and returned, so each GPR mask is bit 3, 0x8.
    cases.push_back({"increment r3 and return",
                     Function("0x100", {Block("0x100", {Bin("r3_1", R("r3_0"), "add", C(1)), Ret(R("r3_1"))})}),
                     {.GprReadBeforeWriteMask = 0x8,
                      .GprPossibleWriteMask = 0x8,
                      .GprReturnMask = 0x8,
                      .GprDefiniteWriteMask = 0x8}});

    // r31 written before a loop is not certainly written after it unless the loop writes it.
    const auto loop = [](bool loopWritesR31, bool hasLoop) {
        // The entry writes r31 and jumps to the loop block, which adds to r3 and compares with 10
        // into cr0. The compare also reads XER.
        std::vector<IrInstruction> body{Bin("r3", R("r3"), "add", C(1)), Cmp(0, R("r3"), C(10))};
        if (loopWritesR31) body.insert(body.begin(), Assign("r31", C(2)));
        body.push_back(hasLoop ? Br("loop", "exit") : Jmp("exit"));
        return Function("entry", {Block("entry", {Assign("r31", C(1)), Jmp("loop")}), Block("loop", body),
                                  Block("exit", {Ret()})});
    };
    // 0x80000008 is r31 plus r3; only r3 is definite.
    cases.push_back({"r31 before a loop", loop(false, true),
                     {.GprReadBeforeWriteMask = 0x8,
                      .GprPossibleWriteMask = 0x80000008u,
                      .GprReturnMask = 0x8,
                      .CrPossibleWriteMask = 0x1,
                      .ReadsXerBeforeWrite = true,
                      .GprDefiniteWriteMask = 0x8,
                      .CrDefiniteWriteMask = 0x1}});
    cases.push_back({"r31 before and inside a loop", loop(true, true),
                     {.GprReadBeforeWriteMask = 0x8,
                      .GprPossibleWriteMask = 0x80000008u,
                      .GprReturnMask = 0x8,
                      .CrPossibleWriteMask = 0x1,
                      .ReadsXerBeforeWrite = true,
                      .GprDefiniteWriteMask = 0x80000008u,
                      .CrDefiniteWriteMask = 0x1}});
    // Without the back edge, the entry's write of r31 reaches the return on the only path, so r31
    // is definite.
    cases.push_back({"r31 without a loop", loop(false, false),
                     {.GprReadBeforeWriteMask = 0x8,
                      .GprPossibleWriteMask = 0x80000008u,
                      .GprReturnMask = 0x8,
                      .CrPossibleWriteMask = 0x1,
                      .ReadsXerBeforeWrite = true,
                      .GprDefiniteWriteMask = 0x80000008u,
                      .CrDefiniteWriteMask = 0x1}});

    // r5 is written on entry, before every path (0x20, possible and definite), and the table index
    // r3_2 counts as a read of r3.
    cases.push_back({"ends in a jump table",
                     Function("0x100", {Block("0x100", {Assign("r5", C(1)), Table("r3_2", {"0x200", "0x300"})}),
                                        Block("0x200", {Assign("r5", C(2)), Jmp("0x100")}),
                                        Block("0x300", {Jmp("0x100")})}),
                     {.GprReadBeforeWriteMask = 0x8,
                      .GprPossibleWriteMask = 0x20,
                      .GprDefiniteWriteMask = 0x20}});

    // Before the indirect jump only r6 is written, so every other state element counts as read
    // before write, and the jump fences.
    GuestAbiContract indirect{.GprPossibleWriteMask = 0x40, .BoundaryFlags = Fence, .GprDefiniteWriteMask = 0x40};
    GuestStateMask readsAll = GuestStateMask::Full().Except({.Gpr = 0x40});
    ReadsBeforeWrite(indirect, readsAll);
    cases.push_back({"ends in an indirect jump",
                     Function("0x100", {Block("0x100", {Assign("r6", C(0)), IndirectJump("ctr")})}), indirect});

    // Known contracts are given but lack the callee: it may touch anything, so the caller fences.
    GuestAbiContract outside = WithFullPossibleWrites({.BoundaryFlags = Fence});
    ReadsBeforeWrite(outside, GuestStateMask::Full());
    // The callee's address becomes the only direct target.
    cases.push_back({"unknown guest callee", Function("0x100", {Block("0x100", {Call("", "0x80004000", {R("r3_0")}),
                                                                                Ret()})}),
                     outside, {0x80004000}});
    // A tail call to it (call, then return) after writing r5: r5 is no read before write, and
    // only what the caller itself writes is certain.
    GuestAbiContract tail = outside;
    tail.GprReadBeforeWriteMask &= ~0x20u;
    tail.GprDefiniteWriteMask = 0x20;
    // The call sits in a block labelled with the callee's address and names it as func_80004000,
    // which still yields target 0x80004000.
    cases.push_back({"tail call to an unknown guest callee",
                     Function("0x100", {Block("0x100", {Assign("r5", C(7)), Jmp("0x80004000")}),
                                        Block("0x80004000", {Call("", "func_80004000"), Ret()})}),
                     tail, {0x80004000}});
    // The caller writes r4 first. Reads keep only r3 of the callee's 0x18. Possible writes are r4
    // plus the callee's r3 and r5 (0x38), definite writes are r4 plus r3 (0x18), and the callee's
    // flags pass through. The argument r9 is not counted as a read.
    cases.push_back({"known guest callee",
                     Function("0x100", {Block("0x100", {Assign("r4", C(0)), Call("", "func_80004100", {R("r9")}),
                                                        Ret()})}),
                     {.GprReadBeforeWriteMask = 0x8,
                      .GprPossibleWriteMask = 0x38,
                      .GprReturnMask = 0x18,
                      .CrPossibleWriteMask = 0x01,
                      .BoundaryFlags = static_cast<GuestCallBoundaryFlags>(3),
                      .GprDefiniteWriteMask = 0x18},
                     {0x80004100}});

    // Entry of register 28 = base + 4 * (28 - 14).
    cases.push_back({"save and restore thunks",
                     Function("0x100", {Block("0x100", {Call("", Target(ThunkBase + 0x38), {R("r3")}),
                                                        Call("", Target(ThunkBase + 0x200 + 0x44), {R("r3")}),
                                                        Call("", Target(ThunkBase + 0x100 + 0x38), {R("r3")}),
                                                        Call("", "func_" + FormatHex8(ThunkBase + 0x300 + 0x40)),
                                                        Ret()})}),
                     // A restore call reads its register arguments like any other guest call.
                     {.GprReadBeforeWriteMask = 0xF0000008u,
                      .GprPossibleWriteMask = 0xF0000000u,
                      .FprReadBeforeWriteMask = 0x80000000u,
                      .FprPossibleWriteMask = 0xC0000000u,
                      .GprDefiniteWriteMask = 0xF0000000u,
                      .FprDefiniteWriteMask = 0xC0000000u}});
    // ThunkBase + 0x40 lies in the save GPR range, but its entry in Known() applies instead. Thunk
    // addresses never appear as direct targets.
    cases.push_back({"known contract at a thunk address",
                     Function("0x100", {Block("0x100", {Call("", Target(ThunkBase + 0x40)), Ret()})}),
                     {.GprReadBeforeWriteMask = 0x1, .BoundaryFlags = static_cast<GuestCallBoundaryFlags>(9)}});

    // Copies field 5 into field 2. Every field counts as read, and only field 2 (0x04) as possibly
    // written, not definitely.
    cases.push_back({"mcrf into cr writes one field, possibly",
                     Function("0x100", {Block("0x100", {Call("cr", "PPC_Mcrf", {C(2), C(5)}), Ret()})}),
                     {.CrReadBeforeWriteMask = 0xFF, .CrPossibleWriteMask = 0x04}});
    // Cntlzw's result written into cr covers every field, possibly and definitely, and its
    // argument r3 is read.
    cases.push_back({"helper without a CR effect into cr writes every field",
                     Function("0x100", {Block("0x100", {Call("cr", "PPC_Cntlzw", {R("r3")}), Ret()})}),
                     {.GprReadBeforeWriteMask = 0x8, .CrPossibleWriteMask = 0xFF, .CrDefiniteWriteMask = 0xFF}});
    // A guest call with a cr destination writes no CR field. The callee's known empty contract
    // adds nothing, and its address is the only target.
    cases.push_back({"guest call into cr writes nothing",
                     Function("0x100", {Block("0x100", {Call("cr_3", "0x80004200"), Ret()})}), {}, {0x80004200}});
    // In PowerPC numbering SPR 8 is LR and SPR 9 is CTR, so LR is read and CTR may be written.
    // Lswi of 8 bytes from register 30 may write r30 and r31 (0xC0000000) but not definitely, and
    // it reads r4 (0x10). r3 is written before WriteSpr reads it.
    cases.push_back({"helper destination and hidden effects",
                     Function("0x100", {Block("0x100", {Call("r3", "PPC_ReadSpr", {C(8)}),
                                                        Call("", "PPC_WriteSpr", {C(9), R("r3")}),
                                                        Call("r5", "PPC_Lswi", {C(30), R("r4"), C(8)}), Ret()})}),
                     {.GprReadBeforeWriteMask = 0x10,
                      .GprPossibleWriteMask = 0xC0000028u,
                      .GprReturnMask = 0x8,
                      .MayWriteCtr = true,
                      .ReadsLrBeforeWrite = true,
                      .GprDefiniteWriteMask = 0x28}});

    // Raw condition strings are read for state. GetCRBit reads every CR field, hid0 to hid2 give
    // HID bits 0x7, and the xer, ctr, lr and fpscr fields set their read flags. The bdnz condition
    // reads CTR as well.
    cases.push_back({"raw branch conditions",
                     Function("0x100", {Block("0x100", {Br("0x200", "0x300", "GetCRBit(ctx, 6) && ctx->hid1", "raw")}),
                                        Block("0x200", {Br("0x300", "0x300",
                                                           "ctx->xer.so || ctx->ctr || ctx->lr || ctx->fpscr", "raw")}),
                                        Block("0x300", {Br("0x400", "0x400", "ctx->hid0 + ctx->hid2", "raw")}),
                                        Block("0x400", {Br("0x500", "0x500", "ctr", "bdnz")}),
                                        Block("0x500", {Ret()})}),
                     {.CrReadBeforeWriteMask = 0xFF,
                      .ReadsXerBeforeWrite = true,
                      .ReadsCtrBeforeWrite = true,
                      .ReadsLrBeforeWrite = true,
                      .ReadsFpscrBeforeWrite = true,
                      .HidReadBeforeWriteMask = 0x7}});

    // The undefined instruction fences and makes every element possibly written. Definite writes
    // come from the other path alone, r5 (0x20) plus cr0 from the entry's compare. r3 is read by
    // that compare.
    cases.push_back({"undefined on one path",
                     Function("0x100", {Block("0x100", {Cmp(0, R("r3"), C(0)), Br("0x200", "0x300")}),
                                        Block("0x200", {Undef(), Jmp("0x400")}),
                                        Block("0x300", {Assign("r5", C(1)), Jmp("0x400")}),
                                        Block("0x400", {Ret()})}),
                     WithFullPossibleWrites({.GprReadBeforeWriteMask = 0x8,
                                             .ReadsXerBeforeWrite = true,
                                             .BoundaryFlags = Fence,
                                             .GprDefiniteWriteMask = 0x20,
                                             .CrDefiniteWriteMask = 0x1})});

    // A block that ends without a terminator falls through to the next one.
    cases.push_back({"fall-through carries definite writes",
                     Function("0x100", {Block("0x100", {Assign("r9", R("r3")), Cmp(0, R("r4"), R("r9"))}),
                                        Block("0x108", {Br("return", "0x10C")}),
                                        Block("0x10C", {Assign("r3", R("r9")), Trace()}),
                                        Block("return", {Ret()})}),
                     {.GprReadBeforeWriteMask = 0x18,
                      .GprPossibleWriteMask = 0x208,
                      .GprReturnMask = 0x8,
                      .CrPossibleWriteMask = 0x1,
                      .ReadsXerBeforeWrite = true,
                      .GprDefiniteWriteMask = 0x200,
                      .CrDefiniteWriteMask = 0x1}});

    // Block 0x900 has no predecessor but is still analysed: its reads of r8, r1 and r3 give 0x10A,
    // and its write of r7 joins r3 in 0x88. Its return writes no r3 and the entry's return writes
    // no r7, so nothing is definite.
    cases.push_back({"unreachable block still counts",
                     Function("0x100", {Block("0x100", {Assign("r3", C(0)), Ret()}),
                                        Block("0x900", {Assign("r7", R("r8")), Store("r1", R("r3"), 8), Ret()})}),
                     {.GprReadBeforeWriteMask = 0x10A, .GprPossibleWriteMask = 0x88, .GprReturnMask = 0x8}});

    // The phi's source from a is written on entry, so only its loop source r5_9 counts as a read
    // (0x20). The phi itself writes r4, giving 0x10.
    cases.push_back({"phi reads what is written on entry",
                     Function("a", {Block("a", {Assign("r4_1", C(0)), Jmp("m")}),
                                    Block("m", {ir::IrPhi{"r4_2", ir::MakeIrPhiSources({{"a", "r4_1"}, {"m", "r5_9"}})},
                                                Jmp("m")})}),
                     {.GprReadBeforeWriteMask = 0x20, .GprPossibleWriteMask = 0x10, .GprReturnMask = 0x10}});

    // None of these reads or writes reaches any mask, so the contract stays empty.
    cases.push_back({"names that are not registers",
                     Function("0x100", {Block("0x100", {Assign("r3_ca_7", R("r4_ca")), Assign("_tmp_2", R("msr")),
                                                        Assign("temp_1", R("R3")), Ret()})}),
                     {}});

    // Cmp into field 6 reads XER and writes field 6 (0x40) before the indirect call, so everything
    // but cr6 is read before write. Every element is expected to be definitely written, and the
    // call fences.
    cases.push_back({"compare reads xer and writes its field; indirect call fences",
                     Function("0x100", {Block("0x100", {Cmp(6, R("r3"), R("r4")),
                                                        ir::IrIndirectCall{"r3", R("r12"), ir::AbiCallArguments()},
                                                        Ret()})}),
                     [] {
                         GuestAbiContract c = WithFullPossibleWrites({.BoundaryFlags = Fence});
                         const GuestStateMask reads = GuestStateMask::Full().Except({.Cr = 0x40});
                         c.GprReadBeforeWriteMask = reads.Gpr;
                         c.FprReadBeforeWriteMask = reads.Fpr;
                         c.CrReadBeforeWriteMask = reads.Cr;
                         c.ReadsXerBeforeWrite = c.ReadsCtrBeforeWrite = c.ReadsLrBeforeWrite = true;
                         c.ReadsFpscrBeforeWrite = true;
                         c.GqrReadBeforeWriteMask = c.HidReadBeforeWriteMask = 0xFF;
                         const GuestStateMask full = GuestStateMask::Full();
                         c.GprDefiniteWriteMask = full.Gpr;
                         c.FprDefiniteWriteMask = full.Fpr;
                         c.CrDefiniteWriteMask = full.Cr;
                         c.DefinitelyWritesXer = c.DefinitelyWritesCtr = c.DefinitelyWritesLr = true;
                         c.DefinitelyWritesFpscr = true;
                         c.GqrDefiniteWriteMask = c.HidDefiniteWriteMask = 0xFF;
                         return c;
                     }()});

    // OSSystemCall sets all four boundary flags (15). It reads and may write the GPRs, the FPRs,
    // every CR field, XER, CTR and LR.
    cases.push_back({"system call crosses every boundary",
                     Function("0x100", {Block("0x100", {Call("", "OSSystemCall"), Ret()})}),
                     [] {
                         GuestAbiContract c{.GprReadBeforeWriteMask = 0xFFFFFFFFu,
                                            .GprPossibleWriteMask = 0xFFFFFFFFu,
                                            .GprReturnMask = 0x18,
                                            .FprReadBeforeWriteMask = 0xFFFFFFFFu,
                                            .FprPossibleWriteMask = 0xFFFFFFFFu,
                                            .FprReturnMask = 0x2,
                                            .CrReadBeforeWriteMask = 0xFF,
                                            .CrPossibleWriteMask = 0xFF,
                                            .ReadsXerBeforeWrite = true,
                                            .MayWriteXer = true,
                                            .ReadsCtrBeforeWrite = true,
                                            .MayWriteCtr = true,
                                            .ReadsLrBeforeWrite = true,
                                            .MayWriteLr = true,
                                            .BoundaryFlags = static_cast<GuestCallBoundaryFlags>(15)};
                         return c;  // hidden effects: never FPSCR, GQR or HID, never definite
                     }()});

    // index picks the GQR the load may read; known gives its value, and guard keeps the read
    // despite a known value.
    const auto psq = [](std::optional<uint32_t> known, bool guard, uint32_t index) -> IrInstruction {
        return ir::IrResolvedPsqLoad{"f1", "m0", R("r3"), 0, 0, index, known, guard};
    };
    // Expected GQR reads are 0xA0: GQR5 has no known value, and GQR7's known value is guarded.
    // GQR6's value is known without a guard, and index 9 falls outside the eight-bit mask.
    cases.push_back({"quantised loads read their GQR unless its value is baked in",
                     Function("0x100", {Block("0x100", {psq(std::nullopt, false, 5), psq(0x40004u, false, 6),
                                                        psq(0x40004u, true, 7), psq(std::nullopt, false, 9), Ret()})}),
                     {.GprReadBeforeWriteMask = 0x8,
                      .FprPossibleWriteMask = 0x2,
                      .FprReturnMask = 0x2,
                      .GqrReadBeforeWriteMask = 0xA0,
                      .FprDefiniteWriteMask = 0x2}});

    // The thunk call reads r14 to r31 (0xFFFFC000) and is no target. The two known callees appear
    // once each, ascending, even though 0x80004200 is called first and twice.
    cases.push_back({"direct targets ascending without duplicates",
                     Function("0x100", {Block("0x100", {Call("", "0x80004200"), Call("", "func_80003000"),
                                                        Call("", "0x80004200"), Call("", Target(ThunkBase)), Ret()})}),
                     {.GprReadBeforeWriteMask = 0xFFFFC000u},
                     {0x80003000, 0x80004200}});
    return cases;
}

TEST(GuestAbiContractAnalyzerTest, ContractsOfSmallFunctions) {
    const GuestSaveRestoreThunks thunks = Thunks();
    for (const ContractCase& c : Cases()) {
        SCOPED_TRACE(c.Label);
        const GuestAbiContract actual = GuestAbiContractAnalyzer::Analyze(c.Function, Known(), thunks);
        // The target list must always be present; when no target is expected it must equal
        // EmptyDirectCallTargets().
        ASSERT_TRUE(actual.DirectCallTargets);
        EXPECT_EQ(*actual.DirectCallTargets, c.Targets);
        if (c.Targets.empty()) {
            EXPECT_EQ(actual.DirectCallTargets, GuestAbiContract::EmptyDirectCallTargets());
        }
        GuestAbiContract expected = c.Expected;
        // The expected contract takes over the actual target list, so the comparison that follows
        // checks only the other fields.
        expected.DirectCallTargets = actual.DirectCallTargets;
        EXPECT_EQ(actual, expected) << "actual:   " << actual.ToString() << "\nexpected: " << expected.ToString();
    }
}

// The flags and possible writes alone (what leaf inlining asks) are the full contract's.
TEST(GuestAbiContractAnalyzerTest, PossibleEffectsAreTheContractsFlagsAndPossibleWrites) {
    const GuestSaveRestoreThunks thunks = Thunks();
    const std::map<uint32_t, GuestAbiContract> empty;
    for (const ContractCase& c : Cases()) {
        SCOPED_TRACE(c.Label);
        // The lighter analysis must give the same flags and the write part of the full contract.
        const auto effects = GuestAbiContractAnalyzer::AnalyzePossibleEffects(c.Function, Known(), thunks);
        EXPECT_EQ(effects.BoundaryFlags, c.Expected.BoundaryFlags);
        EXPECT_EQ(effects.PossibleWrites, GuestStateMask::FromContractWrites(c.Expected))
            << effects.PossibleWrites.ToString();
        // Without known contracts, and with a map that knows none of the callees.
        for (const GuestAbiContractAnalyzer::KnownContracts known :
             {GuestAbiContractAnalyzer::KnownContracts(), GuestAbiContractAnalyzer::KnownContracts(empty)}) {
            const GuestAbiContract contract = GuestAbiContractAnalyzer::Analyze(c.Function, known, thunks);
            const auto alone = GuestAbiContractAnalyzer::AnalyzePossibleEffects(c.Function, known, thunks);
            EXPECT_EQ(alone.BoundaryFlags, contract.BoundaryFlags);
            EXPECT_EQ(alone.PossibleWrites, GuestStateMask::FromContractWrites(contract));
        }
    }
    // Label 0x200 appears twice, its first block before the entry, and the error names the
    // duplicate key.
    const IrFunction duplicate =
        Function("0x100", {Block("0x200", {Ret()}), Block("0x100", {Jmp("0x200")}), Block("0x200", {Ret()})});
    try {
        (void)GuestAbiContractAnalyzer::AnalyzePossibleEffects(duplicate, nullptr, thunks);
        ADD_FAILURE() << "no error";
    } catch (const DuplicateKeyError& error) {
        EXPECT_STREQ(error.what(), "An item with the same key has already been added. Key: 0x200");
    }
}

// The entry is also a loop header: what the loop writes before jumping back must not count as
// written on entry, or the entry's first read of r3 would vanish from the contract.
TEST(GuestAbiContractAnalyzerTest, WritesFlowingBackIntoTheEntryAreNotWrittenOnEntry) {
    // head reads r3 and writes r4; body writes r3 and jumps back. The read stays (0x8), both
    // writes are possible (0x18), and only r4 is definite (0x10), since the exit path skips body.
    const IrFunction function = Function(
        "head", {Block("head", {Bin("r4", R("r3"), "add", C(1)), Br("body", "exit")}),
                 Block("body", {Assign("r3", C(0)), Jmp("head")}), Block("exit", {Ret()})});
    const GuestAbiContract contract = GuestAbiContractAnalyzer::Analyze(function, nullptr, Thunks());
    EXPECT_EQ(contract.GprReadBeforeWriteMask, 0x8u);
    EXPECT_EQ(contract.GprPossibleWriteMask, 0x18u);
    EXPECT_EQ(contract.GprDefiniteWriteMask, 0x10u);
}

TEST(GuestAbiContractAnalyzerTest, WithoutKnownContractsCalleesAreUnknown) {
    // With no map a callee adds only its argument reads: r5 gives 0x20, with no writes and no
    // flags.
    const IrFunction function =
        Function("0x100", {Block("0x100", {Call("", "0x80004100", {R("r5")}), Ret()})});
    const GuestAbiContract contract = GuestAbiContractAnalyzer::Analyze(function, nullptr, Thunks());
    EXPECT_EQ(contract.GprReadBeforeWriteMask, 0x20u);
    EXPECT_EQ(contract.GprPossibleWriteMask, 0u);
    EXPECT_EQ(contract.BoundaryFlags, GuestCallBoundaryFlags::None);
}

// A function whose only statement is a call: without known contracts its contract is local (the
// call's arguments only, refined once the callee is known); with a map that lacks the callee it
// must not promise callers that nothing is read or written behind the call.
TEST(GuestAbiContractAnalyzerTest, WrapperOfACalleeMissingFromGivenContracts) {
    const IrFunction wrapper = Function("0x100", {Block("0x100", {Call("", "0x80004000", {R("r5")}), Ret()})});
    const std::map<uint32_t, GuestAbiContract> empty;
    const std::map<uint32_t, GuestAbiContract> knowsCallee{
        {0x80004000, {.GprPossibleWriteMask = 0x20, .GprDefiniteWriteMask = 0x20}}};
    struct Row {
        const char* Label;
        GuestAbiContractAnalyzer::KnownContracts Known;
        uint32_t GprReads;
        uint32_t GprWrites;
        GuestCallBoundaryFlags Flags;
    };
    // An empty map and a map lacking the callee both make it unknown: everything is read and
    // written, and the call fences. A map with the callee uses its contract instead of the
    // argument read, so r5 is not counted.
    const Row rows[] = {
        {"no map", nullptr, 0x20, 0, GuestCallBoundaryFlags::None},
        {"empty map", empty, 0xFFFFFFFFu, 0xFFFFFFFFu, Fence},
        {"map without the callee", Known(), 0xFFFFFFFFu, 0xFFFFFFFFu, Fence},
        {"map with the callee", knowsCallee, 0, 0x20, GuestCallBoundaryFlags::None},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Label);
        const GuestAbiContract contract = GuestAbiContractAnalyzer::Analyze(wrapper, row.Known, Thunks());
        EXPECT_EQ(contract.GprReadBeforeWriteMask, row.GprReads);
        EXPECT_EQ(contract.GprPossibleWriteMask, row.GprWrites);
        EXPECT_EQ(contract.BoundaryFlags, row.Flags);
        EXPECT_EQ(contract.HasFullSynchronizationFence(), row.Flags == Fence);
        // Nothing about an unknown callee is certain.
        EXPECT_EQ(contract.GprDefiniteWriteMask, row.GprWrites == 0x20 ? 0x20u : 0u);
        // The callee is the only direct target in every row.
        EXPECT_EQ(*contract.DirectCallTargets, std::vector<uint32_t>{0x80004000});
    }
}

TEST(GuestAbiContractAnalyzerTest, InstalledThunksAreUsedByDefault) {
    const IrFunction function =
        Function("0x100", {Block("0x100", {Call("", Target(ThunkBase + 0x38), {R("r3")}), Ret()})});
    // Thunks are shared state. The test clears them, installs its own for one analysis, and clears
    // them again before any check, so no thunks are left behind for other tests.
    GuestSaveRestoreThunks::Install({});
    // With none installed, the call counts only its argument r3.
    EXPECT_EQ(GuestAbiContractAnalyzer::Analyze(function).GprReadBeforeWriteMask, 0x8u);
    GuestSaveRestoreThunks::Install(Thunks());
    const GuestAbiContract contract = GuestAbiContractAnalyzer::Analyze(function);
    GuestSaveRestoreThunks::Install({});
    // Recognised as the save entry for r28, the call reads r28 to r31 but not its argument, and it
    // is no direct target.
    EXPECT_EQ(contract.GprReadBeforeWriteMask, 0xF0000000u);
    EXPECT_TRUE(contract.DirectCallTargets->empty());
}

TEST(GuestAbiContractAnalyzerTest, DuplicateBlockLabelsAreAnError) {
    const IrFunction function =
        Function("0x100", {Block("0x100", {Jmp("0x200")}), Block("0x200", {Ret()}), Block("0x200", {Ret()})});
    try {
        (void)GuestAbiContractAnalyzer::Analyze(function);
        ADD_FAILURE() << "no error";
    } catch (const DuplicateKeyError& error) {
        EXPECT_STREQ(error.what(), "An item with the same key has already been added. Key: 0x200");
    }
}

TEST(GuestAbiContractAnalyzerTest, EmptyFunctionHasTheEmptyContract) {
    // A function with no blocks, or with one empty block, gives the default contract.
    EXPECT_EQ(GuestAbiContractAnalyzer::Analyze(Function("0x100", {})), GuestAbiContract{});
    EXPECT_EQ(GuestAbiContractAnalyzer::Analyze(Function("0x100", {Block("0x100", {})})), GuestAbiContract{});
}

TEST(GuestAbiContractAnalyzerTest, SsaBaseNames) {
    // Only some suffixes come off: r3_12 loses _12 and r3_ its lone underscore, while r3_ca_7,
    // _tmp_2, _2 and cr0_x stay whole. The empty name maps to itself.
    const std::pair<const char*, const char*> cases[] = {
        {"r3_0", "r3"},         {"r3_12", "r3"},        {"r3_", "r3"},       {"r3", "r3"},
        {"r3_ca_7", "r3_ca_7"}, {"_tmp_2", "_tmp_2"},   {"_2", "_2"},        {"cr0_x", "cr0_x"},
        {"f1_\xd9\xa3", "f1"} /* Arabic-Indic digit three */,                {"", ""},
    };
    for (const auto& [name, base] : cases) {
        EXPECT_EQ(GuestAbiContractAnalyzer::SsaBaseName(name), base) << name;
    }
}

// Register names read and written: the contract's masks are those of each name's SSA base,
// whatever its spelling (the plain rN/fN forms are read on a shorter path).
TEST(GuestAbiContractAnalyzerTest, NamesCountAsTheRegistersOfTheirSsaBase) {
    // Names in many spellings, valid or not. Each is read into t0 before it is written, so its
    // register counts as read before write as well as possibly written.
    for (const char* name : {"r0", "r3_1", "r31_12", "f0_0", "f31", "r05_1", "r3_", "r3_1a", "r3_1_2", "r32_1",
                             "r99", "R3_1", "F2", "f1_\xd9\xa3", "rx_1", "r", "cr2_1", "lr_3", "gqr7_1", "r 3",
                             "r+3_1"}) {
        const GuestAbiContract contract = GuestAbiContractAnalyzer::Analyze(
            Function("0x100", {Block("0x100", {Assign("t0", R(name)), Assign(name, C(0)), Ret()})}));
        // The expectation comes from ForRegister on the base name, so a name that maps to no
        // register expects empty masks.
        const GuestStateMask expected = GuestStateMask::ForRegister(GuestAbiContractAnalyzer::SsaBaseName(name));
        EXPECT_EQ(GuestStateMask::FromContractReads(contract), expected) << name;
        EXPECT_EQ(contract.GprPossibleWriteMask, expected.Gpr) << name;
        EXPECT_EQ(contract.FprPossibleWriteMask, expected.Fpr) << name;
    }
}

}  // namespace
}  // namespace kavrel::core::analysis::contracts
