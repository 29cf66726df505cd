#pragma once

// The command line of kavrel: the five commands with their options, the usage text built from
// them, and the parser that turns the argument list into option values, flags, the first
// argument, whether help was asked for and the first mistake in what was typed.
//
// Options match exactly (ordinal, case-sensitive). Every command also accepts "--project <path>"
// and the help options "--help", "-h" and "-?".

#include "core/Errors.h"
#include "core/OrderedContainers.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::cli {

struct CommandOption {
    std::string Name;                   // as typed, e.g. "--outdir"
    std::optional<std::string> Value;   // placeholder shown in usage; none for a flag
    bool Required = false;              // shown without brackets

    bool operator==(const CommandOption&) const = default;
};

struct CommandSpecification {
    bool Known = false;
    std::optional<std::string> Positional;  // placeholder of the one positional argument
    std::vector<CommandOption> Options;     // in usage order

    bool operator==(const CommandSpecification&) const = default;
};

struct ParsedCommandLine {
    core::OrdinalOrderedMap<std::string> Values;  // option name -> its value
    core::OrdinalOrderedSet Flags;
    // The first argument after the command that is not a leading "--project" (where
    // translate-recursive looks for its start address), whatever it is.
    std::optional<std::string> FirstArgument;
    // The arguments that are neither options nor option values, in order.
    std::vector<std::string> Positionals;
    std::optional<std::string> UnknownOption;  // the first one only; known commands only
    // The first mistake, as the one line that reports it; known commands only.
    std::optional<std::string> Mistake;
    bool HelpRequested = false;  // known commands only

    // The value given for the option, or nothing.
    std::optional<std::string> Value(std::string_view option) const;
    bool HasFlag(std::string_view flag) const { return Flags.contains(flag); }
};

class CommandLine {
public:
    CommandLine() = delete;

    static constexpr std::string_view ProjectOption = "--project";

    // "info", "generate-data-init", "translate-recursive", "emit-build-shards",
    // "emit-native-index", in usage order.
    static std::span<const std::string_view> KnownCommands();

    // The command's positional argument and options; "--info" and "--version" share "info"'s.
    // An unknown command is not Known and has no positional and no options.
    static CommandSpecification CommandSpec(std::string_view command);

    // "  kavrel <command>" followed by the positional and the options, optional ones in brackets.
    static std::string CommandUsage(std::string_view command);

    // "Usage:", one CommandUsage line per command, then
    // "Every command also accepts [--project path] [--help]."; each line ends in "\n".
    static void WriteUsage(std::ostream& stream, std::span<const std::string_view> commands);

    // Exactly "--help", "-h" or "-?".
    static bool IsHelpOption(std::string_view text) noexcept;

    // Parses arguments[1...] (arguments[0] is the command) against the command's options and
    // records the first mistake: an unknown option, a value option without its value (at the end,
    // or followed by a help option or by anything beginning with "--", which is never a value), an
    // option given twice, an argument beyond the command's one positional, a "--threads" that is
    // not a positive integer, or an empty path. A help option anywhere, even in a value's place,
    // asks for help.
    static ParsedCommandLine ParseCommandLineOptions(std::string_view command, std::span<const std::string> arguments);

    // Longest stretch of typed text a message echoes (MessageExcerpt characters).
    static constexpr std::size_t EchoCharacters = 160;

    // A count as typed: "0x"/"0X" and hexadecimal digits, otherwise decimal digits; no sign, no
    // blanks. A count beyond the 32-bit integers is INT32_MAX: it is still a count, capped like
    // every other one above what can be used. FormatError when the text is not such a number.
    static int32_t ParseCount(std::string_view text);

    struct ThreadChoice {
        int Threads = 1;
        // The "--threads" value as typed (cut short as messages quote typed text) when it was above
        // the processors and so was capped.
        std::optional<std::string> CappedFrom;
    };

    // The "--threads" option as a maximum parallel degree, capped at the processors this process
    // may run on (its CPU affinity, which taskset sets); without the option those processors. The
    // parser has refused any value that is not a positive integer.
    static ThreadChoice ThreadCount(const ParsedCommandLine& options);
};

// A command line without an input its command needs: "--project" where the command needs a
// manifest, "--out" of emit-native-index without a manifest, the bundle "--no-function-files"
// needs. The entry point reports it as an error line, like a failure, but with exit code 1.
class MissingInputError : public core::InvalidOperationError {
public:
    using core::InvalidOperationError::InvalidOperationError;
};

}  // namespace kavrel::cli
