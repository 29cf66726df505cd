#pragma once

// Insertion-ordered hash containers. Anything that is enumerated into output uses these (never
// std::unordered_map iteration), so output order is the order items were added, whatever the hash.
//
// tsl::ordered_map keeps its values in a vector: assigning to an existing key keeps its position,
// and erase() is the order-preserving (O(n)) erase. unordered_erase() is faster but moves the last
// element into the hole, so use it only where order does not matter.

#include "core/Errors.h"
#include "core/Text.h"

#include <tsl/ordered_map.h>
#include <tsl/ordered_set.h>

#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace kavrel::core {

template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>>
using OrderedMap = tsl::ordered_map<K, V, Hash, Eq>;

template <typename K, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>>
using OrderedSet = tsl::ordered_set<K, Hash, Eq>;

// Transparent ordinal string hash, so maps keyed by std::string can be probed with a string_view.
struct OrdinalHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

struct OrdinalEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

template <typename V>
using OrdinalOrderedMap = tsl::ordered_map<std::string, V, OrdinalHash, OrdinalEqual>;
using OrdinalOrderedSet = tsl::ordered_set<std::string, OrdinalHash, OrdinalEqual>;

// Keys compared with ordinal ignore-case (the first spelling added is the one kept).
template <typename V>
using IgnoreCaseOrderedMap = tsl::ordered_map<std::string, V, OrdinalIgnoreCaseHash, OrdinalIgnoreCaseEqual>;
using IgnoreCaseOrderedSet = tsl::ordered_set<std::string, OrdinalIgnoreCaseHash, OrdinalIgnoreCaseEqual>;

namespace detail {

template <typename K>
std::string KeyText(const K& key) {
    if constexpr (std::convertible_to<const K&, std::string_view>) {
        return std::string(std::string_view(key));
    } else if constexpr (std::integral<K>) {
        return std::to_string(key);
    } else {
        return "(key)";
    }
}

}  // namespace detail

// Adds a key that must be new (a dictionary's Add): a present key is a DuplicateKeyError naming the
// key being added, which for an ignore-case map may differ in case from the one already there.
// try_emplace leaves the key untouched when nothing is inserted, so it can still be named.
template <typename Map, typename K, typename V>
auto& AddUnique(Map& map, K&& key, V&& value) {
    auto [it, inserted] = map.try_emplace(std::forward<K>(key), std::forward<V>(value));
    if (!inserted) throw DuplicateKeyError(detail::KeyText(key));
    return it.value();
}

}  // namespace kavrel::core
