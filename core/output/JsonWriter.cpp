/*
 * Builds JSON text into one growing string, one call per token, in document order. A stack of
 * Level records holds each open container: whether it is an object, whether it has items yet, and
 * whether a member name still waits for its value. BeforeValue and PropertyName read that stack to
 * place commas and indentation, and to throw on misuse. AppendEscaped turns UTF-8 into the escaped
 * form: DecodeUtf8 validates multi-byte sequences and AppendUnitEscape writes one UTF-16 unit as
 * four hex digits. Complete requires an empty stack and one written root, then moves the text out;
 * Flush may empty it earlier.
 */
#include "core/output/JsonWriter.h"

#include "core/Errors.h"

#include <charconv>
#include <utility>

namespace kavrel::core::output {

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

void AppendUnitEscape(std::string& out, std::uint32_t unit) {
    out += "\\u";
    out += HexDigits[(unit >> 12) & 0xFu];
    out += HexDigits[(unit >> 8) & 0xFu];
    out += HexDigits[(unit >> 4) & 0xFu];
    out += HexDigits[unit & 0xFu];
}

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when it is not well formed
// (overlong forms, surrogates and values above U+10FFFF are not well formed).
std::size_t DecodeUtf8(std::string_view text, std::size_t i, std::uint32_t& codePoint) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = byte(i);
    std::size_t length = 0;
    std::uint32_t value = 0;
    std::uint32_t minimum = 0;
    // 0xC0 and 0xC1 could only start overlong two-byte forms, and leads from 0xF5 up would exceed
    // U+10FFFF. Continuation bytes 0x80–0xBF as a lead also fall to the final branch and give 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1Fu, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0Fu, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07u, minimum = 0x10000;
    } else {
        return 0;
    }
    // Checked before any continuation byte is read, so a sequence cut off at the end of the text
    // gives 0 instead of reading past it.
    if (text.size() - i < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const std::uint8_t next = byte(i + k);
        if ((next & 0xC0u) != 0x80u) return 0;
        value = (value << 6) | (next & 0x3Fu);
    }
    // E0 80 80 decodes to 0, below 0x800, so it is overlong; ED A0 80 gives 0xD800, a surrogate;
    // F4 90 80 80 gives 0x110000, which is out of range. All three return 0.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    codePoint = value;
    return length;
}

bool IsPlainAscii(char c) noexcept {
    // Where char is signed, bytes from 0x80 up are negative and caught by the first test; where it
    // is unsigned, they exceed 0x7E. Either way DEL and non-ASCII bytes fall through.
    if (c < 0x20 || c > 0x7E) return false;
    switch (c) {
        case '"':
        case '&':
        case '\'':
        case '+':
        case '<':
        case '>':
        case '\\':
        case '`':
            return false;
        default:
            return true;
    }
}

}  // namespace

JsonWriter::JsonWriter(JsonWriterOptions options) : options_(std::move(options)) {}

void JsonWriter::AppendEscaped(std::string& out, std::string_view utf8) {
    std::size_t i = 0;
    while (i < utf8.size()) {
        const char c = utf8[i];
        if (IsPlainAscii(c)) {
            out += c;
            ++i;
            continue;
        }
        switch (c) {
            case '\b': out += "\\b"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\f': out += "\\f"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            default: break;
        }
        if (static_cast<std::uint8_t>(c) < 0x80) {
            AppendUnitEscape(out, static_cast<std::uint8_t>(c));
            ++i;
            continue;
        }
        std::uint32_t codePoint = 0;
        const std::size_t length = DecodeUtf8(utf8, i, codePoint);
        if (length == 0) {
            AppendUnitEscape(out, 0xFFFD);
            ++i;
            continue;
        }
        // Split into a surrogate pair. For U+1F600, v = 0xF600, so the high unit is 0xD800 + 0x3D
        // = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
        if (codePoint >= 0x10000) {
            const std::uint32_t v = codePoint - 0x10000;
            AppendUnitEscape(out, 0xD800 + (v >> 10));
            AppendUnitEscape(out, 0xDC00 + (v & 0x3FFu));
        } else {
            AppendUnitEscape(out, codePoint);
        }
        i += length;
    }
}

