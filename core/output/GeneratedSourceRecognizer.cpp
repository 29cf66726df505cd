/*
 * Recognises translated function files by their looks. It parses a fixed-length name into an
 * address, matches a registration line with one shared regex, and reads a file with a size cap,
 * turning any read failure into no text.
 */
#include "core/output/GeneratedSourceRecognizer.h"

#include "core/Errors.h"
#include "core/Regex.h"
#include "core/RegularFile.h"

#include <string>

namespace kavrel::core::output {

namespace {

const Regex& RegistrationLine() {
    // Built once and shared. Multiline lets ^ match at each line start, and the line must end in
    // \r\n, so a copy saved with bare \n line ends is not recognised.
    static const Regex pattern(
        "^// RECOMP_REGISTRATION base 0x[0-9A-Fa-f]{8} [A-Za-z_][A-Za-z0-9_]* preserves=(?:true|false) "
        "fpr_mask=0x[0-9A-Fa-f]+\\r\\n",
        RegexOptions::Multiline | RegexOptions::CultureInvariant);
    return pattern;
}

}  // namespace

std::optional<std::uint32_t> GeneratedSourceRecognizer::GeneratedNameAddress(std::string_view fileName) {
    constexpr std::string_view prefix = "func_";
    constexpr std::string_view suffix = ".cpp";
    // "func_" plus 8 digits plus ".cpp" is exactly 17 characters, so the substr below never runs
    // short.
    if (fileName.size() != prefix.size() + 8 + suffix.size() || !fileName.starts_with(prefix) ||
        !fileName.ends_with(suffix)) {
        return std::nullopt;
    }
    const std::string_view digits = fileName.substr(prefix.size(), 8);
    std::uint32_t address = 0;
    for (const char c : digits) {
        const bool digit = c >= '0' && c <= '9';
        // Only upper-case hex is accepted, so "func_8000abcd.cpp" gives none. Each digit shifts in
        // four bits: "80003400" builds 0x80003400.
        if (!digit && !(c >= 'A' && c <= 'F')) return std::nullopt;
        address = (address << 4) | static_cast<std::uint32_t>(digit ? c - '0' : c - 'A' + 10);
    }
    return address;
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
