// Return representation inference. Explicit return values decide when there are any. Otherwise
// each return block is searched backwards, depth first through its predecessors, stopping on every
// path at the first block that defines r3, r4 or f1 (the last such definition in that block). A
// write of f1 only counts when nothing but epilogue work separates it from the block's return or
// jump: floating-point registers are scratch, so an f1 written before a store, a call or a branch
// is far more likely a temporary than the result.

#include "core/analysis/representation/FunctionAbiClassifier.h"

#include <algorithm>
#include <optional>

#include "core/Text.h"
#include "core/analysis/ssa/IrCfg.h"
#include "core/ir/RegisterNameUtils.h"

namespace kavrel::core::analysis::representation {

namespace {

using namespace kavrel::core::ir;

bool IsIntegerReturnRegister(std::string_view name) noexcept {
    return EqualsOrdinalIgnoreCase(name, "r3") || EqualsOrdinalIgnoreCase(name, "r4");
}

bool IsFloatReturnRegister(std::string_view name) noexcept { return EqualsOrdinalIgnoreCase(name, "f1"); }

ValueRepresentation InferReturnRepresentationFromValue(const IrValue& value,
                                                       const RepresentationEnvironment& environment) {
    if (value.IsRegister() && value.RegisterName.has_value()) {
        return environment.Get(*value.RegisterName);
    }
    return ValueRepresentation::Int32();
}

// The destination of an instruction that defines a value, or null.
const std::string* TryGetDefinedRegister(const IrInstruction& instruction) noexcept {
    const std::string* destination = IrVisit(
        [](const auto& record) -> const std::string* {
            using T = std::decay_t<decltype(record)>;
            if constexpr (std::is_same_v<T, IrAssign> || std::is_same_v<T, IrBinary> || std::is_same_v<T, IrLoad> ||
                          std::is_same_v<T, IrCall> || std::is_same_v<T, IrIndirectCall> ||
                          std::is_same_v<T, IrPhi>) {
                return &record.Destination;
            } else {
                return nullptr;
            }
        },
        instruction);
    return destination != nullptr && !IsNullOrWhiteSpace(*destination) ? destination : nullptr;
}

// Whether f1 written at `position` reaches the block's closing return or jump through epilogue
// work only. `scanEnd` excludes a closing return.
bool CanFloatDefineImplicitReturn(const std::vector<IrInstruction>& instructions, std::size_t position,
                                  std::size_t scanEnd) {
    if (instructions.empty()) {
        return false;
    }
    const IrInstruction& last = instructions.back();
    std::size_t end = 0;
    if (IrIs<IrReturn>(last)) {
        end = scanEnd;
    } else if (IrIs<IrJump>(last)) {
        end = std::max(position + 1, scanEnd - 1);
    } else {
        return false;
    }
    for (std::size_t i = position + 1; i < end; ++i) {
        if (!FunctionAbiClassifier::IsDirectReturnFloatEpilogueInstruction(instructions[i])) {
            return false;
        }
    }
    return true;
}

// The representation of the last qualifying return-register definition of a block, if any.
std::optional<ValueRepresentation> FindRecentAbiReturnRepresentation(const IrBasicBlock& block,
                                                                     const RepresentationEnvironment& environment) {
    const std::vector<IrInstruction>& instructions = *block.Instructions;
    const std::size_t count = instructions.size();
    const std::size_t scanEnd = count > 0 && IrIs<IrReturn>(instructions.back()) ? count - 1 : count;
    for (std::size_t position = scanEnd; position-- > 0;) {
        const std::string* destination = TryGetDefinedRegister(instructions[position]);
        if (destination == nullptr) {
            continue;
        }
        const std::string_view base = RegisterNameUtils::StripNumericSuffixSpan(*destination);
        if (IsFloatReturnRegister(base)) {
            if (CanFloatDefineImplicitReturn(instructions, position, scanEnd)) {
                return environment.Get("f1");
            }
        } else if (IsIntegerReturnRegister(base)) {
            return environment.Get(base);
        }
    }
    return std::nullopt;
}

// Depth-first backwards from one exit block, stopping on each path at the first block with a
// qualifying definition; each block is entered at most once per exit. Iterative, so that long
// predecessor chains cannot exhaust the stack; the order of results is the recursive preorder.
void CollectAbiReturnRepresentationsNearExit(const ssa::IrCfg& cfg, int exitIndex,
                                             const RepresentationEnvironment& environment,
                                             std::vector<char>& visited, std::vector<ValueRepresentation>& results) {
    struct Frame {
        int Block;
        std::size_t NextPredecessor;
    };
    std::vector<Frame> stack;
    const auto enter = [&](int index) {
        if (visited[static_cast<std::size_t>(index)] != 0) {
            return;
        }
        visited[static_cast<std::size_t>(index)] = 1;
        if (std::optional<ValueRepresentation> found = FindRecentAbiReturnRepresentation(cfg.BlockAt(index), environment)) {
            results.push_back(std::move(*found));
            return;
        }
        stack.push_back(Frame{index, 0});
    };
    enter(exitIndex);
    while (!stack.empty()) {
        Frame& top = stack.back();
        const std::vector<int>& predecessors = cfg.PredecessorIndices(top.Block);
        if (top.NextPredecessor == predecessors.size()) {
            stack.pop_back();
            continue;
        }
        const int predecessor = predecessors[top.NextPredecessor++];
        enter(predecessor);
    }
}

}  // namespace

ValueRepresentation FunctionAbiClassifier::InferReturnRepresentation(const IrFunction& function,
                                                                     const RepresentationEnvironment& environment) {
    std::vector<ValueRepresentation> explicitValues;
    for (const IrBasicBlock& block : *function.Blocks) {
        for (const IrInstruction& instruction : *block.Instructions) {
            const auto* ret = IrGetIf<IrReturn>(instruction);
            if (ret != nullptr && ret->Value.has_value()) {
                explicitValues.push_back(InferReturnRepresentationFromValue(*ret->Value, environment));
            }
        }
    }
    if (!explicitValues.empty()) {
        return MergeReturnRepresentations(explicitValues);
    }

    const std::shared_ptr<const ssa::IrCfg> cfg = ssa::IrCfg::Build(function);
    const std::size_t blockCount = cfg->BlockCount();
    std::vector<ValueRepresentation> found;
    std::vector<char> visited;
    for (std::size_t index = 0; index < blockCount; ++index) {
        const IrBasicBlock& block = cfg->BlockAt(static_cast<int>(index));
        if (block.Instructions->empty() || !IrIs<IrReturn>(block.Instructions->back())) {
            continue;
        }
        visited.assign(blockCount, 0);
        CollectAbiReturnRepresentationsNearExit(*cfg, static_cast<int>(index), environment, visited, found);
    }
    return found.empty() ? ValueRepresentation::Void() : MergeReturnRepresentations(found);
}

ValueRepresentation FunctionAbiClassifier::MergeReturnRepresentations(
    const std::vector<ValueRepresentation>& representations) {
    std::vector<const ValueRepresentation*> distinct;
    for (const ValueRepresentation& representation : representations) {
        if (std::none_of(distinct.begin(), distinct.end(),
                         [&](const ValueRepresentation* seen) { return *seen == representation; })) {
            distinct.push_back(&representation);
        }
    }
    if (distinct.empty()) {
        return ValueRepresentation::Void();
    }
    if (distinct.size() == 1) {
        return *distinct.front();
    }
    const ValueRepresentation* firstFloat = nullptr;
    const ValueRepresentation* firstOther = nullptr;
    for (const ValueRepresentation* representation : distinct) {
        const ValueRepresentation*& slot = representation->IsFloat ? firstFloat : firstOther;
        if (slot == nullptr) {
            slot = representation;
        }
    }
    if (firstFloat != nullptr && firstOther != nullptr) {
        return ValueRepresentation::Int32();
    }
    return firstFloat != nullptr ? *firstFloat : *firstOther;
}

bool FunctionAbiClassifier::IsDirectReturnFloatEpilogueInstruction(const IrInstruction& instruction) noexcept {
    switch (KindOf(instruction)) {
        case IrInstructionKind::Assign:
        case IrInstructionKind::Binary:
        case IrInstructionKind::Comment:
        case IrInstructionKind::TracePpc:
            return true;
        case IrInstructionKind::Load:
            return EqualsOrdinalIgnoreCase(
                RegisterNameUtils::StripNumericSuffixSpan(IrGetIf<IrLoad>(instruction)->Address.Base), "r1");
        default:
            return false;
    }
}

}  // namespace kavrel::core::analysis::representation
