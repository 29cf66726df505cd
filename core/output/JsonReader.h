#pragma once

// Typed reading of kavrel's own JSON files (the translation metadata, the runtime native index).
// nlohmann-json parses; this checks every value against the type its format gives it, so a file
// is either read whole or refused with one line naming the file and the item by its place in the
// document ("functions[3].build.symbol"):
//   <prefix>'<item>' must be <what it must be>.
//   <prefix>'<item>' is not a member of the <format name> format.
//   <prefix>'<item>' is missing.
// The prefix is the file's own (it names the file); every failure is an InvalidDataError. Text
// quoted from the file (an unknown key, the parser's message) is shortened and made printable.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kavrel::core::output {

// How one file words its errors.
struct JsonFileFormat {
    // Put before every message (for example "Invalid base translation output metadata in 'm.json': ").
    std::string MessagePrefix;
    // Named in the unknown-key message.
    std::string FormatName;
};

// Whether a member may be left out: an optional member that is absent reads as its type's default
// (false, 0, no text, no object or array); a required one is refused as missing.
enum class JsonMember { Optional, Required };

class JsonReader {
public:
    using Json = nlohmann::json;

    // The document; malformed text is an InvalidDataError of `messagePrefix` and the parser's
    // message (shortened: it quotes what it read).
    static Json Parse(std::string_view text, std::string_view messagePrefix);

    // One object of the document and its item path ("" for the root).
    JsonReader(const JsonFileFormat& format, const Json& object, std::string item);

    // The same format's reader of a nested object; fails when the value is not an object.
    JsonReader Nested(const Json& value, std::string item) const;
    // The reader of element `index` of an array member, which must be an object.
    JsonReader Element(const Json& array, std::string_view arrayItem, std::size_t index) const;

    // Refuses any key of the object that is not in `keys` (matched exactly, letter case included).
    void RequireOnly(std::initializer_list<std::string_view> keys) const;

    // The member's value, or null when an optional member is absent.
    const Json* Find(std::string_view key, JsonMember member) const;

    // A string; null (or an absent optional member) is no text.
    std::optional<std::string> String(std::string_view key, JsonMember member) const;
    bool Bool(std::string_view key, JsonMember member) const;
    // An integer of T's range ("must be a 32-bit integer", "a 64-bit integer", "an unsigned 32-bit
    // integer") or of [minimum, maximum] ("must be an integer from 0 to 255"); null is refused like
    // any other value that is not a number.
    template <typename T>
    T Integer(std::string_view key, JsonMember member) const {
        const Json* value = Find(key, member);
        return value == nullptr ? T{} : IntegerValue<T>(*value, Item(key));
    }
    template <typename T>
    T IntegerIn(std::string_view key, JsonMember member, T minimum, T maximum) const {
        const Json* value = Find(key, member);
        return value == nullptr ? T{} : IntegerValue<T>(*value, Item(key), minimum, maximum);
    }
    // An object or array member; null (or an absent optional member) gives null.
    const Json* Object(std::string_view key, JsonMember member) const;
    const Json* Array(std::string_view key, JsonMember member) const;

    // An integer value at `item` (an array element, say), of T's range or of [minimum, maximum].
    template <typename T>
    T IntegerValue(const Json& value, const std::string& item) const {
        return Checked<T>(value, item, std::numeric_limits<T>::lowest(), std::numeric_limits<T>::max(), true);
    }
    template <typename T>
    T IntegerValue(const Json& value, const std::string& item, T minimum, T maximum) const {
        return Checked<T>(value, item, minimum, maximum, false);
    }

    // The item path of a member of this object.
    std::string Item(std::string_view key) const;
    const std::string& ItemPath() const noexcept { return item_; }

    [[noreturn]] void Fail(const std::string& item, std::string_view what) const;

private:
    template <typename T>
    T Checked(const Json& value, const std::string& item, T minimum, T maximum, bool byType) const {
        static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
        if (value.is_number_unsigned()) {
            const auto number = value.get<std::uint64_t>();
            if (std::cmp_greater_equal(number, minimum) && std::cmp_less_equal(number, maximum)) {
                return static_cast<T>(number);
            }
        } else if (value.is_number_integer()) {
            const auto number = value.get<std::int64_t>();
            if (std::cmp_greater_equal(number, minimum) && std::cmp_less_equal(number, maximum)) {
                return static_cast<T>(number);
            }
        }
        Fail(item, byType ? TypeDescription(sizeof(T), std::is_signed_v<T>)
                          : "must be an integer from " + std::to_string(minimum) + " to " + std::to_string(maximum));
    }

    static std::string TypeDescription(std::size_t bytes, bool isSigned);

    const JsonFileFormat* format_;
    const Json* object_;
    std::string item_;
};

}  // namespace kavrel::core::output
