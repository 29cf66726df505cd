#pragma once

// Hashing of the described IR records (internal to core/ir), consistent with ==: every member by
// value, list and map members by the identity of the shared object.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ir/IrRecordMembers.h"
#include "core/ir/IrSharedText.h"
#include "core/ir/IrValue.h"

namespace kavrel::core::ir::detail {

inline std::size_t MemberHash(const std::string& text) noexcept { return std::hash<std::string>()(text); }
inline std::size_t MemberHash(const IrSharedText& text) noexcept { return std::hash<std::string_view>()(text.View()); }
inline std::size_t MemberHash(const std::optional<std::string>& text) noexcept {
    return text ? std::hash<std::string>()(*text) : 0x6A09E667u;
}
inline std::size_t MemberHash(const IrValue& value) noexcept { return HashValue(value); }
inline std::size_t MemberHash(const std::optional<IrValue>& value) noexcept {
    return value ? HashValue(*value) : 0xBB67AE85u;
}
inline std::size_t MemberHash(std::int32_t number) noexcept { return std::hash<std::int32_t>()(number); }
inline std::size_t MemberHash(std::uint32_t number) noexcept { return std::hash<std::uint32_t>()(number); }
inline std::size_t MemberHash(const std::optional<std::uint32_t>& number) noexcept {
    return number ? std::hash<std::uint32_t>()(*number) : 0x3C6EF372u;
}
inline std::size_t MemberHash(bool flag) noexcept { return flag ? 0x1u : 0x2u; }
template <class T>
std::size_t MemberHash(const std::shared_ptr<const T>& identity) noexcept {
    return std::hash<const void*>()(identity.get());
}
// A nested record (an address, say) hashes as it does on its own.
template <IrDescribedRecord T>
std::size_t MemberHash(const T& record) noexcept {
    return HashValue(record);
}

// Folds every member into `seed`, in order.
template <class T>
void CombineMembers(std::size_t& seed, const T& record) noexcept {
    IrVisitMembers([&seed](std::string_view, const auto& member) { HashCombine(seed, MemberHash(member)); }, record);
}

// The first member's hash is the seed and the others fold into it (the small records' form).
template <class T>
std::size_t HashMembersSeededByFirst(const T& record) noexcept {
    std::size_t seed = 0;
    bool first = true;
    IrVisitMembers(
        [&seed, &first](std::string_view, const auto& member) {
            if (first) {
                seed = MemberHash(member);
                first = false;
            } else {
                HashCombine(seed, MemberHash(member));
            }
        },
        record);
    return seed;
}

}  // namespace kavrel::core::ir::detail
