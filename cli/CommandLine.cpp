/*
 * Describes each command once in CommandSpec, and both the usage text and the parser read from it,
 * so a new option only has to be added there. ParseCommandLineOptions walks the arguments once. It
 * fills option values, flags and positionals, and keeps only the first mistake as a ready-to-print
 * line. ParseCount checks "--threads" during parsing, and ThreadCount parses that value again
 * later to choose the thread count.
 */
#include "cli/CommandLine.h"

#include "core/MessageExcerpt.h"
#include "core/Parallel.h"
#include "core/Text.h"

#include <algorithm>
#include <array>
#include <bit>

namespace kavrel::cli {

namespace {

// The order here is the order of the usage lines; the aliases "--info" and "--version" are
// accepted by CommandSpec but not listed.
constexpr std::array<std::string_view, 5> Commands{"info", "generate-data-init", "translate-recursive",
                                                   "emit-build-shards", "emit-native-index"};

// No option in CommandSpec passes required, so usage shows every option in brackets.
CommandOption Valued(std::string name, std::string placeholder, bool required = false) {
    return CommandOption{std::move(name), std::move(placeholder), required};
}

CommandOption Flag(std::string name) { return CommandOption{std::move(name), std::nullopt, false}; }

// Typed text as a message quotes it: one line, cut short.
std::string Echo(std::string_view text) { return core::MessageExcerpt(text, CommandLine::EchoCharacters); }

}  // namespace

std::optional<std::string> ParsedCommandLine::Value(std::string_view option) const {
    const auto found = Values.find(option);
    if (found == Values.end()) return std::nullopt;
    return found->second;
}

std::span<const std::string_view> CommandLine::KnownCommands() { return Commands; }

// "--info", "--version" and "generate-data-init" all get the same spec: known, with no positional
// and no options of their own.
CommandSpecification CommandLine::CommandSpec(std::string_view command) {
    if (command == "info" || command == "--info" || command == "--version" || command == "generate-data-init") {
        return CommandSpecification{true, std::nullopt, {}};
    }
    if (command == "translate-recursive") {
        return CommandSpecification{true,
                                    "<start_addr>",
                                    {Valued("--outdir", "path"), Valued("--output-metadata", "path"),
                                     Valued("--production-source-bundle", "path"), Valued("--threads", "N"),
                                     Flag("--no-function-files"), Flag("--bounded-ir"), Flag("--prune-stale")}};
    }
    if (command == "emit-build-shards") {
        return CommandSpecification{true,
                                    std::nullopt,
                                    {Valued("--base-metadata", "path"), Valued("--base-functions-dir", "path"),
                                     Valued("--native-source-dir", "path"), Valued("--native-index", "path"),
                                     Valued("--out", "generated/build_shards")}};
    }
    if (command == "emit-native-index") {
        return CommandSpecification{
            true, std::nullopt, {Valued("--native-source-dir", "path"), Valued("--out", "path")}};
    }
    return CommandSpecification{};
}

std::string CommandLine::CommandUsage(std::string_view command) {
    std::string line = "  kavrel ";
    line += command;
    const CommandSpecification spec = CommandSpec(command);
    // An unknown command gets just "  kavrel <name>", with nothing after it.
    if (!spec.Known) return line;
    if (spec.Positional) {
        line += ' ';
        line += *spec.Positional;
    }
    for (const CommandOption& option : spec.Options) {
        std::string item = option.Name;
        if (option.Value) item += " " + *option.Value;
        line += ' ';
        // For example, Valued("--threads", "N") becomes " [--threads N]", and Flag("--bounded-ir")
        // becomes " [--bounded-ir]".
        line += option.Required ? item : "[" + item + "]";
    }
    return line;
}

void CommandLine::WriteUsage(std::ostream& stream, std::span<const std::string_view> commands) {
    stream << "Usage:\n";
    for (const std::string_view command : commands) stream << CommandUsage(command) << '\n';
    stream << "Every command also accepts [--project path] [--help].\n";
}

bool CommandLine::IsHelpOption(std::string_view text) noexcept {
    return text == "--help" || text == "-h" || text == "-?";
}

ParsedCommandLine CommandLine::ParseCommandLineOptions(std::string_view command,
                                                       std::span<const std::string> arguments) {
    const CommandSpecification spec = CommandSpec(command);
    // "--project" takes a value for every command, including an unknown one whose spec has no
    // options.
    std::vector<std::string_view> valueOptions{ProjectOption};
    std::vector<std::string_view> flagOptions;
    for (const CommandOption& option : spec.Options) {
        (option.Value ? valueOptions : flagOptions).push_back(option.Name);
    }
    const auto contains = [](const std::vector<std::string_view>& names, std::string_view name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };

    ParsedCommandLine result;
    const std::string forCommand = " for command '" + Echo(command) + "'";
    // Only the first mistake is kept; later ones are dropped, so the report points at the earliest
    // problem in the typed order.
    const auto mistake = [&result](std::string line) {
        if (!result.Mistake) result.Mistake = std::move(line);
    };
    const auto optionMistake = [&](std::string_view option, std::string_view what) {
        mistake("Option '" + std::string(option) + "'" + forCommand + " " + std::string(what));
    };
    // Starts at 1 because arguments[0] is the command itself.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Only the first "--project" token is skipped, and its value is consumed inside this
        // iteration, so for "--project p 0x80" FirstArgument becomes "0x80". A second "--project"
        // can become FirstArgument.
        const bool isFirstProject = argument == ProjectOption && !result.Values.contains(ProjectOption);
        if (!isFirstProject && !result.FirstArgument) result.FirstArgument = argument;

        if (contains(valueOptions, argument)) {
            // A value never begins with "--": "--outdir --prune-stale" lacks its folder rather
            // than naming one "--prune-stale". A single "-" may begin a value (a path, or a number
            // that the option's own check then refuses).
            const bool hasValue = i + 1 < arguments.size() && !IsHelpOption(arguments[i + 1]) &&
                                  !arguments[i + 1].starts_with("--");
            if (!hasValue) {
                optionMistake(argument, i + 1 < arguments.size()
                                            ? "requires a value before '" + Echo(arguments[i + 1]) + "'."
                                            : "requires a value.");
                // The next argument is then parsed normally, so "--outdir --help" reports the
                // missing value and still sets HelpRequested.
                continue;
            }
            const std::string& value = arguments[++i];
            // On a repeat, the first value stays in Values and the later one is only reported.
            if (!result.Values.emplace(argument, value).second) {
                optionMistake(argument, "is given more than once.");
            } else if (argument == "--threads") {
                int32_t threads = 0;
                bool valid = true;
                try {
                    // ParseCount caps large counts at INT32_MAX rather than failing, so only a
                    // non-number or "0" reaches this mistake.
                    threads = ParseCount(value);
                } catch (const core::FormatError&) {
                    valid = false;
                }
                if (!valid || threads < 1) {
                    optionMistake(argument, "takes a positive integer, not '" + Echo(value) + "'.");
                }
            } else if (value.empty()) {
                // Every other value is a path, and no file has an empty name: resolved, it would be
                // the current directory, where an output would then be written.
                optionMistake(argument, "takes a path, not ''.");
            }
        } else if (contains(flagOptions, argument)) {
            if (!result.Flags.insert(argument).second) optionMistake(argument, "is given more than once.");
        } else if (IsHelpOption(argument)) {
            result.HelpRequested = true;
        } else if (!argument.empty() && argument.front() == '-') {
            if (!result.UnknownOption) result.UnknownOption = argument;
            mistake("Unrecognized option '" + Echo(argument) + "'" + forCommand + ".");
        } else {
            result.Positionals.push_back(argument);
            // Only translate-recursive allows one positional; for it, the second extra argument is
            // the first one reported, and for every other command any positional is reported.
            if (result.Positionals.size() > (spec.Positional ? 1u : 0u)) {
                mistake("Unexpected argument '" + Echo(argument) + "'" + forCommand + ".");
            }
        }
    }
    // For an unknown command, the mistakes and help request are cleared so that the caller reports
    // the unknown command itself; Values, Flags and Positionals are kept.
    if (!spec.Known) {
        result.UnknownOption.reset();
        result.Mistake.reset();
        result.HelpRequested = false;
    }
    return result;
}

