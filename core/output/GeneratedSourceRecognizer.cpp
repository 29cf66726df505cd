#include "core/output/GeneratedSourceRecognizer.h"

#include "core/Regex.h"

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace kavrel::core::output {

namespace {

const Regex& RegistrationLine() {
    static const Regex pattern(
        "^// RECOMP_REGISTRATION base 0x[0-9A-Fa-f]{8} [A-Za-z_][A-Za-z0-9_]* preserves=(?:true|false) "
        "fpr_mask=0x[0-9A-Fa-f]+\\r\\n",
        RegexOptions::Multiline | RegexOptions::CultureInvariant);
    return pattern;
}

}  // namespace

bool GeneratedSourceRecognizer::HasBaseRegistrationLine(std::string_view source) {
    return RegistrationLine().IsMatch(source);
}

bool GeneratedSourceRecognizer::IsGeneratedFunctionFile(const std::filesystem::path& path) {
    if (!path.filename().string().ends_with(".cpp")) return false;
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error || size > MaxSourceBytes) return false;
    std::ifstream stream(path, std::ios::in | std::ios::binary);
    if (!stream) return false;
    std::string text;
    text.reserve(static_cast<std::size_t>(size));
    text.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    if (stream.bad()) return false;
    return HasBaseRegistrationLine(text);
}

}  // namespace kavrel::core::output
