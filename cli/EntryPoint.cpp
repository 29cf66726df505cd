#include "cli/EntryPoint.h"

#include "cli/EmitBuildShardsCommand.h"
#include "cli/EmitNativeIndexCommand.h"
#include "cli/GenerateDataInitCommand.h"
#include "cli/TranslateRecursiveCommand.h"
#include "core/ConsoleText.h"
#include "core/Errors.h"
#include "core/MessageExcerpt.h"
#include "core/Text.h"
#include "core/analysis/contracts/GuestSaveRestoreThunks.h"
#include "core/output/CreatedFolders.h"

#include <sys/utsname.h>

#include <array>
#include <exception>
#include <vector>

#ifndef KAVREL_VERSION
#define KAVREL_VERSION "0.0.0"
#endif

namespace kavrel::cli {

using core::ConsoleText;

namespace {

EntryPoint::CommandHandler GlobalHelp() {
    return [](const CommandContext& context) { return EntryPoint::ShowGlobalHelp(context.Out()); };
}

// The compiler and standard library the tool was built with, and the system it runs on.
std::string RuntimeText() {
#if defined(__clang__)
    std::string text = "Clang " __clang_version__;
#elif defined(__GNUC__)
    std::string text = "GCC " __VERSION__;
#else
    std::string text = "C++";
#endif
#if defined(_LIBCPP_VERSION)
    text += ", libc++ " + std::to_string(_LIBCPP_VERSION);
#elif defined(_GLIBCXX_RELEASE)
    text += ", libstdc++ " + std::to_string(_GLIBCXX_RELEASE);
#endif
    utsname system{};
    if (::uname(&system) == 0) {
        text += ", ";
        text += system.sysname;
        text += ' ';
        text += system.machine;
    }
    return ConsoleText::OneLine(core::TrimView(text));
}

}  // namespace

std::span<const EntryPoint::CommandEntry> EntryPoint::DispatchTable() {
    static const std::array<CommandEntry, 11> table{{
        {"-?", GlobalHelp()},
        {"-h", GlobalHelp()},
        {"help", GlobalHelp()},
        {"--help", GlobalHelp()},
        {"info", &EntryPoint::RunInfo},
        {"--info", &EntryPoint::RunInfo},
        {"--version", &EntryPoint::RunInfo},
        {"translate-recursive", &RunTranslateRecursive},
        {"generate-data-init", &RunGenerateDataInit},
        {"emit-build-shards", &RunEmitBuildShards},
        {"emit-native-index", &RunEmitNativeIndex},
    }};
    return table;
}

namespace {

// The error a command has written as its own "[kavrel] Error: " line (MarkReported): the same object
// is what reaches Main, since the command rethrows it.
thread_local std::exception_ptr reportedError;

}  // namespace

void EntryPoint::MarkReported(const std::exception_ptr& error) noexcept { reportedError = error; }

int EntryPoint::Main(std::span<const std::string> arguments, std::ostream& out, std::ostream& err,
                     const CommandServiceBuilders& builders) noexcept {
    reportedError = nullptr;
    int code = FailureExitCode;
    std::exception_ptr error;
    try {
        return Run(arguments, out, err, builders);
    } catch (const MissingInputError&) {
        code = MissingInputExitCode;
        error = std::current_exception();
    } catch (...) {
        error = std::current_exception();
    }
    const bool reported = error == reportedError;
    reportedError = nullptr;
    try {
        out.flush();
        if (!reported) {
            err << ErrorLine(error) << '\n';
        }
        err.flush();
    } catch (...) {
        // The console itself failed; the exit code still reports the failure.
    }
    return code;
}

int EntryPoint::Run(std::span<const std::string> arguments, std::ostream& out, std::ostream& err,
                    const CommandServiceBuilders& builders) {
    const std::string command = arguments.empty() ? std::string("info") : arguments.front();
    ParsedCommandLine options = CommandLine::ParseCommandLineOptions(command, arguments);

    std::optional<TranslationProjectConfig> project;
    if (const std::optional<std::string> path = options.Value(CommandLine::ProjectOption);
        path && !core::IsNullOrWhiteSpace(*path)) {
        project = TranslationProjectConfig::Load(*path);
    }

    std::optional<core::image::FunctionMap> functionMap;
    if (project && project->Translation.FunctionMapPath) {
        functionMap = core::image::FunctionMap::Load(*project->Translation.FunctionMapPath);
        // Installed before anything can analyse a function.
        core::analysis::contracts::GuestSaveRestoreThunks::Install(
            core::analysis::contracts::GuestSaveRestoreThunks::FromFunctionMap(*functionMap));
    }

    std::filesystem::path workspaceRoot;
    if (project) {
        workspaceRoot = project->WorkspaceRoot;
    } else {
        workspaceRoot = TranslationProjectConfig::FullPath(".");
    }

    if (options.HelpRequested) return ShowCommandHelp(out, command);
    if (options.Mistake) return ShowUsageMistake(err, command, *options.Mistake, CommandLineMistakeExitCode);

    const CommandContext context(command, std::move(options), std::move(project), std::move(functionMap),
                                 std::move(workspaceRoot), out, err, builders);
    for (const CommandEntry& entry : DispatchTable()) {
        if (entry.Name != command) continue;
        // A command that fails (a lock refusing it included) takes away the folders it made and
        // left empty; one that succeeds keeps them. Each starts with an empty record.
        core::output::CreatedFolders::Forget();
        int code = FailureExitCode;
        try {
            code = entry.Handler(context);
        } catch (...) {
            core::output::CreatedFolders::RemoveEmpty();
            throw;
        }
        if (code == 0) {
            core::output::CreatedFolders::Forget();
        } else {
            core::output::CreatedFolders::RemoveEmpty();
        }
        return code;
    }
    return ShowHelp(err, command);
}

int EntryPoint::ShowGlobalHelp(std::ostream& out) {
    CommandLine::WriteUsage(out, CommandLine::KnownCommands());
    return 0;
}

int EntryPoint::ShowCommandHelp(std::ostream& out, std::string_view command) {
    const std::array<std::string_view, 1> commands{command};
    CommandLine::WriteUsage(out, commands);
    return 0;
}

int EntryPoint::ShowHelp(std::ostream& err, std::string_view command) {
    // Typed text is echoed on one short line: a control character cannot split or forge console
    // lines, and a huge argument does not flood the console.
    err << "Unrecognized command '" << core::MessageExcerpt(command, CommandLine::EchoCharacters) << "'.\n";
    CommandLine::WriteUsage(err, CommandLine::KnownCommands());
    return MissingInputExitCode;
}

int EntryPoint::ShowUsageMistake(std::ostream& err, std::string_view command, std::string_view line, int exitCode) {
    err << line << '\n';
    const std::array<std::string_view, 1> commands{command};
    CommandLine::WriteUsage(err, commands);
    return exitCode;
}

int EntryPoint::RunInfo(const CommandContext& context) {
    // The inputs are checked as translate-recursive checks them, before anything is printed: a
    // manifest that info accepts fails no input check later.
    if (context.Project()) context.CheckInputs();
    std::ostream& out = context.Out();
    out << "PowerPC static recompiler (kavrel, C++20)\n"
        << "Version : " << KAVREL_VERSION << "\n"
        << "Runtime : " << RuntimeText() << "\n";
    if (const auto& project = context.Project()) {
        out << "Project : " << ConsoleText::OneLine(project->Project.DisplayName) << " ("
            << ConsoleText::OneLine(project->Project.Id) << ")\n"
            << "Memory  : 0x" << core::FormatHex8(project->Memory.Base) << "+0x"
            << core::FormatHex(static_cast<uint32_t>(project->Memory.Size)) << "\n"
            << "DOL     : " << ConsoleText::OneLine(project->Inputs.Dol.Path.string()) << "\n";
        // Only generate-data-init and translate-recursive need the small-data bases; a project may
        // be set up without them at first, so their absence is a warning here, said before those
        // commands refuse.
        try {
            project->RequireSdaBases();
        } catch (const core::InvalidDataError& missing) {
            out.flush();
            context.Err() << "[kavrel] Warning: " << ConsoleText::OneLine(missing.what())
                          << " generate-data-init and translate-recursive need them.\n";
        }
    }
    return 0;
}

std::string EntryPoint::ErrorLine(const std::exception_ptr& error) {
    std::string message = "[kavrel] Error: ";
    std::exception_ptr current = error;
    for (int depth = 0; current && depth < 8; ++depth) {
        std::string text;
        try {
            std::rethrow_exception(current);
        } catch (const core::Error& e) {
            text = e.what();
            current = e.Inner();
        } catch (const std::bad_alloc&) {
            text = "Out of memory.";
            current = nullptr;
        } catch (const std::exception& e) {
            text = e.what();
            current = nullptr;
        } catch (...) {
            text = "Unknown error.";
            current = nullptr;
        }
        // An inner error that the outer message already quotes adds nothing.
        if (depth == 0) {
            message += text;
        } else if (message.find(text) == std::string::npos) {
            message += " ---> " + text;
        }
    }
    return ConsoleText::OneLine(message);
}

}  // namespace kavrel::cli
