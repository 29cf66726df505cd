// Writes the C++ translation unit of every function of the guest fixture program, as the emitter
// produces it through the whole per-function pipeline, into the directory given as the first
// argument: one "<entry as eight hex digits>.cpp" per function and per hand-built or assembled
// snippet (Snippets.h, AssembledSnippets.h). A file is rewritten only when its text changes, so the
// build recompiles just what the emitter changed.
//
// The functions are emitted with the contracts of their callees, found in rounds: every function
// is emitted against the previous round's contracts until none changes, so register residency
// synchronises each call only as far as the callee reaches. With "--context-only" as the second
// argument every register access goes through the CPU context instead (no residency).

#include <filesystem>
#include <set>
#include <iostream>
#include <map>
#include <string_view>

#include "codegen/EmitterFixture.h"
#include "codegen/EmitterTestSupport.h"
#include "codegen/differential/AssembledSnippets.h"
#include "codegen/differential/Snippets.h"
#include "codegen/differential/StateFreeUnits.h"
#include "codegen/differential/UnitGenerator.h"
#include "core/analysis/contracts/GuestAbiInterproceduralAnalyzer.h"
#include "core/codegen/StateFreeAbi.h"
#include "core/codegen/StateFreeCallSites.h"
#include "core/codegen/StateFreeLeafVariant.h"
#include "core/analysis/contracts/GuestSaveRestoreThunks.h"
#include "core/image/FunctionMap.h"
#include "core/Errors.h"
#include "core/Text.h"
#include "core/translation/GqrFunctionSummary.h"
#include "core/translation/GqrInterproceduralAnalysis.h"

namespace {

using namespace kavrel::testing;

using codegen::WriteIfChanged;

namespace cg = kavrel::core::codegen;
using kavrel::core::analysis::contracts::GuestAbiContract;
using kavrel::core::analysis::contracts::GuestStateFreeCallSiteKey;
using kavrel::core::analysis::contracts::GuestStateFreeCallVariant;
using kavrel::core::translation::TranslationOptions;

std::string StateFreeSymbol(std::uint32_t address) { return "state_free_" + kavrel::core::FormatHex8(address); }

// The two-result leaf's contract without its r4 output: the caller overwrites r4 right after.
GuestAbiContract WithoutR4Output(GuestAbiContract contract) {
    contract.GprPossibleWriteMask &= ~0x10u;
    return contract;
}

// The lines of the state-free calls and their result stores move registers through the context
// exactly in the context form: a resident caller that fell back to it would still pass.
void RequireCallSiteForm(const std::string& name, const std::string& code, bool resident) {
    int sites = 0;
    int throughContext = 0;
    std::istringstream lines(code);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("state_free_result_") == std::string::npos &&
            line.find(" state_free_8") == std::string::npos) {
            continue;
        }
        if (line.find("extern \"C\"") != std::string::npos) continue;
        ++sites;
        for (const char* place : {"ctx->gpr[", "ctx->fpr[", "ctx->cr", "ctx->xer", "ctx->ctr"}) {
            if (line.find(place) != std::string::npos) {
                ++throughContext;
                break;
            }
        }
    }
    if (sites == 0 || (resident ? throughContext != 0 : throughContext == 0)) {
        throw std::runtime_error(name + " was not written in the " + (resident ? "resident" : "context") +
                                 " call-site form");
    }
}

