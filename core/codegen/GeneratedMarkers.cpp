/*
 * Builds the two marker texts by plain string appends and reads them back with regular
 * expressions. GuestAbi and BaseRegistration write their fields in a fixed order.
 * ReadBaseRegistration's pattern mirrors BaseRegistration's layout exactly, so a change to one
 * needs the same change in the other. RemoveRegistrationLines uses a looser pattern that drops any
 * line beginning with the registration prefix, whatever follows it. Both patterns are
 * function-local statics, built on first use.
 */
#include "core/codegen/GeneratedMarkers.h"

#include "core/Errors.h"
#include "core/Regex.h"
#include "core/codegen/EmissionText.h"
#include "core/ir/GuestTargetParser.h"

namespace kavrel::core::codegen {

namespace {

void AppendHex2(std::string& text, std::uint8_t value) {
    // Upper-case digits, high nibble first, so 0x3C becomes "3C"; the reading pattern accepts
    // either case.
    static constexpr char Digits[] = "0123456789ABCDEF";
    text.push_back(Digits[value >> 4]);
    text.push_back(Digits[value & 0xF]);
}

const Regex& RegistrationPattern() {
    // The named groups follow BaseRegistration's layout: exactly eight hex digits for the entry,
    // an identifier for the symbol, a literal true or false, and a mask of any length. Checking
    // the mask's width is left to ParseHexAddress.
    static const Regex pattern(
        "// RECOMP_REGISTRATION base 0x(?<address>[0-9A-Fa-f]{8}) (?<symbol>[A-Za-z_][A-Za-z0-9_]*) "
        "preserves=(?<preserves>true|false) fpr_mask=0x(?<mask>[0-9A-Fa-f]+)",
        RegexOptions::CultureInvariant);
    return pattern;
}

const Regex& RegistrationLinePattern() {
    // Multiline lets ^ match at every line start, and the optional \r and \n take the line end
    // along, so removal leaves no blank line behind; a last line without a line end still goes.
    static const Regex pattern("^// RECOMP_REGISTRATION [^\\r\\n]*\\r?\\n?",
                               RegexOptions::Multiline | RegexOptions::CultureInvariant);
    return pattern;
}

}  // namespace

std::string GeneratedMarkers::GuestAbi(const analysis::contracts::GuestAbiContract& contract) {
    std::string text;
    text.reserve(200);
    const auto hex8 = [&text](std::string_view label, std::uint32_t value) {
        text.append(label);
        AppendHex8(text, value);
    };
    // GPR and FPR masks get eight hex digits each, the CR masks two, and the XER flags and fence a
    // single 0 or 1.
    hex8("RECOMP_GUEST_ABI gpr_read=0x", contract.GprReadBeforeWriteMask);
    hex8(" gpr_write=0x", contract.GprPossibleWriteMask);
    hex8(" gpr_return=0x", contract.GprReturnMask);
    hex8(" fpr_read=0x", contract.FprReadBeforeWriteMask);
    hex8(" fpr_write=0x", contract.FprPossibleWriteMask);
    hex8(" fpr_return=0x", contract.FprReturnMask);
    text.append(" cr_read=0x");
    AppendHex2(text, contract.CrReadBeforeWriteMask);
    text.append(" cr_write=0x");
    AppendHex2(text, contract.CrPossibleWriteMask);
    text.append(contract.ReadsXerBeforeWrite ? " xer_read=1" : " xer_read=0");
    text.append(contract.MayWriteXer ? " xer_write=1" : " xer_write=0");
    text.append(contract.HasFullSynchronizationFence() ? " fence=1" : " fence=0");
    return text;
}

std::string GeneratedMarkers::BaseRegistration(std::uint32_t entryPoint, std::string_view symbol,
                                               bool preservesNonvolatileFprs, std::uint32_t nonvolatileFprWriteMask) {
    std::string text = "// RECOMP_REGISTRATION base 0x";
    AppendHex8(text, entryPoint);
    text.push_back(' ');
    text.append(symbol);
    text.append(preservesNonvolatileFprs ? " preserves=true" : " preserves=false");
    text.append(" fpr_mask=0x");
    AppendHex8(text, nonvolatileFprWriteMask);
    return text;
}

codegen::BaseRegistration GeneratedMarkers::ReadBaseRegistration(std::string_view source,
                                                                 std::string_view sourcePath) {
    // Match finds the first occurrence anywhere in the source, not only at a line start; any later
    // registration line is ignored.
    const RegexMatch match = RegistrationPattern().Match(source);
    if (!match.Success()) {
        throw InvalidDataError("Missing base registration metadata in '" + std::string(sourcePath) + "'.");
    }
    codegen::BaseRegistration registration;
    registration.EntryPoint = ir::GuestTargetParser::ParseHexAddress(match.Group("address").Value());
    registration.Symbol = match.Group("symbol").ValueString();
    // The pattern allows only "true" or "false" here, so one comparison decides the flag.
    registration.PreservesNonvolatileFprs = match.Group("preserves").Value() == "true";
    registration.NonvolatileFprWriteMask = ir::GuestTargetParser::ParseHexAddress(match.Group("mask").Value());
    return registration;
}

std::string GeneratedMarkers::RemoveRegistrationLines(std::string_view source) {
    // Replacing every match with an empty view deletes the lines in place and keeps all other text
    // unchanged.
    return RegistrationLinePattern().Replace(source, std::string_view());
}

}  // namespace kavrel::core::codegen
