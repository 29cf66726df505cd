// Floating-point instructions of primary opcodes 59 and 63.
//
// Double-precision arithmetic, sign operations, rounding and the integer conversions become IrBinary
// records on FPR names, a register move an IrAssign; single-precision arithmetic, every fused
// multiply-add, select, the estimates and square root become calls of "PPC_F..." runtime helpers
// (single-precision rounding is the helper's business); compares set a CR field. Helper argument
// orders are fixed positions that later stages rely on: (fA, fB) for two sources, (fA, fC) for the
// multiplies, (fA, fC, fB) for the multiply-adds and (fA, fB, fC) for PPC_Fsel, the compared value
// first. Record forms lift exactly like their plain forms: CR1 is not modelled, nor is the FPSCR
// outside its own five instructions.
//
// Words the decoder could not name arrive as "opc_59" or "fp_<xo10>" and are decoded here from the
// word's five-bit extended opcode; an opcode without a meaning raises NotImplementedError, which the
// dispatch never turns into a run-time trap.

#include <string>
#include <string_view>
#include <utility>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/lifting/LiftFpscr.h"
#include "core/lifting/LiftHelpers.h"
#include "core/lifting/LifterCases.h"

namespace kavrel::core::lifting {

using ir::IrAssign;
using ir::IrBinary;
using ir::IrCall;
using ir::IrSetCrField;
using ir::IrValue;

namespace {

// ---- IR shapes -------------------------------------------------------------------------------

IrBinary Binary(std::string destination, std::string left, std::string right, std::string_view op) {
    return IrBinary{std::move(destination), IrValue::Register(std::move(left)), IrValue::Register(std::move(right)),
                    std::string(op)};
}

IrBinary Unary(std::string destination, std::string source, std::string_view op) {
    return IrBinary{std::move(destination), IrValue::Register(std::move(source)), IrValue::Imm(0), std::string(op)};
}

IrCall Call(std::string destination, std::string_view helper, std::initializer_list<std::string> arguments) {
    std::vector<IrValue> values;
    values.reserve(arguments.size());
    for (const std::string& argument : arguments) {
        values.push_back(IrValue::Register(argument));
    }
    return IrCall{std::move(destination), std::string(helper), ir::MakeIrValueList(std::move(values))};
}

// fnabs has no IR operation of its own: the magnitude, then its negation in place.
IrList NegativeAbsolute(const std::string& destination, const std::string& source) {
    return List(Unary(destination, source, "fabs"), Unary(destination, destination, "fneg"));
}

// ---- Word fields of the fallbacks ------------------------------------------------------------

struct Fields {
    std::string D, A, B, C;
    std::uint32_t Xo5 = 0;
    std::uint32_t Xo10 = 0;
};

Fields ReadFields(std::uint32_t word) {
    const auto fpr = [word](unsigned shift) { return Fpr((word >> shift) & 31u); };
    return {fpr(21), fpr(16), fpr(11), fpr(6), (word >> 1) & 31u, (word >> 1) & 1023u};
}

std::string At(std::uint32_t address) { return " @ 0x" + FormatHex8(address); }

// Primary-59 words the decoder left unnamed, by XO5.
IrList LiftSingleFallback(const LiftContext& context) {
    const Fields f = ReadFields(context.Raw);
    switch (f.Xo5) {
        case 18: return List(Call(f.D, "PPC_Fdivs", {f.A, f.B}));
        case 20: return List(Call(f.D, "PPC_Fsubs", {f.A, f.B}));
        case 21: return List(Call(f.D, "PPC_Fadds", {f.A, f.B}));
        // The single-precision square root shares the double-precision helper.
        case 22: return List(Call(f.D, "PPC_Fsqrt", {f.B}));
        case 23: return List(Call(f.D, "PPC_Fsel", {f.A, f.B, f.C}));
        case 24: return List(Call(f.D, "PPC_Fres", {f.B}));
        case 25: return List(Call(f.D, "PPC_Fmuls", {f.A, f.C}));
        case 26: return List(Call(f.D, "PPC_Frsqrte", {f.B}));
        case 28: return List(Call(f.D, "PPC_Fmsubs", {f.A, f.C, f.B}));
        case 29: return List(Call(f.D, "PPC_Fmadds", {f.A, f.C, f.B}));
        case 30: return List(Call(f.D, "PPC_Fnmsubs", {f.A, f.C, f.B}));
        case 31: return List(Call(f.D, "PPC_Fnmadds", {f.A, f.C, f.B}));
        default:
            throw NotImplementedError("UNIMPLEMENTED opc_59 XO " + std::to_string(f.Xo5) +
                                      At(context.Instruction.Address));
    }
}

// Primary-63 words the decoder left unnamed ("fp_" + XO10), by XO5. The A-form instructions whose
// unused C field is not zero land here and lift exactly as their named forms.
IrList LiftDoubleFallback(const LiftContext& context) {
    const Fields f = ReadFields(context.Raw);
    const auto unimplemented = [&] {
        return NotImplementedError("UNIMPLEMENTED fp_ fallback with XO " + std::to_string(f.Xo5) +
                                   At(context.Instruction.Address));
    };
    switch (f.Xo5) {
        case 8:
            // Only the four sign operations share XO5 8, and their whole ten-bit opcode decides;
            // any other XO5-8 word is no instruction.
            switch (f.Xo10) {
                case 40: return List(Unary(f.D, f.B, "fneg"));
                case 72: return List(IrAssign{f.D, IrValue::Register(f.B)});
                case 136: return NegativeAbsolute(f.D, f.B);
                case 264: return List(Unary(f.D, f.B, "fabs"));
                default: throw unimplemented();
            }
        case 12: return List(Unary(f.D, f.B, "frsp"));
        case 18: return List(Binary(f.D, f.A, f.B, "fdiv"));
        case 20: return List(Binary(f.D, f.A, f.B, "sub"));
        case 21: return List(Binary(f.D, f.A, f.B, "add"));
        case 22: return List(Call(f.D, "PPC_Fsqrt", {f.B}));
        case 23: return List(Call(f.D, "PPC_Fsel", {f.A, f.B, f.C}));
        case 24: return List(Call(f.D, "PPC_Fres", {f.B}));
        case 25: return List(Binary(f.D, f.A, f.C, "mul"));
        case 26: return List(Call(f.D, "PPC_Frsqrte", {f.B}));
        case 28: return List(Call(f.D, "PPC_Fmsub", {f.A, f.C, f.B}));
        case 29: return List(Call(f.D, "PPC_Fmadd", {f.A, f.C, f.B}));
        case 30: return List(Call(f.D, "PPC_Fnmsub", {f.A, f.C, f.B}));
        case 31: return List(Call(f.D, "PPC_Fnmadd", {f.A, f.C, f.B}));
        default: throw unimplemented();
    }
}

}  // namespace

// ---- Named mnemonics -------------------------------------------------------------------------

// Outside the anonymous namespace: the row type it is a member of is declared in a header.
enum class FloatingShape {
    Binary,     // op (o0, o1, o2)
    Call2,      // helper (o0, [o1, o2])
    Call3,      // helper (o0, [o1, o2, o3])
    Select,     // PPC_Fsel (o0, [o1, o3, o2])
    Call1,      // helper (o0, [o1])
    Unary,      // op (o0, o1)
    NegAbs,     // fabs then fneg
    Move,       // o0 = o1
    Round,      // frsp, operands or word
    Compare,    // cr field (o0) from o1 vs o2
    MulWord,    // fD = fA * fC from the word
    Fpscr,      // one of the five FPSCR helpers
    Single,     // opc_59
};

struct FloatingRow {
    FloatingShape Kind{};
    std::size_t Count = AnyOperandCount;  // required operand-text count
    std::string_view Name{};              // IR op or helper
    IrList (*Fpscr)(const disassembly::PpcInstruction&) = nullptr;
};

namespace {

using Row = FloatingRow;
using RowTable = MnemonicRows<Row>;

const RowTable& Rows() {
    static const RowTable table = [] {
        RowTable rows;
        rows.AddBoth("fadd", "fadd.", {FloatingShape::Binary, 3, "add"});
        rows.AddBoth("fsub", "fsub.", {FloatingShape::Binary, 3, "sub"});
        rows.AddBoth("fmul", "fmul.", {FloatingShape::Binary, 3, "mul"});
        rows.AddBoth("fdiv", "fdiv.", {FloatingShape::Binary, 3, "fdiv"});
        rows.AddBoth("fadds", "fadds.", {FloatingShape::Call2, 3, "PPC_Fadds"});
        rows.AddBoth("fsubs", "fsubs.", {FloatingShape::Call2, 3, "PPC_Fsubs"});
        rows.AddBoth("fmuls", "fmuls.", {FloatingShape::Call2, 3, "PPC_Fmuls"});
        rows.AddBoth("fdivs", "fdivs.", {FloatingShape::Call2, 3, "PPC_Fdivs"});
        rows.AddBoth("fmadd", "fmadd.", {FloatingShape::Call3, 4, "PPC_Fmadd"});
        rows.AddBoth("fmsub", "fmsub.", {FloatingShape::Call3, 4, "PPC_Fmsub"});
        rows.AddBoth("fnmadd", "fnmadd.", {FloatingShape::Call3, 4, "PPC_Fnmadd"});
        rows.AddBoth("fnmsub", "fnmsub.", {FloatingShape::Call3, 4, "PPC_Fnmsub"});
        rows.AddBoth("fmadds", "fmadds.", {FloatingShape::Call3, 4, "PPC_Fmadds"});
        rows.AddBoth("fmsubs", "fmsubs.", {FloatingShape::Call3, 4, "PPC_Fmsubs"});
        rows.AddBoth("fnmadds", "fnmadds.", {FloatingShape::Call3, 4, "PPC_Fnmadds"});
        rows.AddBoth("fnmsubs", "fnmsubs.", {FloatingShape::Call3, 4, "PPC_Fnmsubs"});
        rows.AddBoth("fsel", "fsel.", {FloatingShape::Select, 4, "PPC_Fsel"});
        rows.AddBoth("fres", "fres.", {FloatingShape::Call1, 2, "PPC_Fres"});
        rows.AddBoth("frsqrte", "frsqrte.", {FloatingShape::Call1, 2, "PPC_Frsqrte"});
        rows.AddBoth("fabs", "fabs.", {FloatingShape::Unary, 2, "fabs"});
        rows.AddBoth("fneg", "fneg.", {FloatingShape::Unary, 2, "fneg"});
        rows.AddBoth("fnabs", "fnabs.", {FloatingShape::NegAbs, 2, {}});
        rows.AddBoth("fctiw", "fctiw.", {FloatingShape::Unary, 2, "fctiw"});
        rows.AddBoth("fctiwz", "fctiwz.", {FloatingShape::Unary, 2, "fctiwz"});
        rows.AddBoth("fmr", "fmr.", {FloatingShape::Move, 2, {}});
        rows.AddBoth("frsp", "frsp.", {FloatingShape::Round, AnyOperandCount, "frsp"});
        rows.Add("fp_12", Row{FloatingShape::Round, AnyOperandCount, "frsp"});
        rows.Add("fcmpu", Row{FloatingShape::Compare, 3, {}});
        rows.Add("fcmpo", Row{FloatingShape::Compare, 3, {}});
        rows.Add("fp_57", Row{FloatingShape::MulWord, AnyOperandCount, "mul"});
        rows.Add("fp_281", Row{FloatingShape::MulWord, AnyOperandCount, "mul"});
        const auto fpscr = [&rows](std::initializer_list<std::string_view> names,
                                   IrList (*lift)(const disassembly::PpcInstruction&)) {
            for (std::string_view name : names) {
                rows.Add(name, Row{FloatingShape::Fpscr, AnyOperandCount, {}, lift});
            }
        };
        fpscr({"mffs", "mffs.", "fp_583"}, &LiftMffs);
        fpscr({"mtfsf", "mtfsf.", "fp_711"}, &LiftMtfsf);
        fpscr({"mtfsfi", "mtfsfi.", "fp_134"}, &LiftMtfsfi);
        fpscr({"mtfsb0", "mtfsb0.", "fp_70"}, &LiftMtfsb0);
        fpscr({"mtfsb1", "mtfsb1.", "fp_38"}, &LiftMtfsb1);
        rows.Add("opc_59", Row{FloatingShape::Single, AnyOperandCount, {}});
        return rows;
    }();
    return table;
}

IrList LiftRow(const Row& row, const LiftContext& c) {
    const auto o = [&c](std::size_t i) { return c.O(i); };
    switch (row.Kind) {
        case FloatingShape::Binary: return List(Binary(o(0), o(1), o(2), row.Name));
        case FloatingShape::Call2: return List(Call(o(0), row.Name, {o(1), o(2)}));
        case FloatingShape::Call3: return List(Call(o(0), row.Name, {o(1), o(2), o(3)}));
        case FloatingShape::Select: return List(Call(o(0), row.Name, {o(1), o(3), o(2)}));
        case FloatingShape::Call1: return List(Call(o(0), row.Name, {o(1)}));
        case FloatingShape::Unary: return List(Unary(o(0), o(1), row.Name));
        case FloatingShape::NegAbs: return NegativeAbsolute(o(0), o(1));
        case FloatingShape::Move: return List(IrAssign{o(0), IrValue::Register(o(1))});
        case FloatingShape::Round: {
            if (c.Count() >= 2) {
                return List(Unary(o(0), o(1), row.Name));
            }
            const Fields f = ReadFields(c.Raw);
            return List(Unary(f.D, f.B, row.Name));
        }
        case FloatingShape::Compare:
            return List(IrSetCrField{PpcLifter::ParseCrFieldIndex(o(0)), IrValue::Register(o(1)),
                                     IrValue::Register(o(2)), false});
        case FloatingShape::MulWord: {
            const Fields f = ReadFields(c.Raw);
            return List(Binary(f.D, f.A, f.C, row.Name));
        }
        case FloatingShape::Fpscr: return row.Fpscr(c.Instruction);
        case FloatingShape::Single: return LiftSingleFallback(c);
    }
    return {};
}

}  // namespace

const FloatingRow* FindFloatingRow(std::string_view mnemonic) { return Rows().FindAnyCount(mnemonic); }

std::optional<IrList> TryLiftFloatingRow(const LiftContext& context, const FloatingRow* row) {
    if (row != nullptr && RowTable::Accepts(*row, context.Count())) {
        return LiftRow(*row, context);
    }
    if (context.Mnemonic.starts_with("fp_")) {
        return LiftDoubleFallback(context);
    }
    return std::nullopt;
}

std::optional<IrList> TryLiftFloating(const LiftContext& context) {
    return TryLiftFloatingRow(context, FindFloatingRow(context.Mnemonic));
}

}  // namespace kavrel::core::lifting