// See StateFreeUnits.h.
std::string StateFreeProgram() {
    const auto& fixture = codegen::EmitterFixture::Get();
    const kavrel::core::driver::FunctionTranslator translator(fixture.Image);
    const std::uint32_t oneResult = GuestFixture::Get().Symbol(codegen::OneResultLeaf).Address;
    const std::uint32_t twoResults = GuestFixture::Get().Symbol(codegen::TwoResultLeaf).Address;
    const std::uint32_t structResult = GuestFixture::Get().Symbol(codegen::StructResultLeaf).Address;
    std::string traits;
    std::string units;
    std::string wrappers;
    std::string table;
    auto symbols = std::make_shared<TranslationOptions::SymbolMap>();
    auto contracts = std::make_shared<TranslationOptions::ContractMap>();
    // A leaf with a state-free form: a host wrapper that calls it with the context's registers and
    // stores its results back, and its row of the differential's table.
    const auto addWrapper = [&](std::uint32_t address, const std::string& name, const GuestAbiContract& contract) {
        const std::string wrapper = "state_free_call_" + kavrel::core::FormatHex8(address);
        cg::StateFreeAbi::AppendResultDeclaration(wrappers, address, contract);
        wrappers += "extern \"C\" void " + wrapper + "(CpuContext* ctx)\n{\n";
        const std::string call =
            StateFreeSymbol(address) + "(" + cg::StateFreeAbi::CallArguments(contract, std::nullopt) + ")";
        if (cg::StateFreeAbi::HasOutputs(contract)) {
            wrappers += "    const auto result = " + call + ";\n";
            cg::StateFreeCallSites::AppendResultStores(wrappers, "    ", contract, "result");
        } else {
            wrappers += "    " + call + ";\n";
        }
        wrappers += "}\n\n";
        table += "    {0x" + kavrel::core::FormatHex8(address) + "u, \"" + name + "\", &" + wrapper + "},\n";
    };
    int refused = 0;
    for (const auto& function : GuestFixture::Get().FunctionMap()) {
        auto options = fixture.OptionsFor(function.Address);
        options.EmitStateFreeLeafVariant = true;
        options.StateFreeCallSymbols = std::make_shared<const TranslationOptions::SymbolMap>(
            TranslationOptions::SymbolMap{{function.Address, StateFreeSymbol(function.Address)}});
        kavrel::core::translation::FunctionTranslationResult result;
        try {
            result = translator.Translate(function.Address, &options);
        } catch (const kavrel::core::InvalidOperationError&) {
            // Not a leaf the state-free form can be cut from (it calls guest code, say).
            ++refused;
            continue;
        }
        const GuestAbiContract contract = result.Emission->StateFree->Contract;
        if (function.Address == twoResults) {
            // Again with the call-site variant as an entry variant, and with the callers' view of
            // the own variant, which the emitter checks against what it writes.
            options.StateFreeAbiContracts = std::make_shared<const TranslationOptions::ContractMap>(
                TranslationOptions::ContractMap{{function.Address, contract}});
            options.StateFreeEntryVariants = std::make_shared<const TranslationOptions::CallVariantList>(
                TranslationOptions::CallVariantList{GuestStateFreeCallVariant{
                    function.Address, StateFreeSymbol(function.Address) + "_r3", WithoutR4Output(contract)}});
            result = translator.Translate(function.Address, &options);
        }
        (*symbols)[function.Address] = StateFreeSymbol(function.Address);
        (*contracts)[function.Address] = contract;
        const auto& registration = result.Emission->Registration;
        traits += "ZUL_TRANSLATED_TRAIT(" + kavrel::core::FormatHex8(function.Address) + ", " + registration.Symbol +
                  ", 0x" + kavrel::core::FormatHex8(registration.NonvolatileFprWriteMask) + "u);\n";
        units += result.CxxCode;
        addWrapper(function.Address, function.Name, contract);
    }
    if (!symbols->contains(oneResult) || !symbols->contains(twoResults) || !symbols->contains(structResult)) {
        throw std::runtime_error("the callers' leaves did not get state-free variants");
    }
    if (cg::StateFreeAbi::OutputCount(contracts->at(structResult)) < 3) {
        throw std::runtime_error(std::string(codegen::StructResultLeaf) + " no longer has a result structure");
    }
    // The hand-built leaves, emitted as the driver emits a leaf with its state-free variant; each
    // must fit the native budget, or its callers would test the fallback branch only.
    for (const auto& leaf : codegen::StateFreeHandLeaves()) {
        cg::EmissionOptions options;
        options.EmitStateFreeLeafVariant = true;
        options.StateFreeCallSymbols = std::make_shared<const TranslationOptions::SymbolMap>(
            TranslationOptions::SymbolMap{{leaf.Address, StateFreeSymbol(leaf.Address)}});
        const auto result = codegen::Emit(leaf.Function, leaf.Name, leaf.Address, options);
        if (!result.StateFree || !cg::StateFreeAbi::FitsNativeRegisterBudget(result.StateFree->Contract)) {
            throw std::runtime_error(leaf.Name + " did not get a state-free variant within the native budget");
        }
        (*symbols)[leaf.Address] = StateFreeSymbol(leaf.Address);
        (*contracts)[leaf.Address] = result.StateFree->Contract;
        traits += "ZUL_TRANSLATED_TRAIT(" + kavrel::core::FormatHex8(leaf.Address) + ", " + result.Registration.Symbol +
                  ", 0x" + kavrel::core::FormatHex8(result.Registration.NonvolatileFprWriteMask) + "u);\n";
        units += result.Code;
    }
    // The assembled leaves, through the whole pipeline over their own image. A leaf gets its
    // state-free form exactly when translate-recursive's planner would give it one; a leaf it
    // refuses is emitted without one, and its callers call it through the dispatcher.
    const auto& assembled = codegen::StateFreeAssembledLeaves();
    const kavrel::core::driver::FunctionTranslator assembledTranslator(assembled.Image);
    for (const auto& leaf : assembled.Snippets) {
        auto options = TranslationOptions::Default();
        options.KnownFunctionEntryPoints =
            std::make_shared<const TranslationOptions::AddressSet>(assembled.KnownEntries);
        options.PreferredName = leaf.Name;
        options.GenerateCxx = false;
        const auto lifted = assembledTranslator.Translate(leaf.Address, &options);
        options.GenerateCxx = true;
        const bool stateFree = !cg::StateFreeLeafVariant::KeepsContextForm(lifted.Ssa->Function);
        if (stateFree) {
            options.EmitStateFreeLeafVariant = true;
            options.StateFreeCallSymbols = std::make_shared<const TranslationOptions::SymbolMap>(
                TranslationOptions::SymbolMap{{leaf.Address, StateFreeSymbol(leaf.Address)}});
        }
        const auto result = assembledTranslator.Translate(leaf.Address, &options);
        const auto& registration = result.Emission->Registration;
        traits += "ZUL_TRANSLATED_TRAIT(" + kavrel::core::FormatHex8(leaf.Address) + ", " + registration.Symbol +
                  ", 0x" + kavrel::core::FormatHex8(registration.NonvolatileFprWriteMask) + "u);\n";
        units += result.CxxCode;
        if (!stateFree) {
            ++refused;
            continue;
        }
        const GuestAbiContract contract = result.Emission->StateFree->Contract;
        (*symbols)[leaf.Address] = StateFreeSymbol(leaf.Address);
        (*contracts)[leaf.Address] = contract;
        addWrapper(leaf.Address, leaf.Name, contract);
    }
    // The callers, in the resident form and in the context form.
    auto variants = std::make_shared<TranslationOptions::CallSiteVariantMap>();
    for (const std::uint32_t base : {codegen::ResidentCallersBase, codegen::ContextCallersBase}) {
        (*variants)[GuestStateFreeCallSiteKey{codegen::VariantBlock(base), twoResults, codegen::VariantCallOrdinal}] =
            GuestStateFreeCallVariant{twoResults, StateFreeSymbol(twoResults) + "_r3",
                                      WithoutR4Output(contracts->at(twoResults))};
        const bool resident = base == codegen::ResidentCallersBase;
        for (const auto& caller : codegen::StateFreeCallers(oneResult, twoResults, structResult, base)) {
            cg::EmissionOptions options;
            options.StateFreeCallSymbols = symbols;
            options.StateFreeAbiContracts = contracts;
            options.StateFreeCallSiteVariants = variants;
            options.EnableRegisterResidency = resident;
            const std::string code =
                codegen::Emit(caller.Code.Function, caller.Code.Name, caller.Code.Address, options).Code;
            // The caller of a leaf without a state-free form has no state-free call site.
            if (caller.AssembledLeaf == 0 || symbols->contains(caller.AssembledLeaf)) {
                RequireCallSiteForm(caller.Code.Name, code, resident);
            }
            units += code;
        }
    }
    std::string text = "// Generated by generate_guest_units --state-free; do not edit.\n";
    text += "#include <cstdint>\n#include <iterator>\n#include \"guest_abi/guest_abi.h\"\n#include \"codegen/differential/StateFreeTable.h\"\n\n";
    text += "// What the build graph's trait headers say about the leaves.\n" + traits + "\n";
    text += units + "\n" + wrappers;
    text += "namespace kavrel::testing::codegen {\n\nconst StateFreeLeafEntry kStateFreeLeaves[] = {\n" + table +
            "};\nconst std::size_t kStateFreeLeafCount = std::size(kStateFreeLeaves);\n\n}  // namespace kavrel::testing::codegen\n";
    std::cout << "generate_guest_units: " << symbols->size() << " state-free leaves, " << refused
              << " functions without a state-free form\n";
    return text;
}

