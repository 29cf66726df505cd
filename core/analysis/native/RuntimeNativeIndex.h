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
    // The scan read the whole body; false means a conservative over-approximation. Information
    // only: every call of a native function takes the complete effect (ToGuestEffectSet).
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

    // The effect set the analyses use: every effect's address with the complete effect (every
    // register and state element the context holds read and possibly written, the entry's boundary
    // flags kept), split into the addresses the index calls precise and the others. Two effects for
    // one address are an ArgumentError (a duplicate key; the builder never produces one). A text scan
    // of a C++ body can rule out neither a read nor a write (a macro defined later, a reference
    // through an operator or a cast, a context kept as an integer), and a register a native function
    // reads that its caller kept to itself, or writes while its caller keeps its own copy, is a wrong
    // result no check sees in a release build. So callers hand a native function every register and
    // take every one back after the call, and their own callers do the same for them; the stored
    // contract and the precise flag stay information (the split is only counted).
    RuntimeNativeGuestEffectSet ToGuestEffectSet() const;
};

}  // namespace kavrel::core::analysis::native
