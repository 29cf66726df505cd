#include "core/lifting/ReturnCheckRecords.h"

#include <utility>

#include "core/Text.h"
#include "core/disassembly/PpcInstructionFields.h"
#include "core/ir/RegisterNameUtils.h"

namespace kavrel::core::lifting {

namespace {

using disassembly::Has;
using disassembly::ReturnCheck;
using ir::IrValue;

// Guest addresses travel in IR constants as the signed reading of their 32 bits.
IrValue AddressConstant(std::uint32_t address) { return IrValue::Imm(static_cast<std::int32_t>(address)); }

// PPC_CheckReturn(function, target, entrySp, entryLr, sp, lr), each part the proof left out passed
// as the value it is compared with.
void AppendCall(std::uint32_t entry, ReturnCheck checks, IrValue target, IrValue sp, IrValue link,
                std::vector<ir::IrInstruction>& out) {
    IrValue entrySp = Has(checks, ReturnCheck::Stack) ? IrValue::Register(ReturnCheckRecords::EntryLocal("sp", entry)) : sp;
    IrValue entryLr = Has(checks, ReturnCheck::Link) ? IrValue::Register(ReturnCheckRecords::EntryLocal("lr", entry)) : link;
    out.emplace_back(ir::IrCall{"", "PPC_CheckReturn",
                                ir::MakeIrValueList({AddressConstant(entry), std::move(target), std::move(entrySp),
                                                     std::move(entryLr), std::move(sp), std::move(link)})});
}

}  // namespace

std::string ReturnCheckRecords::EntryLocal(std::string_view what, std::uint32_t entry) {
    return "entry_" + std::string(what) + "_" + FormatHex8(entry) + "_loc";
}

void ReturnCheckRecords::AppendEntry(std::uint32_t entry, ReturnCheck checks, std::vector<ir::IrInstruction>& out) {
    if (Has(checks, ReturnCheck::Stack)) out.emplace_back(ir::IrAssign{EntryLocal("sp", entry), IrValue::Register("r1")});
    if (Has(checks, ReturnCheck::Link)) out.emplace_back(ir::IrAssign{EntryLocal("lr", entry), IrValue::Register("lr")});
}

namespace {

constexpr std::string_view MarkerPrefix = "check the return of 0x";

}  // namespace

std::string ReturnCheckRecords::MarkerText(std::uint32_t entry, ReturnCheck checks) {
    std::string text = std::string(MarkerPrefix) + FormatHex8(entry) + " (";
    if (Has(checks, ReturnCheck::Stack)) text += Has(checks, ReturnCheck::Link) ? "r1, " : "r1";
    if (Has(checks, ReturnCheck::Link)) text += "lr";
    return text + ")";
}

bool ReturnCheckRecords::TryParseMarker(std::string_view text, std::uint32_t& entry, ReturnCheck& checks) noexcept {
    if (!text.starts_with(MarkerPrefix) || text.size() < MarkerPrefix.size() + 8 + 3) return false;
    std::uint32_t address = 0;
    for (const char c : text.substr(MarkerPrefix.size(), 8)) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return false;
        address = address << 4 | static_cast<std::uint32_t>(digit);
    }
    const std::string_view parts = text.substr(MarkerPrefix.size() + 8);
    ReturnCheck found = ReturnCheck::None;
    if (parts == " (r1, lr)") {
        found = ReturnCheck::Stack | ReturnCheck::Link;
    } else if (parts == " (r1)") {
        found = ReturnCheck::Stack;
    } else if (parts == " (lr)") {
        found = ReturnCheck::Link;
    } else {
        return false;
    }
    entry = address;
    checks = found;
    return true;
}

void ReturnCheckRecords::AppendCheck(const disassembly::PpcInstruction& instruction, std::uint32_t entry,
                                     bool markerAllowed, std::vector<ir::IrInstruction>& out) {
    const ReturnCheck checks = instruction.Checks;
    if (checks == ReturnCheck::None) return;
    const std::uint32_t primary = disassembly::Primary(instruction.Word);
    if (markerAllowed && primary == 19 && disassembly::Extended(instruction.Word) == 16 && !instruction.IsConditional &&
        (static_cast<std::uint8_t>(checks) & ~static_cast<std::uint8_t>(ReturnCheck::Stack | ReturnCheck::Link)) == 0) {
        out.emplace_back(ir::IrComment{MarkerText(entry, checks)});
        return;
    }
    // Where it goes: LR for a return, CTR for a jump through it, else its branch target.
    IrValue target = IrValue::Register("lr");
    if (primary == 19 && disassembly::Extended(instruction.Word) == 528) {
        target = IrValue::Register("ctr");
    } else if (primary != 19 && !instruction.BranchTargets.empty()) {
        target = AddressConstant(instruction.BranchTargets[0]);
    }
    IrValue sp = IrValue::Register("r1");
    IrValue link = IrValue::Register(Has(checks, ReturnCheck::ThroughCtr) ? "ctr" : "lr");
    if (Has(checks, ReturnCheck::Handed)) {
        // The run returns for the frame in r11, with the link saved at 4 from it.
        std::string saved = "handed_lr_" + FormatHex8(instruction.Address) + "_loc";
        out.emplace_back(ir::IrLoad{saved, ir::IrAddress{"r11", 4}, 4});
        sp = IrValue::Register("r11");
        link = IrValue::Register(std::move(saved));
    }
    AppendCall(entry, checks, std::move(target), std::move(sp), std::move(link), out);
}

void ReturnCheckRecords::AppendFallOffCheck(const disassembly::PpcInstruction& instruction, std::uint32_t entry,
                                            std::uint32_t next, std::vector<ir::IrInstruction>& out) {
    const ReturnCheck checks =
        static_cast<ReturnCheck>(static_cast<std::uint8_t>(instruction.Checks) &
                                 static_cast<std::uint8_t>(ReturnCheck::Stack | ReturnCheck::Link));
    if (checks == ReturnCheck::None) return;
    AppendCall(entry, checks, AddressConstant(next), IrValue::Register("r1"), IrValue::Register("lr"), out);
}

bool ReturnCheckRecords::IsCheckRecord(const ir::IrInstruction& instruction) {
    // Register names begin with r, f, c, l, x ...: the first character tells most records apart.
    // In SSA form the entry's locals carry a version ("entry_lr_80001000_loc_0").
    if (const auto* assign = ir::IrGetIf<ir::IrAssign>(instruction)) {
        const std::string& name = assign->Destination;
        return !name.empty() && name[0] == 'e' && (name.starts_with("entry_sp_") || name.starts_with("entry_lr_")) &&
               ir::RegisterNameUtils::StripNumericSuffixSpan(name).ends_with("_loc");
    }
    if (const auto* call = ir::IrGetIf<ir::IrCall>(instruction)) return call->Target == "PPC_CheckReturn";
    if (const auto* comment = ir::IrGetIf<ir::IrComment>(instruction)) return comment->Text.starts_with(MarkerPrefix);
    if (const auto* load = ir::IrGetIf<ir::IrLoad>(instruction)) return load->Destination.starts_with("handed_lr_");
    return false;
}

bool ReturnCheckRecords::ChecksLeaving(const ir::IrFunction& function) {
    for (const ir::IrBasicBlock& block : *function.Blocks) {
        for (const ir::IrInstruction& instruction : *block.Instructions) {
            if (IsCheckRecord(instruction)) return true;
        }
    }
    return false;
}

}  // namespace kavrel::core::lifting
