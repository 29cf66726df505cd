// Paired-single arithmetic of primary opcode 4, and the routing of the quantised loads and stores.
//
// A paired register is named as a whole ("f0".."f31"), exactly like a scalar one; every paired
// operation is a call of a "PPC_Ps..." runtime helper taking and yielding whole registers, and the
// emitter tracks which registers hold pairs. Helper argument orders are fixed positions:
// (fA, fB) for add, sub, div and the merges; (fA, fC) for the multiplies; (fA, fC, fB) for the
// multiply-adds; (fA, fB, fC) for the sums; (fC, fA, fB) for select; (fB) for the one-source
// operations; (field, fA, fB) for the compares, which have no destination. Record forms lift
// exactly like their plain forms: CR1 is not modelled.
//
// Words the decoder could not name arrive as "opc_4_<xo10>". They are lifted as the instruction the
// word really is: the only primary-4 instructions whose unused field lies inside the ten-bit
// opcode are the A-form add, sub, div, res and rsqrte (their C field), so such a word is decoded
// again with that field cleared and lifted as the named form. Any other unnamed word is no
// instruction and raises NotImplementedError, which the dispatch never turns into a run-time trap.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/disassembly/PpcDecoder.h"
#include "core/lifting/LiftConditionRegister.h"
#include "core/lifting/LiftHelpers.h"
#include "core/lifting/LiftQuantized.h"
#include "core/lifting/LifterCases.h"

