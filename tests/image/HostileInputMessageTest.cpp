// Errors raised by hostile function maps and DOL headers read from disk: the message names the
// file and the line or section, says which value is wrong, stays one short line whatever the input
// holds, and keeps the error's category (callers catch by category).

#include "core/Errors.h"
#include "core/Text.h"
#include "core/image/DolFile.h"
#include "core/image/FunctionMap.h"
#include "core/image/ProgramImageBuilder.h"

#include "DolTestBuilder.h"

#include "support/ProcessRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <typeinfo>

namespace kavrel::core::image {
namespace {

using testing::DolTestBuilder;

// Bytes: a quoted excerpt of 80 two-byte letters, a temporary path and the text around them.
constexpr std::size_t LongestMessage = 400;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the loader opens it; opening it truncates any bytes left by the previous case.
void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs `action`, which must fail with an error of category E, and returns its message.
template <typename E>
std::string FailureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const E& error) {
        return error.what();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "wrong category " << typeid(error).name() << ": " << error.what();
        return "";
    }
    ADD_FAILURE() << "nothing was thrown";
    return "";
}

// Only C0 controls (including tab and newline) and DEL are rejected. Bytes of 0x80 and above pass,
// so multi-byte UTF-8 letters are allowed, while a C1 control such as U+0085 must appear as
// escaped text.
void ExpectShortAndPrintable(const std::string& message) {
    // The failure output is cut to the limit so a runaway message cannot flood the log.
    EXPECT_LE(message.size(), LongestMessage) << message.substr(0, LongestMessage);
    EXPECT_TRUE(std::none_of(message.begin(), message.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        << message.substr(0, LongestMessage);
}

TEST(HostileInputMessageTest, FunctionMapLinesAreQuotedShortAndEscaped) {
    const kavrel::testing::TempDirectory directory;
    const std::string path = (directory.Path() / "game.map").string();
    // A valid first line shows that parsing continues past good entries and that the reported line
    // number counts them.
    const std::string prefix = "80003100 ok\n";  // the bad line is line 2
    const std::string Hint = " The map takes addresses in hexadecimal without 0x, then a name: '80003100 _start'.";
    const std::string tail = "' does not start with a hexadecimal address." + Hint;
    // 80 characters is the excerpt limit. Exactly 80 are quoted whole; 81 or more are cut to the
    // first 80 followed by "...".
    const std::string eighty(80, 'z');
    struct Case {
        const char* Name;
        std::string Line;
        std::string Quoted;  // what the message shows between the quotes
    };
    // The control-character case passes an explicit length of 10 because the embedded NUL would
    // otherwise end the literal after "x". Each control is expected in escaped form: NUL as \0,
    // bell as \x07, ESC as \x1B, DEL as \x7F, tab as \t.
    const Case cases[] = {
        {"4 MiB line", std::string(4 << 20, 'z'), eighty + "..."},
        {"exactly 80 characters", eighty, eighty},
        {"81 characters", eighty + "y", eighty + "..."},
        {"NUL, bell, escape, DEL and tab", std::string("x\0\a\x1B[2J\x7F\tq", 10), "x\\0\\x07\\x1B[2J\\x7F\\tq"},
        {"C1 control", "x\u0085y", "x\\u0085y"},
        // Characters, not bytes: 100 two-byte letters are cut after the 80th letter.
        {"multi-byte letters", [] {
             std::string s;
             // 100 two-byte letters are 200 bytes; the expected excerpt is 80 letters, or 160
             // bytes, plus "...".
             for (int i = 0; i < 100; ++i) s += "\u00E9";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 80; ++i) s += "\u00E9";
             return s + "...";
         }()},
        // Bytes that are not UTF-8 were already replaced when the file was decoded.
        {"ill-formed UTF-8", "x\xFF\xC0y", "x\uFFFD\uFFFDy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case overwrites the same file, and the bad line gets its own newline so that only
        // its content decides the quoted excerpt.
        WriteFile(path, prefix + c.Line + "\n");
        const std::string message = FailureOf<InvalidDataError>([&] { FunctionMap::Load(path); });
        EXPECT_EQ(message, "Invalid function map entry at " + path + ":2: '" + c.Quoted + tail);
        ExpectShortAndPrintable(message);
    }

    // Lines handed over in memory are quoted the same way, undecoded bytes included.
    const std::string raw[] = {"80003100 ok", "", "\xFF\x80zz"};
    EXPECT_EQ(FailureOf<InvalidDataError>([&] { FunctionMap::Parse(raw, "maps/game.map"); }),
              "Invalid function map entry at maps/game.map:3: '\\xFF\\x80zz" + tail);
    // Far down a long file, the line number is still right.
    std::string many;
    for (int i = 0; i < 100000; ++i) many += "80003100 f\n";
    WriteFile(path, many + "\x01");
    EXPECT_EQ(FailureOf<InvalidDataError>([&] { FunctionMap::Load(path); }),
              "Invalid function map entry at " + path + ":100001: '\\x01" + tail);
}

TEST(HostileInputMessageTest, DolHeadersNameTheFileSectionFieldAndValues) {
    const kavrel::testing::TempDirectory directory;
    const std::string path = (directory.Path() / "game.dol").string();
    const std::string overflow = " Arithmetic operation resulted in an overflow.";
    // Each category selects the matching FailureOf instantiation in the switch below, so a message
    // with the right text but the wrong category still fails.
    enum class Category { Overflow, InvalidData, EndOfStream };
    struct Case {
        const char* Name;
        std::string Bytes;
        Category Expected;
        std::string Message;  // after "<path>: "
    };
    // Sizes of exactly 0x80000000 are rejected as 2 GiB or more. 0xFFFFFFF8 + 0x10 = 0x100000008
    // needs more than 32 bits. A size of 0x7FFFFFFF passes the size check but the file lacks the
    // bytes, giving InvalidData. A header cut to 0xDA bytes leaves only 2 of the 4 bytes at 0xD8.
    const Case cases[] = {
        {"text size of 2 GiB", DolTestBuilder().RawText(1, 0x100, 0x80003100, 0x80000000).Build(), Category::Overflow,
         "DOL text section 1 (.text): size 0x80000000 is 2 GiB or more." + overflow},
        {"data size of 4 GiB - 1", DolTestBuilder().RawData(5, 0x100, 0x80400000, 0xFFFFFFFF).Build(),
         Category::Overflow, "DOL data section 5 (.data): size 0xFFFFFFFF is 2 GiB or more." + overflow},
        {"data section ending past 4 GiB",
         DolTestBuilder().Data(3, 0xFFFFFFF8, DolTestBuilder::Bytes(0x10, 1)).Build(), Category::Overflow,
         "DOL data section 3 (.dtors): address 0xFFFFFFF8 + size 0x00000010 ends beyond 0xFFFFFFFF." + overflow},
        {"BSS ending past 4 GiB", DolTestBuilder().Bss(0xFFFFFF00, 0x100).Build(), Category::Overflow,
         "DOL BSS range: address 0xFFFFFF00 + size 0x00000100 ends beyond 0xFFFFFFFF." + overflow},
        {"section past the end of the file", DolTestBuilder().RawText(0, 0x100, 0x80003100, 0x7FFFFFFF).Build(),
         Category::InvalidData, "Section at file offset 0x100 is truncated; expected 2147483647 bytes."},
        {"file ending inside the header", DolTestBuilder().Build().substr(0, 0xDA), Category::EndOfStream,
         "Expected 4 bytes at 0xD8, but the stream ended early."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteFile(path, c.Bytes);
        const auto load = [&] { DolFile::Load(path); };
        std::string message;
        switch (c.Expected) {
            case Category::Overflow: message = FailureOf<OverflowError>(load); break;
            case Category::InvalidData: message = FailureOf<InvalidDataError>(load); break;
            case Category::EndOfStream: message = FailureOf<EndOfStreamError>(load); break;
        }
        // Load prefixes each header message with the file path and ": ".
        EXPECT_EQ(message, path + ": " + c.Message);
        ExpectShortAndPrintable(message);
    }

    // The original error, without the file, stays reachable as the inner error.
    WriteFile(path, DolTestBuilder().Bss(0xFFFFFF00, 0x100).Build());
    // The BSS-overflow file again; the outer error carries the path, while Inner() must rethrow as
    // the same category with the message that has no path.
    try {
        DolFile::Load(path);
        ADD_FAILURE() << "nothing was thrown";
    } catch (const OverflowError& error) {
        ASSERT_NE(error.Inner(), nullptr);
        EXPECT_THROW(std::rethrow_exception(error.Inner()), OverflowError);
        EXPECT_EQ(ExceptionMessage(error.Inner()),
                  "DOL BSS range: address 0xFFFFFF00 + size 0x00000100 ends beyond 0xFFFFFFFF." + overflow);
    }
}

// The DOL loads from a memory stream, so the path shown in messages comes only from the argument
// passed to Build.
TEST(HostileInputMessageTest, ImageErrorsNameTheFileSectionAndValues) {
    const std::string path = "discs/game.dol";
    struct Case {
        const char* Name;
        std::string Bytes;
        uint32_t Base;
        std::string Message;
    };
    // 0x7FFFFFF0 is 0x10 below the base. 0xF0000000 − 0x70000000 = 0x80000000, exactly 2 GiB above
    // it, and that distance is rejected too.
    const Case cases[] = {
        {"text below the RAM base", DolTestBuilder().Text(1, 0x7FFFFFF0, DolTestBuilder::Bytes(0x10, 1)).Build(),
         0x80000000,
         "DOL text section 1 (.text): address 0x7FFFFFF0 lies below the RAM base 0x80000000. Arithmetic operation "
         "resulted in an overflow."},
        {"data 2 GiB above the RAM base", DolTestBuilder().Data(4, 0xF0000000, DolTestBuilder::Bytes(4, 1)).Build(),
         0x70000000,
         "DOL data section 4 (.rodata): address 0xF0000000 lies 2 GiB or more above the RAM base 0x70000000. "
         "Arithmetic operation resulted in an overflow."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::istringstream stream(c.Bytes);
        const DolFile dol = DolFile::Load(stream);
        const std::string message =
            FailureOf<OverflowError>([&] { ProgramImageBuilder::Build(dol, c.Base, 0x01800000, path); });
        EXPECT_EQ(message, path + ": " + c.Message);
        ExpectShortAndPrintable(message);
    }
    // The message the design fixes stays whole after the file.
    std::istringstream stream(DolTestBuilder().Text(1, 0x81FFFFF0, DolTestBuilder::Bytes(0x20, 1)).Build());
    // Offset 0x1FFFFF0 = 33554416 plus 0x20 gives end 33554448, past the window of 0x02000000 =
    // 33554432 bytes. This is the spill error, an InvalidOperationError, with the path prepended.
    const DolFile dol = DolFile::Load(stream);
    EXPECT_EQ(FailureOf<InvalidOperationError>([&] { ProgramImageBuilder::Build(dol, 0x80000000, 0x02000000, path); }),
              path + ": DOL section .text spills outside RAM window (offset 33554416, end 33554448)");
}

}  // namespace
}  // namespace kavrel::core::image