int32_t CommandLine::ParseCount(std::string_view text) {
    // The text "0" is decimal (it is too short to carry a prefix), while "0x" alone leaves no
    // digits and throws.
    const bool hex = text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string_view digits = hex ? text.substr(2) : text;
    // Digits only: core's parsers also take surrounding blanks and a sign, which a number typed on
    // the command line never needs.
    const auto isDigit = [hex](char c) {
        return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    };
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) {
        throw core::FormatError("The input string '" + Echo(text) + "' was not in a correct format.");
    }
    const int64_t base = hex ? 16 : 10;
    int64_t value = 0;
    for (const char c : digits) {
        // OR-ing with 0x20 lowercases 'A' to 'F', so 'B' (0x42) becomes 'b' (0x62) and gives 11.
        const int64_t digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        value = value * base + digit;
        // The value is checked after each digit, so it is at most INT32_MAX before the next
        // multiply and the int64 cannot overflow. For example, "99999999999" returns INT32_MAX.
        if (value > INT32_MAX) return INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

CommandLine::ThreadChoice CommandLine::ThreadCount(const ParsedCommandLine& options) {
    const int processors = core::ProcessorCount();
    const std::optional<std::string> value = options.Value("--threads");
    if (!value) return ThreadChoice{processors, std::nullopt};
    // This throws FormatError for a malformed value when the options were not checked by
    // ParseCommandLineOptions first.
    const int32_t requested = ParseCount(*value);
    if (requested < 1) throw core::ArgumentError("--threads takes a positive integer.");
    // With 8 processors, "--threads 64" yields {8, "64"}, so the caller can say the request was
    // capped; "--threads 8" yields {8, none}.
    if (requested > processors) return ThreadChoice{processors, Echo(*value)};
    return ThreadChoice{requested, std::nullopt};
}

}  // namespace kavrel::cli
