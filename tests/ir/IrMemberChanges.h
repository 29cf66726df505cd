#pragma once

// Test support: copies of an IR record that each differ from it in exactly one member, one copy
// per member the record describes. Tests use them to show that every described member reaches
// equality, hashing, the debug text and the codec, whatever record and member they are.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/ir/IrFunction.h"

namespace kavrel::testing {

namespace detail {

using namespace kavrel::core::ir;

inline void Change(std::string& text) { text += "'"; }
inline void Change(IrSharedText& text) { text = IrSharedText(std::string(text) + "'"); }
inline void Change(std::int32_t& number) { number ^= 1; }
inline void Change(std::uint32_t& number) { number ^= 1u; }
inline void Change(bool& flag) { flag = !flag; }
inline void Change(IrValue& value) {
    value = value.IsRegister() ? IrValue::Imm(1) : IrValue::Register("r31");
}
inline void Change(IrPhiSources& sources) {
    IrPhiSourceMap changed = *sources;
    changed.Add("changed" + std::to_string(changed.size()), "r0_9");
    sources = MakeIrPhiSources(std::move(changed));
}
// Present becomes absent; absent becomes a changed default (the debug text prints an absent
// value and an empty text alike).
template <class T>
void Change(std::optional<T>& value) {
    if (value) {
        value.reset();
    } else {
        Change(value.emplace());
    }
}
// One more (default) item, in a new list.
template <class T>
void Change(std::shared_ptr<const std::vector<T>>& list) {
    std::vector<T> items(*list);
    items.emplace_back();
    list = std::make_shared<const std::vector<T>>(std::move(items));
}
template <IrDescribedRecord T>
void Change(T& record);

template <class T>
std::size_t MemberCount(const T& record) {
    std::size_t count = 0;
    IrVisitMembers([&count](std::string_view, const auto&) { ++count; }, record);
    return count;
}

// A nested record changes in its first member.
template <IrDescribedRecord T>
void Change(T& record) {
    bool done = false;
    IrVisitMembers(
        [&done](std::string_view, auto& member) {
            if (!done) {
                Change(member);
                done = true;
            }
        },
        record);
}

}  // namespace detail

struct IrMemberChange {
    std::string Member;  // the described member's name
    core::ir::IrInstruction Changed;
};

template <class T>
struct IrRecordMemberChange {
    std::string Member;
    T Changed;
};

// One copy of `record` per described member, that member changed.
template <class T>
std::vector<IrRecordMemberChange<T>> ChangeEachMember(const T& record) {
    std::vector<IrRecordMemberChange<T>> out;
    const std::size_t count = detail::MemberCount(record);
    for (std::size_t k = 0; k < count; ++k) {
        T copy = record;
        std::string name;
        std::size_t index = 0;
        core::ir::IrVisitMembers(
            [&](std::string_view member, auto& value) {
                if (index++ == k) {
                    detail::Change(value);
                    name = std::string(member);
                }
            },
            copy);
        out.push_back({std::move(name), std::move(copy)});
    }
    return out;
}

// The same for an instruction, whatever record it holds.
inline std::vector<IrMemberChange> ChangeEachMember(const core::ir::IrInstruction& instruction) {
    std::vector<IrMemberChange> out;
    core::ir::IrVisit(
        [&out](const auto& record) {
            for (auto& change : ChangeEachMember(record)) {
                out.push_back({std::move(change.Member), core::ir::IrInstruction(std::move(change.Changed))});
            }
        },
        instruction);
    return out;
}

}  // namespace kavrel::testing
