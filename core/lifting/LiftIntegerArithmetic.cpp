// Integer add, subtract, negate, multiply and divide, with their record and overflow spellings.
//
// Plain arithmetic is one IrBinary. XER[CA], XER[OV] and XER[SO] are never IR operations: the
// old carry is read with "PPC_GetCarry" before anything writes "xer", the new one is computed by
// "PPC_UpdateCarryAdd" / "PPC_UpdateCarrySub" from the (preserved) sources after the result, and
// the overflow-enable forms are whole runtime helpers. A source that the destination overwrites is
// copied first (PreserveIfAliased) so the carry update still sees its old value.

#include <string>
#include <utility>

#include "core/lifting/LiftHelpers.h"
#include "core/lifting/LifterCases.h"

namespace kavrel::core::lifting {

using ir::IrBinary;
using ir::IrCall;
using ir::IrValue;

namespace {

IrCall CarryAdd(IrValue x, IrValue y, IrValue z) {
    return IrCall{"xer", "PPC_UpdateCarryAdd", ir::MakeIrValueList({std::move(x), std::move(y), std::move(z)})};
}

// Two-operand carry update for subtraction, minuend first. Subfc passes (rB, rA) and Subfic passes
// (k, rA), matching the order of their "sub".
IrCall CarrySub(IrValue x, IrValue y) {
    return IrCall{"xer", "PPC_UpdateCarrySub", ir::MakeIrValueList({std::move(x), std::move(y)})};
}

// Reads the current carry into the temporary `ca`, for example "r5_ca". Every caller emits this
// before its CarryAdd, because that call rewrites "xer" and the old CA would be lost.
IrCall GetCarry(const std::string& ca) { return IrCall{ca, "PPC_GetCarry", ir::EmptyIrValueList()}; }

// ---- Plain arithmetic ----

constexpr char kAdd[] = "add";
// IR operation names passed as non-type template arguments to TextBinary, so they need static
// storage. mullw becomes "mul", divw "div" and divwu "divu".
constexpr char kMul[] = "mul";
constexpr char kDiv[] = "div";
constexpr char kDivu[] = "divu";
constexpr char kMulhw[] = "mulhw";
constexpr char kMulhwu[] = "mulhwu";

// subf rD, rA, rB computes rB - rA, so the operand texts are swapped: O(2) is the left value and
// O(1) the right.
IrList Subf(const LiftContext& c) { return PpcLifter::BinWithCrFlag(c.O(0), R(c.O(2)), R(c.O(1)), "sub", c.Dot()); }

// neg is 0 - rA, written as a "sub" with an immediate zero on the left.
IrList Neg(const LiftContext& c) { return PpcLifter::BinWithCrFlag(c.O(0), Imm(0), R(c.O(1)), "sub", c.Dot()); }

// mulli has no record spelling, so no CR0 update is ever appended. The immediate is sign-extended
// from operand 2.
IrList Mulli(const LiftContext& c) { return {IrBinary{c.O(0), R(c.O(1)), Imm(c.Simm16Of(2)), "mul"}}; }

// Appends to `out` instead of returning a list. BaseOrZero turns an rA of r0 into the literal 0,
// so addi r3, r0, 5 yields r3 = 0 + 5. The immediate is masked to 16 bits before sign extension,
// so 0xFFFF becomes -1.
void Addi(const LiftContext& c, IrList& out) {
    const std::string d = c.Reg(0);
    const IrValue base = PpcLifter::BaseOrZero(c.Reg(1));
    out.push_back(IrBinary{d, base, Imm(PpcLifter::SignExtend16(c.Imm(2) & 0xFFFF)), "add"});
}

IrList Addis(const LiftContext& c) {
    // The shift is done on the unsigned value to avoid signed overflow. For example, -1 becomes
    // 0xFFFF0000, which reads back as -65536.
    const std::int32_t shifted =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(c.Simm16Of(2)) << 16);
    return List(IrBinary{c.O(0), PpcLifter::BaseOrZero(c.O(1)), Imm(shifted), "add"});
}

// ---- Carry forms ----

IrList AddcForm(const std::string& d, const std::string& ra, const std::string& rb, bool record) {
    // For addc r3, r3, r4 this emits: r3_addc_left = r3; r3 = r3_addc_left + r4; xer =
    // PPC_UpdateCarryAdd(r3_addc_left, r4, 0). Each copy is pushed before the add that overwrites
    // the destination.
    IrList ir;
    const std::string l = PpcLifter::PreserveIfAliased(d, ra, "addc_left", ir);
    const std::string r = PpcLifter::PreserveIfAliased(d, rb, "addc_right", ir);
    ir.push_back(IrBinary{d, R(l), R(r), "add"});
    ir.push_back(CarryAdd(R(l), R(r), Imm(0)));
    AppendCr0(ir, d, record);
    return ir;
}

// rD = rA + rB + CA, in two adds. The carry is read after the copies but before both the result
// and the new "xer" are written.
IrList AddeForm(const std::string& d, const std::string& ra, const std::string& rb, bool record) {
    IrList ir;
    const std::string l = PpcLifter::PreserveIfAliased(d, ra, "adde_left", ir);
    const std::string r = PpcLifter::PreserveIfAliased(d, rb, "adde_right", ir);
    // The carry temporary is named after the destination, so two lifted instructions with
    // different destinations never share it.
    const std::string ca = d + "_ca";
    ir.push_back(GetCarry(ca));
    ir.push_back(IrBinary{d, R(l), R(r), "add"});
    ir.push_back(IrBinary{d, R(d), R(ca), "add"});
    ir.push_back(CarryAdd(R(l), R(r), R(ca)));
    AppendCr0(ir, d, record);
    return ir;
}

// rD = rA + CA. The carry update takes 0 as the second addend and the old CA as the carry-in.
IrList AddzeForm(const std::string& d, const std::string& source, bool record) {
    IrList ir;
    const std::string s = PpcLifter::PreserveIfAliased(d, source, "addze_src", ir);
    const std::string ca = d + "_ca";
    ir.push_back(GetCarry(ca));
    ir.push_back(IrBinary{d, R(s), R(ca), "add"});
    ir.push_back(CarryAdd(R(s), Imm(0), R(ca)));
    AppendCr0(ir, d, record);
    return ir;
}

// rD = ~rA + CA. The complement goes into d + "_not" first, and that temporary is what both the
// add and the carry update read.
IrList SubfzeForm(const std::string& d, const std::string& source, bool record) {
    IrList ir;
    const std::string s = PpcLifter::PreserveIfAliased(d, source, "subfze_src", ir);
    const std::string nt = d + "_not";
    const std::string ca = d + "_ca";
    ir.push_back(IrBinary{nt, R(s), Imm(0), "not"});
    ir.push_back(GetCarry(ca));
    ir.push_back(IrBinary{d, R(nt), R(ca), "add"});
    // Here the old carry is passed as the second addend and the carry-in is 0. This is the reverse
    // of AddzeForm's argument order.
    ir.push_back(CarryAdd(R(nt), R(ca), Imm(0)));
    AppendCr0(ir, d, record);
    return ir;
}

IrList Addc(const LiftContext& c) { return AddcForm(c.Reg(0), c.Reg(1), c.Reg(2), c.Dot()); }

IrList Adde(const LiftContext& c) { return AddeForm(c.O(0), c.O(1), c.O(2), c.Dot()); }

// addic and addic. share this handler, and only the record spelling appends CR0. The carry update
// gets the immediate as the second addend with no carry-in.
IrList Addic(const LiftContext& c) {
    const std::string& d = c.O(0);
    const std::int32_t k = c.Simm16Of(2);
    IrList ir;
    const std::string s = PpcLifter::PreserveIfAliased(d, c.O(1), "addic_src", ir);
    ir.push_back(IrBinary{d, R(s), Imm(k), "add"});
    ir.push_back(CarryAdd(R(s), Imm(k), Imm(0)));
    AppendCr0(ir, d, c.Dot());
    return ir;
}

// rD = rA + (-1) + CA. The -1 is also passed to the carry update so that it sees the same three
// addends as the sum.
IrList Addme(const LiftContext& c) {
    const std::string& d = c.O(0);
    IrList ir;
    const std::string s = PpcLifter::PreserveIfAliased(d, c.O(1), "addme_src", ir);
    const std::string ca = d + "_ca";
    ir.push_back(GetCarry(ca));
    ir.push_back(IrBinary{d, R(s), Imm(-1), "add"});
    ir.push_back(IrBinary{d, R(d), R(ca), "add"});
    ir.push_back(CarryAdd(R(s), Imm(-1), R(ca)));
    AppendCr0(ir, d, c.Dot());
    return ir;
}

IrList Addze(const LiftContext& c) { return AddzeForm(c.O(0), c.O(1), c.Dot()); }

// rD = rB - rA. Both sources are preserved before the "sub", since either may equal rD. The carry
// update receives them in the same minuend/subtrahend order.
IrList Subfc(const LiftContext& c) {
    const std::string d = c.Reg(0);
    const std::string ra = c.Reg(1);
    const std::string rb = c.Reg(2);
    IrList ir;
    const std::string m = PpcLifter::PreserveIfAliased(d, rb, "subfc_min", ir);
    const std::string n = PpcLifter::PreserveIfAliased(d, ra, "subfc_sub", ir);
    ir.push_back(IrBinary{d, R(m), R(n), "sub"});
    ir.push_back(CarrySub(R(m), R(n)));
    AppendCr0(ir, d, c.Dot());
    return ir;
}

// rD = ~rA + rB + CA. Only rB gets a copy, because it is still read after the first write to d.
IrList Subfe(const LiftContext& c) {
    const std::string& d = c.O(0);
    IrList ir;
    const std::string r = PpcLifter::PreserveIfAliased(d, c.O(2), "subfe_rb", ir);
    const std::string nt = d + "_not";
    const std::string ca = d + "_ca";
    // The complement reads rA before anything writes d, so rA needs no copy.
    ir.push_back(IrBinary{nt, R(c.O(1)), Imm(0), "not"});
    ir.push_back(GetCarry(ca));
    ir.push_back(IrBinary{d, R(nt), R(r), "add"});
    ir.push_back(IrBinary{d, R(d), R(ca), "add"});
    ir.push_back(CarryAdd(R(nt), R(r), R(ca)));
    AppendCr0(ir, d, c.Dot());
    return ir;
}

// rD = k - rA. No record spelling is registered, so CR0 is never touched.
IrList Subfic(const LiftContext& c) {
    const std::string d = c.Reg(0);
    const std::string ra = c.Reg(1);
    const std::int32_t k = c.Simm16Of(2);
    IrList ir;
    const std::string a = PpcLifter::PreserveIfAliased(d, ra, "subfic_ra", ir);
    ir.push_back(IrBinary{d, Imm(k), R(a), "sub"});
    ir.push_back(CarrySub(Imm(k), R(a)));
    return ir;
}

// rD = ~rA + CA - 1, built like Subfe with -1 in place of rB.
IrList Subfme(const LiftContext& c) {
    const std::string& d = c.O(0);
    IrList ir;
    const std::string s = PpcLifter::PreserveIfAliased(d, c.O(1), "subfme_src", ir);
    const std::string nt = d + "_not";
    const std::string ca = d + "_ca";
    ir.push_back(IrBinary{nt, R(s), Imm(0), "not"});
    ir.push_back(GetCarry(ca));
    ir.push_back(IrBinary{d, R(nt), Imm(-1), "add"});
    ir.push_back(IrBinary{d, R(d), R(ca), "add"});
    ir.push_back(CarryAdd(R(nt), Imm(-1), R(ca)));
    AppendCr0(ir, d, c.Dot());
    return ir;
}

IrList Subfze(const LiftContext& c) { return SubfzeForm(c.O(0), c.O(1), c.Dot()); }

// ---- Overflow-enable forms: one runtime helper each, operands as register records ----

template <const char* Helper>
IrList OverflowBinary(const LiftContext& c) {
    // The helper computes the result and its XER effects in one call, so no carry or overflow IR
    // is emitted here. Only the CR0 record follows.
    return PpcLifter::CallBinaryWithCr(c.Reg(0), Helper, c.Reg(1), c.Reg(2), c.Dot());
}

template <const char* Helper>
IrList OverflowUnary(const LiftContext& c) {
    return PpcLifter::CallUnaryWithCr(c.Reg(0), Helper, c.Reg(1), c.Dot());
}

constexpr char kAddo[] = "PPC_Addo";
constexpr char kAddco[] = "PPC_Addco";
constexpr char kAddeo[] = "PPC_Addeo";
constexpr char kSubfo[] = "PPC_Subfo";
constexpr char kSubfco[] = "PPC_Subfco";
constexpr char kSubfeo[] = "PPC_Subfeo";
constexpr char kMullwo[] = "PPC_Mullwo";
constexpr char kDivwo[] = "PPC_Divwo";
constexpr char kDivwuo[] = "PPC_Divwuo";
constexpr char kAddmeo[] = "PPC_Addmeo";
constexpr char kAddzeo[] = "PPC_Addzeo";
constexpr char kSubfmeo[] = "PPC_Subfmeo";
constexpr char kSubfzeo[] = "PPC_Subfzeo";
constexpr char kNego[] = "PPC_Nego";

// The decoder leaves the overflow-enabled addeo and subfzeo words unnamed; their registers come
// from the raw word like the other fallbacks.
IrList FallbackAddeo(const LiftContext& c) {
    // Registers are named from the word's D, A and B fields, and the record bit comes from Rc
    // rather than from a trailing dot.
    return PpcLifter::CallBinaryWithCr(Gpr(c.D()), kAddeo, Gpr(c.A()), Gpr(c.B()), c.Rc());
}

IrList FallbackSubfzeo(const LiftContext& c) {
    return PpcLifter::CallUnaryWithCr(Gpr(c.D()), kSubfzeo, Gpr(c.A()), c.Rc());
}

// ---- Decoder fallback names: registers from the raw word ----

IrList FallbackMulhwu(const LiftContext& c) {
    // Rc is deliberately ignored here: this fallback never updates CR0.
    return List(IrBinary{Gpr(c.D()), R(Gpr(c.A())), R(Gpr(c.B())), "mulhwu"});
}

// Unlike FallbackMulhwu, this fallback honours Rc and appends CR0 when it is set.
IrList FallbackMulhw(const LiftContext& c) {
    return PpcLifter::BinWithCrFlag(Gpr(c.D()), R(Gpr(c.A())), R(Gpr(c.B())), "mulhw", c.Rc());
}

// These reuse the same carry forms as the named spellings, so a fallback word lifts to the same IR
// shape with registers taken from the word.
IrList FallbackAdde(const LiftContext& c) { return AddeForm(Gpr(c.D()), Gpr(c.A()), Gpr(c.B()), c.Rc()); }

IrList FallbackSubfze(const LiftContext& c) { return SubfzeForm(Gpr(c.D()), Gpr(c.A()), c.Rc()); }

IrList FallbackAddze(const LiftContext& c) { return AddzeForm(Gpr(c.D()), Gpr(c.A()), c.Rc()); }

}  // namespace

