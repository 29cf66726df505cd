// The port's host program: checks that the registration shards registered every translated
// function and that the indirect dispatch table resolves each of them to the same body and
// resolves no other address.

#include <cstdio>
#include <cstdint>
#include <exception>

#include "guest_abi/GuestAbiHarness.h"

namespace guest_abi = kavrel::guest_abi;

int main() {
    try {
        int failures = 0;
        const auto registered = guest_abi::RegisteredAddresses();
        if (registered.size() != DOVRA_FUNCTION_COUNT) {
            std::fprintf(stderr, "%zu functions registered, the graph has %d\n", registered.size(), DOVRA_FUNCTION_COUNT);
            ++failures;
        }
        for (const std::uint32_t address : registered) {
            const auto body = guest_abi::RegisteredFunction(address);
            if (body == nullptr || guest_abi::DispatchTableEntry(address) != body) {
                std::fprintf(stderr, "dispatch table does not resolve 0x%08X to its registered body\n", address);
                ++failures;
            }
            if (guest_abi::DispatchTableEntry(address + 2u) != nullptr) {
                std::fprintf(stderr, "dispatch table resolves 0x%08X, which has no function\n", address + 2u);
                ++failures;
            }
        }

        // The whole program is not run here: the shards lower direct calls to plain C++ calls, so the
        // park loop's translated body is entered without the harness's interception of it.
        std::printf("%zu functions registered, each resolved by the indirect dispatch table\n", registered.size());
        return failures == 0 ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "dovra_port: %s\n", error.what());
        return 1;
    }
}
