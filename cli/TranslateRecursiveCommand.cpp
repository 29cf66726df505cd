#include "cli/TranslateRecursiveCommand.h"

#include "cli/EntryPoint.h"
#include "core/Errors.h"
#include "core/MessageExcerpt.h"
#include "core/Parallel.h"
#include "core/Text.h"
#include "core/ir/GuestTargetParser.h"
#include "core/output/BaseTranslationOutputMetadataFile.h"
#include "core/output/GeneratedSourceRecognizer.h"
#include "core/output/OutputPaths.h"
#include "core/output/OutputPreflight.h"
#include "core/output/TranslationSourceBundle.h"
#include "core/program/ProgramTranslator.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

namespace kavrel::cli {

namespace {

namespace fs = std::filesystem;

std::string TimeOfDay(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&seconds, &local);
    return core::FormatTimeOfDay(local.tm_hour, local.tm_min, local.tm_sec);
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What the run reads and writes: the function folder, where only the generated names are the run's
// (it writes them and prunes them); the metadata; the bundle with its content-named copies (it
// removes the ones it no longer names); and the runtime configuration header, written with the
// other outputs, with its lock file.
core::output::OutputPreflight RunPaths(const TranslationProjectConfig& project,
                                          const core::program::ProgramTranslationSettings& settings,
                                          bool outdirOption) {
    using core::output::OutputPreflight;
    OutputPreflight paths;
    project.AddInputs(paths, true);
    paths.OutputFolder(settings.OutputDirectory, outdirOption ? "--outdir" : "output.functions",
                       {OutputPreflight::Claim{[](const fs::path& relative) {
                                                   return !relative.has_parent_path() &&
                                                          core::output::GeneratedSourceRecognizer::GeneratedNameAddress(
                                                              relative.string());
                                               },
                                               "func_XXXXXXXX.cpp"}});
    if (settings.MetadataPath) {
        paths.OutputFile(*settings.MetadataPath, "--output-metadata",
                         core::output::BaseTranslationOutputMetadataFile::WrittenFormat());
    }
    if (settings.BundlePath) {
        const std::string name = fs::path(core::output::OutputPaths::Absolute(*settings.BundlePath)).filename().string();
        paths.OutputFile(*settings.BundlePath, "--production-source-bundle",
                         core::output::TranslationSourceBundle::WrittenFormat(),
                         {OutputPreflight::Claim{[name](const fs::path& relative) {
                                                     return core::output::TranslationSourceBundle::IsContentNameOf(
                                                         relative.string(), name);
                                                 },
                                                 name + ".<16 hex digits>"}});
    }
    project.AddRuntimeConfig(paths);
    return paths;
}

// The metadata records the bundle's path relative to its own folder, where a backslash is a folder
// separator like '/' (its paths are written with '/' whatever system wrote them): a bundle path with
// a backslash in that part would be recorded as another path, which every later build fails to find.
void RequireRecordableBundlePath(const core::program::ProgramTranslationSettings& settings) {
    if (!settings.BundlePath || !settings.MetadataPath) return;
    using core::output::OutputPaths;
    const fs::path bundle(OutputPaths::Absolute(*settings.BundlePath));
    const std::string recorded =
        bundle.lexically_relative(fs::path(OutputPaths::Absolute(*settings.MetadataPath)).parent_path()).string();
    if (recorded.find('\\') == std::string::npos) return;
    throw core::IoError("--production-source-bundle '" + bundle.string() +
                        "' has a backslash where --output-metadata records its path ('" + recorded +
                        ".<16 hex digits>'), which readers of the metadata take for a folder separator; choose "
                        "another path.");
}

}  // namespace

int RunTranslateRecursive(const CommandContext& context) {
    const ParsedCommandLine& options = context.Options();
    std::ostream& out = context.Out();
    const std::optional<std::string>& startText = options.FirstArgument;
    if (!startText || startText->starts_with("--")) {
        // The start address comes first: an option in its place leaves it missing, even when an
        // address follows the options.
        const auto echo = [](std::string_view text) { return core::MessageExcerpt(text, CommandLine::EchoCharacters); };
        std::string line = "Command 'translate-recursive' needs <start_addr>";
        if (startText && !options.Positionals.empty()) {
            line += " before its options: '" + echo(options.Positionals.front()) + "' comes after '" +
                    echo(*startText) + "'";
        }
        return EntryPoint::ShowUsageMistake(context.Err(), "translate-recursive", line + ".",
                                            EntryPoint::MissingInputExitCode);
    }
    core::program::ProgramTranslationSettings settings;
    settings.StartAddress = core::ir::GuestTargetParser::ParseHexAddress(*startText);
    const TranslationProjectConfig& project = context.RequireProject();
    settings.AllowUnsupportedInstructions = project.Translation.AllowUnsupportedInstructions;
    settings.MaxFunctionInstructions = project.Translation.MaxFunctionInstructions;
    settings.MaxFunctionBytes = project.Translation.MaxFunctionBytes;
    settings.BudgetAdvice = "Raise translation.max_function_instructions / max_function_bytes in the manifest";

    const std::optional<std::string> outdir = options.Value("--outdir");
    settings.OutputDirectory = outdir ? fs::path(*outdir) : project.Output.Functions;
    if (const std::optional<std::string> text = options.Value("--output-metadata")) {
        settings.MetadataPath = fs::path(*text);
    }
    const std::optional<std::string> bundleText = options.Value("--production-source-bundle");
    settings.WriteFunctionFiles = !options.HasFlag("--no-function-files");
    settings.BoundedIr = options.HasFlag("--bounded-ir");
    if (!settings.WriteFunctionFiles && (!bundleText || core::IsNullOrWhiteSpace(*bundleText))) {
        throw MissingInputError("--no-function-files requires --production-source-bundle.");
    }
    if (bundleText) settings.BundlePath = fs::path(*bundleText);

    settings.PruneStale = options.HasFlag("--prune-stale");

    // More threads than the processors could not run at once; the lines below say what really runs.
    const CommandLine::ThreadChoice threadChoice = CommandLine::ThreadCount(options);
    const int threads = core::ParallelDegree(threadChoice.Threads);
    settings.Threads = threads;
    settings.EntryPoints = project.Translation.EntryPoints;
    settings.DolPath = project.Inputs.Dol.Path;
    if (const auto& functionMap = context.FunctionMap()) settings.FunctionMap = &*functionMap;
    // Bad inputs (checked first, as info checks them, then the small-data bases the guest image
    // needs), a wrong start, an output that would replace an input or another output, or one that
    // cannot be written fails now, not after the discovery, and before any folder is made.
    context.CheckInputs();
    const auto [sdaBase, sda2Base] = project.RequireSdaBases();
    // Written with the other outputs, so that a run that fails or is interrupted leaves it too as it was.
    settings.RuntimeConfig = core::program::ProgramTranslationSettings::RuntimeConfigHeader{
        project.Output.RuntimeConfig, sdaBase, sda2Base, project.Project.DisplayName};
    core::program::ProgramTranslator::CheckBeforeRun(context, settings);
    RequireRecordableBundlePath(settings);
    RunPaths(project, settings, outdir.has_value()).Check();
    // Read once the metadata's path is known to hold metadata, if anything: a refused path gets one
    // line, without a warning about what it holds before it.
    if (settings.PruneStale && settings.MetadataPath && fs::exists(*settings.MetadataPath)) {
        settings.PreviousMetadata =
            core::program::ProgramTranslator::ReadPreviousMetadata(*settings.MetadataPath, context.Err());
    }

    if (threadChoice.CappedFrom) {
        out << "[kavrel] --threads " << *threadChoice.CappedFrom << " is capped at the " << threadChoice.Threads
            << " processor(s) this run may use." << '\n';
    }
    out << "[kavrel] Using up to " << threads << " worker thread(s)." << '\n';
    const auto startTime = std::chrono::system_clock::now();
    settings.StartClock = std::chrono::steady_clock::now();
    out << "[kavrel] Starting translation at " << TimeOfDay(startTime) << '\n';
    settings.ShowProgress = &out == &std::cout && ::isatty(STDOUT_FILENO) == 1;

    const std::chrono::steady_clock::time_point startClock = settings.StartClock;
    core::program::ProgramTranslator translator(context, std::move(settings), out, context.Err());
    try {
        translator.Run();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        out << "[kavrel] Translation failed at " << TimeOfDay(std::chrono::system_clock::now())
            << ", total time: " << core::FormatF2(SecondsSince(startClock)) << " seconds" << '\n';
        out << EntryPoint::ErrorLine(error) << '\n';
        out.flush();
        // Written once: the entry point, ending with this error, does not repeat it on standard error.
        EntryPoint::MarkReported(error);
        throw;
    }
    out << "[kavrel] Translation completed at " << TimeOfDay(std::chrono::system_clock::now())
        << ", total time: " << core::FormatF2(SecondsSince(startClock)) << " seconds" << '\n';
    return 0;
}

}  // namespace kavrel::cli
