#pragma once

// The result of the discovery form of the translation: the walk, the linear IR and the SSA,
// copied field by field from a discovery-only translation. Entry point and name compare by value,
// the lists, the SSA result and the metrics by identity.

#include <cstdint>
#include <memory>
#include <string>

#include "core/translation/FunctionTranslationResult.h"

namespace kavrel::core::translation {

struct FunctionDiscoveryResult {
    std::uint32_t EntryPoint = 0;
    std::string Name{};
    PpcInstructionList Instructions = EmptyPpcInstructionList();
    BasicBlockList Blocks = EmptyBasicBlockList();
    ir::IrFunction LinearIr{};
    std::shared_ptr<const analysis::ssa::SsaResult> Ssa{};
    std::shared_ptr<const TranslationMetrics> Metrics{};

    bool operator==(const FunctionDiscoveryResult&) const = default;

    static FunctionDiscoveryResult From(const FunctionTranslationResult& result);
};

}  // namespace kavrel::core::translation
