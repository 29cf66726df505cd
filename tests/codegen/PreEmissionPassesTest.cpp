// The IR passes run before emission, each on a table of small functions: what it removes or
// rewrites (before -> after, as IR text) and what it must keep (the very same function back).

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "EmitterTestSupport.h"
#include "core/codegen/DeadPureLocalTempElision.h"
#include "core/codegen/FctiwStackLowWordElision.h"
#include "core/codegen/LeafStackFprElision.h"
#include "core/codegen/NonvolatileFprMasks.h"
#include "core/codegen/PreEmissionIrFacts.h"

namespace kavrel::testing::codegen {
namespace {

using irb::C;
using irb::R;
namespace ir = core::ir;
using core::analysis::representation::RepresentationEnvironment;
using core::analysis::representation::ValueRepresentation;

// Builds an eight-byte store, the width used throughout this file for a whole FPR saved to the
// stack.
ir::IrInstruction Store8(std::string base, std::int32_t offset, std::string source) {
    return ir::IrStore{ir::IrAddress{std::move(base), offset}, R(std::move(source)), 8};
}
ir::IrInstruction Load8(std::string destination, std::string base, std::int32_t offset) {
    return ir::IrLoad{std::move(destination), ir::IrAddress{std::move(base), offset}, 8};
}
// Paired-single store and load through an address register; the two trailing zero constants are
// the W and GQR arguments, which the PsqL rows below vary to show a single-element access or
// another GQR.
ir::IrInstruction PsqSt(std::string address, std::string source) {
    return irb::Call("", "PPC_PsqSt", {R(std::move(address)), R(std::move(source)), C(0), C(0)});
}
ir::IrInstruction PsqL(std::string destination, std::string address) {
    return irb::Call(std::move(destination), "PPC_PsqL", {R(std::move(address)), C(0), C(0)});
}

// One block "0x100" holding exactly `body`.
ir::IrFunction Single(std::vector<ir::IrInstruction> body) {
    return irb::Function("0x100", {irb::Block("0x100", std::move(body))});
}

// One row of a pass table: the name shown in failure traces and the function fed to the pass.
struct PassCase {
    std::string Name;
    // Input function; RunCases compares the pass result against it or against After.
    ir::IrFunction Before;
    // Empty: the pass must hand back the very same function.
    std::vector<std::string> After;
};

// Runs the pass on each row under SCOPED_TRACE so a failure names its row; an empty After demands
// a result equal to the input, otherwise the printed lines must match exactly and the function
// name and entry label are checked on their own.
void RunCases(const std::vector<PassCase>& cases, const std::function<ir::IrFunction(const ir::IrFunction&)>& pass) {
    for (const PassCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ir::IrFunction after = pass(c.Before);
        if (c.After.empty()) {
            // When an unchanged result is expected but differs, the printed lines of the result
            // are attached to the failure.
            EXPECT_TRUE(after == c.Before) << "changed:\n" << ::testing::PrintToString(irb::Lines(after));
        } else {
            EXPECT_EQ(irb::Lines(after), c.After);
            EXPECT_EQ(after.Name, c.Before.Name);
            EXPECT_EQ(after.EntryLabel, c.Before.EntryLabel);
        }
    }
}

// ---- Known constants ----

TEST(KnownConstantsTest, FoldsAssignmentsAndBinariesInOnePass) {
    // Names mix case on purpose: hi is defined and HI read, and the second block defines i while
    // the lookup below asks for I; h reads later before it is assigned.
    const ir::IrFunction function = irb::Function(
        "0x100", {irb::Block("0x100", {irb::Assign("hi", C(0x80000000LL)), irb::Bin("a", R("HI"), "shr", C(31)),
                                       irb::Assign("b", C(0x80000001LL)), irb::Bin("c", R("b"), "rotl", C(33)),
                                       irb::Bin("d", C(1), "sub", C(2)), irb::Bin("e", R("d"), "add", C(3)),
                                       irb::Bin("f", C(-1), "shl", C(36)), irb::Bin("g", R("a"), "mul", C(3)),
                                       irb::Bin("h", R("later"), "add", C(1)), irb::Assign("later", C(5)),
                                       irb::Assign("big", C(0x1234567890LL)), irb::Jmp("0x200")}),
                  irb::Block("0x200", {irb::Bin("i", R("e"), "xor", C(0xFF)), irb::Ret()})});
    // Maps each name whose value is folded to its 32-bit constant; names missing from it print as
    // unknown.
    const auto known = cg::PreEmissionIrFacts::BuildKnownUIntConstants(function);
    const auto get = [&](const char* name) -> std::string {
        const auto found = known.find(name);
        return found == known.end() ? "unknown" : core::FormatHex8(found->second);
    };
    EXPECT_EQ(get("a"), "00000001");   // logical shift
    // 0x80000001 rotated left by 1 moves the top bit into bit 0 and the low bit into bit 1, giving
    // 0x00000003.
    EXPECT_EQ(get("c"), "00000003");   // rotate by the low 5 bits of 33
    EXPECT_EQ(get("d"), "FFFFFFFF");   // wraps
    // d is 1 - 2 wrapped to 0xFFFFFFFF, and adding 3 wraps again to 2.
    EXPECT_EQ(get("e"), "00000002");
    EXPECT_EQ(get("f"), "FFFFFFF0");   // shift by 36 & 31
    EXPECT_EQ(get("g"), "unknown");    // no such operator
    EXPECT_EQ(get("h"), "unknown");    // one forward pass: the later definition is not seen
    // 0x1234567890 needs more than 32 bits; the fold keeps the low word 0x34567890.
    EXPECT_EQ(get("big"), "34567890"); // low 32 bits
    // e is 2 from the first block, so i is 2 xor 0xFF = 0xFD.
    EXPECT_EQ(get("I"), "000000FD");   // names ignore case, blocks in order
}

TEST(KnownConstantsTest, PsqStackAccessesAndNonvolatileFprs) {
    int fpr = 0;
    // f14_2 parses to 14 despite its version suffix; a rejected name leaves fpr at -1, as the f13
    // case checks.
    EXPECT_TRUE(cg::PreEmissionIrFacts::TryParseNonvolatileFpr("f14_2", fpr));
    EXPECT_EQ(fpr, 14);
    EXPECT_FALSE(cg::PreEmissionIrFacts::TryParseNonvolatileFpr("f13", fpr));
    EXPECT_EQ(fpr, -1);
    EXPECT_FALSE(cg::PreEmissionIrFacts::TryParseNonvolatileFpr(" ", fpr));
    EXPECT_FALSE(cg::PreEmissionIrFacts::TryParseNonvolatileFpr("f32", fpr));

    // ea is the stack pointer r1_1 plus 40, so StackAddressFacts can resolve it to stack offset 40
    // for the accesses below.
    const ir::IrFunction function = Single({irb::Bin("ea", R("r1_1"), "add", C(40)), irb::Ret()});
    const auto facts = core::analysis::representation::StackAddressFacts::Build(function);
    // Renders a parsed access as two digits (IsStore, IsSaveRestoreCandidate), the register, the
    // offset and the size, or "none" when TryGetPsqStackAccess rejects the call.
    const auto access = [&](const ir::IrInstruction& instruction) {
        cg::PsqStackAccess result;
        const bool ok = cg::PreEmissionIrFacts::TryGetPsqStackAccess(*ir::IrGetIf<ir::IrCall>(instruction), facts, result);
        return ok ? std::to_string(result.IsStore) + std::to_string(result.IsSaveRestoreCandidate) + " f" +
                        std::to_string(result.Fpr) + " @" + std::to_string(result.Offset) + " " +
                        std::to_string(result.SizeBytes)
                  : "none";
    };
    // A full paired store of nonvolatile f31 to the stack is a save candidate; the paired load of
    // f20 is a candidate too, but not a store.
    EXPECT_EQ(access(PsqSt("ea", "f31_0")), "11 f31 @40 8");
    EXPECT_EQ(access(PsqL("f20_3", "ea")), "01 f20 @40 8");
    // The access is still parsed, but a volatile register reports -1 and is no candidate.
    EXPECT_EQ(access(PsqL("f2_3", "ea")), "00 f-1 @40 8");  // volatile register
    // With W = 1 only one element moves, so the size drops from 8 to 4 bytes and the access is no
    // candidate.
    EXPECT_EQ(access(irb::Call("f31", "PPC_PsqL", {R("ea"), C(1), C(0)})), "00 f-1 @40 4");  // single element
    EXPECT_EQ(access(irb::Call("f31", "PPC_PsqL", {R("ea"), C(0), C(2)})), "00 f-1 @40 8");  // another GQR
    EXPECT_EQ(access(irb::Call("f31", "PPC_PsqL", {R("ea"), R("w"), C(0)})), "00 f-1 @40 8");  // unknown W
    EXPECT_EQ(access(PsqL("f31", "r3")), "none");        // not a stack address
    EXPECT_EQ(access(irb::Call("f31", "PPC_PsqL", {R("ea"), C(0)})), "none");  // too few arguments
    // Only the exact helper name counts; a longer name starting with PPC_PsqL is rejected.
    EXPECT_EQ(access(irb::Call("f31", "PPC_PsqLKnown", {R("ea"), C(0), C(0)})), "none");
}

// ---- fctiw stack low-word loads ----

ir::IrFunction FctiwFunction(std::vector<ir::IrInstruction> tail, std::vector<ir::IrBasicBlock> more = {}) {
    // Every fctiw case starts alike: convert f1_0, store the eight-byte result to r1_1+8, then
    // load the word at r1_1+12, which the pass rewrites as the low word; the "high word" row loads
    // +8 instead and is left unchanged.
    std::vector<ir::IrInstruction> body{irb::Bin("f0_1", R("f1_0"), "fctiwz", C(0)), Store8("r1_1", 8, "f0_1"),
                                        irb::Load("r3_1", "r1_1", 12)};
    body.insert(body.end(), tail.begin(), tail.end());
    std::vector<ir::IrBasicBlock> blocks{irb::Block("0x100", std::move(body))};
    blocks.insert(blocks.end(), more.begin(), more.end());
    return irb::Function("0x100", std::move(blocks));
}

TEST(FctiwStackLowWordElisionTest, RewritesTheLowWordLoadAndDropsADeadStore) {
    // Rows with an After list show the +12 load becoming a read of a new fctiwzword local; the
    // store is kept whenever the slot might still be read, such as across a guest call or by a
    // load in a successor, and dropped when a successor overwrites it first.
    const std::vector<PassCase> cases{
        {"store dropped", FctiwFunction({irb::Ret()}),
         {"0x100: f0_1 = f1_0 fctiwz 0", "0x100: fctiwzword0 = f0_1 fpr_low_word 0", "0x100: r3_1 = fctiwzword0",
          "0x100: return"}},
        {"guest call later keeps the store", FctiwFunction({irb::Call("", "0x80004000"), irb::Ret()}),
         {"0x100: f0_1 = f1_0 fctiwz 0", "0x100: fctiwzword0 = f0_1 fpr_low_word 0", "0x100: store [r1_1+8] f0_1",
          "0x100: r3_1 = fctiwzword0", "0x100: [] = call 0x80004000()", "0x100: return"}},
        {"slot read in a successor keeps the store",
         FctiwFunction({irb::Jmp("0x200")}, {irb::Block("0x200", {irb::Load("r4_1", "r1_1", 8), irb::Ret()})}),
         {"0x100: f0_1 = f1_0 fctiwz 0", "0x100: fctiwzword0 = f0_1 fpr_low_word 0", "0x100: store [r1_1+8] f0_1",
          "0x100: r3_1 = fctiwzword0", "0x100: jump 0x200", "0x200: r4_1 = load [r1_1+8]", "0x200: return"}},
        {"slot overwritten in a successor before any read",
         FctiwFunction({irb::Jmp("0x200")},
                       {irb::Block("0x200", {irb::Store("r1_1", R("r3_1"), 12), irb::Load("r4_1", "r1_1", 12),
                                             irb::Ret()})}),
         {"0x100: f0_1 = f1_0 fctiwz 0", "0x100: fctiwzword0 = f0_1 fpr_low_word 0", "0x100: r3_1 = fctiwzword0",
          "0x100: jump 0x200", "0x200: store [r1_1+12] r3_1", "0x200: r4_1 = load [r1_1+12]", "0x200: return"}},
        {"high word", Single({irb::Bin("f0_1", R("f1_0"), "fctiw", C(0)), Store8("r1_1", 8, "f0_1"),
                                     irb::Load("r3_1", "r1_1", 8), irb::Ret()}),
         {}},
        {"not a conversion", Single({irb::Bin("f0_1", R("f1_0"), "fdiv", R("f2_0")), Store8("r1_1", 8, "f0_1"),
                                            irb::Load("r3_1", "r1_1", 12), irb::Ret()}),
         {}},
        {"register reloaded in between",
         Single({irb::Bin("f0_1", R("f1_0"), "fctiwz", C(0)), irb::Assign("f0_2", R("f3_0")),
                        Store8("r1_1", 8, "f0_2"), irb::Load("r3_1", "r1_1", 12), irb::Ret()}),
         {}},
        {"guest call between conversion and store",
         Single({irb::Bin("f0_1", R("f1_0"), "fctiwz", C(0)), irb::Call("", "0x80004000"),
                        Store8("r1_1", 8, "f0_1"), irb::Load("r3_1", "r1_1", 12), irb::Ret()}),
         {}},
        {"conversion in the previous block",
         irb::Function("0x100", {irb::Block("0x100", {irb::Bin("f0_1", R("f1_0"), "fctiwz", C(0)), irb::Jmp("0x200")}),
                                 irb::Block("0x200", {Store8("r1_1", 8, "f0_1"), irb::Load("r3_1", "r1_1", 12),
                                                      irb::Ret()})}),
         {}},
        {"another store to the slot first",
         Single({irb::Bin("f0_1", R("f1_0"), "fctiwz", C(0)), Store8("r1_1", 8, "f0_1"),
                        irb::Store("r1_1", R("r5_0"), 12), irb::Load("r3_1", "r1_1", 12), irb::Ret()}),
         {}},
        {"not a stack slot", Single({irb::Bin("f0_1", R("f1_0"), "fctiwz", C(0)), Store8("r4_0", 8, "f0_1"),
                                            irb::Load("r3_1", "r4_0", 12), irb::Ret()}),
         {}},
    };
    // One environment is shared by every row, so the type recorded for the new local accumulates
    // across them.
    RepresentationEnvironment representations;
    RunCases(cases, [&](const ir::IrFunction& f) {
        return cg::FctiwStackLowWordElision::ElideFctiwStackLowWordLoads(f, representations);
    });
    // The low-word local the pass introduces is typed as an unsigned 32-bit value.
    EXPECT_EQ(representations.Get("fctiwzword0"), ValueRepresentation::UInt32());
}

TEST(FctiwStackLowWordElisionTest, NumbersWordsPerFunction) {
    // Two conversions through the same slot in one function.
    const ir::IrFunction function = Single(
        {irb::Bin("f0_1", R("f1_0"), "fctiwz", C(0)), Store8("r1_1", 8, "f0_1"), irb::Load("r3_1", "r1_1", 12),
         irb::Bin("f0_2", R("f2_0"), "fctiwz", C(0)), Store8("r1_1", 8, "f0_2"), irb::Load("r4_1", "r1_1", 12),
         irb::Ret()});
    RepresentationEnvironment representations;
    // Each rewrite takes the next number in the function, so the second conversion yields
    // fctiwzword1 rather than reusing fctiwzword0.
    const auto lines = irb::Lines(cg::FctiwStackLowWordElision::ElideFctiwStackLowWordLoads(function, representations));
    // The first store is overwritten by the second before any read, so both go.
    EXPECT_EQ(lines, (std::vector<std::string>{"0x100: f0_1 = f1_0 fctiwz 0", "0x100: fctiwzword0 = f0_1 fpr_low_word 0",
                                               "0x100: r3_1 = fctiwzword0", "0x100: f0_2 = f2_0 fctiwz 0",
                                               "0x100: fctiwzword1 = f0_2 fpr_low_word 0", "0x100: r4_1 = fctiwzword1",
                                               "0x100: return"}));
}

// ---- Known constants ----

// A name defined once holds its constant; one defined twice (in any letter case) holds none, nor
// does what is computed from it.
TEST(PreEmissionIrFactsTest, KnownConstantsSkipNamesDefinedTwiceInAnyCase) {
    // a is 5 and b = a + 3 = 8; d = B shl 4 = 8 * 16 = 128 because B finds b ignoring case; T and
    // t clash, so neither t nor c, built on it, is known.
    const ir::IrFunction function =
        Single({irb::Assign("a", C(5)), irb::Bin("b", R("a"), "add", C(3)), irb::Assign("T", C(1)),
                irb::Assign("t", C(2)), irb::Bin("c", R("t"), "add", C(1)), irb::Bin("d", R("B"), "shl", C(4)),
                irb::Ret()});
    const cg::KnownUIntConstants known = cg::PreEmissionIrFacts::BuildKnownUIntConstants(function);
    const std::vector<std::pair<std::string, std::uint32_t>> entries(known.begin(), known.end());
    // Comparing against an ordered list also fixes the map's iteration order as a, b, d.
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::uint32_t>>{{"a", 5}, {"b", 8}, {"d", 128}}));
}

