// Quantised paired-single loads and stores: effective address, one PPC_PsqL / PPC_PsqSt call, and
// the base write-back of the update forms.

#include "core/lifting/LiftQuantized.h"

#include <utility>

#include "core/Errors.h"
#include "core/Text.h"
#include "core/lifting/LiftHelpers.h"
#include "core/lifting/LiftLoadStore.h"

namespace kavrel::core::lifting {

using ir::IrAssign;
using ir::IrBinary;
using ir::IrCall;
using ir::IrComment;
using ir::IrValue;

namespace {

// The call's arguments are the address name, then the W flag and the quantisation index as
// immediates.
IrCall LoadCall(const std::string& destination, const std::string& ea, std::int64_t w, std::int64_t i) {
    return IrCall{destination, "PPC_PsqL",
                  ir::MakeIrValueList({IrValue::Register(ea), IrValue::Imm(w), IrValue::Imm(i)})};
}

// A store has no destination. The address comes first, then the source register, then W and the
// index.
IrCall StoreCall(const std::string& source, const std::string& ea, std::int64_t w, std::int64_t i) {
    return IrCall{"", "PPC_PsqSt",
                  ir::MakeIrValueList(
                      {IrValue::Register(ea), IrValue::Register(source), IrValue::Imm(w), IrValue::Imm(i)})};
}

// The shared shape of both displacement forms; `access` builds the call for an address name.
template <class Access>
IrList EmitDisplacementAccess(std::string comment, const std::string& registerName, const std::string& base,
                              std::int32_t displacement, bool update, const char* updateMnemonic,
                              const char* updateSuffix, std::uint32_t address, Access access) {
    // An update form with a zero base is rejected before any IR is built.
    const bool zeroBase = IsZeroBase(base);
    if (zeroBase && update) {
        throw InvalidOperationError(std::string(updateMnemonic) + " with rA=0 is invalid (cannot update r0) @ " +
                                    FormatAddress(address));
    }
    IrList ir;
    ir.reserve(4);
    // The descriptive comment is always the first element of the list.
    ir.emplace_back(IrComment{std::move(comment)});
    if (zeroBase) {
        // rA = 0 reads as the value 0: the displacement is the absolute address.
        std::string ea = registerName + "_psq_ea";
        // With a zero base the absolute address gets its own name from the register, so "f1" uses
        // "f1_psq_ea".
        ir.emplace_back(IrAssign{ea, IrValue::Imm(displacement)});
        ir.emplace_back(access(ea));
    } else if (update) {
        // Loads use the suffix "_psq_addr" and stores "_psq_ea". The base is overwritten only
        // after the access, so the access uses the new address and the base ends equal to it.
        std::string ea = base + updateSuffix;
        ir.emplace_back(IrBinary{ea, IrValue::Register(base), IrValue::Imm(displacement), "add"});
        ir.emplace_back(access(ea));
        ir.emplace_back(IrAssign{base, IrValue::Register(ea)});
    } else if (displacement == 0) {
        // Without update and with a zero displacement, the base register is the address itself and
        // no temporary is emitted.
        ir.emplace_back(access(base));
    } else {
        // Any other displacement goes through a temporary, so the base keeps its value.
        std::string ea = base + "_psq_tmp";
        ir.emplace_back(IrBinary{ea, IrValue::Register(base), IrValue::Imm(displacement), "add"});
        ir.emplace_back(access(ea));
    }
    return ir;
}

struct IndexedFields {
    std::uint32_t Register = 0;  // D or S
    std::uint32_t A = 0;
    std::uint32_t B = 0;
    std::uint32_t W = 0;
    std::uint32_t I = 0;
};

IndexedFields ReadIndexedFields(std::uint32_t word) {
    // The fields are read by shifting from the low bit: register at 21, A at 16, B at 11, one W
    // bit at 10, and a three-bit quantisation index at 7.
    return {(word >> 21) & 31u, (word >> 16) & 31u, (word >> 11) & 31u, (word >> 10) & 1u, (word >> 7) & 7u};
}

// t = rA + rB (just rB when rA is r0), the access through t, then the update write-back.
template <class Access>
IrList EmitIndexedAccess(const disassembly::PpcInstruction& instruction, const IndexedFields& fields, bool update,
                         Access access) {
    // The address name includes the instruction address in hex, so each indexed access gets its
    // own temporary.
    const std::string t = "addr_psqx_" + FormatHex8(instruction.Address) + "_loc";
    const std::string ra = Gpr(fields.A);
    const std::string rb = Gpr(fields.B);
    // The check tests the A field number, so it fires for any update with field 0.
    if (update && fields.A == 0) {
        throw InvalidOperationError("psq_lux/stux with rA=0 is invalid @ " + FormatAddress(instruction.Address));
    }
    // The lambda appends the one load or store call right after the address instruction.
    IrList ir = BuildIndexedAddress(ra, rb, t, [&](const std::string& ea, IrList& out) { out.push_back(access(ea)); });
    if (update) {
        // The write-back comes after the access, so the access reads the same computed address
        // that rA then receives.
        ir.emplace_back(IrAssign{ra, IrValue::Register(t)});
    }
    return ir;
}

}  // namespace

IrList LiftPairedSingleDisplacement(const LiftContext& context, bool store, bool update) {
    // The operands are read in a fixed order: register, displacement text, W, then the
    // quantisation index.
    const std::string registerName = context.Reg(0);
    const auto [base, displacement] = context.DisplacementOf(1);
    const std::int32_t w = context.Imm(2);
    const std::int32_t i = context.Imm(3);
    const std::uint32_t address = context.Instruction.Address;
    return store ? EmitPairedSingleStore(registerName, base, displacement, w, i, update, address)
                 : EmitPairedSingleLoad(registerName, base, displacement, w, i, update, address);
}

IrList EmitPairedSingleLoad(const std::string& destination, const std::string& base, std::int32_t displacement,
                            std::int32_t w, std::int32_t i, bool update, std::uint32_t address) {
    // The comment records W and the index so the emitted IR shows the quantisation the call uses.
    std::string comment =
        "psq_load w=" + std::to_string(w) + " quant=" + std::to_string(i) + " (using PPC_PsqL)";
    return EmitDisplacementAccess(std::move(comment), destination, base, displacement, update, "psq_lu", "_psq_addr",
                                  address, [&](const std::string& ea) { return LoadCall(destination, ea, w, i); });
}

IrList EmitPairedSingleStore(const std::string& source, const std::string& base, std::int32_t displacement,
                             std::int32_t w, std::int32_t i, bool update, std::uint32_t address) {
    std::string comment =
        "psq_store w=" + std::to_string(w) + " quant=" + std::to_string(i) + " (using PPC_PsqSt)";
    return EmitDisplacementAccess(std::move(comment), source, base, displacement, update, "psq_stu", "_psq_ea",
                                  address, [&](const std::string& ea) { return StoreCall(source, ea, w, i); });
}

IrList LiftPairedSingleIndexedLoad(const disassembly::PpcInstruction& instruction, std::uint32_t word, bool update) {
    // The indexed forms take every field from the raw word, not from the operand texts.
    const IndexedFields fields = ReadIndexedFields(word);
    const std::string destination = Fpr(fields.Register);
    return EmitIndexedAccess(instruction, fields, update, [&](const std::string& ea) {
        return LoadCall(destination, ea, fields.W, fields.I);
    });
}

IrList LiftPairedSingleIndexedStore(const disassembly::PpcInstruction& instruction, std::uint32_t word, bool update) {
    const IndexedFields fields = ReadIndexedFields(word);
    const std::string source = Fpr(fields.Register);
    return EmitIndexedAccess(instruction, fields, update, [&](const std::string& ea) {
        return StoreCall(source, ea, fields.W, fields.I);
    });
}

}  // namespace kavrel::core::lifting
