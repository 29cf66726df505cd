/*
 * Computes, from a guest ABI contract, which register slots a state-free function takes in and
 * hands back, and spells them as C++ signatures, call arguments, result structs and a marker
 * comment. Inputs and Outputs feed every other method. Their slot order therefore fixes parameter,
 * argument and struct-member order alike: GPRs, FPRs, cr, xer, ctr, lr, fpscr, GQRs and HIDs, each
 * by ascending index. The return type follows the output count. No outputs gives void, one gives a
 * 64-bit word, two give the shared pair, and three or more give a struct per address.
 */
#include "core/codegen/StateFreeAbi.h"

#include "core/Text.h"
#include "core/codegen/EmissionText.h"
#include "core/codegen/TranslationUnitLayout.h"

namespace kavrel::core::codegen {

namespace {

using analysis::contracts::GuestAbiContract;

std::string Hex2(std::uint8_t value) {
    constexpr char Digits[] = "0123456789ABCDEF";
    // The result is always two upper-case digits, so 0x3C gives "3C" and 7 gives "07".
    return std::string{Digits[value >> 4], Digits[value & 0xF]};
}

void AddMask(std::vector<StateFreeSlot>& slots, StateFreeSlotKind kind, std::uint32_t mask, int count) {
    // Bit n becomes slot n, lowest first. Bits at or above count are ignored, which is why a HID
    // mask contributes at most hid0 to hid2.
    for (int n = 0; n < count; ++n) {
        if ((mask >> n) & 1u) slots.push_back(StateFreeSlot{kind, n});
    }
}

// Single registers take index 0, which Name does not print.
void AddFlag(std::vector<StateFreeSlot>& slots, StateFreeSlotKind kind, bool present) {
    if (present) slots.push_back(StateFreeSlot{kind, 0});
}

template <class Map>
std::string Join(const std::vector<StateFreeSlot>& slots, Map map) {
    std::string text;
    for (const StateFreeSlot& slot : slots) {
        // A separator goes before every slot but the first. An empty slot list gives an empty
        // string, so the signature becomes "()".
        if (!text.empty()) text.append(", ");
        text.append(map(slot));
    }
    return text;
}

}  // namespace

std::string StateFreeSlot::Name() const {
    switch (Kind) {
        case StateFreeSlotKind::Gpr: return "r" + std::to_string(Index);
        case StateFreeSlotKind::Fpr: return "f" + std::to_string(Index);
        case StateFreeSlotKind::Cr: return "cr";
        case StateFreeSlotKind::Xer: return "xer";
        case StateFreeSlotKind::Ctr: return "ctr";
        case StateFreeSlotKind::Lr: return "lr";
        case StateFreeSlotKind::Fpscr: return "fpscr";
        case StateFreeSlotKind::Gqr: return "gqr" + std::to_string(Index);
        case StateFreeSlotKind::Hid: return "hid" + std::to_string(Index);
    }
    return {};
}

std::string StateFreeSlot::ContextPlace() const {
    switch (Kind) {
        case StateFreeSlotKind::Gpr: return "ctx->gpr[" + std::to_string(Index) + "]";
        case StateFreeSlotKind::Fpr: return "ctx->fpr[" + std::to_string(Index) + "]";
        case StateFreeSlotKind::Gqr: return "ctx->gqr[" + std::to_string(Index) + "]";
        // This covers cr, xer, ctr, lr, fpscr and the HIDs by name. Hid index 1, for example,
        // gives "ctx->hid1", one of the CpuContext members the runtime contract lists.
        default: return "ctx->" + Name();
    }
}

std::vector<StateFreeSlot> StateFreeAbi::Inputs(const GuestAbiContract& c) {
    std::vector<StateFreeSlot> slots;
    AddMask(slots, StateFreeSlotKind::Gpr, c.GprReadBeforeWriteMask, 32);
    // Apart from GPRs, a slot the function may write is passed in even when it is not read first.
    // The function thus receives the current value of everything it might hand back. GPRs come in
    // only when read before write.
    AddMask(slots, StateFreeSlotKind::Fpr, c.FprReadBeforeWriteMask | c.FprPossibleWriteMask, 32);
    AddFlag(slots, StateFreeSlotKind::Cr, c.CrReadBeforeWriteMask != 0 || c.CrPossibleWriteMask != 0);
    AddFlag(slots, StateFreeSlotKind::Xer, c.ReadsXerBeforeWrite || c.MayWriteXer);
    AddFlag(slots, StateFreeSlotKind::Ctr, c.ReadsCtrBeforeWrite || c.MayWriteCtr);
    AddFlag(slots, StateFreeSlotKind::Lr, c.ReadsLrBeforeWrite || c.MayWriteLr);
    AddFlag(slots, StateFreeSlotKind::Fpscr, c.ReadsFpscrBeforeWrite || c.MayWriteFpscr);
    // Only 8 GQR bits and 3 HID bits are consulted, whatever the width of the masks.
    AddMask(slots, StateFreeSlotKind::Gqr, static_cast<std::uint32_t>(c.GqrReadBeforeWriteMask | c.GqrPossibleWriteMask), 8);
    AddMask(slots, StateFreeSlotKind::Hid, static_cast<std::uint32_t>(c.HidReadBeforeWriteMask | c.HidPossibleWriteMask), 3);
    return slots;
}

std::vector<StateFreeSlot> StateFreeAbi::Outputs(const GuestAbiContract& c) {
    std::vector<StateFreeSlot> slots;
    AddMask(slots, StateFreeSlotKind::Gpr, c.GprPossibleWriteMask, 32);
    AddMask(slots, StateFreeSlotKind::Fpr, c.FprPossibleWriteMask, 32);
    AddFlag(slots, StateFreeSlotKind::Cr, c.CrPossibleWriteMask != 0);
    AddFlag(slots, StateFreeSlotKind::Xer, c.MayWriteXer);
    AddFlag(slots, StateFreeSlotKind::Ctr, c.MayWriteCtr);
    AddFlag(slots, StateFreeSlotKind::Lr, c.MayWriteLr);
    AddFlag(slots, StateFreeSlotKind::Fpscr, c.MayWriteFpscr);
    AddMask(slots, StateFreeSlotKind::Gqr, c.GqrPossibleWriteMask, 8);
    AddMask(slots, StateFreeSlotKind::Hid, c.HidPossibleWriteMask, 3);
    return slots;
}

// Each count rebuilds the full slot list. ReturnType and FitsNativeRegisterBudget therefore build
// it again on every call.
int StateFreeAbi::InputCount(const GuestAbiContract& contract) { return static_cast<int>(Inputs(contract).size()); }

int StateFreeAbi::OutputCount(const GuestAbiContract& contract) { return static_cast<int>(Outputs(contract).size()); }

bool StateFreeAbi::HasOutputs(const GuestAbiContract& contract) { return OutputCount(contract) > 0; }

bool StateFreeAbi::FitsNativeRegisterBudget(const GuestAbiContract& contract) {
    // The budget allows at most four inputs and two outputs. A function reading r3 and r4 and
    // writing r3 fits, while one with five inputs does not.
    return InputCount(contract) < 5 && OutputCount(contract) < 3;
}

bool StateFreeAbi::IsCallSafe(const GuestAbiContract& contract) { return !contract.HasFullSynchronizationFence(); }

std::string StateFreeAbi::ResultType(std::uint32_t address) { return "ZulStateFreeResult_" + FormatHex8(address); }

std::string StateFreeAbi::ReturnType(std::uint32_t address, const GuestAbiContract& contract) {
    switch (OutputCount(contract)) {
        case 0: return "void";
        case 1: return "uint64_t";
        case 2: return "ZulStateFreeResult2";
        // Three or more outputs need the struct that AppendResultDeclaration writes for this same
        // address.
        default: return ResultType(address);
    }
}

void StateFreeAbi::AppendResultDeclaration(std::string& text, std::uint32_t address, const GuestAbiContract& contract) {
    const auto outputs = Outputs(contract);
    // With fewer than three outputs, the return type is void, uint64_t or the shared pair, and
    // there is nothing to declare. Above that, the address-keyed guard lets the same struct be
    // appended more than once in a unit without being redefined.
    if (outputs.size() < 3) return;
    const std::string x8 = FormatHex8(address);
    AppendLine(text, "#ifndef ZUL_STATE_FREE_RESULT_", x8, "_DEFINED");
    AppendLine(text, "#define ZUL_STATE_FREE_RESULT_", x8, "_DEFINED 1");
    AppendLine(text, "struct ", ResultType(address), " {");
    for (const StateFreeSlot& slot : outputs) {
        // FPR members are PPC_FPR and all others uint32_t. Each is named by slot, so outputs r3,
        // f1 and cr become fields r3, f1 and cr.
        AppendLine(text, "    ", slot.Kind == StateFreeSlotKind::Fpr ? "PPC_FPR " : "uint32_t ", slot.Name(), ";");
    }
    AppendLine(text, "};");
    AppendLine(text, "#endif");
}

std::string StateFreeAbi::ParameterList(const GuestAbiContract& contract, bool withNames) {
    return Join(Inputs(contract), [withNames](const StateFreeSlot& slot) {
        std::string text = slot.Kind == StateFreeSlotKind::Fpr ? "PPC_FPR" : "uint32_t";
        // With names, each parameter reads like "uint32_t native_r3" or "PPC_FPR native_f1".
        // Without names, only the types remain, as ExternDeclaration needs.
        if (withNames) text.append(" native_").append(slot.Name());
        return text;
    });
}

std::string StateFreeAbi::CallArguments(const GuestAbiContract& contract,
                                        std::optional<std::uint32_t> knownReturnAddress) {
    return Join(Inputs(contract), [knownReturnAddress](const StateFreeSlot& slot) {
        // When the caller knows where the call returns, the lr input is that address as a literal
        // rather than the context's lr.
        if (slot.Kind == StateFreeSlotKind::Lr && knownReturnAddress) return HexLiteral(*knownReturnAddress);
        return slot.ContextPlace();
    });
}

std::string StateFreeAbi::ExternDeclaration(std::uint32_t address, std::string_view symbol,
                                            const GuestAbiContract& contract) {
    std::string text(TranslationUnitLayout::LinkagePrefix);
    text.append(ReturnType(address, contract)).append(" ").append(symbol);
    text.append("(").append(ParameterList(contract, false)).append(");");
    return text;
}

std::string StateFreeAbi::DefinitionHead(std::uint32_t address, std::string_view symbol,
                                         const GuestAbiContract& contract, bool entryVariant) {
    std::string text(TranslationUnitLayout::LinkagePrefix);
    // The entry variant gets the always-inline body attribute. Every other definition is marked
    // never to inline.
    text.append(entryVariant ? "ZUL_PPC_ALWAYS_INLINE_BODY " : "ZUL_PPC_NO_INLINE ");
    text.append(ReturnType(address, contract)).append(" ").append(symbol);
    text.append("(").append(ParameterList(contract, true)).append(")");
    return text;
}

std::string StateFreeAbi::AbiLine(std::uint32_t address, std::string_view symbol, const GuestAbiContract& c) {
    // The line records the address and symbol, then the masks in hex: eight digits for GPRs and
    // FPRs, two for CR, GQR and HID. It ends with the xer, ctr and lr read flags as 0 or 1.
    std::string text = "// RECOMP_STATE_FREE_ABI address=0x" + FormatHex8(address) + " symbol=" + std::string(symbol);
    text += " gpr_in=0x" + FormatHex8(c.GprReadBeforeWriteMask) + " gpr_out=0x" + FormatHex8(c.GprPossibleWriteMask);
    text += " fpr_in=0x" + FormatHex8(c.FprReadBeforeWriteMask) + " fpr_out=0x" + FormatHex8(c.FprPossibleWriteMask);
    text += " cr_in=0x" + Hex2(c.CrReadBeforeWriteMask) + " cr_out=0x" + Hex2(c.CrPossibleWriteMask);
    text += " gqr_in=0x" + Hex2(c.GqrReadBeforeWriteMask) + " hid_in=0x" + Hex2(c.HidReadBeforeWriteMask) +
            " hid_out=0x" + Hex2(c.HidPossibleWriteMask);
    text += std::string(" xer_in=") + (c.ReadsXerBeforeWrite ? "1" : "0") + " ctr_in=" +
            (c.ReadsCtrBeforeWrite ? "1" : "0") + " lr_in=" + (c.ReadsLrBeforeWrite ? "1" : "0");
    return text;
}

std::uint32_t StateFreeAbi::RegisterMask(const std::set<int>& registers) {
    std::uint32_t mask = 0;
    for (const int n : registers) {
        // Numbers outside 0 to 31 are dropped, so {3, 4, 40} gives 0x18.
        if (n >= 0 && n < 32) mask |= 1u << n;
    }
    return mask;
}

}  // namespace kavrel::core::codegen
