#include "core/output/GeneratedSourceRecognizer.h"

#include "core/Errors.h"
#include "core/Regex.h"
#include "core/RegularFile.h"
#include "core/Text.h"

#include <string>

namespace kavrel::core::output {

namespace {

constexpr std::string_view Head = "#include <cstdint>\r\n#include \"guest_abi/guest_abi.h\"\r\n";

const Regex& RegistrationLine() {
    static const Regex pattern(
        "^// RECOMP_REGISTRATION base 0x[0-9A-Fa-f]{8} [A-Za-z_][A-Za-z0-9_]* preserves=(?:true|false) "
        "fpr_mask=0x[0-9A-Fa-f]+\\r\\n",
        RegexOptions::Multiline | RegexOptions::CultureInvariant);
    return pattern;
}

// The marker pair as the emitter writes it, after the empty line that precedes it.
const Regex& MarkerLines() {
    static const Regex pattern(
        "\\r\\n\\r\\n// RECOMP_GUEST_ABI gpr_read=0x[0-9A-F]{8} gpr_write=0x[0-9A-F]{8} gpr_return=0x[0-9A-F]{8} "
        "fpr_read=0x[0-9A-F]{8} fpr_write=0x[0-9A-F]{8} fpr_return=0x[0-9A-F]{8} cr_read=0x[0-9A-F]{2} "
        "cr_write=0x[0-9A-F]{2} xer_read=[01] xer_write=[01] fence=[01]\\r\\n"
        "// RECOMP_REGISTRATION base 0x(?<address>[0-9A-F]{8}) [A-Za-z_][A-Za-z0-9_]* preserves=(?:true|false) "
        "fpr_mask=0x[0-9A-F]{8}\\r\\n",
        RegexOptions::CultureInvariant);
    return pattern;
}

}  // namespace

std::optional<std::uint32_t> GeneratedSourceRecognizer::GeneratedNameAddress(std::string_view fileName) {
    constexpr std::string_view prefix = "func_";
    constexpr std::string_view suffix = ".cpp";
    if (fileName.size() != prefix.size() + 8 + suffix.size() || !fileName.starts_with(prefix) ||
        !fileName.ends_with(suffix)) {
        return std::nullopt;
    }
    const std::string_view digits = fileName.substr(prefix.size(), 8);
    std::uint32_t address = 0;
    for (const char c : digits) {
        const bool digit = c >= '0' && c <= '9';
        if (!digit && !(c >= 'A' && c <= 'F')) return std::nullopt;
        address = (address << 4) | static_cast<std::uint32_t>(digit ? c - '0' : c - 'A' + 10);
    }
    return address;
}

bool GeneratedSourceRecognizer::HasEmitterForm(std::string_view source, std::uint32_t entryPoint) {
    if (!source.starts_with(Head)) return false;
    const std::string address = FormatHex8(entryPoint);
    for (const RegexMatch& match : MarkerLines().Matches(source)) {
        if (match.Group("address").Value() == address) return true;
    }
    return false;
}

bool GeneratedSourceRecognizer::HasBaseRegistrationLine(std::string_view source) {
    return RegistrationLine().IsMatch(source);
}

std::optional<std::string> GeneratedSourceRecognizer::ReadCandidate(const std::filesystem::path& path) {
    try {
        std::vector<std::uint8_t> bytes = RegularFile::ReadAll(path, MaxSourceBytes, "a generated function file");
        return std::string(bytes.begin(), bytes.end());
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace kavrel::core::output
