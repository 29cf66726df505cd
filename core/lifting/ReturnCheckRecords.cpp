/*
 * Builds the IR records that check a lifted guest function leaves with the r1 and LR it was
 * handed, and recognises those records afterwards. AppendEntry captures the handed r1 and LR into
 * per-entry locals named by EntryLocal. AppendCheck and AppendFallOffCheck read those locals, so
 * the entry records must come first in the function. At a branch, AppendCheck emits one of three
 * things: a hand-on call for a jump out, a marker comment for a plain return, or a PPC_CheckReturn
 * call. The marker comments are text that TryParseMarker and TryParseTakeMarker read back, and
 * IsCheckRecord and ChecksLeaving find every kind of record in lifted IR.
 */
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

// PPC_CheckReturn(function, target, handedSp, handedLr, sp, lr): what the function was handed, which
// its entry took, against what it leaves with.
void AppendCall(std::uint32_t entry, IrValue target, IrValue sp, IrValue link, std::vector<ir::IrInstruction>& out) {
    // The empty destination discards the helper's result. The two entry locals are read by name,
    // so EntryLocal must build the same names here as in AppendEntry.
    out.emplace_back(ir::IrCall{"", "PPC_CheckReturn",
                                ir::MakeIrValueList({AddressConstant(entry), std::move(target),
                                                     IrValue::Register(ReturnCheckRecords::EntryLocal("sp", entry)),
                                                     IrValue::Register(ReturnCheckRecords::EntryLocal("lr", entry)),
                                                     std::move(sp), std::move(link)})});
}

// PPC_HandOn(target, handedSp, handedLr, sp, lr): a jump to `target` hands on what the function was
// handed, where r1 or LR at the jump differ from it.
void AppendHandOn(std::uint32_t entry, IrValue target, std::vector<ir::IrInstruction>& out) {
    // The last two arguments are the live r1 and LR at the jump, which the helper compares with
    // the handed values.
    out.emplace_back(ir::IrCall{"", std::string(ReturnCheckRecords::HandOnHelper),
                                ir::MakeIrValueList({std::move(target),
                                                     IrValue::Register(ReturnCheckRecords::EntryLocal("sp", entry)),
                                                     IrValue::Register(ReturnCheckRecords::EntryLocal("lr", entry)),
                                                     IrValue::Register("r1"), IrValue::Register("lr")})});
}

}  // namespace

std::string ReturnCheckRecords::EntryLocal(std::string_view what, std::uint32_t entry) {
    // For "sp" and an entry whose FormatHex8 text is 82001000, this gives "entry_sp_82001000_loc",
    // one local per entry and per register.
    return "entry_" + std::string(what) + "_" + FormatHex8(entry) + "_loc";
}

void ReturnCheckRecords::AppendEntry(std::uint32_t entry, ReturnCheck checks, std::vector<ir::IrInstruction>& out) {
    // Only None emits nothing; any other value, even one with just Aware set, emits the marker and
    // both captures.
    if (checks == ReturnCheck::None) return;
    out.emplace_back(ir::IrComment{TakeMarkerText(entry)});
    // Each capture passes the entry address and the live register, and its result lands in the
    // local that later checks read.
    out.emplace_back(ir::IrCall{EntryLocal("sp", entry), std::string(HandedSpHelper),
                                ir::MakeIrValueList({AddressConstant(entry), IrValue::Register("r1")})});
    out.emplace_back(ir::IrCall{EntryLocal("lr", entry), std::string(HandedLrHelper),
                                ir::MakeIrValueList({AddressConstant(entry), IrValue::Register("lr")})});
}

ir::IrCall ReturnCheckRecords::HandedBack(std::uint32_t target) {
    return ir::IrCall{"", std::string(HandedBackHelper), ir::MakeIrValueList({AddressConstant(target)})};
}

namespace {

constexpr std::string_view MarkerPrefix = "check the return of 0x";
constexpr std::string_view TakeMarkerPrefix = "take what is handed to 0x";

// The eight upper-case hex digits of an address at the start of `text`, as the markers write them.
bool TryParseAddress(std::string_view text, std::uint32_t& address) noexcept {
    // Only the first eight characters are read, and anything after them is left to the caller.
    // Lower-case a-f is rejected because the digits are matched as upper case.
    if (text.size() < 8) return false;
    std::uint32_t value = 0;
    for (const char c : text.substr(0, 8)) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return false;
        // Each digit shifts in four bits, so eight digits fill exactly 32 bits without overflow:
        // "8200100A" gives 0x8200100A.
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    address = value;
    return true;
}

}  // namespace

std::string ReturnCheckRecords::MarkerText(std::uint32_t entry, ReturnCheck checks) {
    // Entry 0x82001000 with Stack and Link gives "check the return of 0x82001000 (r1, lr)", Stack
    // alone gives "(r1)" and Link alone gives "(lr)". With neither it gives " ()", which
    // TryParseMarker rejects.
    std::string text = std::string(MarkerPrefix) + FormatHex8(entry) + " (";
    if (Has(checks, ReturnCheck::Stack)) text += Has(checks, ReturnCheck::Link) ? "r1, " : "r1";
    if (Has(checks, ReturnCheck::Link)) text += "lr";
    return text + ")";
}

std::string ReturnCheckRecords::TakeMarkerText(std::uint32_t entry) {
    return std::string(TakeMarkerPrefix) + FormatHex8(entry);
}