namespace kavrel::core::lifting {

using ir::IrCall;
using ir::IrValue;

// Outside the anonymous namespace: the row type it is a member of is declared in a header.
enum class PairedShape {
    Call2,         // helper (Reg0, [Reg1, Reg2])
    Call3,         // helper (Reg0, [Reg1, Reg2, Reg3])
    Sum,           // helper (Reg0, [Reg1, Reg3, Reg2])
    Select,        // PPC_PsSel (Reg0, [Reg2, Reg1, Reg3])
    Call1,         // helper (Reg0, [Reg1])
    Compare,       // helper ("", [Imm(field of o0), Reg1, Reg2])
    Displacement,  // psq_l / psq_lu / psq_st / psq_stu
    Indexed,       // psq_lx / psq_lux / psq_stx / psq_stux
};

struct PairedSingleRow {
    PairedShape Kind{};
    std::size_t Count = AnyOperandCount;  // required operand-record count
    std::string_view Helper{};
    bool Store = false;
    bool Update = false;
};

namespace {

using PairedRowTable = MnemonicRows<PairedSingleRow>;

const PairedRowTable& PairedRows() {
    static const PairedRowTable table = [] {
        PairedRowTable rows;
        // Every arithmetic row serves the plain and the record spelling.
        rows.AddBoth("ps_add", "ps_add.", {PairedShape::Call2, 3, "PPC_PsAdd"});
        rows.AddBoth("ps_sub", "ps_sub.", {PairedShape::Call2, 3, "PPC_PsSub"});
        rows.AddBoth("ps_mul", "ps_mul.", {PairedShape::Call2, 3, "PPC_PsMul"});
        rows.AddBoth("ps_div", "ps_div.", {PairedShape::Call2, 3, "PPC_PsDiv"});
        rows.AddBoth("ps_muls0", "ps_muls0.", {PairedShape::Call2, 3, "PPC_PsMuls0"});
        rows.AddBoth("ps_muls1", "ps_muls1.", {PairedShape::Call2, 3, "PPC_PsMuls1"});
        rows.AddBoth("ps_merge00", "ps_merge00.", {PairedShape::Call2, 3, "PPC_PsMerge00"});
        rows.AddBoth("ps_merge01", "ps_merge01.", {PairedShape::Call2, 3, "PPC_PsMerge01"});
        rows.AddBoth("ps_merge10", "ps_merge10.", {PairedShape::Call2, 3, "PPC_PsMerge10"});
        rows.AddBoth("ps_merge11", "ps_merge11.", {PairedShape::Call2, 3, "PPC_PsMerge11"});
        rows.AddBoth("ps_madd", "ps_madd.", {PairedShape::Call3, 4, "PPC_PsMadd"});
        rows.AddBoth("ps_msub", "ps_msub.", {PairedShape::Call3, 4, "PPC_PsMsub"});
        rows.AddBoth("ps_nmadd", "ps_nmadd.", {PairedShape::Call3, 4, "PPC_PsNmadd"});
        rows.AddBoth("ps_nmsub", "ps_nmsub.", {PairedShape::Call3, 4, "PPC_PsNmsub"});
        rows.AddBoth("ps_madds0", "ps_madds0.", {PairedShape::Call3, 4, "PPC_PsMadds0"});
        rows.AddBoth("ps_madds1", "ps_madds1.", {PairedShape::Call3, 4, "PPC_PsMadds1"});
        rows.AddBoth("ps_sum0", "ps_sum0.", {PairedShape::Sum, 4, "PPC_PsSum0"});
        rows.AddBoth("ps_sum1", "ps_sum1.", {PairedShape::Sum, 4, "PPC_PsSum1"});
        rows.AddBoth("ps_sel", "ps_sel.", {PairedShape::Select, 4, "PPC_PsSel"});
        rows.AddBoth("ps_res", "ps_res.", {PairedShape::Call1, 2, "PPC_PsRes"});
        rows.AddBoth("ps_rsqrte", "ps_rsqrte.", {PairedShape::Call1, 2, "PPC_PsRsqrte"});
        rows.AddBoth("ps_mr", "ps_mr.", {PairedShape::Call1, 2, "PPC_PsMr"});
        // No count guard: a missing operand fails in Reg() instead of being declined.
        rows.AddBoth("ps_neg", "ps_neg.", {PairedShape::Call1, AnyOperandCount, "PPC_PsNeg"});
        rows.AddBoth("ps_abs", "ps_abs.", {PairedShape::Call1, AnyOperandCount, "PPC_PsAbs"});
        rows.AddBoth("ps_nabs", "ps_nabs.", {PairedShape::Call1, AnyOperandCount, "PPC_PsNabs"});
        rows.AddBoth("ps_cmpu0", "ps_cmpu0.", {PairedShape::Compare, 3, "PPC_PsCmpu0"});
        rows.AddBoth("ps_cmpo0", "ps_cmpo0.", {PairedShape::Compare, 3, "PPC_PsCmpo0"});
        rows.AddBoth("ps_cmpu1", "ps_cmpu1.", {PairedShape::Compare, 3, "PPC_PsCmpu1"});
        rows.AddBoth("ps_cmpo1", "ps_cmpo1.", {PairedShape::Compare, 3, "PPC_PsCmpo1"});
        rows.Add("psq_l", PairedSingleRow{PairedShape::Displacement, 4, {}, false, false});
        rows.Add("psq_lu", PairedSingleRow{PairedShape::Displacement, 4, {}, false, true});
        rows.Add("psq_st", PairedSingleRow{PairedShape::Displacement, 4, {}, true, false});
        rows.Add("psq_stu", PairedSingleRow{PairedShape::Displacement, 4, {}, true, true});
        rows.Add("psq_lx", PairedSingleRow{PairedShape::Indexed, AnyOperandCount, {}, false, false});
        rows.Add("psq_lux", PairedSingleRow{PairedShape::Indexed, AnyOperandCount, {}, false, true});
        rows.Add("psq_stx", PairedSingleRow{PairedShape::Indexed, AnyOperandCount, {}, true, false});
        rows.Add("psq_stux", PairedSingleRow{PairedShape::Indexed, AnyOperandCount, {}, true, true});
        return rows;
    }();
    return table;
}

IrList OneCall(std::string destination, std::string_view helper, std::vector<IrValue> arguments) {
    IrList ir;
    ir.emplace_back(IrCall{std::move(destination), std::string(helper), ir::MakeIrValueList(std::move(arguments))});
    return ir;
}

IrList LiftPairedRow(const PairedSingleRow& row, const LiftContext& c) {
    switch (row.Kind) {
        case PairedShape::Call2: return OneCall(c.Reg(0), row.Helper, {R(c.Reg(1)), R(c.Reg(2))});
        case PairedShape::Call3: return OneCall(c.Reg(0), row.Helper, {R(c.Reg(1)), R(c.Reg(2)), R(c.Reg(3))});
        case PairedShape::Sum: return OneCall(c.Reg(0), row.Helper, {R(c.Reg(1)), R(c.Reg(3)), R(c.Reg(2))});
        case PairedShape::Select:
            if (((c.Raw >> 1) & 1023u) == 40u) {
                // A word carrying ps_neg's opcode is lifted as ps_neg, whatever its name.
                return OneCall(Fpr(c.D()), "PPC_PsNeg", {R(Fpr(c.B()))});
            }
            return OneCall(c.Reg(0), row.Helper, {R(c.Reg(2)), R(c.Reg(1)), R(c.Reg(3))});
        case PairedShape::Call1: return OneCall(c.Reg(0), row.Helper, {R(c.Reg(1))});
        case PairedShape::Compare: {
            const std::int32_t field = ParseCrFieldName(c.O(0));
            return OneCall("", row.Helper, {IrValue::Imm(field), R(c.Reg(1)), R(c.Reg(2))});
        }
        case PairedShape::Displacement: return LiftPairedSingleDisplacement(c, row.Store, row.Update);
        case PairedShape::Indexed:
            return row.Store ? LiftPairedSingleIndexedStore(c.Instruction, c.Raw, row.Update)
                             : LiftPairedSingleIndexedLoad(c.Instruction, c.Raw, row.Update);
    }
    return {};
}

std::optional<IrList> TryLiftNamed(const LiftContext& context) {
    const PairedSingleRow* row = PairedRows().Find(context.Mnemonic, context.Operands.size());
    if (row == nullptr) {
        return std::nullopt;
    }
    return LiftPairedRow(*row, context);
}

// XO5 of the A-form instructions the decoder names only when their unused C field is zero.
constexpr bool IgnoresCField(std::uint32_t xo5) {
    return xo5 == 18 || xo5 == 20 || xo5 == 21 || xo5 == 24 || xo5 == 26;
}

IrList LiftUnnamed(const LiftContext& context) {
    const auto unimplemented = [&] {
        return NotImplementedError("UNIMPLEMENTED paired-single opcode '" + std::string(context.Mnemonic) +
                                   "' @ 0x" + FormatHex8(context.Instruction.Address));
    };
    if (!IgnoresCField((context.Raw >> 1) & 31u)) {
        throw unimplemented();
    }
    const std::uint32_t canonical = context.Raw & ~(31u << 6);
    const disassembly::PpcInstruction named = disassembly::PpcDecoder::Decode(context.Instruction.Address, canonical);
    const std::string mnemonic = ToLowerInvariant(named.Mnemonic);
    const std::span<const disassembly::PpcOperand> operands = named.Operands.AsSpan();
    std::vector<std::string> texts;
    texts.reserve(operands.size());
    for (const disassembly::PpcOperand& operand : operands) {
        texts.push_back(PpcLifter::NormalizeRegister(disassembly::ToOperandString(operand)));
    }
    const LiftContext namedContext{named,
                                   mnemonic,
                                   operands,
                                   texts,
                                   canonical,
                                   context.Function,
                                   context.EntryAddress,
                                   context.KnownEntries};
    if (auto lifted = TryLiftNamed(namedContext)) {
        return std::move(*lifted);
    }
    throw unimplemented();
}

}  // namespace

const PairedSingleRow* FindPairedSingleRow(std::string_view mnemonic) { return PairedRows().FindAnyCount(mnemonic); }

std::optional<IrList> TryLiftPairedSingleRow(const LiftContext& context, const PairedSingleRow* row) {
    if (row != nullptr && PairedRowTable::Accepts(*row, context.Operands.size())) {
        return LiftPairedRow(*row, context);
    }
    if (context.Mnemonic.starts_with("opc_4_")) {
        return LiftUnnamed(context);
    }
    return std::nullopt;
}

std::optional<IrList> TryLiftPairedSingle(const LiftContext& context) {
    return TryLiftPairedSingleRow(context, FindPairedSingleRow(context.Mnemonic));
}

}  // namespace kavrel::core::lifting
