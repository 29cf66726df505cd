#pragma once

// The host's checks of the runtime's sources against the native index the program was built with
// (GuestProgramFacts.h): at start, that every registration the index lists is registered, and
// during the run, that a native function with precise effects writes no register outside them (and
// no GQR, which such effects never list).

#include <string>

#include "guest_abi/GuestAbiHarness.h"

namespace kavrel::guest_program {

// The one line saying which registrations of the index this program does not register, found
// before the guest runs; "" when it registers them all.
std::string UnregisteredNativesText();

// Answers every address of GuestPreciseNatives with its check around the registered function.
void InstallNativeEffectChecks();

}  // namespace kavrel::guest_program
