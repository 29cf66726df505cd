/*
 * Renders boundary flags as text: the names of the set bits, in ascending bit order, joined by ",
 * ", or "None" for zero.
 */
#include "core/analysis/contracts/GuestCallBoundaryFlags.h"

#include <array>
#include <string_view>
#include <utility>

namespace kavrel::core::analysis::contracts {

std::string ToString(GuestCallBoundaryFlags flags) {
    static constexpr std::array<std::pair<uint32_t, std::string_view>, 4> names{{
        {1, "FullSynchronizationFence"},
        {2, "SchedulerYield"},
        {4, "GuestThreadSwitch"},
        {8, "GuestReentry"},
    }};
    const auto value = static_cast<uint32_t>(flags);
    if (value == 0) {
        return "None";
    }
    // Any bit above the four named ones, as in 17, makes the whole value print as its decimal
    // number.
    if ((value & ~uint32_t{0xF}) != 0) {
        return std::to_string(value);
    }
    std::string text;
    for (const auto& [bit, name] : names) {
        if ((value & bit) != 0) {
            if (!text.empty()) {
                text += ", ";
            }
            text += name;
        }
    }
    return text;
}

}  // namespace kavrel::core::analysis::contracts
