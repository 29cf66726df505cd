/*
 * Holds one representation per base name, copied from a shared default table on construction and
 * overlaid by an optional seed. After construction Unify is the only writer, and it sends each
 * change through Merge, so an entry only moves from Unknown to a sized value or to a larger Size.
 * Get and Unify both look up the base name.
 */
#include "core/analysis/representation/RepresentationEnvironment.h"

#include "core/Text.h"
#include "core/ir/RegisterNameUtils.h"

namespace kavrel::core::analysis::representation {

namespace {

using ir::RegisterNameUtils;

// Built once on first call. The insertion order (r0-r31, f0-f31, gqr0-gqr7, then the named
// registers) is the order Entries() starts with.
const RepresentationEnvironment::EntryMap& DefaultEntries() {
    static const RepresentationEnvironment::EntryMap defaults = [] {
        RepresentationEnvironment::EntryMap map;
        for (int i = 0; i < 32; ++i) {
            map.insert_or_assign("r" + std::to_string(i), ValueRepresentation::UInt32());
        }
        for (int i = 0; i < 32; ++i) {
            map.insert_or_assign("f" + std::to_string(i), ValueRepresentation::Double());
        }
        for (int i = 0; i < 8; ++i) {
            map.insert_or_assign("gqr" + std::to_string(i), ValueRepresentation::UInt32());
        }
        for (const char* name : {"hid0", "hid1", "hid2", "lr", "ctr", "cr", "xer", "srr0", "srr1", "msr"}) {
            map.insert_or_assign(name, ValueRepresentation::UInt32());
        }
        return map;
    }();
    return defaults;
}

}  // namespace

RepresentationEnvironment::RepresentationEnvironment() : entries_(DefaultEntries()) {}

// A seed for "r3_7" replaces the default of r3, because its key is reduced to the base first.
RepresentationEnvironment::RepresentationEnvironment(const RepresentationSeed& seed) : entries_(DefaultEntries()) {
    for (const auto& [name, representation] : seed) {
        entries_.insert_or_assign(RegisterNameUtils::StripNumericSuffix(name), representation);
    }
}

ValueRepresentation RepresentationEnvironment::Get(std::string_view name) const {
    const auto it = entries_.find(RegisterNameUtils::StripNumericSuffixSpan(name));
    return it != entries_.end() ? it->second : ValueRepresentation::Unknown();
}

bool RepresentationEnvironment::Unify(std::string_view name, const ValueRepresentation& representation) {
    if (IsNullOrWhiteSpace(name)) {
        return false;
    }
    const std::string_view base = RegisterNameUtils::StripNumericSuffixSpan(name);
    auto it = entries_.find(base);
    const ValueRepresentation& current = it != entries_.end() ? it->second : ValueRepresentation::Unknown();
    const ValueRepresentation& merged = Merge(current, representation);
    // Reaching the write below means Merge picked the incoming value. A tie or an Unknown argument
    // returns the current entry and stops here, so unifying Unknown into a missing name adds
    // nothing.
    if (merged == current) {
        return false;
    }
    if (it != entries_.end()) {
        it.value() = merged;
    } else {
        entries_.emplace(std::string(base), merged);
    }
    return true;
}

const ValueRepresentation& RepresentationEnvironment::Merge(const ValueRepresentation& left,
                                                            const ValueRepresentation& right) noexcept {
    if (left == ValueRepresentation::Unknown()) {
        return right;
    }
    if (right == ValueRepresentation::Unknown()) {
        return left;
    }
    return right.Size > left.Size ? right : left;
}

}  // namespace kavrel::core::analysis::representation
