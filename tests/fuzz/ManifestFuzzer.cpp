// libFuzzer target for the project manifest loader: any text is either a configuration or a
// kavrel error whose message is one console line. Parsing and resolution run exactly as Load runs
// them; only the file reads around them (the manifest itself, the DOL check) are left out.

#include "cli/ProjectDto.h"
#include "cli/TranslationProjectConfig.h"
#include "core/Errors.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

void RequireOneLine(const char* message) {
    for (const char* c = message; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte < 0x20 || byte == 0x7F) {
            std::fprintf(stderr, "error message is not one console line: %s\n", message);
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path manifest = "/fuzz/project/recomp.yml";
    try {
        const std::optional<kavrel::cli::ProjectDto> dto = kavrel::cli::ProjectDto::Parse(text, manifest.string());
        if (dto) {
            const kavrel::cli::TranslationProjectConfig config =
                kavrel::cli::TranslationProjectConfig::Resolve(*dto, manifest);
            // Every path comes out absolute.
            if (!config.WorkspaceRoot.is_absolute() || !config.Inputs.Dol.Path.is_absolute() ||
                !config.Output.DataInitializer.is_absolute()) {
                std::abort();
            }
        }
    } catch (const kavrel::core::Error& error) {
        RequireOneLine(error.what());
    }
    return 0;
}