// The GQR facts translate-recursive derives from every function's summary: the callee write
// masks, and the constants the callers pass at direct calls (from the functions no direct call
// reaches). The differential enters every function from arbitrary states, so those constants are
// always emitted as guarded assumptions.
kavrel::core::translation::GqrInterproceduralResult FixtureGqrFacts(const kavrel::core::driver::FunctionTranslator& translator,
                                                                    const codegen::EmitterFixture& fixture) {
    using kavrel::core::translation::GqrFunctionSummary;
    kavrel::core::translation::GqrSummaryMap summaries;
    for (const auto& function : GuestFixture::Get().FunctionMap()) {
        auto options = fixture.OptionsFor(function.Address);
        options.GenerateCxx = false;
        summaries[function.Address] = GqrFunctionSummary::Create(translator.Translate(function.Address, &options).Ssa->Function);
    }
    std::set<std::uint32_t> called;
    for (const auto& [address, summary] : summaries) {
        for (const std::uint32_t callee : summary->Callees()) called.insert(callee);
    }
    std::set<std::uint32_t> roots;
    for (const auto& [address, summary] : summaries) {
        if (!called.contains(address)) roots.insert(address);
    }
    return kavrel::core::translation::GqrInterproceduralAnalysis::Analyze(summaries, roots);
}

