#pragma once

// What the two layers of the guest memory range lowering share: the range length limit, the index
// of accesses by root base that finds an overlapping access of the other direction, the grouping of
// accesses by (root base, direction), and the range records they place.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/Text.h"
#include "core/codegen/GuestMemoryRangeLowering.h"
#include "core/ir/IrInstruction.h"

namespace kavrel::core::codegen::guest_ranges {

using Access = GuestMemoryRangeLowering::Access;
using Plan = GuestMemoryRangeLowering::Plan;

// The most bytes one range covers.
inline constexpr std::int64_t MaxRangeLength = 4096;

template <class V>
using IgnoreCaseHashMap = std::unordered_map<std::string, V, OrdinalIgnoreCaseHash, OrdinalIgnoreCaseEqual>;

// The accesses of a scan by root base (ignoring case), so that the test for an overlapping access
// of the other direction looks only at accesses of the same base.
class OppositeAccessIndex {
public:
    explicit OppositeAccessIndex(const std::vector<const Access*>& accesses) {
        for (const Access* access : accesses) {
            byBase_[access->Address.Base].push_back(access);
        }
    }

    // Another access of the other direction whose bytes meet this one's.
    bool HasOverlappingOppositeAccess(const Access& access) const {
        const auto found = byBase_.find(access.Address.Base);
        if (found == byBase_.end()) {
            return false;
        }
        const std::int64_t start = access.Address.Offset;
        const std::int64_t end = start + access.SizeBytes;
        for (const Access* other : found->second) {
            if (other->IsStore == access.IsStore) {
                continue;
            }
            const std::int64_t otherStart = other->Address.Offset;
            const std::int64_t otherEnd = otherStart + other->SizeBytes;
            if (start < otherEnd && otherStart < end) {
                return true;
            }
        }
        return false;
    }

private:
    IgnoreCaseHashMap<std::vector<const Access*>> byBase_;
};

// Groups of accesses by (root base exact, direction), in order of their first member.
template <class Item, class KeyOf>
std::vector<std::vector<Item>> GroupByClass(const std::vector<Item>& items, KeyOf&& keyOf) {
    std::unordered_map<std::string, std::size_t> loads;
    std::unordered_map<std::string, std::size_t> stores;
    std::vector<std::vector<Item>> groups;
    for (const Item& item : items) {
        const Access& access = keyOf(item);
        auto& index = access.IsStore ? stores : loads;
        const auto [it, added] = index.try_emplace(access.Address.Base, groups.size());
        if (added) {
            groups.emplace_back();
        }
        groups[it->second].push_back(item);
    }
    return groups;
}

inline std::string RangeName(int& counter) {
    return "guest_range_" + std::to_string(counter++);
}

inline ir::IrInstruction MakeResolve(const std::string& name, const std::string& base, std::int32_t minOffset,
                                     const Plan& plan) {
    return ir::IrResolveGuestMemoryRange{name, ir::IrValue::Register(base), minOffset, plan.Length, plan.NeedsRead,
                                         plan.NeedsWrite};
}

}  // namespace kavrel::core::codegen::guest_ranges
