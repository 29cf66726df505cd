#pragma once

// Hand-built functions for the differential of inline helper expansion and flag elision. Each is
// emitted twice: as the emitter writes it (helpers inline, dead flags dropped, compares fused with
// their branches) at `Address`, and with both switched off (every helper called, every flag
// instruction written) at `Address + CalledOffset`. The test runs both, and the interpreter, from
// the same tables of operands.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/IrBuild.h"

namespace kavrel::testing::codegen {

// What the operands of a snippet are, so the test knows which table of states to run it from.
enum class OperandTable {
    ScalarFloat2,   // f1, f2 from the float table, every rounding mode
    ScalarFloat3,   // f1, f2, f3 from a smaller float table, every rounding mode
    Paired,         // pairs of singles in memory at r3, r4, r5; results stored from r6; every rounding mode
    Integer,        // r3, r4 from the integer table, r5 a shift amount, XER with and without CA, SO, OV
    ConditionBits,  // CR images
    IntegerCompare, // r3, r4 from the integer table, XER SO set and clear
    FloatCompare,   // f1, f2 from the float table
};

struct InlineSnippet {
    std::string Name;
    std::uint32_t Address;
    OperandTable Table;
    core::ir::IrFunction Function;
    // A guest function the snippet calls (its contract is handed to the emitter).
    bool CallsCrReader = false;
    // When set, what the interpreter runs and the called form is emitted from: `Function` with
    // the names a pass before emission gives some calls (quantised accesses specialised on a
    // known GQR value) replaced by the lifter's own.
    std::optional<core::ir::IrFunction> Generic{};

    const core::ir::IrFunction& Interpreted() const { return Generic ? *Generic : Function; }
};

constexpr std::uint32_t CalledOffset = 0x10000u;

// Hot loops of the guest fixture program, emitted both ways for the benchmark only (the fixture
// differential already holds them to the interpreter): name, fixture address, and the address
// the inline form is registered at (the called form at that + CalledOffset).
struct HotLoop {
    const char* Name;
    std::uint32_t FixtureAddress;
    std::uint32_t Address;
};
inline constexpr HotLoop HotLoops[] = {
    {"collatz_steps", 0x80003BA8u, 0x80F40000u},
    {"gcd", 0x800041B0u, 0x80F40100u},
    {"sum_array", 0x800041ECu, 0x80F40200u},
    {"checksum", 0x80004284u, 0x80F40300u},
};
// The callee of the flag-across-a-call fixture: branches on cr2 and returns a different r3.
constexpr std::uint32_t CrReaderAddress = 0x80F2F000u;

namespace detail {

namespace ir = core::ir;
using irb::C;
using irb::R;

inline ir::IrInstruction Call(std::string destination, std::string target, std::vector<ir::IrValue> arguments) {
    return irb::Call(std::move(destination), std::move(target), std::move(arguments));
}

inline std::string Label(std::uint32_t address) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text = "0x";
    for (int shift = 28; shift >= 0; shift -= 4) text.push_back(Digits[(address >> shift) & 0xFu]);
    return text;
}

inline ir::IrInstruction Compare(int field, ir::IrValue left, ir::IrValue right, bool isUnsigned) {
    return ir::IrSetCrField{field, std::move(left), std::move(right), isUnsigned};
}

enum class CompareKind { Signed, Unsigned, Record, Float };

// Eight diamonds, one per branch condition, each shifting a bit into r5. With `readLater` the
// taken side branches on the same field again, so the field is live after the first branch and
// nothing may be fused or dropped; otherwise the next diamond's compare kills it and every
// branch is fused.
inline ir::IrFunction CompareChain(std::uint32_t base, CompareKind kind, bool readLater) {
    static const char* const Conditions[] = {"blt", "bge", "bgt", "ble", "beq", "bne", "bso", "bns"};
    const int field = kind == CompareKind::Float ? 1 : 0;
    const std::string fieldName = "cr" + std::to_string(field);
    std::vector<ir::IrBasicBlock> blocks;
    const auto head = [&](int i) { return Label(base + 0x100u * static_cast<std::uint32_t>(i)); };
    for (int i = 0; i < 8; ++i) {
        const std::string taken = Label(base + 0x100u * static_cast<std::uint32_t>(i) + 0x40u);
        const std::string fallthrough = Label(base + 0x100u * static_cast<std::uint32_t>(i) + 0x80u);
        std::vector<ir::IrInstruction> compare;
        switch (kind) {
            case CompareKind::Signed: compare.push_back(Compare(field, R("r3"), R("r4"), false)); break;
            case CompareKind::Unsigned: compare.push_back(Compare(field, R("r3"), R("r4"), true)); break;
            case CompareKind::Record:
                compare.push_back(irb::Bin("r7", R("r3"), i % 2 == 0 ? "and" : "sub", R("r4")));
                compare.push_back(Compare(field, R("r7"), C(0), false));
                break;
            case CompareKind::Float: compare.push_back(Compare(field, R("f1"), R("f2"), false)); break;
        }
        compare.push_back(irb::Br(taken, fallthrough, fieldName, Conditions[i]));
        blocks.push_back(irb::Block(head(i), std::move(compare)));
        std::vector<ir::IrInstruction> takenBody{irb::Bin("r5", R("r5"), "add", R("r5")), irb::Bin("r5", R("r5"), "add", C(1))};
        takenBody.push_back(readLater ? irb::Br(head(i + 1), head(i + 1), fieldName, Conditions[(i + 3) % 8])
                                      : irb::Jmp(head(i + 1)));
        blocks.push_back(irb::Block(taken, std::move(takenBody)));
        blocks.push_back(irb::Block(fallthrough, {irb::Bin("r5", R("r5"), "add", R("r5")), irb::Jmp(head(i + 1))}));
    }
    // The exit sets the field again, so that its last value is not what the function leaves.
    blocks.push_back(irb::Block(head(8), {Compare(field, R("r5"), C(0), false), irb::Ret()}));
    return irb::Function(head(0), std::move(blocks));
}

}  // namespace detail

