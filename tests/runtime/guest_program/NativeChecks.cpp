/*
 * Lists the native functions named by the native index that none of the runtime's sources
 * registered, as one sentence for the host to print before the guest runs. Entries with no symbol
 * are skipped. Matching addresses that come one after another are collapsed into one. The wording
 * follows the counts: singular or plural for addresses, "the" or "each" for registrations.
 */
#include "guest_program/NativeChecks.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "guest_abi/GuestAbiHarness.h"
#include "guest_program/GuestProgramFacts.h"

namespace kavrel::guest_program {

namespace guest_abi = kavrel::guest_abi;

namespace {

std::string Hex8(std::uint32_t value) {
    // Eleven bytes hold "0x", eight hex digits and the terminating NUL.
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// "a", "a and b", "a, b and c".
std::string Listed(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // For three items, i = 1 adds ", " and i = 2 adds " and ", giving "a, b and c".
        if (i != 0) text += i + 1 == items.size() ? " and " : ", ";
        text += items[i];
    }
    return text;
}

}  // namespace

std::string UnregisteredNativesText() {
    std::vector<std::string> addresses;
    std::vector<std::string> functions;
    for (std::size_t i = 0; i < GuestNativeFunctionCount; ++i) {
        const GuestNativeFunction& native = GuestNativeFunctions[i];
        // An entry is reported only if it has a symbol and SourceFunctionAt finds nothing
        // registered at its address.
        if (native.Symbol == nullptr || guest_abi::SourceFunctionAt(native.Address)) continue;
        const std::string address = Hex8(native.Address);
        // Only the previous address is compared. Two unregistered symbols at 0x80003100 followed
        // by one at 0x80003200 give two addresses but three functions.
        if (addresses.empty() || addresses.back() != address) addresses.push_back(address);
        functions.push_back(std::string(native.Symbol) + " in " + native.SourceFile);
    }
    // An empty string means "nothing missing", so the caller can test for emptiness.
    if (functions.empty()) return "";
    const bool one = addresses.size() == 1;
    return std::string("No function is registered for guest address") + (one ? " " : "es ") + Listed(addresses) +
           (one ? ", a native function" : ", native functions") + " of the runtime's sources (" + Listed(functions) +
           ", listed by the native index " + GuestNativeIndex + ") that this program does not register, found at " +
           "start, before the guest ran: build the runtime's sources into it (RUNTIME_SOURCES of " +
           "kavrel_guest_program) and check that " + (functions.size() > 1 ? "each" : "the") +
           " registration is compiled (not left out by #if)";
}

}  // namespace kavrel::guest_program