// ---- Shared list builders ----

std::vector<ir::IrInstruction> PpcLifter::BinWithCrFlag(const std::string& destination, IrValue left, IrValue right,
                                                        std::string_view op, bool record) {
    // One binary operation followed by the optional CR0 record. The integer, load-store and other
    // lifters share this helper.
    IrList ir;
    ir.push_back(IrBinary{destination, std::move(left), std::move(right), std::string(op)});
    AppendCr0(ir, destination, record);
    return ir;
}

std::vector<ir::IrInstruction> PpcLifter::CallBinaryWithCr(const std::string& destination, std::string_view helper,
                                                           const std::string& a, const std::string& b, bool record) {
    // A two-argument helper call writing `destination`, followed by the optional CR0 record on
    // that destination.
    IrList ir;
    ir.push_back(IrCall{destination, std::string(helper), ir::MakeIrValueList({R(a), R(b)})});
    AppendCr0(ir, destination, record);
    return ir;
}

std::vector<ir::IrInstruction> PpcLifter::CallUnaryWithCr(const std::string& destination, std::string_view helper,
                                                          const std::string& a, bool record) {
    IrList ir;
    ir.push_back(IrCall{destination, std::string(helper), ir::MakeIrValueList({R(a)})});
    AppendCr0(ir, destination, record);
    return ir;
}

