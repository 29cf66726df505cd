// Special memory instructions: byte-reversed loads and stores, load/store multiple, the string
// instructions, load-reserve/store-conditional, external control, stfiwx and dcbz.
//
// Most become calls of named runtime helpers on an address temporary built here; which guest state
// each helper touches beyond its destination (the reservation, CR0 of stwcx., XER's byte count) is
// the runtime's business. lmw/stmw unroll into plain word loads and stores.

#include <string>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/lifting/LiftHelpers.h"
#include "core/lifting/LiftLoadStore.h"

namespace kavrel::core::lifting {

using ir::IrAssign;
using ir::IrBinary;
using ir::IrCall;
using ir::IrValue;

namespace {

std::string Temporary(std::string_view mnemonic, const LiftContext& c) {
    return "addr_" + std::string(mnemonic) + "_" + Address(c) + "_loc";
}

// ---- Byte-reversed forms (registers from the word) ----

template <const char* Helper, bool Store>
IrList ByteReversed(const LiftContext& c) {
    const std::string data = Gpr(c.D());
    return BuildIndexedAddress(Gpr(c.A()), Gpr(c.B()), "addr_" + Address(c) + "_loc",
                               [&](const std::string& t, IrList& ir) {
                                   if constexpr (Store) {
                                       ir.push_back(IrCall{"", Helper, ir::MakeIrValueList({R(t), R(data)})});
                                   } else {
                                       ir.push_back(IrCall{data, Helper, ir::MakeIrValueList({R(t)})});
                                   }
                               });
}

constexpr char kLhbrx[] = "PPC_LoadHalfwordByteReverse";
constexpr char kLwbrx[] = "PPC_LoadWordByteReverse";
constexpr char kSthbrx[] = "PPC_StoreHalfwordByteReverse";
constexpr char kStwbrx[] = "PPC_StoreWordByteReverse";

// ---- Load and store multiple ----

template <bool Store>
IrList Multiple(const LiftContext& c) {
    const std::string& first = c.O(0);
    const std::int32_t n = PpcLifter::ParseRegisterNumber(first);
    auto [base, displacement] = c.DisplacementOf(1);
    // A negative register number would unroll billions of accesses.
    if (n < 0) {
        throw FormatError("Invalid register: " + first);
    }
    IrList ir;
    for (std::int32_t i = n; i <= 31; ++i) {
        const std::string reg = Gpr(static_cast<std::uint32_t>(i));
        // Wraps like the effective address it becomes; a hand-built INT32_MAX displacement must
        // not overflow.
        const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(displacement) +
                                                      4u * static_cast<std::uint32_t>(i - n));
        IrList access = Store ? DFormStore(base, offset, R(reg), 4) : DFormLoad(reg, base, offset, 4);
        ir.insert(ir.end(), std::make_move_iterator(access.begin()), std::make_move_iterator(access.end()));
    }
    return ir;
}

// ---- String instructions ----

template <bool Store>
IrList StringImmediate(const LiftContext& c) {
    const std::int32_t n = PpcLifter::ParseRegisterNumber(c.Reg(0));
    const std::string rA = c.Reg(1);
    const std::int32_t count = c.ImmediateOf(2);
    const std::string t = Temporary(Store ? "stswi" : "lswi", c);
    return {IrAssign{t, rA == "r0" ? Imm(0) : R(rA)},
            IrCall{"", Store ? "PPC_Stswi" : "PPC_Lswi", ir::MakeIrValueList({Imm(n), R(t), Imm(count)})}};
}

template <bool Store>
IrList StringIndexed(const LiftContext& c) {
    const std::int32_t n = PpcLifter::ParseRegisterNumber(c.Reg(0));
    return BuildIndexedAddress(c.Reg(1), c.Reg(2), Temporary(Store ? "stswx" : "lswx", c),
                               [&](const std::string& t, IrList& ir) {
                                   ir.push_back(IrCall{"", Store ? "PPC_Stswx" : "PPC_Lswx",
                                                       ir::MakeIrValueList({Imm(n), R(t)})});
                               });
}

// ---- Reservation and external control (operand records rD/rS, rA, rB) ----

struct HelperForm {
    const char* Name;    // names the temporary
    const char* Helper;
    bool Store;
};

template <const HelperForm& Form>
IrList IndexedHelper(const LiftContext& c) {
    const std::string data = c.Reg(0);
    const std::string rA = c.Reg(1);
    const std::string rB = c.Reg(2);
    return BuildIndexedAddress(rA, rB, Temporary(Form.Name, c), [&](const std::string& t, IrList& ir) {
        if constexpr (Form.Store) {
            ir.push_back(IrCall{"", Form.Helper, ir::MakeIrValueList({R(t), R(data)})});
        } else {
            ir.push_back(IrCall{data, Form.Helper, ir::MakeIrValueList({R(t)})});
        }
    });
}

constexpr HelperForm kLwarx{"lwarx", "PPC_Lwarx", false};
constexpr HelperForm kStwcx{"stwcx", "PPC_Stwcx", true};
constexpr HelperForm kEciwx{"eciwx", "PPC_Eciwx", false};
constexpr HelperForm kEcowx{"ecowx", "PPC_Ecowx", true};

// ---- stfiwx, dcbz ----

IrList Stfiwx(const LiftContext& c) {
    const std::string source = Fpr(c.D());
    return BuildIndexedAddress(Gpr(c.A()), Gpr(c.B()), Temporary("stfiwx", c), [&](const std::string& t, IrList& ir) {
        ir.push_back(IrCall{"", "PPC_Stfiwx", ir::MakeIrValueList({R(t), R(source)})});
    });
}

// dcbz rA, rB: zero the 32-byte block holding rA + rB (rB alone when rA is r0).
IrList Dcbz(const LiftContext& c) {
    const std::string& rA = c.O(0);
    const std::string& rB = c.O(1);
    const std::string t = rB + "_addr_dcbz";
    const std::string aligned = t + "_al";
    IrList ir;
    if (rA == "r0") {
        ir.push_back(IrAssign{t, R(rB)});
    } else {
        ir.push_back(IrBinary{t, R(rA), R(rB), "add"});
    }
    ir.push_back(IrBinary{aligned, R(t), Imm(-32), "and"});
    ir.push_back(IrCall{"", "memset_zero_32", ir::MakeIrValueList({R(aligned)})});
    return ir;
}

}  // namespace

