#include "guest_program/NativeChecks.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "guest_program/GuestProgramFacts.h"

namespace kavrel::guest_program {

namespace guest_abi = kavrel::guest_abi;

namespace {

std::string Hex8(std::uint32_t value) {
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// "a", "a and b", "a, b and c".
std::string Listed(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) text += i + 1 == items.size() ? " and " : ", ";
        text += items[i];
    }
    return text;
}

// The registered function of each precise native's slot, filled before the run and only read
// during it.
std::vector<guest_abi::SourceFunction> checkedFunctions;

// "r3": a prefix, a number and a suffix (appended: g++ 12 warns wrongly on a literal + a temporary string,
// GCC bug 105329).
std::string Numbered(const char* prefix, std::uint32_t number, const char* suffix) {
    std::string text = prefix;
    text += std::to_string(number);
    text += suffix;
    return text;
}

// The registers the checked function wrote outside its effects, as the guest names them. The scan
// misread a body the porter wrote as they meant to: what they can do is report it, and meanwhile
// give the function the complete effect in the form the README documents, which no scan can misread.
[[noreturn]] void StopWrittenOutside(std::size_t slot, const std::vector<std::string>& written) {
    const guest_abi::SourceFunction& function = checkedFunctions[slot];
    const std::string registers = Listed(written);
    const std::string held =
        written.size() == 1 ? std::string("the ") + registers + " they held" : std::string("the values they held");
    throw guest_abi::GuestStop(
        std::string(function.Name) + " (" + function.File + ":" + std::to_string(function.Line) +
        "), a native function whose effects the native index " + GuestNativeIndex + " calls precise, wrote " +
        registers + ", which those effects do not list, so its callers would go on with " + held +
        " before the call: kavrel emit-native-index misread its body; report the body to kavrel's developers, and "
        "meanwhile give the function the complete effect (callers then hand over and take back every register): "
        "write (void)sizeof(CpuContext); in its body, then run kavrel emit-native-index, then kavrel "
        "translate-recursive with --output-metadata and kavrel emit-build-shards, then build");
}

}  // namespace

void RunCheckedNative(std::size_t slot, CpuContext* ctx) {
    const GuestPreciseNative& native = GuestPreciseNatives[slot];
    // The registers as they were, then as the function may have left them: those it may write are
    // taken from after the call, so one comparison of the whole tells whether it wrote any other.
    std::uint32_t gpr[32];
    PPC_FPR fpr[32];
    std::uint32_t gqr[8];
    std::memcpy(gpr, ctx->gpr, sizeof gpr);
    std::memcpy(fpr, ctx->fpr, sizeof fpr);
    // Precise effects never write a GQR, and callers keep the GQR values they know across the call.
    std::memcpy(gqr, ctx->gqr, sizeof gqr);
    const std::uint32_t cr = ctx->cr;
    const std::uint32_t xer = ctx->xer;
    const std::uint32_t ctr = ctx->ctr;
    const std::uint32_t lr = ctx->lr;
    checkedFunctions[slot].Function(ctx);

    for (std::uint32_t bits = native.GprWrites; bits != 0; bits &= bits - 1) {
        const int i = std::countr_zero(bits);
        gpr[i] = ctx->gpr[i];
    }
    for (std::uint32_t bits = native.FprWrites; bits != 0; bits &= bits - 1) {
        const int i = std::countr_zero(bits);
        fpr[i] = ctx->fpr[i];
    }
    // CR field n is the n-th nibble from the top.
    std::uint32_t crWrites = 0;
    for (std::uint32_t field = 0; field < 8; ++field) {
        if ((native.CrFieldWrites >> field) & 1u) crWrites |= 0xF0000000u >> (4 * field);
    }
    const std::uint32_t crOutside = (ctx->cr ^ cr) & ~crWrites;
    const bool xerOutside = ctx->xer != xer && !native.WritesXer;
    const bool ctrOutside = ctx->ctr != ctr && !native.WritesCtr;
    const bool lrOutside = ctx->lr != lr && !native.WritesLr;
    // Comparisons of memory: about 20 ns a call (loops over the registers, compared or OR-ed one by
    // one, took two to three times as long).
    if (std::memcmp(gpr, ctx->gpr, sizeof gpr) == 0 && std::memcmp(fpr, ctx->fpr, sizeof fpr) == 0 &&
        std::memcmp(gqr, ctx->gqr, sizeof gqr) == 0 && crOutside == 0 && !xerOutside && !ctrOutside && !lrOutside)
        [[likely]] {
        return;
    }

    std::vector<std::string> written;
    for (std::uint32_t i = 0; i < 32; ++i) {
        if (ctx->gpr[i] != gpr[i]) written.push_back(Numbered("r", i, ""));
    }
    for (std::uint32_t i = 0; i < 32; ++i) {
        if (ctx->fpr[i].raw != fpr[i].raw) written.push_back(Numbered("f", i, ""));
    }
    for (std::uint32_t field = 0; field < 8; ++field) {
        if ((crOutside << (4 * field)) >> 28 != 0) written.push_back(Numbered("cr", field, ""));
    }
    for (std::uint32_t i = 0; i < 8; ++i) {
        if (ctx->gqr[i] != gqr[i]) written.push_back(Numbered("gqr", i, ""));
    }
    if (xerOutside) written.push_back("XER");
    if (ctrOutside) written.push_back("CTR");
    if (lrOutside) written.push_back("LR");
    StopWrittenOutside(slot, written);
}

std::string UnregisteredNativesText() {
    std::vector<std::string> addresses;
    std::vector<std::string> functions;
    for (std::size_t i = 0; i < GuestNativeFunctionCount; ++i) {
        const GuestNativeFunction& native = GuestNativeFunctions[i];
        if (native.Symbol == nullptr || guest_abi::SourceFunctionAt(native.Address)) continue;
        const std::string address = Hex8(native.Address);
        if (addresses.empty() || addresses.back() != address) addresses.push_back(address);
        functions.push_back(std::string(native.Symbol) + " in " + native.SourceFile);
    }
    if (functions.empty()) return "";
    const bool one = addresses.size() == 1;
    return std::string("No function is registered for guest address") + (one ? " " : "es ") + Listed(addresses) +
           (one ? ", a native function" : ", native functions") + " of the runtime's sources (" + Listed(functions) +
           ", listed by the native index " + GuestNativeIndex + ") that this program does not register, found at " +
           "start, before the guest ran: build the runtime's sources into it (RUNTIME_SOURCES of " +
           "kavrel_guest_program) and check that " + (functions.size() > 1 ? "each" : "the") +
           " registration is compiled (not left out by #if)";
}

void InstallNativeEffectChecks() {
    checkedFunctions.assign(GuestPreciseNativeCount, guest_abi::SourceFunction{});
    for (std::size_t slot = 0; slot < GuestPreciseNativeCount; ++slot) {
        const GuestPreciseNative& native = GuestPreciseNatives[slot];
        if (native.Check == nullptr) continue;
        if (const auto function = guest_abi::SourceFunctionAt(native.Address)) {
            checkedFunctions[slot] = *function;
            guest_abi::ReplaceSourceFunction(native.Address, native.Check);
        }
    }
}

}  // namespace kavrel::guest_program
