#include "core/ir/IrFunction.h"

#include "core/ImmortalShared.h"

#include <algorithm>
#include <functional>

namespace kavrel::core::ir {

namespace {

// Element-wise comparison of two shared lists; null counts as empty.
template <class T, class Eq>
bool ListsEqual(const std::shared_ptr<const std::vector<T>>& a, const std::shared_ptr<const std::vector<T>>& b,
                Eq equal) {
    if (a == b) {
        return true;
    }
    const std::size_t sizeA = a ? a->size() : 0;
    const std::size_t sizeB = b ? b->size() : 0;
    if (sizeA != sizeB) {
        return false;
    }
    for (std::size_t i = 0; i < sizeA; ++i) {
        if (!equal((*a)[i], (*b)[i])) {
            return false;
        }
    }
    return true;
}

bool PhiSourcesEqual(const IrPhiSources& a, const IrPhiSources& b) {
    if (a == b) {
        return true;
    }
    const bool emptyA = !a || a->empty();
    const bool emptyB = !b || b->empty();
    if (emptyA || emptyB) {
        return emptyA == emptyB;
    }
    return *a == *b;
}

}  // namespace

IrInstructionList MakeIrInstructionList(std::vector<IrInstruction> instructions) {
    return std::make_shared<const std::vector<IrInstruction>>(std::move(instructions));
}

const IrInstructionList& EmptyIrInstructionList() noexcept {
    static const IrInstructionList* const list =
        new IrInstructionList(ImmortalShared(new std::vector<IrInstruction>()));
    return *list;
}

IrBlockList MakeIrBlockList(std::vector<IrBasicBlock> blocks) {
    return std::make_shared<const std::vector<IrBasicBlock>>(std::move(blocks));
}

const IrBlockList& EmptyIrBlockList() noexcept {
    static const IrBlockList* const list = new IrBlockList(ImmortalShared(new std::vector<IrBasicBlock>()));
    return *list;
}

std::size_t HashValue(const IrBasicBlock& block) noexcept {
    std::size_t seed = std::hash<std::string>()(block.Label);
    HashCombine(seed, std::hash<const void*>()(block.Instructions.get()));
    return seed;
}

std::size_t HashValue(const IrFunction& function) noexcept {
    std::size_t seed = std::hash<std::string>()(function.Name);
    HashCombine(seed, std::hash<std::string>()(function.EntryLabel));
    HashCombine(seed, std::hash<const void*>()(function.Blocks.get()));
    return seed;
}

bool IrStructurallyEqual(const IrValueList& a, const IrValueList& b) noexcept {
    return ListsEqual(a, b, std::equal_to<IrValue>());
}

bool IrStructurallyEqual(const IrInstruction& a, const IrInstruction& b) noexcept {
    if (a.index() != b.index()) {
        return false;
    }
    if (const auto* call = IrGetIf<IrCall>(a)) {
        const auto& other = *IrGetIf<IrCall>(b);
        return call->Destination == other.Destination && call->Target == other.Target &&
               IrStructurallyEqual(call->Arguments, other.Arguments);
    }
    if (const auto* call = IrGetIf<IrIndirectCall>(a)) {
        const auto& other = *IrGetIf<IrIndirectCall>(b);
        return call->Destination == other.Destination && call->Target == other.Target &&
               IrStructurallyEqual(call->Arguments, other.Arguments);
    }
    if (const auto* phi = IrGetIf<IrPhi>(a)) {
        const auto& other = *IrGetIf<IrPhi>(b);
        return phi->Destination == other.Destination && PhiSourcesEqual(phi->Sources, other.Sources);
    }
    if (const auto* table = IrGetIf<IrJumpTable>(a)) {
        const auto& other = *IrGetIf<IrJumpTable>(b);
        return table->Selector == other.Selector &&
               ListsEqual(table->Cases, other.Cases, std::equal_to<IrJumpTableCase>());
    }
    return a == b;
}

bool IrStructurallyEqual(const IrInstructionList& a, const IrInstructionList& b) noexcept {
    return ListsEqual(a, b, [](const IrInstruction& x, const IrInstruction& y) { return IrStructurallyEqual(x, y); });
}

bool IrStructurallyEqual(const IrBasicBlock& a, const IrBasicBlock& b) noexcept {
    return a.Label == b.Label && IrStructurallyEqual(a.Instructions, b.Instructions);
}

bool IrStructurallyEqual(const IrFunction& a, const IrFunction& b) noexcept {
    return a.Name == b.Name && a.EntryLabel == b.EntryLabel &&
           ListsEqual(a.Blocks, b.Blocks,
                      [](const IrBasicBlock& x, const IrBasicBlock& y) { return IrStructurallyEqual(x, y); });
}

}  // namespace kavrel::core::ir
