/*
 * Provides the shared empty instruction and block lists that default result fields point at, each
 * a function-local static built once and returned by reference.
 */
#include "core/translation/FunctionTranslationResult.h"

#include "core/ImmortalShared.h"

namespace kavrel::core::translation {

const PpcInstructionList& EmptyPpcInstructionList() noexcept {
    static const PpcInstructionList list = ImmortalShared(new std::vector<disassembly::PpcInstruction>());
    return list;
}

const BasicBlockList& EmptyBasicBlockList() noexcept {
    static const BasicBlockList list = ImmortalShared(new std::vector<disassembly::BasicBlock>());
    return list;
}

}  // namespace kavrel::core::translation
