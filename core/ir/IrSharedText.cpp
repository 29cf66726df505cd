/*
 * Copies of the text share one heap block holding a header with the reference count, followed by
 * the characters and a NUL. The count starts at one, and Free ends the header's lifetime and then
 * releases that same raw allocation.
 */
#include "core/ir/IrSharedText.h"

#include <cstring>
#include <new>
#include <ostream>

namespace kavrel::core::ir {

IrSharedText::IrSharedText(std::string_view text) {
    if (text.empty()) {
        // Empty input leaves block_ null, so empty() holds and data() falls back to a static "".
        return;
    }
    // One allocation: the header, the characters and a terminating NUL.
    void* memory = ::operator new(sizeof(Block) + text.size() + 1);
    block_ = new (memory) Block{{1}, text.size()};
    char* characters = reinterpret_cast<char*>(block_ + 1);
    std::memcpy(characters, text.data(), text.size());
    characters[text.size()] = '\0';
}

void IrSharedText::Free(Block* block) noexcept {
    block->~Block();
    ::operator delete(block);
}

std::ostream& operator<<(std::ostream& out, const IrSharedText& text) { return out << text.View(); }

}  // namespace kavrel::core::ir
