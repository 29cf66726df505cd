#pragma once

// The result of translating one guest function (or of lowering its stored SSA): the walk, the
// linear IR, the SSA with its graph, the representations and classification, the emitted C++ and
// the metrics. Entry point and name compare by value, the classification and emission by record
// equality, and the lists, the SSA result, the representations and the metrics by identity.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/representation/FunctionAbiClassification.h"
#include "core/analysis/representation/RepresentationEnvironment.h"
#include "core/analysis/ssa/SsaResult.h"
#include "core/disassembly/BasicBlock.h"
#include "core/disassembly/PpcInstruction.h"
#include "core/ir/IrFunction.h"
#include "core/translation/CxxEmissionResult.h"
#include "core/translation/TranslationMetrics.h"

namespace kavrel::core::translation {

using PpcInstructionList = std::shared_ptr<const std::vector<disassembly::PpcInstruction>>;
using BasicBlockList = std::shared_ptr<const std::vector<disassembly::BasicBlock>>;

// Immortal shared empty lists.
const PpcInstructionList& EmptyPpcInstructionList() noexcept;
const BasicBlockList& EmptyBasicBlockList() noexcept;

struct FunctionTranslationResult {
    std::uint32_t EntryPoint = 0;
    std::string Name{};
    // The walk's instructions by address, and its basic blocks (both empty after lowering).
    PpcInstructionList Instructions = EmptyPpcInstructionList();
    BasicBlockList Blocks = EmptyBasicBlockList();
    // After leaf inlining, before SSA (after lowering: the given SSA function).
    ir::IrFunction LinearIr{};
    std::shared_ptr<const analysis::ssa::SsaResult> Ssa{};
    // Empty in discovery-only mode.
    std::shared_ptr<const analysis::representation::RepresentationEnvironment> Representations{};
    // Return representation "void" in discovery-only mode.
    analysis::representation::FunctionAbiClassification AbiClassification{};
    // Empty when nothing was emitted.
    std::string CxxCode{};
    std::shared_ptr<const TranslationMetrics> Metrics{};
    // Absent when nothing was emitted.
    std::optional<CxxEmissionResult> Emission{};

    bool operator==(const FunctionTranslationResult&) const = default;
};

}  // namespace kavrel::core::translation
