#pragma once

// The entry point of kavrel: takes the command from the first argument ("info" when there is
// none), parses the options, loads the manifest and function map, answers help and mistakes in
// the command line, creates the shared services and dispatches on the exact command text.
//
// Exit codes: 0 for success and help; 1 (MissingInputExitCode) for an unknown command, a command
// line that lacks an input its command needs (the start address, "--project", ...) and the
// failures emit-build-shards and emit-native-index report themselves; 2
// (CommandLineMistakeExitCode) for a mistake in the options and arguments as typed;
// FailureExitCode for every other failure (a bad manifest, a malformed start address, a failed
// translation, ...).
//
// Two forms on standard error: a mistake in how the command line is typed (an unknown command or
// option, an option without its value or given twice, an argument too many, a bad "--threads", an
// empty path, a missing start address) is one line saying what is wrong followed by the usage;
// every other error is one line beginning with "[kavrel] Error: " (translate-recursive's failure, which
// the command writes on standard output, is not repeated there).

#include "cli/CommandContext.h"

#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace kavrel::cli {

class EntryPoint {
public:
    EntryPoint() = delete;

    // An unknown command, or a command line without an input its command needs.
    static constexpr int MissingInputExitCode = 1;
    // A mistake in the options and arguments as typed.
    static constexpr int CommandLineMistakeExitCode = 2;
    // Not 0, 1 or 2 (the command line's own codes) and below 128 (the shell's signal codes).
    static constexpr int FailureExitCode = 3;

    using CommandHandler = std::function<int(const CommandContext& context)>;
    struct CommandEntry {
        std::string_view Name;
        CommandHandler Handler;
    };

    // The process: Run, with any error turned into "[kavrel] Error: <message>" (inner errors
    // appended after " ---> ") on one line of `err` and FailureExitCode (MissingInputExitCode for a
    // MissingInputError). Never throws.
    static int Main(std::span<const std::string> arguments, std::ostream& out, std::ostream& err,
                    const CommandServiceBuilders& builders = CommandServiceBuilders::Defaults()) noexcept;

    // The entry point itself: returns the exit code; failures propagate as errors. A command that
    // does not succeed first removes the folders it made and left empty (CreatedFolders).
    static int Run(std::span<const std::string> arguments, std::ostream& out, std::ostream& err,
                   const CommandServiceBuilders& builders = CommandServiceBuilders::Defaults());

    // The command texts the entry point dispatches, with their handlers; anything else is an
    // unknown command.
    static std::span<const CommandEntry> DispatchTable();

    // Usage of every command on `out`; 0.
    static int ShowGlobalHelp(std::ostream& out);
    // Usage of one command on `out`; 0.
    static int ShowCommandHelp(std::ostream& out, std::string_view command);
    // "Unrecognized command '<command>'." and the full usage on `err`; 1.
    static int ShowHelp(std::ostream& err, std::string_view command);
    // A mistake in the command line as typed: its one line, then the command's usage, on `err`;
    // returns exitCode.
    static int ShowUsageMistake(std::ostream& err, std::string_view command, std::string_view line, int exitCode);

    // The banner and, with a manifest, the project summary; 0.
    static int RunInfo(const CommandContext& context);

    // The one line Main prints for an error: "[kavrel] Error: " + the message chain, control
    // characters escaped.
    static std::string ErrorLine(const std::exception_ptr& error);

    // Marks `error` as written already by its command (translate-recursive writes its error line on
    // standard output after its failure time), so that Main, ending with it, does not write the line
    // a second time. Per thread: the error is Main's own thread's.
    static void MarkReported(const std::exception_ptr& error) noexcept;
};

}  // namespace kavrel::cli