// ---- Dead pure local temporaries ----

TEST(DeadPureLocalTempElisionTest, DropsUnreadTemporariesOnly) {
    // Plain assignments and binaries to non-register names vanish when nothing reads them, even
    // when their only reader is itself dead; loads, calls, guest registers and any read by a later
    // block, loop, store, compare, jump table, branch condition or return keep the function
    // unchanged.
    const std::vector<PassCase> cases{
        {"never read", Single({irb::Assign("t", R("r3_0")), irb::Assign("r4_1", C(1)), irb::Ret()}),
         {"0x100: r4_1 = 1", "0x100: return"}},
        {"only reader is dead too",
         Single({irb::Bin("t1", R("r3_0"), "add", C(1)), irb::Bin("t2", R("t1"), "shl", C(2)), irb::Ret()}),
         {"0x100: return"}},
        {"read by a later block",
         irb::Function("0x100", {irb::Block("0x100", {irb::Assign("t", R("r3_0")), irb::Jmp("0x200")}),
                                 irb::Block("0x200", {irb::Assign("r4_1", R("t")), irb::Ret()})}),
         {}},
        {"read around a loop",
         irb::Function("0x100", {irb::Block("0x100", {irb::Jmp("0x200")}),
                                 irb::Block("0x200", {irb::Assign("r4_1", R("t")), irb::Assign("t", R("r3_0")),
                                                      irb::Br("0x200", "0x300")}),
                                 irb::Block("0x300", {irb::Ret()})}),
         {}},
        {"loads, guest registers and calls stay",
         Single({irb::Load("t", "r3_0", 0), irb::Assign("r5_1", C(2)), irb::Call("u", "PPC_Fres", {R("f1_0")}),
                        irb::Ret()}),
         {}},
        {"read by a store, a compare, a jump table or the return value",
         irb::Function("0x100", {irb::Block("0x100", {irb::Assign("a", C(1)), irb::Assign("b", C(2)),
                                                      irb::Assign("c", C(3)), irb::Store("a", R("b")),
                                                      irb::Cmp(0, R("c"), C(0)), irb::Assign("d", C(4)),
                                                      irb::Table("d", {"0x200"})}),
                                 irb::Block("0x200", {irb::Assign("e", C(5)), irb::Ret(R("e"))})}),
         {}},
        {"a temporary named as a branch condition stays",
         irb::Function("0x100", {irb::Block("0x100", {irb::Assign("cond", C(1)), irb::Br("0x200", "0x200", "cond")}),
                                 irb::Block("0x200", {irb::Ret()})}),
         {}},
    };
    RunCases(cases, [](const ir::IrFunction& f) { return cg::DeadPureLocalTempElision::ElideDeadPureLocalTemps(f); });
}

