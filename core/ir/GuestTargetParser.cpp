/*
 * Reads guest addresses out of IR call targets, block labels and plain hex text. Each parser
 * recognises a prefix ("0x", "func_" or "loc_") with the local helpers and hands the rest to
 * ParseDigits. ParseDigits leaves the address 0 on any failure, so every false or empty result
 * comes with address 0. Every parser except TryParseHexPrefixedAddress trims first. The
 * call-target checks build on TryParseAddress and add looser spellings and decimal numbers.
 */
#include "core/ir/GuestTargetParser.h"

#include <string>

#include "core/ConsoleText.h"
#include "core/Errors.h"
#include "core/Text.h"

namespace kavrel::core::ir {
namespace {

bool HasHexPrefix(std::string_view text) noexcept {
    // Looks at the raw first two characters; callers that want leading blanks skipped trim before
    // calling.
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// A word prefix such as "func_" or "loc_": the letters in any case, then exactly "_".
bool HasWordPrefix(std::string_view text, std::string_view word) noexcept {
    // The size check comes first, so the substr and the index of the underscore stay in range;
    // "func" alone or "func-1" fails.
    return text.size() >= word.size() + 1 && EqualsOrdinalIgnoreCase(text.substr(0, word.size()), word) &&
           text[word.size()] == '_';
}

// The digits after a prefix. They may still carry the blanks that hex parsing tolerates, so
// "0x 1F" reads as 0x1F, like the number parser it mirrors.
bool ParseDigits(std::string_view digits, std::uint32_t& address) noexcept {
    // An empty digit run is rejected explicitly, so a bare "0x" or "func_" is false.
    if (digits.empty() || !TryParseHexUInt32(digits, address)) {
        address = 0;
        return false;
    }
    return true;
}

}  // namespace

bool GuestTargetParser::TryParseAddress(std::string_view text, std::uint32_t& address) noexcept {
    // Reset up front, so every false return below leaves the address 0.
    address = 0;
    if (IsNullOrWhiteSpace(text)) {
        return false;
    }
    const std::string_view trimmed = TrimView(text);
    if (HasHexPrefix(trimmed)) {
        return ParseDigits(trimmed.substr(2), address);
    }
    if (HasWordPrefix(trimmed, "func")) {
        // Skips five characters: the word "func" plus the underscore that HasWordPrefix checked.
        return ParseDigits(trimmed.substr(5), address);
    }
    return false;
}

bool GuestTargetParser::TryParseHexAddress(std::string_view text, std::uint32_t& address) noexcept {
    address = 0;
    if (IsNullOrWhiteSpace(text)) {
        return false;
    }
    std::string_view trimmed = TrimView(text);
    if (HasHexPrefix(trimmed)) {
        // The prefix is optional, so "1F" and "0x1F" both read as 0x1F.
        trimmed.remove_prefix(2);
    }
    return ParseDigits(trimmed, address);
}

std::string GuestTargetParser::FunctionTargetName(std::uint32_t address) { return "func_" + FormatHex8(address); }

bool GuestTargetParser::TryParseHexPrefixedAddress(std::string_view text, std::uint32_t& address) noexcept {
    address = 0;
    // No trimming here, so " 0x10" is false, while blanks after the prefix are still left to the
    // hex parser.
    return HasHexPrefix(text) && ParseDigits(text.substr(2), address);
}

std::uint32_t GuestTargetParser::ParseHexAddress(std::string_view text) {
    std::uint32_t address = 0;
    if (!TryParseHexAddress(text, address)) {
        // Message for a failed parse; the text is quoted through ConsoleText::Quote.
        throw FormatError("'" + ConsoleText::Quote(text) + "' is not a hexadecimal guest address.");
    }
    return address;
}

std::optional<std::uint32_t> GuestTargetParser::TryParseLocalLabelAddress(std::string_view text) noexcept {
    if (IsNullOrWhiteSpace(text)) {
        return std::nullopt;
    }
    const std::string_view trimmed = TrimView(text);
    std::uint32_t address = 0;
    if (HasHexPrefix(trimmed)) {
        // Once a hex prefix is seen, bad digits are final and the loc_ form is not tried.
        if (ParseDigits(trimmed.substr(2), address)) {
            return address;
        }
        return std::nullopt;
    }
    // Skips four characters, "loc" plus its underscore.
    if (HasWordPrefix(trimmed, "loc") && ParseDigits(trimmed.substr(4), address)) {
        return address;
    }
    return std::nullopt;
}

bool GuestTargetParser::IsGuestCallTarget(std::string_view target) noexcept {
    if (IsNullOrWhiteSpace(target)) return false;
    std::uint32_t address = 0;
    if (TryParseAddress(target, address)) return true;
    // A hex prefix with digits that do not parse, such as "0xZZ", still counts as a guest target
    // rather than a helper name.
    if (HasHexPrefix(TrimView(target))) return true;
    // Checks the untrimmed text, so "func_" must be at the very start; anything may follow it.
    return target.size() > 4 && StartsWithOrdinalIgnoreCase(target, "func") && target[4] == '_';
}

bool GuestTargetParser::IsGuestOrDecimalCallTarget(std::string_view target) noexcept {
    if (IsGuestCallTarget(target)) return true;
    std::int64_t number = 0;
    // Falls back to a signed 64-bit decimal parse; any number that parses counts, even one wider
    // than 32 bits.
    return TryParseInt64(target, number);
}

std::optional<std::uint32_t> GuestTargetParser::TryParseCallAddress(std::string_view target) noexcept {
    std::uint32_t address = 0;
    if (TryParseAddress(target, address)) return address;
    // The unsigned parse runs first, so 4294967295 reads as itself; -1 then goes through the
    // signed parse and becomes 0xFFFFFFFF.
    if (TryParseUInt32(target, address)) return address;
    std::int32_t signedAddress = 0;
    if (TryParseInt32(target, signedAddress)) return static_cast<std::uint32_t>(signedAddress);
    return std::nullopt;
}

}  // namespace kavrel::core::ir
