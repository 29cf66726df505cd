#pragma once

// The two machine-readable comment lines every translated function's C++ file carries: the
// guest-ABI marker (a summary of the function's contract, kept verbatim in the build metadata)
// and the base registration line (entry, symbol, and whether the function preserves the
// non-volatile FPRs), which the build-shard writer reads back when the metadata lacks it and
// strips from the sources it aggregates.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/analysis/contracts/GuestAbiContract.h"

namespace kavrel::core::codegen {

struct BaseRegistration {
    std::uint32_t EntryPoint = 0;
    std::string Symbol{};
    bool PreservesNonvolatileFprs = true;
    std::uint32_t NonvolatileFprWriteMask = 0;

    bool operator==(const BaseRegistration&) const = default;
};

class GeneratedMarkers {
public:
    GeneratedMarkers() = delete;

    // "RECOMP_GUEST_ABI gpr_read=0x... ... fence=0" (no comment prefix, no line end).
    static std::string GuestAbi(const analysis::contracts::GuestAbiContract& contract);
    // "// RECOMP_REGISTRATION base 0x<entry> <symbol> preserves=<true|false> fpr_mask=0x<mask>".
    static std::string BaseRegistration(std::uint32_t entryPoint, std::string_view symbol,
                                        bool preservesNonvolatileFprs, std::uint32_t nonvolatileFprWriteMask);
    // The first registration line anywhere in `source`; InvalidDataError "Missing base
    // registration metadata in '<path>'." when there is none; the parsers' errors for a mask
    // wider than 32 bits.
    static codegen::BaseRegistration ReadBaseRegistration(std::string_view source, std::string_view sourcePath);
    // `source` without the lines that begin with "// RECOMP_REGISTRATION " (and their line ends).
    static std::string RemoveRegistrationLines(std::string_view source);
};

}  // namespace kavrel::core::codegen
