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
// The native index the program was built with ("" for none) and the functions it names, whose
// addresses the runtime's sources register: a call of one that nothing registered stops the run
// saying so. The first entry is a placeholder (address 0), so the array is never empty.
struct GuestNativeFunction {
    std::uint32_t Address;
    const char* Symbol;
    const char* SourceFile;
};
extern const char* const GuestNativeIndex;
extern const GuestNativeFunction GuestNativeFunctions[];
extern const std::size_t GuestNativeFunctionCount;

}  // namespace kavrel::guest_program
