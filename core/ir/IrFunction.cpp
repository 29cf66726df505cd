/*
 * Provides the shared block and instruction lists, hashing for blocks and functions, and deep
 * structural comparison. Comparison recurses through the members that KAVREL_IR_MEMBERS lists:
 * IrVisitMembers walks two records side by side, and MemberStructurallyEqual picks an overload for
 * each member. Shared lists and phi maps are compared by their contents; strings, numbers and
 * values use ==. The empty lists are immortal singletons that default-built blocks and functions
 * share.
 */
#include "core/ir/IrFunction.h"

#include "core/ImmortalShared.h"
#include "core/ir/IrRecordHash.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <type_traits>

namespace kavrel::core::ir {

namespace {

// Element-wise comparison of two shared lists; null counts as empty.
template <class T, class Eq>
bool ListsEqual(const std::shared_ptr<const std::vector<T>>& a, const std::shared_ptr<const std::vector<T>>& b,
                Eq equal) {
    // The same object, or two nulls, is equal without looking inside.
    if (a == b) {
        return true;
    }
    // A null pointer counts as size 0, so null and an empty vector compare equal.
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
    // Null and an empty map are treated alike; if either side is empty, the two are equal only
    // when both are.
    const bool emptyA = !a || a->empty();
    const bool emptyB = !b || b->empty();
    if (emptyA || emptyB) {
        return emptyA == emptyB;
    }
    // Defers to IrPhiSourceMap's own ==, which is element-wise and order-sensitive.
    return *a == *b;
}

// Declared ahead so the overloads below can call each other when records nest inside records.
template <class T>
bool MembersStructurallyEqual(const T& a, const T& b);
template <class T>
bool MemberStructurallyEqual(const T& a, const T& b);

bool MemberStructurallyEqual(const IrPhiSources& a, const IrPhiSources& b) { return PhiSourcesEqual(a, b); }
bool MemberStructurallyEqual(const IrInstruction& a, const IrInstruction& b) { return IrStructurallyEqual(a, b); }
// For a shared list, each element goes back through MemberStructurallyEqual, so an instruction
// list compares every instruction structurally.
template <class T>
bool MemberStructurallyEqual(const std::shared_ptr<const std::vector<T>>& a,
                             const std::shared_ptr<const std::vector<T>>& b) {
    return ListsEqual(a, b, [](const T& x, const T& y) { return MemberStructurallyEqual(x, y); });
}
template <class T>
bool MemberStructurallyEqual(const T& a, const T& b) {
    // Records that describe their members recurse member by member; anything else, such as a
    // string, number or IrValue, uses ==.
    if constexpr (IrDescribedRecord<T>) {
        return MembersStructurallyEqual(a, b);
    } else {
        return a == b;
    }
}

// Member by member, lists and phi maps by their contents.
template <class T>
bool MembersStructurallyEqual(const T& a, const T& b) {
    bool equal = true;
    // The visit still walks every member after a mismatch, but the && stops later members from
    // being compared.
    IrVisitMembers(
        [&equal](std::string_view, const auto& x, const auto& y) { equal = equal && MemberStructurallyEqual(x, y); },
        a, b);
    return equal;
}

}  // namespace

IrInstructionList MakeIrInstructionList(std::vector<IrInstruction> instructions) {
    return std::make_shared<const std::vector<IrInstruction>>(std::move(instructions));
}

const IrInstructionList& EmptyIrInstructionList() noexcept {
    // Allocated on first use and never deleted, so the list stays valid through static
    // destruction.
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

std::size_t HashValue(const IrBasicBlock& block) noexcept { return detail::HashMembersSeededByFirst(block); }

std::size_t HashValue(const IrFunction& function) noexcept { return detail::HashMembersSeededByFirst(function); }

bool IrStructurallyEqual(const IrValueList& a, const IrValueList& b) noexcept {
    return ListsEqual(a, b, std::equal_to<IrValue>());
}

bool IrStructurallyEqual(const IrInstruction& a, const IrInstruction& b) noexcept {
    // Different alternatives are never equal, and this check ensures IrGetIf on b below returns a
    // record rather than null.
    if (a.index() != b.index()) {
        return false;
    }
    return IrVisit(
        [&b](const auto& record) {
            using T = std::decay_t<decltype(record)>;
            // IrGetIf unwraps the boxed store pair, so it compares by its fields like an inline
            // record.
            return MembersStructurallyEqual(record, *IrGetIf<T>(b));
        },
        a);
}

bool IrStructurallyEqual(const IrInstructionList& a, const IrInstructionList& b) noexcept {
    return ListsEqual(a, b, [](const IrInstruction& x, const IrInstruction& y) { return IrStructurallyEqual(x, y); });
}

bool IrStructurallyEqual(const IrBasicBlock& a, const IrBasicBlock& b) noexcept {
    return MembersStructurallyEqual(a, b);
}

// Compares the name, the entry label and then the blocks, each block by its label and its
// instruction list.
bool IrStructurallyEqual(const IrFunction& a, const IrFunction& b) noexcept { return MembersStructurallyEqual(a, b); }

}  // namespace kavrel::core::ir
