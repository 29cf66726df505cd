// Writes the C++ translation unit of every function of the guest fixture program, as the emitter
// produces it through the whole per-function pipeline, into the directory given as the only
// argument: one "<entry as eight hex digits>.cpp" per function and per hand-built or assembled
// snippet (Snippets.h, AssembledSnippets.h). A file is rewritten only when its text changes, so the build recompiles just what
// the emitter changed.

#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "codegen/EmitterFixture.h"
#include "codegen/EmitterTestSupport.h"
#include "codegen/differential/AssembledSnippets.h"
#include "codegen/differential/Snippets.h"
#include "core/analysis/contracts/GuestSaveRestoreThunks.h"
#include "core/image/FunctionMap.h"
#include "core/Text.h"

namespace {

using namespace kavrel::testing;

void WriteIfChanged(const std::filesystem::path& path, const std::string& text) {
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::stringstream existing;
            existing << in.rdbuf();
            if (existing.str() == text) return;
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: generate_guest_units <output directory>\n";
        return 2;
    }
    try {
        const std::filesystem::path directory = argv[1];
        std::filesystem::create_directories(directory);
        // The save/restore runs of the map are installed as the command does at start-up, so
        // their calls are written inline.
        kavrel::core::analysis::contracts::GuestSaveRestoreThunks::Install(
            kavrel::core::analysis::contracts::GuestSaveRestoreThunks::FromFunctionMap(
                kavrel::core::image::FunctionMap::Load(GuestFixture::FunctionMapPath())));
        const auto& fixture = codegen::EmitterFixture::Get();
        const kavrel::core::driver::FunctionTranslator translator(fixture.Image);
        for (const auto& function : GuestFixture::Get().FunctionMap()) {
            // Named as the map names them, so the units carry their alias definitions too.
            const auto options = fixture.OptionsFor(function.Address);
            const auto result = translator.Translate(function.Address, &options);
            WriteIfChanged(directory / (kavrel::core::FormatHex8(function.Address) + ".cpp"), result.CxxCode);
        }
        for (const auto& snippet : codegen::Snippets()) {
            const auto code = codegen::Emit(snippet.Function, snippet.Name, snippet.Address).Code;
            WriteIfChanged(directory / (kavrel::core::FormatHex8(snippet.Address) + ".cpp"), code);
        }
        // The assembled snippets, through the whole pipeline over their own image; no leaf
        // inlining, so every call shape stays a call.
        const auto& assembled = codegen::AssembledSnippets();
        const kavrel::core::driver::FunctionTranslator snippetTranslator(assembled.Image);
        for (const auto& snippet : assembled.Snippets) {
            auto options = kavrel::core::translation::TranslationOptions::Default();
            options.KnownFunctionEntryPoints =
                std::make_shared<const kavrel::core::translation::TranslationOptions::AddressSet>(assembled.KnownEntries);
            options.AllowUnsupportedInstructions = true;
            options.EnableLeafInlining = false;
            options.PreferredName = snippet.Name;
            const auto result = snippetTranslator.Translate(snippet.Address, &options);
            WriteIfChanged(directory / (kavrel::core::FormatHex8(snippet.Address) + ".cpp"), result.CxxCode);
        }
    } catch (const std::exception& error) {
        std::cerr << "generate_guest_units: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