// Names compare ignoring case; more temporaries than one 64-bit word holds, read across blocks (t69
// in the second word, t3 in the first) while the others are dropped.
TEST(DeadPureLocalTempElisionTest, NamesIgnoreCaseAndManyTemporariesSpanWords) {
    // Seventy temporaries, t0 to t69, each assigned its own index as a constant.
    std::vector<ir::IrInstruction> defines;
    for (int k = 0; k < 70; ++k) defines.push_back(irb::Assign("t" + std::to_string(k), C(k)));
    defines.push_back(irb::Jmp("0x200"));
    const std::vector<PassCase> cases{
        {"a read spelt in another case",
         Single({irb::Assign("Tmp", R("r3_0")), irb::Assign("r4_1", R("tMP")), irb::Ret()}),
         {}},
        {"many temporaries",
         irb::Function("0x100", {irb::Block("0x100", defines),
                                 irb::Block("0x200", {irb::Bin("r4_1", R("T69"), "add", R("t3")), irb::Ret()})}),
         {"0x100: t3 = 3", "0x100: t69 = 69", "0x100: jump 0x200", "0x200: r4_1 = T69 add t3", "0x200: return"}},
    };
    RunCases(cases, [](const ir::IrFunction& f) { return cg::DeadPureLocalTempElision::ElideDeadPureLocalTemps(f); });
}

