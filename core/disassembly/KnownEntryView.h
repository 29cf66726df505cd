#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

namespace kavrel::core::disassembly {

// A read-only view of a set of known function entry addresses, whatever container the caller keeps
// them in (anything with `contains(uint32_t)`: std::unordered_set, std::set, OrderedSet, ...). A
// default-constructed or null view means "no set given", which is not the same as an empty set:
// the walk records boundary probes only when a set is given.
class KnownEntryView {
public:
    KnownEntryView() = default;
    KnownEntryView(std::nullptr_t) {}

    template <typename Set>
        requires requires(const Set& set, uint32_t address) {
            { set.contains(address) } -> std::convertible_to<bool>;
        }
    KnownEntryView(const Set* set)
        : set_(set), contains_([](const void* s, uint32_t address) {
              return static_cast<bool>(static_cast<const Set*>(s)->contains(address));
          }) {}

    bool HasSet() const { return set_ != nullptr; }

    // False when no set is given.
    bool Contains(uint32_t address) const { return set_ != nullptr && contains_(set_, address); }

private:
    const void* set_ = nullptr;
    bool (*contains_)(const void*, uint32_t) = nullptr;
};

}  // namespace kavrel::core::disassembly
