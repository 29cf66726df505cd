#pragma once

// The value representation of every name of one function. All SSA versions of a name share one
// entry (the key is the name without its version suffix, compared ignoring case), so r3_0, r3_7
// and R3 read and widen the same representation. A new environment starts from the guest
// registers' natural types; every other name is Unknown until something is learnt about it.
//
// Entries only ever widen (see Merge), which is what makes the classifier's fixed point finite.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/OrderedContainers.h"
#include "core/analysis/representation/ValueRepresentation.h"

namespace kavrel::core::analysis::representation {

// (name, representation) pairs applied over the defaults, in order; a later pair for the same
// base name wins.
using RepresentationSeed = std::vector<std::pair<std::string, ValueRepresentation>>;

class RepresentationEnvironment {
public:
    using EntryMap = IgnoreCaseOrderedMap<ValueRepresentation>;

    // The defaults: r0-r31, gqr0-gqr7, hid0-hid2, lr, ctr, cr, xer, srr0, srr1 and msr are UInt32,
    // f0-f31 Double.
    RepresentationEnvironment();
    explicit RepresentationEnvironment(const RepresentationSeed& seed);

    // The entry of the name's base, or Unknown.
    ValueRepresentation Get(std::string_view name) const;

    // Widens the name's entry with `representation` (current entry on the left of Merge). Returns
    // whether the entry changed; a blank name changes nothing.
    bool Unify(std::string_view name, const ValueRepresentation& representation);

    // Unknown on either side yields the other side; otherwise the larger Size wins and a tie keeps
    // the left. IsFloat plays no part.
    static const ValueRepresentation& Merge(const ValueRepresentation& left, const ValueRepresentation& right) noexcept;

    // Every entry by base name, defaults first, then in the order names were first learnt.
    const EntryMap& Entries() const noexcept { return entries_; }

private:
    EntryMap entries_;
};

}  // namespace kavrel::core::analysis::representation
