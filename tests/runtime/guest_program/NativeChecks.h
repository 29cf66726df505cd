#pragma once

// The host's check of the runtime's sources against the native index the program was built with
// (GuestProgramFacts.h): at start, that every registration the index lists is registered. (Each
// call of a native function whose effects the index calls precise is checked by the generated
// code itself: see ZUL_NATIVE_EFFECT_STOP in guest_abi.h.)

#include <string>

namespace kavrel::guest_program {

// The one line saying which registrations of the index this program does not register, found
// before the guest runs; "" when it registers them all.
std::string UnregisteredNativesText();

}  // namespace kavrel::guest_program