// ---- Leaf stack FPR save/restore ----

// A leaf that saves f31 in its prologue, uses it and restores it before its only return.
std::vector<ir::IrInstruction> LeafPrologue(bool paired) {
    // The frame is 48 bytes below r1_0, and f31_0 is saved as a double at r1_1+24.
    std::vector<ir::IrInstruction> prologue{irb::Bin("r1_1", R("r1_0"), "add", C(-48)), Store8("r1_1", 24, "f31_0")};
    if (paired) {
        // The paired variant also saves f31 through the address temporary r1_1+32, 8 bytes past
        // the scalar slot.
        prologue.push_back(irb::Bin("r1_psq_tmp_1", R("r1_1"), "add", C(32)));
        prologue.push_back(PsqSt("r1_psq_tmp_1", "f31_0"));
    }
    // The body then overwrites f31, which is why the function must restore it before returning.
    prologue.push_back(irb::Bin("f31_1", R("f1_0"), "fdiv", R("f2_0")));
    prologue.push_back(irb::Assign("f1_1", R("f31_1")));
    return prologue;
}
std::vector<ir::IrInstruction> LeafEpilogue(bool paired) {
    std::vector<ir::IrInstruction> epilogue;
    if (paired) {
        epilogue.push_back(irb::Bin("r1_psq_tmp_2", R("r1_1"), "add", C(32)));
        // The paired reload comes first, so the scalar load of the same register from +24 that
        // follows overwrites it.
        epilogue.push_back(PsqL("f31_2", "r1_psq_tmp_2"));
    }
    epilogue.push_back(Load8("f31_3", "r1_1", 24));
    // Pops the 48-byte frame before the single return.
    epilogue.push_back(irb::Bin("r1_2", R("r1_1"), "add", C(48)));
    epilogue.push_back(irb::Ret());
    return epilogue;
}
// Prologue, then whatever instructions the row injects, then the epilogue, all in block 0x100 with
// one return.
ir::IrFunction Leaf(bool paired, std::vector<ir::IrInstruction> middle = {}) {
    std::vector<ir::IrInstruction> body = LeafPrologue(paired);
    body.insert(body.end(), middle.begin(), middle.end());
    const auto epilogue = LeafEpilogue(paired);
    body.insert(body.end(), epilogue.begin(), epilogue.end());
    return Single(std::move(body));
}

