// Integer and floating-point loads and stores: displacement, indexed and update forms.
//
// Loads of 1 and 2 bytes zero-extend in the IR, so the algebraic half-word loads add a shift pair
// ("shl" 16, "sar" 16). A 4-byte access through an "f" register is single precision, 8 bytes double.
// Update forms keep the architecture's order: loads whose address is formed in rA update rA before
// loading (a destination equal to rA ends with the loaded value); stores read rS before rA changes.
// The decoder's fallback names ("xo_119", "opc_43", ...) read their registers from the word.

#include "core/lifting/LiftLoadStore.h"

#include <string>
#include <utility>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/lifting/LiftHelpers.h"

namespace kavrel::core::lifting {

using ir::IrAddress;
using ir::IrAssign;
using ir::IrBinary;
using ir::IrLoad;
using ir::IrStore;
using ir::IrValue;

namespace {

// The low 16 bits of the word, sign-extended.
std::int32_t WordDisplacement(const LiftContext& c) { return PpcLifter::SignExtend16(static_cast<std::int32_t>(c.Raw)); }

[[noreturn]] void ThrowInvalidUpdate(std::string_view mnemonic, const LiftContext& c) {
    // The message carries the instruction's address formatted by Address, so the failing word can
    // be located.
    throw InvalidOperationError(std::string(mnemonic) + " with rA=0 is invalid @ 0x" + Address(c));
}

void AppendSignExtendHalf(IrList& ir, const std::string& destination) {
    // A 16-bit load zero-extends, so shifting left by 16 and arithmetically right by 16 copies bit
    // 15 upward. On a 32-bit value, 0x8001 becomes 0x80010000 and then 0xFFFF8001.
    ir.push_back(IrBinary{destination, R(destination), Imm(16), "shl"});
    ir.push_back(IrBinary{destination, R(destination), Imm(16), "sar"});
}

// "addr_" + mnemonic + "_" + address + "_loc": the address temporary of a form read from the word.
std::string WordTemporary(std::string_view mnemonic, const LiftContext& c) {
    // For example, "addr_lhax_<X8 address>_loc". The mnemonic and address keep temporaries of
    // different instructions apart.
    return "addr_" + std::string(mnemonic) + "_" + Address(c) + "_loc";
}

// ---- Displacement forms ----

template <std::int32_t Size, bool SignExtend>
void DisplacementLoad(const LiftContext& c, IrList& out) {
    // Size and sign extension are fixed per mnemonic at compile time. lfs and lfd reuse the
    // integer path, and the "f" destination text alone makes them floating point.
    const std::string& destination = c.O(0);
    auto [base, displacement] = c.DisplacementOf(1);
    AppendDFormLoad(out, destination, base, displacement, Size);
    if constexpr (SignExtend) {
        AppendSignExtendHalf(out, destination);
    }
}

template <std::int32_t Size>
void DisplacementStore(const LiftContext& c, IrList& out) {
    // Stores pass the source as a register value, and AppendDFormStore builds its zero-base
    // temporary name from that register.
    const IrValue source = R(c.O(0));
    auto [base, displacement] = c.DisplacementOf(1);
    AppendDFormStore(out, base, displacement, source, Size);
}

// ---- Update forms with a displacement ----

// lbzu, lhzu, lwzu, lfsu: rA += d, then the load through rA.
template <std::int32_t Size>
IrList UpdateLoad(const LiftContext& c) {
    // lwzu r3, 8(r4) becomes r4 = r4 + 8; r3 = load4(r4). Since rA is written first, a destination
    // equal to rA ends holding the loaded value. Only the exact text "r0" is rejected.
    const std::string& destination = c.O(0);
    auto [base, displacement] = c.DisplacementOf(1);
    if (base == "r0") {
        ThrowInvalidUpdate(c.Mnemonic, c);
    }
    return List(IrBinary{base, R(base), Imm(displacement), "add"}, IrLoad{destination, IrAddress{base, 0}, Size});
}

// lfdu forms the address in base + "_addr" and writes rA last, after the 8-byte load.
IrList Lfdu(const LiftContext& c) {
    const std::string& destination = c.O(0);
    auto [base, displacement] = c.DisplacementOf(1);
    if (base == "r0") {
        ThrowInvalidUpdate("lfdu", c);
    }
    const std::string t = base + "_addr";
    return {IrBinary{t, R(base), Imm(displacement), "add"}, IrLoad{destination, IrAddress{t, 0}, 8},
            IrAssign{base, R(t)}};
}

// The update and load are the same as UpdateLoad; the shift pair is then applied to the loaded
// half-word.
IrList LhauIr(const std::string& destination, const std::string& base, std::int32_t displacement) {
    IrList ir = List(IrBinary{base, R(base), Imm(displacement), "add"}, IrLoad{destination, IrAddress{base, 0}, 2});
    AppendSignExtendHalf(ir, destination);
    return ir;
}

// lhau and its alias opc_43 both read the word, so they lift alike.
IrList Lhau(const LiftContext& c) {
    // The rA = 0 check uses the word's A field, not operand text, because opc_43 has no parsed
    // operands.
    if (c.A() == 0) {
        ThrowInvalidUpdate("lhau", c);
    }
    return LhauIr(Gpr(c.D()), Gpr(c.A()), WordDisplacement(c));
}

// stbu, sthu (and the word alias opc_45): the new address goes through a temporary so that the
// store reads rS before rA changes.
IrList StoreUpdateThroughTemporary(const std::string& source, const std::string& base, std::int32_t displacement,
                                   std::string_view tag, std::int32_t size) {
    // The temporary is base + tag, for example "r1_stbu_ea". The store reads rS while rA still
    // holds its old value, and only then is rA assigned, so stbu r1, 4(r1) stores the old r1.
    const std::string t = base + std::string(tag);
    return {IrBinary{t, R(base), Imm(displacement), "add"}, IrStore{IrAddress{t, 0}, R(source), size},
            IrAssign{base, R(t)}};
}

template <std::int32_t Size>
IrList StbuSthu(const LiftContext& c) {
    const std::string& source = c.O(0);
    auto [base, displacement] = c.DisplacementOf(1);
    if (base == "r0") {
        ThrowInvalidUpdate(c.Mnemonic, c);
    }
    // The size picks the temporary suffix, so stbu and sthu temporaries never collide.
    return StoreUpdateThroughTemporary(source, base, displacement, Size == 1 ? "_stbu_ea" : "_sthu_ea", Size);
}

IrList Opc45(const LiftContext& c) {
    // Unlike the other update forms, field A = 0 is lifted as written.
    return StoreUpdateThroughTemporary(Gpr(c.D()), Gpr(c.A()), WordDisplacement(c), "_sthu_ea", 2);
}

void Stwu(const LiftContext& c, IrList& out) {
    // The store reads rS and the old rA first, then rA is advanced by the same displacement. A
    // source equal to rA therefore stores its pre-update value.
    const IrValue source = R(c.O(0));
    auto [base, displacement] = c.DisplacementOf(1);
    if (base == "r0") {
        ThrowInvalidUpdate("stwu", c);
    }
    AppendDFormStore(out, base, displacement, source, 4);
    out.push_back(IrBinary{base, R(base), Imm(displacement), "add"});
}

template <std::int32_t Size>
IrList StfsuStfdu(const LiftContext& c) {
    const std::string& source = c.O(0);
    auto [base, displacement] = c.DisplacementOf(1);
    if (base == "r0") {
        // Unlike ThrowInvalidUpdate, this message has no address.
        throw InvalidOperationError(std::string(Size == 4 ? "stfsu" : "stfdu") + " with rA=0 is invalid");
    }
    return List(IrBinary{base, R(base), Imm(displacement), "add"}, IrStore{IrAddress{base, 0}, R(source), Size});
}

// ---- Indexed forms ----

// lbzx, lhzx, lwzx from the operand texts: rD, rA, rB.
template <std::int32_t Size>
IrList IndexedLoadText(const LiftContext& c) {
    // The temporary is named rA + "_addr". The callback appends the load through whatever
    // temporary name BuildIndexedAddress hands it.
    const std::string& destination = c.O(0);
    const std::string& rA = c.O(1);
    return BuildIndexedAddress(rA, c.O(2), rA + "_addr", [&](const std::string& t, IrList& ir) {
        ir.push_back(IrLoad{destination, IrAddress{t, 0}, Size});
    });
}

template <std::int32_t Size>
IrList IndexedStoreText(const LiftContext& c) {
    const std::string& source = c.O(0);
    const std::string& rA = c.O(1);
    return BuildIndexedAddress(rA, c.O(2), rA + "_addr", [&](const std::string& t, IrList& ir) {
        ir.push_back(IrStore{IrAddress{t, 0}, R(source), Size});
    });
}

// Indexed forms read from the word. `Name` is the standard mnemonic naming the temporary
// (an alias produces the same IR as its standard form).
struct WordIndexed {
    // Standard mnemonic, used in the temporary name and in the rA = 0 error message.
    const char* Name;
    // Access size in bytes: 4 for single and 8 for double through an "f" register.
    std::int32_t Size;
    // True selects IrStore of the data register; false selects IrLoad into it.
    bool Store;
    // True names the data register "f<D>" instead of "r<D>".
    bool Float;
    // Adds the shl/sar pair after a load. Stores ignore it.
    bool SignExtend;
};

template <const WordIndexed& Form>
IrList IndexedWord(const LiftContext& c) {
    // The data register comes from the D field, while the A and B fields give the address
    // registers.
    const std::string data = Form.Float ? Fpr(c.D()) : Gpr(c.D());
    return BuildIndexedAddress(Gpr(c.A()), Gpr(c.B()), WordTemporary(Form.Name, c),
                               [&](const std::string& t, IrList& ir) {
                                   if constexpr (Form.Store) {
                                       ir.push_back(IrStore{IrAddress{t, 0}, R(data), Form.Size});
                                   } else {
                                       ir.push_back(IrLoad{data, IrAddress{t, 0}, Form.Size});
                                       if constexpr (Form.SignExtend) {
                                           AppendSignExtendHalf(ir, data);
                                       }
                                   }
                               });
}

// Each form is a constexpr object, because it is bound to a `const WordIndexed&` template
// parameter and so needs static storage.
constexpr WordIndexed kLhax{"lhax", 2, false, false, true};
constexpr WordIndexed kLfsx{"lfsx", 4, false, true, false};
constexpr WordIndexed kLfdx{"lfdx", 8, false, true, false};
constexpr WordIndexed kStfsx{"stfsx", 4, true, true, false};
constexpr WordIndexed kStfdx{"stfdx", 8, true, true, false};

// xo_151 / xo_215: the stwx / stbx encodings, with the address temporary "addr_" + address + "_loc".
template <std::int32_t Size>
IrList AliasIndexedStore(const LiftContext& c) {
    // The temporary name has no mnemonic in it: "addr_" + address + "_loc".
    const std::string source = Gpr(c.D());
    return BuildIndexedAddress(Gpr(c.A()), Gpr(c.B()), "addr_" + Address(c) + "_loc",
                               [&](const std::string& t, IrList& ir) {
                                   ir.push_back(IrStore{IrAddress{t, 0}, R(source), Size});
                               });
}

// ---- Indexed update forms ----

constexpr WordIndexed kLbzux{"lbzux", 1, false, false, false};
constexpr WordIndexed kLhzux{"lhzux", 2, false, false, false};
constexpr WordIndexed kLhaux{"lhaux", 2, false, false, true};
constexpr WordIndexed kLfsux{"lfsux", 4, false, true, false};
constexpr WordIndexed kLfdux{"lfdux", 8, false, true, false};
constexpr WordIndexed kStbux{"stbux", 1, true, false, false};
constexpr WordIndexed kSthux{"sthux", 2, true, false, false};
constexpr WordIndexed kStfdux{"stfdux", 8, true, true, false};

// rA = 0 is invalid; t = rA + rB, the access through t, then rA = t last.
template <const WordIndexed& Form>
IrList IndexedUpdateWord(const LiftContext& c) {
    // The final assignment names the same temporary that IndexedWord gave BuildIndexedAddress, via
    // WordTemporary(Form.Name, c). The two must stay in step, or rA would be set from an unwritten
    // name. rA changes only after the access.
    if (c.A() == 0) {
        ThrowInvalidUpdate(Form.Name, c);
    }
    const std::string rA = Gpr(c.A());
    IrList ir = IndexedWord<Form>(c);
    ir.push_back(IrAssign{rA, R(WordTemporary(Form.Name, c))});
    return ir;
}

// stfsux: rA += rB first, then the single-precision store through rA.
IrList Stfsux(const LiftContext& c) {
    // Unlike IndexedUpdateWord, rA is advanced first and the store goes through the updated rA.
    // The data is an "f" register, so the update cannot change the value stored.
    if (c.A() == 0) {
        ThrowInvalidUpdate("stfsux", c);
    }
    const std::string rA = Gpr(c.A());
    return List(IrBinary{rA, R(rA), R(Gpr(c.B())), "add"}, IrStore{IrAddress{rA, 0}, R(Fpr(c.D())), 4});
}

// lwzux, stwux from the operand texts.
template <bool Store>
IrList LwzuxStwux(const LiftContext& c) {
    // rA = r0 is detected from the operand text "r0". The address goes through rA + "_addr", and
    // rA is assigned last.
    const std::string& data = c.O(0);
    const std::string& rA = c.O(1);
    const std::string& rB = c.O(2);
    if (rA == "r0") {
        ThrowInvalidUpdate(Store ? "stwux" : "lwzux", c);
    }
    const std::string t = rA + "_addr";
    IrList ir = List(IrBinary{t, R(rA), R(rB), "add"});
    if constexpr (Store) {
        ir.push_back(IrStore{IrAddress{t, 0}, R(data), 4});
    } else {
        ir.push_back(IrLoad{data, IrAddress{t, 0}, 4});
    }
    ir.push_back(IrAssign{rA, R(t)});
    return ir;
}

}  // namespace

// ---- Shared address builders ----

std::pair<std::string, std::int32_t> ParseDisplacement(std::string_view text) {
    // Examples: "r5" becomes (r5, 0) and "sp" becomes (sp, 0). "0x10" becomes ("0", 16), the zero
    // base. "(r3)" becomes (r3, 0). "0xFFF8(r1)" becomes (r1, -8), because the immediate is masked
    // to 16 bits and sign-extended.
    const std::size_t open = text.find('(');
    const std::size_t close = text.find(')');
    if (open == std::string_view::npos && close == std::string_view::npos) {
        if ((!text.empty() && text.front() == 'r') || text == "sp" || text == "rtoc") {
            return {std::string(text), 0};
        }
        return {"0", PpcLifter::ParseImmediate(text)};
    }
    if (open == 0 && close != std::string_view::npos && close > open) {
        return {std::string(text.substr(1, close - 1)), 0};
    }
    // Throws for text with only one parenthesis, a displacement with a close before the open, or
    // "(" at the start with no ")".
    if (open == std::string_view::npos || open == 0 || close == std::string_view::npos || close < open) {
        throw FormatError("Unexpected displacement syntax '" + std::string(text) + "'.");
    }
    const std::int32_t displacement = PpcLifter::SignExtend16(PpcLifter::ParseImmediate(text.substr(0, open)) & 0xFFFF);
    return {std::string(text.substr(open + 1, close - open - 1)), displacement};
}

void AppendDFormLoad(IrList& out, const std::string& destination, const std::string& base, std::int32_t displacement,
                     std::int32_t size) {
    // A zero base means the address is the displacement alone. It is put into destination + "_ea"
    // first, so lwz r3, 0x100(0) becomes r3_ea = 256; r3 = load4(r3_ea).
    if (IsZeroBase(base)) {
        const std::string ea = destination + "_ea";
        out.push_back(IrAssign{ea, Imm(displacement)});
        out.push_back(IrLoad{destination, IrAddress{ea, 0}, size});
        return;
    }
    out.push_back(IrLoad{destination, IrAddress{base, displacement}, size});
}

void AppendDFormStore(IrList& out, const std::string& base, std::int32_t displacement, const IrValue& source,
                      std::int32_t size) {
    if (IsZeroBase(base)) {
        // The zero-base temporary is named after the source register, or "addr" when the source is
        // not a named register.
        const std::string ea = (source.IsRegister() && source.RegisterName ? *source.RegisterName : "addr") + "_ea";
        out.push_back(IrAssign{ea, Imm(displacement)});
        out.push_back(IrStore{IrAddress{ea, 0}, source, size});
        return;
    }
    out.push_back(IrStore{IrAddress{base, displacement}, source, size});
}

IrList DFormLoad(const std::string& destination, const std::string& base, std::int32_t displacement,
                 std::int32_t size) {
    IrList ir;
    // Two is the most that AppendDFormLoad or AppendDFormStore ever appends: the zero-base
    // assignment plus the access.
    ir.reserve(2);
    AppendDFormLoad(ir, destination, base, displacement, size);
    return ir;
}

IrList DFormStore(const std::string& base, std::int32_t displacement, const IrValue& source, std::int32_t size) {
    IrList ir;
    ir.reserve(2);
    AppendDFormStore(ir, base, displacement, source, size);
    return ir;
}

// ---- Registration ----

void RegisterLoadStoreCases(CaseTable& table) {
    // Handlers reading the operand texts are guarded by operand count. Forms reading the raw word
    // (lhau, opc_43, opc_45 and the xo_ names) are registered unguarded.
    const auto two = OperandCountGuard::Exactly(2);
    const auto three = OperandCountGuard::Exactly(3);

    table.Add("lbz", DisplacementLoad<1, false>, two);
    table.Add("lhz", DisplacementLoad<2, false>, two);
    table.Add("lwz", DisplacementLoad<4, false>, two);
    table.Add("lfs", DisplacementLoad<4, false>, two);
    table.Add("lfd", DisplacementLoad<8, false>, two);
    table.Add("lha", DisplacementLoad<2, true>, two);
    table.Add("stb", DisplacementStore<1>, two);
    table.Add("sth", DisplacementStore<2>, two);
    table.Add("stw", DisplacementStore<4>, two);
    table.Add("stfs", DisplacementStore<4>, two);
    table.Add("stfd", DisplacementStore<8>, two);

    table.Add("lbzu", UpdateLoad<1>, two);
    table.Add("lhzu", UpdateLoad<2>, two);
    table.Add("lwzu", UpdateLoad<4>, two);
    table.Add("lfsu", UpdateLoad<4>, two);
    table.Add("lfdu", Lfdu, two);
    // The standard mnemonic and its fallback name share one word-reading handler, so both produce
    // the same IR.
    table.Add({"lhau", "opc_43"}, Lhau);
    table.Add("stbu", StbuSthu<1>, two);
    table.Add("sthu", StbuSthu<2>, two);
    table.Add("opc_45", Opc45);
    table.Add("stwu", Stwu, two);
    table.Add("stfsu", StfsuStfdu<4>, two);
    table.Add("stfdu", StfsuStfdu<8>, two);

    table.Add("lbzx", IndexedLoadText<1>, three);
    table.Add("lhzx", IndexedLoadText<2>, three);
    table.Add("lwzx", IndexedLoadText<4>, three);
    table.Add("stbx", IndexedStoreText<1>, three);
    table.Add("sthx", IndexedStoreText<2>, three);
    table.Add("stwx", IndexedStoreText<4>, three);
    table.Add({"lhax", "xo_343"}, IndexedWord<kLhax>);
    table.Add({"lfsx", "xo_535"}, IndexedWord<kLfsx>);
    table.Add({"lfdx", "xo_599"}, IndexedWord<kLfdx>);
    table.Add({"stfsx", "xo_663"}, IndexedWord<kStfsx>);
    table.Add({"stfdx", "xo_727"}, IndexedWord<kStfdx>);
    table.Add("xo_151", AliasIndexedStore<4>);
    table.Add("xo_215", AliasIndexedStore<1>);

    table.Add({"lbzux", "xo_119"}, IndexedUpdateWord<kLbzux>);
    table.Add({"lhzux", "xo_311"}, IndexedUpdateWord<kLhzux>);
    table.Add({"lhaux", "xo_375"}, IndexedUpdateWord<kLhaux>);
    table.Add({"lfsux", "xo_567"}, IndexedUpdateWord<kLfsux>);
    table.Add({"lfdux", "xo_631"}, IndexedUpdateWord<kLfdux>);
    table.Add({"stbux", "xo_247"}, IndexedUpdateWord<kStbux>);
    table.Add({"sthux", "xo_439"}, IndexedUpdateWord<kSthux>);
    table.Add({"stfdux", "xo_759"}, IndexedUpdateWord<kStfdux>);
    table.Add({"stfsux", "xo_695"}, Stfsux);
    table.Add("lwzux", LwzuxStwux<false>, three);
    table.Add("stwux", LwzuxStwux<true>, three);
}

}  // namespace kavrel::core::lifting
