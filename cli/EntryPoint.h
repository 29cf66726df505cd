#pragma once

// The entry point of kavrel: takes the command from the first argument ("info" when there is
// none), parses the options, loads the manifest and function map, answers help and unknown
// options, creates the shared services and dispatches on the exact command text.
//
// Exit codes: 0 for help and "info", 1 for an unknown command, 2 for an unknown option of a known
// command, what a command returns, and FailureExitCode for every other failure (a bad manifest, a
// missing "--project" value, a malformed number, a failed translation, ...), which Main reports as
// one line on standard error.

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

    // Not 0, 1 or 2 (the command line's own codes) and below 128 (the shell's signal codes).
    static constexpr int FailureExitCode = 3;

    using CommandHandler = std::function<int(const CommandContext& context)>;
    struct CommandEntry {
        std::string_view Name;
        CommandHandler Handler;
    };

    // The process: Run, with any error turned into "[kavrel] Error: <message>" (inner errors
    // appended after " ---> ") on one line of `err` and FailureExitCode. Never throws.
    static int Main(std::span<const std::string> arguments, std::ostream& out, std::ostream& err,
                    const CommandServiceBuilders& builders = CommandServiceBuilders::Defaults()) noexcept;

    // The entry point itself: returns the exit code; failures propagate as errors.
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

    // The banner and, with a manifest, the project summary; 0.
    static int RunInfo(const CommandContext& context);

    // The one line Main prints for an error: "[kavrel] Error: " + the message chain, control
    // characters escaped.
    static std::string ErrorLine(const std::exception_ptr& error);
};

}  // namespace kavrel::cli
