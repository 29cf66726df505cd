#pragma once

// The command line of kavrel: the five commands with their options, the usage text built from
// them, and the parser that turns the argument list into option values, flags, the first
// argument, the first unknown option and whether help was asked for.
//
// Options match exactly (ordinal, case-sensitive); a repeated value option keeps its first value.
// Every command also accepts "--project <path>" and the help options "--help", "-h" and "-?".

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
    core::OrdinalOrderedMap<std::string> Values;  // option name -> its first value
    core::OrdinalOrderedSet Flags;
    std::optional<std::string> FirstArgument;
    std::optional<std::string> UnknownOption;  // the first one only; known commands only
    bool HelpRequested = false;                // known commands only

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

    // Parses arguments[1...] (arguments[0] is the command) against the command's options. A
    // first "--project" without a value is an ArgumentError "--project requires a value."; any
    // other value option without a value is ignored.
    static ParsedCommandLine ParseCommandLineOptions(std::string_view command, std::span<const std::string> arguments);

    // A signed 32-bit number: "0x"/"0X" and hexadecimal digits (eight digits with the top bit set
    // are negative), otherwise decimal with an optional sign; surrounding blanks allowed.
    // FormatError or OverflowError otherwise.
    static int32_t ParseInt(std::string_view text);

    // The "--threads" option as a maximum parallel degree: ParseInt of its value, or without one
    // the processors this process may run on (its CPU affinity); anything below 2 is 1.
    static int ThreadCount(const ParsedCommandLine& options);
};

}  // namespace kavrel::cli