TEST(LeafStackFprElisionTest, TurnsAProvenSaveAndRestoreIntoALocal) {
    // A rewritten leaf copies f31_0 into leaf_stack_saved_f31_entry at the top and assigns it back
    // to unversioned f31 where the restore was; the frame stores, loads and paired address
    // temporaries disappear. A guest call, another read of either slot, a write to f31 before the
    // save or a second return leave the function as it was.
    const std::vector<PassCase> cases{
        {"scalar slot", Leaf(false),
         {"0x100: leaf_stack_saved_f31_entry = f31_0", "0x100: r1_1 = r1_0 add -48", "0x100: f31_1 = f1_0 fdiv f2_0",
          "0x100: f1_1 = f31_1", "0x100: f31 = leaf_stack_saved_f31_entry", "0x100: r1_2 = r1_1 add 48",
          "0x100: return"}},
        {"scalar and paired slot with their address temporaries", Leaf(true),
         {"0x100: leaf_stack_saved_f31_entry = f31_0", "0x100: r1_1 = r1_0 add -48", "0x100: f31_1 = f1_0 fdiv f2_0",
          "0x100: f1_1 = f31_1", "0x100: f31 = leaf_stack_saved_f31_entry", "0x100: r1_2 = r1_1 add 48",
          "0x100: return"}},
        {"a guest call", Leaf(false, {irb::Call("", "0x80004000")}), {}},
        {"another read of the slot", Leaf(false, {irb::Load("r3_1", "r1_1", 28)}), {}},
        {"another read of the paired half", Leaf(true, {irb::Load("r3_1", "r1_1", 36)}), {}},
        {"the register written before the save",
         Single({irb::Assign("f31_5", R("f1_0")), Store8("r1", 24, "f31_5"), Load8("f31_3", "r1", 24), irb::Ret()}),
         {}},
        {"two returns",
         irb::Function("0x100", {irb::Block("0x100", {Store8("r1", -8, "f31_0"), irb::Br("0x200", "0x300")}),
                                 irb::Block("0x200", {Load8("f31_3", "r1", -8), irb::Ret()}),
                                 irb::Block("0x300", {irb::Ret()})}),
         {}},
    };
    RepresentationEnvironment representations;
    RunCases(cases, [&](const ir::IrFunction& f) {
        return cg::LeafStackFprElision::ElideLeafStackFprSaveRestore(f, representations);
    });
    // The captured entry value is typed as a double.
    EXPECT_EQ(representations.Get("leaf_stack_saved_f31_entry"), ValueRepresentation::Double());
}

