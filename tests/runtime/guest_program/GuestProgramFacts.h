#pragma once

// The facts of one translated program that the host (main.cpp) needs: its image and memory window,
// its park loops and its console convention. Each program defines them in a small unit of its own
// that CMake writes (kavrel_guest_program in CMakeLists.txt), so the host compiles once for every
// program of a build tree.

#include <cstddef>
#include <cstdint>

namespace kavrel::guest_program {

// The DOL the program runs on.
extern const char* const GuestDol;
// The guest RAM window.
extern const std::uint32_t GuestRamBase;
extern const std::uint32_t GuestRamSize;
// The park loops; the first entry is 0 (no park loop), so the array is never empty.
extern const std::uint32_t GuestParkAddresses[];
extern const std::size_t GuestParkAddressCount;
// The console convention: buffer and length addresses, the buffer's capacity (0 for none).
extern const std::uint32_t GuestConsoleBuffer;
extern const std::uint32_t GuestConsoleLength;
extern const std::uint32_t GuestConsoleCapacity;

}  // namespace kavrel::guest_program
