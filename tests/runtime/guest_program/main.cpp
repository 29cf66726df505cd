// The host of a translated guest program: lays the DOL's sections into guest RAM, turns each park loop (a
// function that is a branch to itself, or such a branch inside a function) into the end of the run,
// runs the program from the DOL's entry, then prints what the program wrote to its console buffer
// (at most its capacity; a longer length word is warned about on standard error) and the requested
// memory dumps.
//
//   guest-program [--dump-memory 0xADDRESS LENGTH]...
//
// Exit codes: 0 when the program parked or returned from its entry, 1 when the guest stopped (a
// jump to an address without translation, a trap, a system call, an access outside guest memory),
// its image could not be
// loaded, the runtime's sources registered an address twice or left out a registration the native
// index lists, 2 for bad options.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Errors.h"
#include "core/RethrowNamingFile.h"
#include "core/Text.h"
#include "core/image/DolFile.h"
#include "guest_abi/GuestAbiHarness.h"
#include "guest_program/GuestProgramFacts.h"
#include "guest_program/NativeChecks.h"
#include "interp/GuestMemory.h"

namespace {

namespace guest_abi = kavrel::guest_abi;
namespace interp = kavrel::testing::interp;
namespace image = kavrel::core::image;
using namespace kavrel::guest_program;

// Dumps are printed on one line each; a larger one is almost certainly a typo.
constexpr std::uint32_t MaxDumpLength = 1u << 20;

// Thrown by the stand-in of a park loop: the program is done.
struct Parked {};

void ParkStop(CpuContext*) {
    throw Parked{};
}

void RegisterParkStops() {
    // A park loop is registered as a native function (see run-guest), so every call of it, direct
    // or not, reaches the registry and stops here instead of entering its endless translated loop.
    for (std::size_t i = 0; i < GuestParkAddressCount; ++i) {
        if (GuestParkAddresses[i] != 0) guest_abi::Register(GuestParkAddresses[i], &ParkStop, false);
    }
}

struct Dump {
    std::uint32_t Address = 0;
    std::uint32_t Length = 0;
};

bool ParseDump(std::string_view address, std::string_view length, Dump& dump) {
    if (address.size() < 3 || address.size() > 10 || address[0] != '0' || (address[1] != 'x' && address[1] != 'X')) {
        return false;
    }
    std::uint32_t parsedLength = 0;
    if (!kavrel::core::TryParseHexUInt32(address.substr(2), dump.Address) ||
        length.empty() || length.find_first_not_of("0123456789") != std::string_view::npos ||
        !kavrel::core::TryParseUInt32(length, parsedLength) || parsedLength == 0 || parsedLength > MaxDumpLength) {
        return false;
    }
    dump.Length = parsedLength;
    return std::uint64_t{dump.Address} + dump.Length <= 0x100000000ull;
}

std::string Hex8(std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// Why the program cannot run with its registrations. A function of the runtime's sources that the
// build graph still translates, at an address the native index does not list, is not a graph
// emitted too early: the configure found the index written from these very sources, so the scan
// did not read that registration, and running the kavrel commands again would not list it.
std::string ConflictText(const guest_abi::RegistrationConflict& conflict) {
    if (!conflict.StaleGraphAddress || *GuestNativeIndex == '\0') return conflict.Text;
    for (std::size_t i = 0; i < GuestNativeFunctionCount; ++i) {
        const GuestNativeFunction& native = GuestNativeFunctions[i];
        if (native.Symbol != nullptr && native.Address == *conflict.StaleGraphAddress) return conflict.Text;
    }
    return "guest address 0x" + Hex8(*conflict.StaleGraphAddress) + " is replaced by " + conflict.Source +
           " of the runtime's sources, which the native index " + GuestNativeIndex +
           " written from them does not list, so the build graph translates it too: kavrel's scan does not read "
           "a registration made through a macro of your own or in a file the sources include from outside them "
           "(kavrel emit-native-index warns of each); write it out in one of the runtime's sources, then run "
           "kavrel emit-native-index, then kavrel translate-recursive with --output-metadata and kavrel "
           "emit-build-shards, then build";
}

// The console text the program wrote so far (none when the program has no console buffer), and the
// length its length word gives when that is more than the buffer holds (0 otherwise): the text is
// then cut to the capacity.
std::pair<std::string, std::uint32_t> ConsoleText(const interp::GuestMemory& memory) {
    std::string text;
    if (GuestConsoleBuffer == 0u) return {text, 0u};
    const std::uint32_t given = memory.Read32(GuestConsoleLength);
    const std::uint32_t length = std::min(given, GuestConsoleCapacity);
    text.reserve(length);
    for (std::uint32_t i = 0; i < length; ++i) text.push_back(static_cast<char>(memory.Read8(GuestConsoleBuffer + i)));
    return {text, given > GuestConsoleCapacity ? given : 0u};
}

int Usage(const char* message) {
    std::fprintf(stderr, "guest-program: %s\nUsage: guest-program [--dump-memory 0xADDRESS LENGTH]...\n", message);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Dump> dumps;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--help" || option == "-h") {
            std::printf("Usage: guest-program [--dump-memory 0xADDRESS LENGTH]...\n");
            return 0;
        }
        if (option != "--dump-memory") return Usage(("unknown option '" + std::string(option) + "'").c_str());
        if (i + 2 >= argc) return Usage("--dump-memory needs an address and a length");
        Dump dump;
        if (!ParseDump(argv[i + 1], argv[i + 2], dump)) {
            return Usage(("--dump-memory " + std::string(argv[i + 1]) + " " + argv[i + 2] +
                          ": expected an address in hex with 0x and a length from 1 to 1048576 bytes inside the "
                          "32-bit address space")
                             .c_str());
        }
        dumps.push_back(dump);
        i += 2;
    }