std::string PpcLifter::PreserveIfAliased(const std::string& destination, const std::string& source,
                                         std::string_view tag, std::vector<ir::IrInstruction>& ir) {
    // The names are compared ignoring case, so "R3" and "r3" count as aliased. With no alias the
    // source name is returned and nothing is appended. Otherwise the copy is pushed immediately,
    // so the caller must call this before pushing anything that writes the destination. For
    // example, (r3, r3, "addc_left") yields "r3_addc_left".
    if (!EqualsOrdinalIgnoreCase(destination, source)) {
        return source;
    }
    std::string copy = source + "_" + std::string(tag);
    ir.push_back(ir::IrAssign{copy, R(source)});
    return copy;
}

void RegisterIntegerArithmeticCases(CaseTable& table) {
    using G = OperandCountGuard;
    // Plain and record spellings share one handler, which reads the dot itself. The guard rejects
    // any other operand count before the handler runs.
    table.Add({"add", "add."}, TextBinary<kAdd>, G::Exactly(3));
    table.Add({"subf", "subf."}, Subf, G::Exactly(3));
    table.Add({"neg", "neg."}, Neg, G::Exactly(2));
    table.Add({"mullw", "mullw."}, TextBinary<kMul>, G::Exactly(3));
    table.Add({"divw", "divw."}, TextBinary<kDiv>, G::Exactly(3));
    table.Add({"divwu", "divwu."}, TextBinary<kDivu>, G::Exactly(3));
    table.Add({"mulhw", "mulhw."}, TextBinary<kMulhw>, G::Exactly(3));
    table.Add({"mulhwu", "mulhwu."}, TextBinary<kMulhwu>, G::Exactly(3));
    table.Add("mulli", Mulli, G::Exactly(3));
    table.Add("addi", Addi, G::Exactly(3));
    table.Add("addis", Addis, G::Exactly(3));

    table.Add({"addc", "addc."}, Addc, G::Exactly(3));
    table.Add({"adde", "adde."}, Adde, G::Exactly(3));
    table.Add({"addic", "addic."}, Addic, G::Exactly(3));
    table.Add({"addme", "addme."}, Addme, G::Exactly(2));
    table.Add({"addze", "addze."}, Addze, G::Exactly(2));
    table.Add({"subfc", "subfc."}, Subfc, G::Exactly(3));
    table.Add({"subfe", "subfe."}, Subfe, G::Exactly(3));
    table.Add("subfic", Subfic, G::Exactly(3));
    table.Add({"subfme", "subfme."}, Subfme, G::Exactly(2));
    table.Add({"subfze", "subfze."}, Subfze, G::Exactly(2));

    table.Add({"addo", "addo."}, OverflowBinary<kAddo>, G::Exactly(3));
    table.Add({"addco", "addco."}, OverflowBinary<kAddco>, G::Exactly(3));
    table.Add({"addeo", "addeo."}, OverflowBinary<kAddeo>, G::Exactly(3));
    table.Add({"subfo", "subfo."}, OverflowBinary<kSubfo>, G::Exactly(3));
    table.Add({"subfco", "subfco."}, OverflowBinary<kSubfco>, G::Exactly(3));
    table.Add({"subfeo", "subfeo."}, OverflowBinary<kSubfeo>, G::Exactly(3));
    table.Add({"mullwo", "mullwo."}, OverflowBinary<kMullwo>, G::Exactly(3));
    table.Add({"divwo", "divwo."}, OverflowBinary<kDivwo>, G::Exactly(3));
    table.Add({"divwuo", "divwuo."}, OverflowBinary<kDivwuo>, G::Exactly(3));
    table.Add({"addmeo", "addmeo."}, OverflowUnary<kAddmeo>, G::Exactly(2));
    table.Add({"addzeo", "addzeo."}, OverflowUnary<kAddzeo>, G::Exactly(2));
    table.Add({"subfmeo", "subfmeo."}, OverflowUnary<kSubfmeo>, G::Exactly(2));
    table.Add({"subfzeo", "subfzeo."}, OverflowUnary<kSubfzeo>, G::Exactly(2));
    table.Add({"nego", "nego."}, OverflowUnary<kNego>, G::Exactly(2));

    // Decoder fallback names carry no operand-count guard, because their handlers read registers
    // from the raw word, not from the operand texts.
    table.Add("xo_11", FallbackMulhwu);
    table.Add("xo_75", FallbackMulhw);
    table.Add("xo_138", FallbackAdde);
    table.Add("xo_200", FallbackSubfze);
    table.Add("xo_202", FallbackAddze);
    table.Add("xo_650", FallbackAddeo);
    table.Add("xo_712", FallbackSubfzeo);
}

}  // namespace kavrel::core::lifting
