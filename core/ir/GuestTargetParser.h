#pragma once

// Reading guest addresses back out of IR names: call targets ("0x" + hex or "func_" + hex),
// block labels ("0x" + hex or the C++ form "loc_" + hex) and plain hex addresses. The digits are
// always an unsigned 32-bit hexadecimal number with optional surrounding blanks; more than 32 bits
// fails. Pure functions, safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::core::ir {

class GuestTargetParser {
public:
    GuestTargetParser() = delete;

    // A call target or symbol: "0x"/"0X" + hex, or "func_" (letters in any case) + hex, after
    // trimming white space. Anything else (a helper name, a bare number) is false with address 0.
    static bool TryParseAddress(std::string_view text, std::uint32_t& address) noexcept;

    // "func_" + X8: the call target (and default function name) TryParseAddress reads back.
    static std::string FunctionTargetName(std::uint32_t address);

    // Hex digits with an optional "0x"/"0X" prefix, after trimming white space.
    static bool TryParseHexAddress(std::string_view text, std::uint32_t& address) noexcept;

    // "0x"/"0X" at the very start (no trimming before it), then hex digits that may carry blanks:
    // the direct guest call targets leaf inlining accepts.
    static bool TryParseHexPrefixedAddress(std::string_view text, std::uint32_t& address) noexcept;

    // As TryParseHexAddress; FormatError "'<text>' is not a hexadecimal guest address." on failure.
    static std::uint32_t ParseHexAddress(std::string_view text);

    // A block label: "0x"/"0X" + hex, or "loc_" (letters in any case) + hex, after trimming.
    static std::optional<std::uint32_t> TryParseLocalLabelAddress(std::string_view text) noexcept;

    // A direct call to guest code rather than a runtime helper: an address TryParseAddress reads,
    // or anything spelled like one ("0x" after trimming, "func_" in any case) even when its digits
    // do not parse, so a malformed guest target is never mistaken for a helper.
    static bool IsGuestCallTarget(std::string_view target) noexcept;

    // IsGuestCallTarget, or a decimal integer (optional sign, surrounding blanks): the wider reading
    // of the GQR analyses and the emitter's GQR reloads, which take a numeric target as an address.
    static bool IsGuestOrDecimalCallTarget(std::string_view target) noexcept;

    // The address of such a target: TryParseAddress, else a decimal integer in the unsigned or the
    // signed 32-bit range (read as its 32 bits).
    static std::optional<std::uint32_t> TryParseCallAddress(std::string_view target) noexcept;
};

}  // namespace kavrel::core::ir
