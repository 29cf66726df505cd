#include "core/translation/FunctionTranslationResult.h"

namespace kavrel::core::translation {

namespace {

// Owner-less aliasing pointers to objects that are never destroyed.
template <typename T>
std::shared_ptr<const T> Immortal() {
    static const T* const object = new T();
    return std::shared_ptr<const T>(std::shared_ptr<const T>(), object);
}

}  // namespace

const PpcInstructionList& EmptyPpcInstructionList() noexcept {
    static const PpcInstructionList list = Immortal<std::vector<disassembly::PpcInstruction>>();
    return list;
}

const BasicBlockList& EmptyBasicBlockList() noexcept {
    static const BasicBlockList list = Immortal<std::vector<disassembly::BasicBlock>>();
    return list;
}

}  // namespace kavrel::core::translation
