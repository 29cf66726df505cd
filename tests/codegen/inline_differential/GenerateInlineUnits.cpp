// Writes the two translation units of every snippet of InlineSnippets.h into the directory given
// as the first argument: "snippet_<k>_inline.cpp" as the emitter writes it, "snippet_<k>_called.cpp"
// with helper inlining and flag elision off (at the snippet's address + CalledOffset). The second
// argument is the number of snippets the build expects. A file is rewritten only when its text
// changes.

#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include "codegen/EmitterFixture.h"
#include "codegen/EmitterTestSupport.h"
#include "codegen/differential/UnitGenerator.h"
#include "codegen/inline_differential/InlineSnippets.h"
#include "core/analysis/contracts/GuestAbiContractAnalyzer.h"

using namespace kavrel::testing;
using codegen::WriteIfChanged;

// Emits the inline differential's units, failing through RunUnitGenerator with one line and exit
// code 1 if the snippet count differs from the build's. A contract is analyzed once for the
// snippet at CrReaderAddress and passed only to snippets that call it. Each snippet is emitted
// twice from one options object: first as written, then from its interpreted form with helper
// inlining and flag elision off. Each fixture hot loop is translated once and emitted in both
// forms from that one result.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: generate_inline_units <output directory> <snippet count>\n";
        // A usage error returns 2, apart from the 1 that RunUnitGenerator returns for a failure
        // during generation.
        return 2;
    }
    const std::string expectedCount = argv[2];
    return codegen::RunUnitGenerator("generate_inline_units", argv[1], [&expectedCount](const std::filesystem::path& directory) {
        const auto& snippets = codegen::InlineSnippets();
        // The comparison is textual, so the count argument must be plain decimal with no leading
        // zeros or sign to match std::to_string.
        if (std::to_string(snippets.size()) != expectedCount) {
            throw std::runtime_error(std::to_string(snippets.size()) + " snippets, the build expects " + expectedCount +
                                     " (update inline_snippet_count)");
        }
        // If no snippet stands at CrReaderAddress the map stays empty, and snippets that call the
        // reader are emitted without its contract.
        auto contracts = std::make_shared<kavrel::core::translation::TranslationOptions::ContractMap>();
        for (const auto& snippet : snippets) {
            if (snippet.Address == codegen::CrReaderAddress) {
                contracts->emplace(snippet.Address,
                                   kavrel::core::analysis::contracts::GuestAbiContractAnalyzer::Analyze(snippet.Function));
            }
        }
        for (std::size_t k = 0; k < snippets.size(); ++k) {
            const auto& snippet = snippets[k];
            kavrel::core::codegen::EmissionOptions options;
            if (snippet.CallsCrReader) options.GuestAbiContracts = contracts;
            WriteIfChanged(directory / ("snippet_" + std::to_string(k) + "_inline.cpp"),
                           codegen::Emit(snippet.Function, "inline_" + snippet.Name, snippet.Address, options).Code);
            // These two settings must come after the first write: the called form reuses the same
            // options, keeping any contracts, and differs only in the two passes.
            options.InlineRuntimeHelpers = false;
            options.ElideFlags = false;
            WriteIfChanged(directory / ("snippet_" + std::to_string(k) + "_called.cpp"),
                           codegen::Emit(snippet.Interpreted(), "called_" + snippet.Name, snippet.Address + codegen::CalledOffset,
                                         options)
                               .Code);
        }
        // The fixture's hot loops, as the driver emits them and with both passes off.
        const auto& fixture = codegen::EmitterFixture::Get();
        const kavrel::core::driver::FunctionTranslator translator(fixture.Image);
        for (const codegen::HotLoop& hot : codegen::HotLoops) {
            const auto translationOptions = fixture.OptionsFor(hot.FixtureAddress);
            // Translating once keeps both forms on the same SSA, facts and representations, so
            // only the two passes differ between them.
            const auto result = translator.Translate(hot.FixtureAddress, &translationOptions);
            for (const bool inlineForm : {true, false}) {
                auto options = kavrel::core::codegen::EmissionOptions::From(translationOptions, true);
                options.InlineRuntimeHelpers = inlineForm;
                options.ElideFlags = inlineForm;
                // A copy is renamed so the inline and called functions get distinct names without
                // altering the translation result.
                auto classification = result.AbiClassification;
                classification.Name = std::string(inlineForm ? "inline_" : "called_") + hot.Name;
                const std::string code =
                    kavrel::core::codegen::CxxLinearCodeGenerator()
                        .EmitWithFacts(hot.Address + (inlineForm ? 0 : codegen::CalledOffset), *result.Ssa, classification,
                                       *result.Representations, options)
                        .Code;
                WriteIfChanged(directory / (std::string("hot_") + hot.Name + (inlineForm ? "_inline.cpp" : "_called.cpp")), code);
            }
        }
    });
}
