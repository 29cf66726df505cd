#pragma once

// Why a callee is not a leaf-inlining candidate. The numbers are stored values and stay fixed
// (1 and 3 are retired and never produced).

#include <cstdint>
#include <string>

namespace kavrel::core::translation {

enum class LeafInlineRejectReason : std::int32_t {
    None = 0,
    BlockedTarget = 2,
    UnsupportedShape = 4,
    MissingFinalReturn = 5,
    UnsupportedControlFlow = 6,
    ContainsCall = 7,
    HelperBoundary = 8,
    LinkRegisterUse = 9,
    WritesStackPointer = 10,
    ContainsUndefined = 11,
    TooManyGuestInstructions = 12,
    SynchronizationFence = 13,
    CyclicControlFlow = 14,
};

// The enumerator's name ("TooManyGuestInstructions"), or the number as text for any other value.
std::string ToString(LeafInlineRejectReason reason);

}  // namespace kavrel::core::translation