TEST(LeafStackFprElisionTest, DropsAPairedRestoreOverwrittenByTheScalarOne) {
    // A paired load is dropped when a scalar load of the same register from r1_1+24 follows with
    // no read of it in between; a comment line or a guest call elsewhere does not block this,
    // while a read, a load from another slot, or a later use of the address keeps the load or the
    // address.
    const std::vector<PassCase> cases{
        {"overwritten (even with a guest call elsewhere)",
         Single({irb::Call("", "0x80004000"), irb::Bin("ea", R("r1_1"), "add", C(32)), PsqL("f31_2", "ea"),
                        irb::Note(), Load8("f31_3", "r1_1", 24), irb::Ret()}),
         {"0x100: [] = call 0x80004000()", "0x100: comment", "0x100: f31_3 = load [r1_1+24]", "0x100: return"}},
        {"read in between", Single({irb::Bin("ea", R("r1_1"), "add", C(32)), PsqL("f31_2", "ea"),
                                           irb::Assign("f1_1", R("f31_2")), Load8("f31_3", "r1_1", 24), irb::Ret()}),
         {}},
        {"scalar restore of another slot", Single({irb::Bin("ea", R("r1_1"), "add", C(32)), PsqL("f31_2", "ea"),
                                                          Load8("f31_3", "r1_1", 16), irb::Ret()}),
         {}},
        {"address register read again", Single({irb::Bin("ea", R("r1_1"), "add", C(32)), PsqL("f31_2", "ea"),
                                                       Load8("f31_3", "r1_1", 24), irb::Ret(R("ea"))}),
         {"0x100: ea = r1_1 add 32", "0x100: f31_3 = load [r1_1+24]", "0x100: return ea"}},
    };
    RunCases(cases, [](const ir::IrFunction& f) { return cg::LeafStackFprElision::ElideOverwrittenPsqStackLoads(f); });
}

