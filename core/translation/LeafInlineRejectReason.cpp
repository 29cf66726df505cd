/*
 * Maps a reject reason to its enumerator's name, case by case; any number with no case, such as a
 * retired 1 or 3 or a value cast from storage, is printed as decimal text instead.
 */
#include "core/translation/LeafInlineRejectReason.h"

#include <string>

namespace kavrel::core::translation {

std::string ToString(LeafInlineRejectReason reason) {
    // No default label is used, so values without a case leave the switch and reach the numeric
    // fallback; a reason added to the enum without a case here prints as a number, e.g. 15 gives
    // "15".
    switch (reason) {
        case LeafInlineRejectReason::None:
            return "None";
        case LeafInlineRejectReason::BlockedTarget:
            return "BlockedTarget";
        case LeafInlineRejectReason::UnsupportedShape:
            return "UnsupportedShape";
        case LeafInlineRejectReason::MissingFinalReturn:
            return "MissingFinalReturn";
        case LeafInlineRejectReason::UnsupportedControlFlow:
            return "UnsupportedControlFlow";
        case LeafInlineRejectReason::ContainsCall:
            return "ContainsCall";
        case LeafInlineRejectReason::HelperBoundary:
            return "HelperBoundary";
        case LeafInlineRejectReason::LinkRegisterUse:
            return "LinkRegisterUse";
        case LeafInlineRejectReason::WritesStackPointer:
            return "WritesStackPointer";
        case LeafInlineRejectReason::ContainsUndefined:
            return "ContainsUndefined";
        case LeafInlineRejectReason::TooManyGuestInstructions:
            return "TooManyGuestInstructions";
        case LeafInlineRejectReason::SynchronizationFence:
            return "SynchronizationFence";
        case LeafInlineRejectReason::CyclicControlFlow:
            return "CyclicControlFlow";
    }
    // Retired or foreign numbers print as themselves.
    return std::to_string(static_cast<std::int32_t>(reason));
}

}  // namespace kavrel::core::translation
