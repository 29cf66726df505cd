#pragma once

// The one JSON writer of kavrel's output files. Reading goes through nlohmann-json; writing is ours
// so that the bytes are exactly the agreed ones:
//  - strings escape '\b' '\t' '\n' '\f' '\r' and '\\' with a backslash, and every other control
//    character, DEL, every non-ASCII character and the HTML-sensitive characters " & ' + < > `
//    as "\uXXXX" with upper-case hex digits (characters beyond the BMP as a surrogate pair; a byte
//    that is not valid UTF-8 as \uFFFD);
//  - compact form: no white space between tokens;
//  - indented form: two blanks per level, "key": value with one blank after the colon, one item
//    per line, empty containers written as {} and [], and the caller's line end between lines.
//
// The writer checks its own use (a value where a key is due, unbalanced containers) and throws
// InvalidOperationError, so a malformed document is never produced.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::core::output {

struct JsonWriterOptions {
    bool Indented = false;
    // Written between lines of the indented form.
    std::string NewLine = "\n";
};

class JsonWriter {
public:
    explicit JsonWriter(JsonWriterOptions options = {});

    void StartObject();
    void EndObject();
    void StartArray();
    void EndArray();
    void PropertyName(std::string_view name);

    void String(std::string_view value);
    void NullableString(const std::optional<std::string>& value);
    void Null();
    void Bool(bool value);
    void Number(std::int64_t value);
    void Number(std::uint64_t value);
    void Number(std::int32_t value) { Number(static_cast<std::int64_t>(value)); }
    void Number(std::uint32_t value) { Number(static_cast<std::uint64_t>(value)); }

    // The document written so far; Complete() checks that it is one whole value.
    const std::string& Text() const noexcept { return text_; }
    std::string Complete();
    // Hands the text written so far to `sink` and forgets it, so that a long document is written
    // out piece by piece; the writer goes on where it was.
    template <class Sink>
    void Flush(Sink&& sink) {
        sink(std::string_view(text_));
        text_.clear();
    }

    // Appends the escaped form of a UTF-8 text (without the quotes).
    static void AppendEscaped(std::string& out, std::string_view utf8);

private:
    struct Level {
        bool IsObject = false;
        bool HasItems = false;
        bool AfterName = false;
    };

    void BeforeValue();
    void NewLineAndIndent(std::size_t depth);

    JsonWriterOptions options_;
    std::string text_;
    std::vector<Level> levels_;
    bool rootWritten_ = false;
};

}  // namespace kavrel::core::output