TranslationOptions WithGqrFacts(TranslationOptions options, const kavrel::core::translation::GqrInterproceduralResult& gqr,
                                std::uint32_t address) {
    options.GqrCalleeWriteMasks = gqr.WriteMasks;
    const auto constants = gqr.EntryConstants->find(address);
    if (constants != gqr.EntryConstants->end() && constants->second && !constants->second->empty()) {
        options.GqrEntryConstants = constants->second;
        options.GqrConstantsRequireRuntimeGuard = true;
    }
    return options;
}

constexpr std::string_view Program = "generate_guest_units";

// The save/restore runs of the map are installed as the command does at start-up, so their calls
// are written inline.
void InstallSaveRestoreRuns() {
    kavrel::core::analysis::contracts::GuestSaveRestoreThunks::Install(
        kavrel::core::analysis::contracts::GuestSaveRestoreThunks::FromFunctionMap(
            kavrel::core::image::FunctionMap::Load(GuestFixture::FunctionMapPath())));
}

}  // namespace

// The hot loops the residency benchmark runs, each translated twice into one unit: with register
// residency ("resident_" + name) and without ("context_" + name). The address aliases get the same
// prefixes so that the two translations link side by side.
std::string ResidencyBenchProgram() {
    const auto& fixture = codegen::EmitterFixture::Get();
    const kavrel::core::driver::FunctionTranslator translator(fixture.Image);
    std::string program;
    for (const char* name : {"collatz_steps", "gcd", "sum_array", "checksum"}) {
        const std::uint32_t address = GuestFixture::Get().Symbol(name).Address;
        for (const bool resident : {true, false}) {
            const std::string prefix = resident ? "resident_" : "context_";
            auto options = fixture.OptionsFor(address);
            options.PreferredName = prefix + name;
            options.EnableRegisterResidency = resident;
            std::string code = translator.Translate(address, &options).CxxCode;
            const std::string alias = "func_" + kavrel::core::FormatHex8(address);
            for (std::size_t at = code.find(alias); at != std::string::npos; at = code.find(alias, at + prefix.size() + 1)) {
                code.insert(at, prefix);
            }
            program += code;
        }
    }
    return program;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--residency-bench") {
        return codegen::RunUnitGenerator(Program, argv[2], [](const std::filesystem::path& directory) {
            WriteIfChanged(directory / "residency_bench_units.cpp", ResidencyBenchProgram());
        });
    }
    if (argc == 3 && std::string_view(argv[1]) == "--state-free") {
        return codegen::RunUnitGenerator(Program, argv[2], [](const std::filesystem::path& directory) {
            InstallSaveRestoreRuns();
            WriteIfChanged(directory / "state_free_program.cpp", StateFreeProgram());
        });
    }
    const bool contextOnly = argc == 3 && std::string_view(argv[2]) == "--context-only";
    if (argc != 2 && !contextOnly) {
        std::cerr << "usage: generate_guest_units <output directory> [--context-only] | --state-free <output "
                     "directory>\n";
        return 2;
    }
    return codegen::RunUnitGenerator(Program, argv[1], [contextOnly](const std::filesystem::path& directory) {
        InstallSaveRestoreRuns();
        const auto& fixture = codegen::EmitterFixture::Get();
        const kavrel::core::driver::FunctionTranslator translator(fixture.Image);
        const auto gqr = FixtureGqrFacts(translator, fixture);
        using ContractMap = kavrel::core::translation::TranslationOptions::ContractMap;
        auto contracts = std::make_shared<const ContractMap>();
        std::map<std::uint32_t, std::string> units;
        constexpr int MaxRounds = 12;
        for (int round = 0;; ++round) {
            if (round == MaxRounds) throw std::runtime_error("the callee contracts did not settle");
            auto next = std::make_shared<ContractMap>();
            for (const auto& function : GuestFixture::Get().FunctionMap()) {
                // Named as the map names them, so the units carry their alias definitions too.
                auto options = WithGqrFacts(fixture.OptionsFor(function.Address), gqr, function.Address);
                options.GuestAbiContracts = contracts;
                options.EnableRegisterResidency = !contextOnly;
                const auto result = translator.Translate(function.Address, &options);
                units[function.Address] = result.CxxCode;
                if (result.Emission) (*next)[function.Address] = result.Emission->GuestAbiContract;
            }
            bool same = next->size() == contracts->size();
            for (const auto& [address, contract] : *next) {
                const auto found = contracts->find(address);
                same = same && found != contracts->end() &&
                       kavrel::core::analysis::contracts::GuestAbiInterproceduralAnalyzer::Equivalent(found->second,
                                                                                                    contract);
            }
            if (same) break;
            contracts = next;
        }
        for (const auto& [address, code] : units) {
            WriteIfChanged(directory / (kavrel::core::FormatHex8(address) + ".cpp"), code);
        }
        // The snippets call each other only leaf-wards: their contracts settle in a second round.
        const auto snippetOptions = [contextOnly](const codegen::Snippet& snippet) {
            auto options = snippet.Options;
            options.EnableRegisterResidency = options.EnableRegisterResidency && !contextOnly;
            return options;
        };
        auto snippetContracts = std::make_shared<ContractMap>();
        for (const auto& snippet : codegen::Snippets()) {
            (*snippetContracts)[snippet.Address] =
                codegen::Emit(snippet.Function, snippet.Name, snippet.Address, snippetOptions(snippet)).GuestAbiContract;
        }
        for (const auto& snippet : codegen::Snippets()) {
            auto options = snippetOptions(snippet);
            options.GuestAbiContracts = snippetContracts;
            const auto code = codegen::Emit(snippet.Function, snippet.Name, snippet.Address, options).Code;
            WriteIfChanged(directory / (kavrel::core::FormatHex8(snippet.Address) + ".cpp"), code);
        }
        // The assembled snippets, through the whole pipeline over their own image; no leaf
        // inlining, so every call shape stays a call. Their callees' GQR write masks come from
        // their summaries, as translate-recursive derives them.
        const auto& assembled = codegen::AssembledSnippets();
        const kavrel::core::driver::FunctionTranslator snippetTranslator(assembled.Image);
        const auto assembledOptions = [&assembled, contextOnly](const codegen::AssembledSnippet& snippet) {
            auto options = kavrel::core::translation::TranslationOptions::Default();
            options.KnownFunctionEntryPoints =
                std::make_shared<const kavrel::core::translation::TranslationOptions::AddressSet>(assembled.KnownEntries);
            options.AllowUnsupportedInstructions = true;
            options.EnableLeafInlining = false;
            options.EnableRegisterResidency = !contextOnly;
            options.PreferredName = snippet.Name;
            return options;
        };
        kavrel::core::translation::GqrSummaryMap assembledSummaries;
        for (const auto& snippet : assembled.Snippets) {
            auto options = assembledOptions(snippet);
            options.GenerateCxx = false;
            assembledSummaries[snippet.Address] = kavrel::core::translation::GqrFunctionSummary::Create(
                snippetTranslator.Translate(snippet.Address, &options).Ssa->Function);
        }
        const auto assembledWriteMasks = std::make_shared<const TranslationOptions::GqrWriteMaskMap>(
            kavrel::core::translation::GqrInterproceduralAnalysis::ComputeWriteMasks(assembledSummaries));
        for (const auto& snippet : assembled.Snippets) {
            auto options = assembledOptions(snippet);
            options.GqrCalleeWriteMasks = assembledWriteMasks;
            const auto result = snippetTranslator.Translate(snippet.Address, &options);
            WriteIfChanged(directory / (kavrel::core::FormatHex8(snippet.Address) + ".cpp"), result.CxxCode);
        }
    });
}