bool ReturnCheckRecords::TryParseTakeMarker(std::string_view text, std::uint32_t& entry) noexcept {
    // The exact length check means no text may follow the eight digits.
    return text.size() == TakeMarkerPrefix.size() + 8 && text.starts_with(TakeMarkerPrefix) &&
           TryParseAddress(text.substr(TakeMarkerPrefix.size()), entry);
}

bool ReturnCheckRecords::TryParseMarker(std::string_view text, std::uint32_t& entry, ReturnCheck& checks) noexcept {
    // The minimum length only rejects early; the exact comparison of the tail below decides.
    if (!text.starts_with(MarkerPrefix) || text.size() < MarkerPrefix.size() + 8 + 3) return false;
    std::uint32_t address = 0;
    if (!TryParseAddress(text.substr(MarkerPrefix.size()), address)) return false;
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
    // The out-parameters are written only on success, so a failed parse leaves them as they were.
    entry = address;
    checks = found;
    return true;
}

void ReturnCheckRecords::AppendCheck(const disassembly::PpcInstruction& instruction, std::uint32_t entry,
                                     bool markerAllowed, std::vector<ir::IrInstruction>& out) {
    const ReturnCheck checks = instruction.Checks;
    // Instructions without Aware get no records at all.
    if (!Has(checks, ReturnCheck::Aware)) return;
    const std::uint32_t primary = disassembly::Primary(instruction.Word);
    // Primary 19 with extended 528 is bcctr, and extended 16 below is bclr.
    const bool throughCtr = primary == 19 && disassembly::Extended(instruction.Word) == 528;
    // A jump out hands on what the function was handed: to CTR, or to its branch target.
    if (Has(checks, ReturnCheck::Jump) && !Has(checks, ReturnCheck::Handed) && !Has(checks, ReturnCheck::ThroughCtr) &&
        (primary != 19 || throughCtr)) {
        if (throughCtr) {
            AppendHandOn(entry, IrValue::Register("ctr"), out);
        } else if (!instruction.BranchTargets.empty()) {
            AppendHandOn(entry, AddressConstant(instruction.BranchTargets[0]), out);
        }
        return;
    }
    // An unconditional bclr with markers allowed gets only a comment naming both checks, in place
    // of a call.
    if (markerAllowed && primary == 19 && disassembly::Extended(instruction.Word) == 16 && !instruction.IsConditional) {
        out.emplace_back(ir::IrComment{MarkerText(entry, ReturnCheck::Stack | ReturnCheck::Link)});
        return;
    }
    // Where it goes: LR for a return, CTR for a return through it, else its branch target.
    IrValue target = IrValue::Register("lr");
    // bclr keeps LR as the target. Opcode-19 forms other than bcctr never use BranchTargets.
    if (throughCtr) {
        target = IrValue::Register("ctr");
    } else if (primary != 19 && !instruction.BranchTargets.empty()) {
        target = AddressConstant(instruction.BranchTargets[0]);
    }
    IrValue sp = IrValue::Register("r1");
    // With ThroughCtr set, CTR is the value compared as the link.
    IrValue link = IrValue::Register(Has(checks, ReturnCheck::ThroughCtr) ? "ctr" : "lr");
    if (Has(checks, ReturnCheck::Handed)) {
        // The run returns for the frame in r11, with the link saved at 4 from it.
        std::string saved = "handed_lr_" + FormatHex8(instruction.Address) + "_loc";
        // The load reads 4 bytes at r11+4. The local is named by the instruction's address, so two
        // such instructions in one function get distinct locals.
        out.emplace_back(ir::IrLoad{saved, ir::IrAddress{"r11", 4}, 4});
        sp = IrValue::Register("r11");
        link = IrValue::Register(std::move(saved));
    }
    AppendCall(entry, std::move(target), std::move(sp), std::move(link), out);
}

void ReturnCheckRecords::AppendFallOffCheck(const disassembly::PpcInstruction& instruction, std::uint32_t entry,
                                            std::uint32_t next, std::vector<ir::IrInstruction>& out) {
    // A Jump-flagged instruction that falls off hands on to the next address as its target.
    if (!Has(instruction.Checks, ReturnCheck::Jump)) return;
    AppendHandOn(entry, AddressConstant(next), out);
}

bool ReturnCheckRecords::IsCheckRecord(const ir::IrInstruction& instruction) {
    // Register names begin with r, f, c, l, x ...: the first character tells most records apart.
    if (const auto* call = ir::IrGetIf<ir::IrCall>(instruction)) {
        const std::string& target = call->Target;
        // The "PPC_" prefix test rejects most calls before the five name comparisons.
        return target.starts_with("PPC_") &&
               (target == "PPC_CheckReturn" || target == HandOnHelper || target == HandedBackHelper ||
                target == HandedSpHelper || target == HandedLrHelper);
    }
    if (const auto* comment = ir::IrGetIf<ir::IrComment>(instruction)) {
        return comment->Text.starts_with(MarkerPrefix) || comment->Text.starts_with(TakeMarkerPrefix);
    }
    // The prefix matches the handed_lr_ locals that AppendCheck loads.
    if (const auto* load = ir::IrGetIf<ir::IrLoad>(instruction)) return load->Destination.starts_with("handed_lr_");
    return false;
}

bool ReturnCheckRecords::ChecksLeaving(const ir::IrFunction& function) {
    // The scan stops at the first check record; a function with none, or with no blocks, gives
    // false.
    for (const ir::IrBasicBlock& block : *function.Blocks) {
        for (const ir::IrInstruction& instruction : *block.Instructions) {
            if (IsCheckRecord(instruction)) return true;
        }
    }
    return false;
}

}  // namespace kavrel::core::lifting