void JsonWriter::NewLineAndIndent(std::size_t depth) {
    text_ += options_.NewLine;
    text_.append(depth * 2, ' ');
}

// In an object, PropertyName has already written the comma and indentation, so only the pending
// name is cleared. In an array, a comma precedes every item but the first.
void JsonWriter::BeforeValue() {
    if (levels_.empty()) {
        if (rootWritten_) throw InvalidOperationError("A JSON document holds one root value.");
        rootWritten_ = true;
        return;
    }
    Level& level = levels_.back();
    if (level.IsObject) {
        if (!level.AfterName) throw InvalidOperationError("A JSON object member needs a name before its value.");
        level.AfterName = false;
        return;
    }
    if (level.HasItems) text_ += ',';
    // Items sit one level deeper than their bracket: with one array open the depth is 1, giving
    // two blanks.
    if (options_.Indented) NewLineAndIndent(levels_.size());
    level.HasItems = true;
}

void JsonWriter::PropertyName(std::string_view name) {
    // Also refuses a second name while the first still waits for its value.
    if (levels_.empty() || !levels_.back().IsObject || levels_.back().AfterName) {
        throw InvalidOperationError("A JSON member name is only valid inside an object, before its value.");
    }
    Level& level = levels_.back();
    if (level.HasItems) text_ += ',';
    if (options_.Indented) NewLineAndIndent(levels_.size());
    text_ += '"';
    AppendEscaped(text_, name);
    text_ += options_.Indented ? "\": " : "\":";
    level.HasItems = true;
    level.AfterName = true;
}

void JsonWriter::StartObject() {
    BeforeValue();
    text_ += '{';
    // Fields in order: IsObject, HasItems, AfterName.
    levels_.push_back(Level{true, false, false});
}

void JsonWriter::StartArray() {
    BeforeValue();
    text_ += '[';
    levels_.push_back(Level{false, false, false});
}

void JsonWriter::EndObject() {
    if (levels_.empty() || !levels_.back().IsObject || levels_.back().AfterName) {
        throw InvalidOperationError("No JSON object is open for its end, or its last member has no value.");
    }
    // The closing bracket is indented to the parent depth after the pop. A container without items
    // gets no line break, so it stays "{}" or "[]".
    const bool hasItems = levels_.back().HasItems;
    levels_.pop_back();
    if (options_.Indented && hasItems) NewLineAndIndent(levels_.size());
    text_ += '}';
}

void JsonWriter::EndArray() {
    if (levels_.empty() || levels_.back().IsObject) {
        throw InvalidOperationError("No JSON array is open for its end.");
    }
    const bool hasItems = levels_.back().HasItems;
    levels_.pop_back();
    if (options_.Indented && hasItems) NewLineAndIndent(levels_.size());
    text_ += ']';
}

void JsonWriter::String(std::string_view value) {
    BeforeValue();
    text_ += '"';
    AppendEscaped(text_, value);
    text_ += '"';
}

void JsonWriter::NullableString(const std::optional<std::string>& value) {
    if (value) {
        String(std::string_view(*value));
    } else {
        Null();
    }
}

void JsonWriter::Null() {
    BeforeValue();
    text_ += "null";
}

void JsonWriter::Bool(bool value) {
    BeforeValue();
    text_ += value ? "true" : "false";
}

void JsonWriter::Number(std::int64_t value) {
    BeforeValue();
    // Both 64-bit extremes need at most 20 characters ("-9223372036854775808",
    // "18446744073709551615"), so to_chars always fits in 24.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    text_.append(digits, result.ptr);
}

void JsonWriter::Number(std::uint64_t value) {
    BeforeValue();
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    text_.append(digits, result.ptr);
}

// Returns only what was not already handed to Flush. Because rootWritten_ stays true and the stack
// stays empty, any further value throws as a second root.
std::string JsonWriter::Complete() {
    if (!levels_.empty() || !rootWritten_) {
        throw InvalidOperationError("The JSON document is incomplete.");
    }
    return std::move(text_);
}

}  // namespace kavrel::core::output
