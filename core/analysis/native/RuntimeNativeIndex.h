#pragma once

// What the runtime's C++ sources say about native functions: the registrations and overrides,
// the register ABIs of void native stubs, and the guest-state effect of every native function.
// Immutable records; lists keep the order they were built or loaded in.

#include "core/analysis/contracts/GuestAbiContract.h"
#include "core/analysis/native/RuntimeNativeGuestEffectSet.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kavrel::core::analysis::native {

struct RuntimeNativeRegistration {
    uint32_t Address = 0;
    // The C++ symbol named in the registration.
    std::string Symbol;
    // Path of the source file relative to the scanned directory, "/" separators.
    std::string SourceFile;
    bool IsTranslatedOverride = false;
    bool ExcludesBaseTranslation = false;

    bool operator==(const RuntimeNativeRegistration&) const = default;
};

struct RuntimeNativeAbiEntry {
    uint32_t Address = 0;
    // Register names such as "r3".
    std::vector<std::string> ArgumentRegisters;
    // Register names such as "f1".
    std::vector<std::string> ScalarFloatArgumentRegisters;

    bool operator==(const RuntimeNativeAbiEntry&) const = default;
};

struct RuntimeNativeEffectEntry {
    uint32_t Address = 0;
    contracts::GuestAbiContract Contract;
    // The contract was derived exactly; false means a conservative over-approximation.
    bool IsPrecise = false;

    bool operator==(const RuntimeNativeEffectEntry&) const = default;
};

struct RuntimeNativeIndex {
    std::vector<RuntimeNativeRegistration> Registrations;
    std::vector<RuntimeNativeAbiEntry> VoidStubAbis;
    std::vector<RuntimeNativeEffectEntry> Effects;
    // The files outside the scanned sources that they include (paths relative to the scanned
    // directory, "/" separators, ordinal order): their macros were read, and their content joins
    // the source digest.
    std::vector<std::string> IncludedFiles = {};

    bool operator==(const RuntimeNativeIndex&) const = default;

    // The effect set the analyses use: every effect's contract by address, split into precise
    // and conservative addresses. Two effects for one address are an ArgumentError (a duplicate
    // key; the builder never produces one). Each contract reads every register a caller may hold
    // (the complete effect's reads), whatever the stored entry says: a text scan of a C++ body
    // cannot rule a read out (a macro defined later, a reference through an operator, a context
    // reached another way), and a register a native function reads that its caller kept to itself
    // is a wrong result no check sees. So callers hand a native function every register, and
    // their own callers do the same for them. The writes are the entry's, and a conservative entry
    // also reads and may write the FPSCR, every GQR and HID0-HID2, which its stored contract leaves
    // out: a precise one was read whole and touches none of them.
    RuntimeNativeGuestEffectSet ToGuestEffectSet() const;
};

}  // namespace kavrel::core::analysis::native
