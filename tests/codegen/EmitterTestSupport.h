#pragma once

// Hand-built functions through the emitter, and a context for calling one writer on its own.

#include <string>

#include "analysis/IrBuild.h"
#include "core/analysis/representation/RepresentationClassifier.h"
#include "core/analysis/representation/RepresentationEnvironment.h"
#include "core/analysis/ssa/SsaResult.h"
#include "core/codegen/CxxLinearCodeGenerator.h"
#include "core/codegen/EmissionContext.h"
#include "core/codegen/TranslationUnitLayout.h"

namespace kavrel::testing::codegen {

namespace cg = kavrel::core::codegen;

// Options whose bodies read and write every register in the context: the form the writers' own
// text expectations are stated in. (The residency has its own tests.)
inline cg::EmissionOptions ContextOptions() {
    cg::EmissionOptions options;
    options.EnableRegisterResidency = false;
    return options;
}

// The emission of a hand-built function (named by the classification, entry 0x80001000 unless
// given), with the representations the classifier finds; without register residency unless the
// options ask for it.
inline core::translation::CxxEmissionResult Emit(const core::ir::IrFunction& function,
                                                 std::string name = "func_test",
                                                 std::uint32_t entry = 0x80001000u,
                                                 cg::EmissionOptions options = ContextOptions()) {
    const core::analysis::representation::RepresentationEnvironment representations =
        core::analysis::representation::RepresentationClassifier().Classify(function);
    const core::analysis::representation::FunctionAbiClassification classification{std::move(name),
                                                                   core::analysis::representation::ValueRepresentation::Void()};
    core::analysis::ssa::SsaResult ssa{function, core::analysis::ssa::IrCfg::Build(function)};
    return cg::CxxLinearCodeGenerator().EmitWithFacts(entry, ssa, classification, representations, options);
}

// A context for one writer: the function's labels and graph, default representations.
struct WriterContext {
    core::analysis::representation::RepresentationEnvironment Representations;
    core::analysis::representation::FunctionAbiClassification Classification{"func_test", core::analysis::representation::ValueRepresentation::Void()};
    cg::EmissionContext Context;

    explicit WriterContext(const core::ir::IrFunction& function = irb::OneBlock({})) {
        Context.Classification = &Classification;
        Context.Representations = &Representations;
        Context.Function = function;
        Context.Cfg = core::analysis::ssa::IrCfg::Build(function);
        Context.LabelMap = cg::TranslationUnitLayout::BuildLabelMap(function);
        Context.NextBlockMap = cg::TranslationUnitLayout::BuildNextBlockLabelMap(function);
        Context.StackFacts.emplace(core::analysis::representation::StackAddressFacts::Build(function));
        Context.Options.GuestAbiContracts = std::make_shared<const core::translation::TranslationOptions::ContractMap>();
    }
};

// The body between the entry goto and the end of the definition, for compact expectations.
inline std::string BodyOf(const std::string& unit, const std::string& symbol = "func_test") {
    const std::string head = cg::TranslationUnitLayout::FunctionDefinitionSignature(symbol) + "\r\n";
    const std::size_t start = unit.find(head);
    if (start == std::string::npos) return "<no definition>";
    // Blocks end "}" + blank line + the next label; only the definition ends with a blank line and "}".
    const std::size_t end = unit.find("\r\n\r\n}\r\n", start);
    return unit.substr(start + head.size(), end == std::string::npos ? std::string::npos : end + 7 - start - head.size());
}

}  // namespace kavrel::testing::codegen
