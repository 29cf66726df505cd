#pragma once

// The host's check of the runtime's sources against the native index the program was built with
// (GuestProgramFacts.h): at start, that every registration the index lists is registered.

#include <string>

namespace kavrel::guest_program {

// The one line saying which registrations of the index this program does not register, found
// before the guest runs; "" when it registers them all.
std::string UnregisteredNativesText();

}  // namespace kavrel::guest_program