void RegisterSpecialMemoryCases(CaseTable& table) {
    const auto two = OperandCountGuard::Exactly(2);
    const auto three = OperandCountGuard::Exactly(3);

    table.Add({"lhbrx", "xo_790"}, ByteReversed<kLhbrx, false>);
    table.Add({"lwbrx", "xo_534"}, ByteReversed<kLwbrx, false>);
    table.Add({"sthbrx", "xo_918"}, ByteReversed<kSthbrx, true>);
    table.Add({"stwbrx", "xo_662"}, ByteReversed<kStwbrx, true>);

    table.Add("lmw", Multiple<false>, two);
    table.Add("stmw", Multiple<true>, two);

    table.Add("lswi", StringImmediate<false>, three);
    table.Add("stswi", StringImmediate<true>, three);
    table.Add("lswx", StringIndexed<false>, three);
    table.Add("stswx", StringIndexed<true>, three);

    table.Add("lwarx", IndexedHelper<kLwarx>, three);
    table.Add("stwcx.", IndexedHelper<kStwcx>, three);
    table.Add("eciwx", IndexedHelper<kEciwx>, three);
    table.Add("ecowx", IndexedHelper<kEcowx>, three);

    table.Add({"stfiwx", "xo_983"}, Stfiwx);
    table.Add({"dcbz", "dcbz_l"}, Dcbz, two);
}

}  // namespace kavrel::core::lifting