TEST(LeafStackFprElisionTest, SavedRegistersLeaveTheWriteMask) {
    cg::EmissionOptions on;
    // Turns the leaf rewrite on during emission; the second Emit below uses default options, which
    // leave the save and restore in place.
    on.EnableLeafAbiSpillElision = true;
    const auto elided = Emit(Leaf(true), "func_test", 0x80001000u, on);
    // The captured-and-restored f31 is taken out of the write mask, leaving 0, so the registration
    // reports preservation.
    EXPECT_EQ(elided.Registration.NonvolatileFprWriteMask, 0u);
    EXPECT_TRUE(elided.Registration.PreservesNonvolatileFprs);
    EXPECT_NE(elided.Code.find("leaf_stack_saved_f31_entry"), std::string::npos);
    const auto kept = Emit(Leaf(true));
    // Without the rewrite, the f31 write sets bit 31 and preservation is not claimed.
    EXPECT_EQ(kept.Registration.NonvolatileFprWriteMask, 1u << 31);
    EXPECT_FALSE(kept.Registration.PreservesNonvolatileFprs);

    RepresentationEnvironment representations;
    const ir::IrFunction rewritten = cg::LeafStackFprElision::ElideLeafStackFprSaveRestore(Leaf(false), representations);
    // The mask reads the capture-then-restore pattern the rewrite left, giving bit 31 for f31.
    EXPECT_EQ(cg::NonvolatileFprMasks::LeafStackPreservedFprMask(rewritten), 1u << 31);
    // The same capture and restore around a guest call, or with two returns, preserves nothing.
    EXPECT_EQ(cg::NonvolatileFprMasks::LeafStackPreservedFprMask(Single(
                  {irb::Assign("leaf_stack_saved_f31_entry", R("f31_0")), irb::Call("", "0x80004000"),
                   irb::Assign("f31", R("leaf_stack_saved_f31_entry")), irb::Ret()})),
              0u);
    EXPECT_EQ(cg::NonvolatileFprMasks::LeafStackPreservedFprMask(irb::Function(
                  "0x100", {irb::Block("0x100", {irb::Assign("leaf_stack_saved_f31_entry", R("f31_0")),
                                                 irb::Assign("f31", R("leaf_stack_saved_f31_entry")),
                                                 irb::Br("0x200", "0x300")}),
                            irb::Block("0x200", {irb::Ret()}), irb::Block("0x300", {irb::Ret()})})),
              0u);
    // Restored before it was captured: not preserved.
    EXPECT_EQ(cg::NonvolatileFprMasks::LeafStackPreservedFprMask(
                  Single({irb::Assign("f31", R("leaf_stack_saved_f31_entry")),
                                 irb::Assign("leaf_stack_saved_f31_entry", R("f31_0")), irb::Ret()})),
              0u);
}

}  // namespace
}  // namespace kavrel::testing::codegen
