/*
 * Gives GuestAbiPrewarmReport its equality, hash and text form. Equality and the hash agree on the
 * doubles: NaN equals NaN and +0 equals -0, and the hash maps each such pair to one value.
 * ToString prints the doubles through FormatRoundTrip, which reshapes std::to_chars scientific
 * output into plain or E-notation text.
 */
#include "core/analysis/abi/GuestAbiPrewarmReport.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <string_view>

namespace kavrel::core::analysis::abi {

namespace {

// IEEE == is false for NaN against NaN, hence the second test; +0 == -0 already holds.
bool SameSeconds(double a, double b) noexcept { return a == b || (std::isnan(a) && std::isnan(b)); }

// The shortest round-trip text of a double in the invariant style: plain digits for decimal
// exponents from -4 to 14, otherwise "d.dddE+XX" with at least two exponent digits.
std::string FormatRoundTrip(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-\u221E" : "\u221E";
    char buffer[64];
    // Scientific to_chars with no precision gives the shortest round-trip digits as d.ddde±XX, for
    // example "1e-05" for 0.00001.
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const bool negative = text.front() == '-';
    const std::size_t e = text.find('e');
    std::string digits;
    // Gathers the significand digits without the sign or the point: "-2.5e+01" gives "25".
    for (char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    // from_chars does not accept a leading '+', so it is skipped; a '-' stays and is parsed.
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);

    std::string out = negative ? "-" : "";
    // Zero keeps its sign, because negative came from the text: -0.0 prints "-0".
    if (value == 0) {
        return out + "0";
    }
    // Exponents outside -4..14 use E notation with at least two exponent digits: "1e-05" becomes
    // "1E-05".
    if (exponent >= 15 || exponent < -4) {
        out += digits.front();
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += exponent < 0 ? "E-" : "E+";
        const std::string magnitude = std::to_string(exponent < 0 ? -exponent : exponent);
        if (magnitude.size() < 2) out += '0';
        return out + magnitude;
    }
    // A small negative exponent pads zeros after the point: "2.5e-04" gives "0.00025".
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        return out + digits;
    }
    const std::size_t integerDigits = static_cast<std::size_t>(exponent) + 1;
    // Short digits are padded with zeros to fill the integer part ("1.5e+03" gives "1500");
    // otherwise a point splits them ("1.25e+01" gives "12.5").
    if (digits.size() <= integerDigits) {
        return out + digits + std::string(integerDigits - digits.size(), '0');
    }
    return out + digits.substr(0, integerDigits) + "." + digits.substr(integerDigits);
}

void Combine(std::size_t& seed, std::size_t value) noexcept {
    // A hash_combine-style mix, so the order in which the fields are combined affects the result.
    seed ^= value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
}

}  // namespace

bool GuestAbiPrewarmReport::operator==(const GuestAbiPrewarmReport& other) const noexcept {
    return AddressCount == other.AddressCount && SameSeconds(PhaseASeconds, other.PhaseASeconds) &&
           SameSeconds(PhaseBSeconds, other.PhaseBSeconds) && PhaseBComputedCount == other.PhaseBComputedCount;
}

std::string GuestAbiPrewarmReport::ToString() const {
    return "GuestAbiPrewarmReport { AddressCount = " + std::to_string(AddressCount) +
           ", PhaseASeconds = " + FormatRoundTrip(PhaseASeconds) + ", PhaseBSeconds = " +
           FormatRoundTrip(PhaseBSeconds) + ", PhaseBComputedCount = " + std::to_string(PhaseBComputedCount) + " }";
}

std::size_t HashValue(const GuestAbiPrewarmReport& value) noexcept {
    // All NaNs hash alike, as they compare alike; +0 and -0 compare equal and hash alike too.
    const auto seconds = [](double s) -> std::size_t {
        if (std::isnan(s)) return 0x7FF8;
        return std::hash<double>{}(s == 0 ? 0.0 : s);
    };
    std::size_t seed = std::hash<std::int32_t>{}(value.AddressCount);
    Combine(seed, seconds(value.PhaseASeconds));
    Combine(seed, seconds(value.PhaseBSeconds));
    Combine(seed, std::hash<std::int32_t>{}(value.PhaseBComputedCount));
    return seed;
}

}  // namespace kavrel::core::analysis::abi