    try {
        const image::DolFile dol = image::DolFile::Load(GuestDol);
        // Only the DOL's sections are written; the rest of the window stays untouched zero pages.
        interp::GuestMemory memory = [&dol] {
            try {
                return interp::GuestMemory::FromDol(dol, GuestRamBase, GuestRamSize);
            } catch (const kavrel::core::Error&) {
                kavrel::core::RethrowNamingFile(GuestDol);
            }
        }();
        CpuContext context = guest_abi::MakeContext();
        // Two registrations of one address would run whichever the program happened to start last.
        if (const auto conflicts = guest_abi::RegistrationConflictRecords(); !conflicts.empty()) {
            std::fprintf(stderr, "guest-program: %s\n", ConflictText(conflicts.front()).c_str());
            return 1;
        }
        // A registration the index lists and the compiler left out (#if) would stop the run only
        // when the guest reaches it, part-way; say so now, naming each.
        if (const std::string unregistered = UnregisteredNativesText(); !unregistered.empty()) {
            std::fprintf(stderr, "guest-program: %s\n", unregistered.c_str());
            return 1;
        }
        RegisterParkStops();

        std::string failure;
        const auto started = std::chrono::steady_clock::now();
        {
            guest_abi::Session session(context, memory);
            // A park loop inside a function ends the run too (generated code reports each turn).
            guest_abi::SetStopAtParkLoops(true);
            try {
                guest_abi::InvokeAddress(dol.EntryPoint, &context);
            } catch (const Parked&) {
            } catch (const guest_abi::GuestParked&) {
            } catch (const std::exception& error) {
                failure = error.what();
            }
        }
        // For the speed benchmark: the run alone, without the process start and the image load.
        if (const char* timeFile = std::getenv("KAVREL_GUEST_RUN_TIME_FILE"); timeFile != nullptr && *timeFile != '\0') {
            if (std::FILE* out = std::fopen(timeFile, "w")) {
                std::fprintf(out, "%.9f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
                std::fclose(out);
            }
        }
        const auto [console, overlong] = ConsoleText(memory);
        std::fwrite(console.data(), 1, console.size(), stdout);
        if (overlong != 0u) {
            std::fflush(stdout);
            const std::string capacity = std::to_string(GuestConsoleCapacity);
            std::fprintf(stderr,
                         "guest-program: warning: the console length word at 0x%s is %s, above the console capacity "
                         "of %s bytes; the console text is cut to %s bytes\n",
                         Hex8(GuestConsoleLength).c_str(), std::to_string(overlong).c_str(), capacity.c_str(),
                         capacity.c_str());
        }
        if (!failure.empty()) {
            std::fflush(stdout);
            std::fprintf(stderr, "guest-program: the guest stopped: %s\n", failure.c_str());
            return 1;
        }
        // Every dump is read before any is printed, so a range outside guest memory prints none.
        std::string lines;
        for (const Dump& dump : dumps) {
            lines += Hex8(dump.Address) + ": ";
            for (std::uint32_t i = 0; i < dump.Length; ++i) {
                char digits[3];
                std::snprintf(digits, sizeof digits, "%02X", memory.Read8(dump.Address + i));
                lines += digits;
            }
            lines += "\n";
        }
        std::fwrite(lines.data(), 1, lines.size(), stdout);
        return 0;
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "guest-program: %s\n", error.what());
        return 1;
    }
}