inline const std::vector<InlineSnippet>& InlineSnippets() {
    using namespace detail;
    static const std::vector<InlineSnippet> snippets = [] {
        std::vector<InlineSnippet> list;
        std::uint32_t next = 0x80F20000u;
        const auto add = [&](std::string name, OperandTable table, std::vector<ir::IrInstruction> body,
                             bool callsCrReader = false) {
            list.push_back({std::move(name), next, table, irb::OneBlock(std::move(body), Label(next)), callsCrReader});
            next += 0x100u;
        };
        const auto addFunction = [&](std::string name, OperandTable table, ir::IrFunction function) {
            list.push_back({std::move(name), next, table, std::move(function), false});
            next += 0x100u;
        };

        // Scalar helpers: the single-precision ones must round once from the exact result in
        // every mode, the double fused multiply-adds too.
        add("scalar_binary", OperandTable::ScalarFloat2,
            {Call("f4", "PPC_Fmuls", {R("f1"), R("f2")}), Call("f5", "PPC_Fadds", {R("f1"), R("f2")}),
             Call("f6", "PPC_Fsubs", {R("f1"), R("f2")}), Call("f7", "PPC_Fdivs", {R("f1"), R("f2")}),
             Call("f8", "PPC_Fsqrt", {R("f1")}), Call("f9", "PPC_Fmuls", {R("f2"), R("f1")})});
        add("scalar_ternary", OperandTable::ScalarFloat3,
            {Call("f4", "PPC_Fmadd", {R("f1"), R("f2"), R("f3")}), Call("f5", "PPC_Fmsub", {R("f1"), R("f2"), R("f3")}),
             Call("f6", "PPC_Fnmadd", {R("f1"), R("f2"), R("f3")}), Call("f7", "PPC_Fnmsub", {R("f1"), R("f2"), R("f3")})});

        // Paired helpers on pairs loaded from memory (GQR 0: plain singles), W = 1 and scaled
        // GQRs too, results stored back.
        const std::vector<ir::IrInstruction> loads{
            Call("f1", "PPC_PsqL", {R("r3"), C(0), C(0)}), Call("f2", "PPC_PsqL", {R("r4"), C(0), C(0)}),
            Call("f3", "PPC_PsqL", {R("r5"), C(0), C(0)})};
        std::vector<ir::IrInstruction> binary = loads;
        for (const auto& [destination, helper] : std::vector<std::pair<std::string, std::string>>{
                 {"f4", "PPC_PsAdd"}, {"f5", "PPC_PsSub"}, {"f6", "PPC_PsMul"}, {"f7", "PPC_PsDiv"},
                 {"f8", "PPC_PsMuls0"}, {"f9", "PPC_PsMuls1"}, {"f10", "PPC_PsMerge00"}, {"f11", "PPC_PsMerge01"},
                 {"f12", "PPC_PsMerge10"}, {"f13", "PPC_PsMerge11"}}) {
            binary.push_back(Call(destination, helper, {R("f1"), R("f2")}));
        }
        binary.push_back(Call("f14", "PPC_PsNeg", {R("f1")}));
        binary.push_back(Call("f15", "PPC_PsAbs", {R("f2")}));
        binary.push_back(Call("f16", "PPC_PsqL", {R("r3"), C(1), C(0)}));
        binary.push_back(Call("f17", "PPC_PsqL", {R("r4"), C(0), C(1)}));
        binary.push_back(Call("f18", "PPC_PsqL", {R("r5"), C(1), C(2)}));
        binary.push_back(Call("", "PPC_PsqSt", {R("r6"), R("f4"), C(0), C(0)}));
        binary.push_back(irb::Bin("r7", R("r6"), "add", C(8)));
        binary.push_back(Call("", "PPC_PsqSt", {R("r7"), R("f6"), C(1), C(0)}));
        binary.push_back(irb::Bin("r7", R("r6"), "add", C(16)));
        binary.push_back(Call("", "PPC_PsqSt", {R("r7"), R("f7"), C(0), C(1)}));
        binary.push_back(irb::Bin("r7", R("r6"), "add", C(24)));
        binary.push_back(Call("", "PPC_PsqSt", {R("r7"), R("f5"), C(0), C(2)}));
        add("paired_binary", OperandTable::Paired, std::move(binary));

        std::vector<ir::IrInstruction> ternary = loads;
        for (const auto& [destination, helper] : std::vector<std::pair<std::string, std::string>>{
                 {"f4", "PPC_PsMadd"}, {"f5", "PPC_PsMsub"}, {"f6", "PPC_PsNmsub"}, {"f7", "PPC_PsNmadd"},
                 {"f8", "PPC_PsMadds0"}, {"f9", "PPC_PsMadds1"}, {"f10", "PPC_PsSum0"}, {"f11", "PPC_PsSum1"}}) {
            ternary.push_back(Call(destination, helper, {R("f1"), R("f2"), R("f3")}));
        }
        add("paired_ternary", OperandTable::Paired, std::move(ternary));

        // Conversions between the forms: scalar operands of paired helpers, paired operands of
        // scalar ones, ps_mr of a scalar register. (The emitter's own PPC_PsToScalar and
        // PPC_PsFromScalar never come from the lifter, so the interpreter has no meaning for them.)
        add("paired_conversions", OperandTable::Paired,
            {Call("f1", "PPC_PsqL", {R("r3"), C(0), C(0)}), Call("f2", "PPC_PsqL", {R("r4"), C(0), C(0)}),
             Call("f3", "PPC_Fadds", {R("f2"), R("f1")}), Call("f4", "PPC_PsMr", {R("f3")}),
             Call("f5", "PPC_PsMr", {R("f1")}), Call("f8", "PPC_PsAdd", {R("f1"), R("f3")}),
             Call("f9", "PPC_Fmuls", {R("f1"), R("f2")}), Call("f10", "PPC_Fmadd", {R("f2"), R("f3"), R("f1")}),
             Call("f11", "PPC_PsMadd", {R("f3"), R("f1"), R("f2")}),
             // Stored as a pair: the moved scalar must be a pair by now.
             Call("", "PPC_PsqSt", {R("r6"), R("f4"), C(0), C(0)})});

        // Carries: read, added with a carry in, subtracted, shifted right algebraically; a
        // carry nobody reads before the next update; leading zeros.
        add("carry", OperandTable::Integer,
            {Call("r6", "PPC_GetCarry", {}), Call("xer", "PPC_UpdateCarryAdd", {R("r3"), R("r4"), R("r6")}),
             Call("r7", "PPC_GetCarry", {}), Call("xer", "PPC_UpdateCarrySub", {R("r3"), R("r4")}),
             Call("r8", "PPC_GetCarry", {}), Call("xer", "PPC_UpdateCarryShiftRight", {R("r3"), R("r5")}),
             Call("r9", "PPC_GetCarry", {}), Call("xer", "PPC_UpdateCarryShiftRight", {R("r4"), C(31)}),
             Call("r10", "PPC_GetCarry", {}), Call("r11", "PPC_Cntlzw", {R("r3")}),
             Call("r12", "PPC_Cntlzw", {R("r4")}), Call("xer", "PPC_UpdateCarryAdd", {R("r4"), R("r3"), C(1)}),
             Call("xer", "PPC_UpdateCarrySub", {R("r4"), R("r3")})});

        // Condition-register logic, every operation, and field moves.
        std::vector<ir::IrInstruction> crOps;
        for (int code = 0; code < 8; ++code) {
            crOps.push_back(Call("cr", "PPC_CrLogical", {C(code), C((code * 5 + 2) % 32), C((code * 7 + 3) % 32),
                                                          C((code * 11 + 1) % 32)}));
        }
        crOps.push_back(Call("cr", "PPC_CrSetBit", {C(6), C(1)}));
        crOps.push_back(Call("cr", "PPC_CrSetBit", {C(29), C(0)}));
        crOps.push_back(Call("cr", "PPC_Mcrf", {C(7), C(2)}));
        crOps.push_back(Call("cr", "PPC_Mcrf", {C(0), C(5)}));
        add("cr_ops", OperandTable::ConditionBits, std::move(crOps));

        // Compare/branch pairs: every condition, signed, unsigned, record form and float, with
        // the field dead after the branch (fused) and read again after it (kept).
        for (const auto& [kindName, kind, table] :
             std::vector<std::tuple<std::string, CompareKind, OperandTable>>{
                 {"signed", CompareKind::Signed, OperandTable::IntegerCompare},
                 {"unsigned", CompareKind::Unsigned, OperandTable::IntegerCompare},
                 {"record", CompareKind::Record, OperandTable::IntegerCompare},
                 {"float", CompareKind::Float, OperandTable::FloatCompare}}) {
            for (const bool readLater : {false, true}) {
                addFunction("fused_" + kindName + (readLater ? "_read_later" : "_dead"), table,
                            CompareChain(next, kind, readLater));
            }
        }

        // A compare three blocks before its branch (fused), one four blocks before (not), and
        // one whose operand is written in between (not).
        {
            const std::uint32_t b = next;
            addFunction("fused_hops", OperandTable::IntegerCompare,
                        irb::Function(Label(b), {
                            irb::Block(Label(b), {Compare(0, R("r3"), R("r4"), false), irb::Jmp(Label(b + 0x10))}),
                            irb::Block(Label(b + 0x10), {irb::Bin("r8", R("r3"), "add", C(1)), irb::Jmp(Label(b + 0x20))}),
                            irb::Block(Label(b + 0x20), {irb::Note(), irb::Jmp(Label(b + 0x30))}),
                            irb::Block(Label(b + 0x30), {irb::Bin("r9", R("r4"), "xor", R("r3")),
                                                         irb::Br(Label(b + 0x40), Label(b + 0x48), "cr0", "bgt")}),
                            irb::Block(Label(b + 0x40), {irb::Assign("r5", C(1)), irb::Jmp(Label(b + 0x50))}),
                            irb::Block(Label(b + 0x48), {irb::Assign("r5", C(2)), irb::Jmp(Label(b + 0x50))}),
                            irb::Block(Label(b + 0x50), {Compare(1, R("r3"), R("r4"), true), irb::Jmp(Label(b + 0x60))}),
                            irb::Block(Label(b + 0x60), {irb::Jmp(Label(b + 0x70))}),
                            irb::Block(Label(b + 0x70), {irb::Jmp(Label(b + 0x80))}),
                            irb::Block(Label(b + 0x80), {irb::Jmp(Label(b + 0x90))}),
                            irb::Block(Label(b + 0x90), {irb::Br(Label(b + 0xA0), Label(b + 0xA8), "cr1", "blt")}),
                            irb::Block(Label(b + 0xA0), {irb::Bin("r5", R("r5"), "add", C(16)), irb::Jmp(Label(b + 0xB0))}),
                            irb::Block(Label(b + 0xA8), {irb::Jmp(Label(b + 0xB0))}),
                            irb::Block(Label(b + 0xB0), {Compare(2, R("r4"), R("r3"), false), irb::Bin("r4", R("r4"), "add", C(1)),
                                                         irb::Br(Label(b + 0xC0), Label(b + 0xC8), "cr2", "beq")}),
                            irb::Block(Label(b + 0xC0), {irb::Bin("r5", R("r5"), "add", C(256)), irb::Jmp(Label(b + 0xC8))}),
                            irb::Block(Label(b + 0xC8), {Compare(0, C(0), C(0), false), Compare(1, C(0), C(0), false),
                                                         Compare(2, C(0), C(0), false), irb::Ret()}),
                        }));
        }

        // Quantised accesses specialised on the GQR value the state holds (GQR 0 plain singles,
        // GQR 1 signed 16-bit scaled by 2^5, GQR 2 unsigned 8-bit scaled by 2^-6), through a
        // pointer and through a stack slot, against the lifter's generic accesses.
        {
            const auto body = [](bool known) {
                const auto load = [known](const char* value) {
                    return known ? std::string("PPC_PsqLKnown_") + value : std::string("PPC_PsqL");
                };
                const auto store = [known](const char* value) {
                    return known ? std::string("PPC_PsqStKnown_") + value : std::string("PPC_PsqSt");
                };
                return std::vector<ir::IrInstruction>{
                    Call("f1", load("0"), {R("r3"), C(0), C(0)}),
                    Call("f2", load("05070507"), {R("r4"), C(0), C(1)}),
                    Call("f3", load("3A043A04"), {R("r5"), C(1), C(2)}),
                    Call("", store("05070507"), {R("r6"), R("f1"), C(0), C(1)}),
                    irb::Bin("r7", R("r6"), "add", C(8)),
                    Call("", store("3A043A04"), {R("r7"), R("f2"), C(1), C(2)}),
                    irb::Bin("r7", R("r6"), "add", C(16)),
                    Call("", store("00000000"), {R("r7"), R("f3"), C(0), C(0)}),
                    irb::Bin("r8", R("r1"), "add", C(-64)),
                    Call("", store("05070507"), {R("r8"), R("f2"), C(0), C(1)}),
                    Call("f4", load("05070507"), {R("r8"), C(0), C(1)}),
                };
            };
            list.push_back({"quantised_known", next, OperandTable::Paired, irb::OneBlock(body(true), Label(next)), false,
                            irb::OneBlock(body(false), Label(next))});
            next += 0x100u;
        }

        // A counted loop of the shape compiled code is full of: an add with its carry read back,
        // a carry nobody reads, a compare/branch on cr0, a record form and a decrement-and-branch.
        {
            const std::uint32_t b = next;
            addFunction("loop_flags", OperandTable::IntegerCompare,
                        irb::Function(Label(b), {
                            irb::Block(Label(b), {irb::Assign("ctr", C(64)), irb::Assign("r6", C(0)), irb::Jmp(Label(b + 0x10))}),
                            irb::Block(Label(b + 0x10), {irb::Bin("r10", R("r3"), "add", R("r4")),
                                                         Call("xer", "PPC_UpdateCarryAdd", {R("r3"), R("r4"), C(0)}),
                                                         irb::Bin("r6", R("r6"), "add", R("r3")),
                                                         Call("xer", "PPC_UpdateCarryAdd", {R("r6"), R("r3"), R("r7")}),
                                                         Call("r7", "PPC_GetCarry", {}), irb::Bin("r8", R("r8"), "add", R("r7")),
                                                         Compare(0, R("r6"), R("r4"), true),
                                                         irb::Br(Label(b + 0x30), Label(b + 0x20), "cr0", "blt")}),
                            irb::Block(Label(b + 0x20), {irb::Bin("r9", R("r9"), "add", C(1)),
                                                         irb::Bin("r11", R("r9"), "and", C(3)),
                                                         Compare(0, R("r11"), C(0), false),
                                                         irb::Br(Label(b + 0x30), Label(b + 0x28), "cr0", "bne")}),
                            irb::Block(Label(b + 0x28), {irb::Bin("r12", R("r12"), "add", R("r6")), irb::Jmp(Label(b + 0x30))}),
                            irb::Block(Label(b + 0x30), {irb::Bin("ctr", R("ctr"), "add", C(-1)),
                                                         irb::Br(Label(b + 0x10), Label(b + 0x40), "ctr", "bdnz")}),
                            irb::Block(Label(b + 0x40), {Compare(0, R("r6"), C(0), false), irb::Ret()}),
                        }));
        }

        // Flags: one read by a callee across a call (kept, and the callee sees it), one written
        // twice (the first dropped), a constant link register for a callee that ignores it.
        add("flags_across_call", OperandTable::IntegerCompare,
            {Compare(2, R("r3"), R("r4"), false), Compare(3, R("r4"), R("r3"), true), Compare(3, R("r3"), R("r4"), true),
             irb::Assign("lr", C(0x80F21234)), Call("", "0x80F2F000", {}), irb::Assign("r20", R("r3")),
             irb::Assign("lr", C(0x80F21238)), Call("", "0x80F2F000", {}), Compare(2, C(1), C(0), false)},
            true);
        {
            const std::uint32_t b = CrReaderAddress;
            list.push_back({"cr_reader", b, OperandTable::IntegerCompare,
                            irb::Function(Label(b), {
                                irb::Block(Label(b), {irb::Br(Label(b + 0x10), Label(b + 0x20), "cr2", "bgt")}),
                                irb::Block(Label(b + 0x10), {irb::Assign("r3", C(111)), irb::Ret()}),
                                irb::Block(Label(b + 0x20), {irb::Assign("r3", C(222)), irb::Ret()}),
                            }),
                            false});
        }
        return list;
    }();
    return snippets;
}

}  // namespace kavrel::testing::codegen
