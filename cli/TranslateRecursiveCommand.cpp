#include "cli/TranslateRecursiveCommand.h"

#include "cli/EntryPoint.h"
#include "core/Errors.h"
#include "core/Parallel.h"
#include "core/Text.h"
#include "core/ir/GuestTargetParser.h"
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

}  // namespace

int RunTranslateRecursive(const CommandContext& context) {
    const ParsedCommandLine& options = context.Options();
    std::ostream& out = context.Out();
    const std::optional<std::string>& startText = options.FirstArgument;
    if (!startText || startText->starts_with("--")) {
        context.Err() << "Usage: kavrel translate-recursive <start_addr> [--outdir path] [--output-metadata path] "
                         "[--threads N] [--prune-stale]\n";
        return 1;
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
        throw core::ArgumentError("--no-function-files requires --production-source-bundle.");
    }
    if (bundleText) settings.BundlePath = fs::path(*bundleText);

    settings.PruneStale = options.HasFlag("--prune-stale");
    if (settings.PruneStale && settings.MetadataPath && fs::exists(*settings.MetadataPath)) {
        settings.PreviousMetadata =
            core::program::ProgramTranslator::ReadPreviousMetadata(*settings.MetadataPath, context.Err());
    }

    int threads = core::ProcessorCount();
    if (const std::optional<std::string> text = options.Value("--threads")) threads = CommandLine::ParseInt(*text);
    // Below 2 is one thread; more than the processors could not run at once, and the line below
    // says what really runs.
    threads = core::ParallelDegree(threads);
    settings.Threads = threads;
    settings.EntryPoints = project.Translation.EntryPoints;
    settings.DolPath = project.Inputs.Dol.Path;
    settings.ManifestPath = project.ManifestPath;
    if (!outdir) settings.OutputDirectoryName = "output.functions";
    if (const auto& functionMap = context.FunctionMap()) settings.FunctionMap = &*functionMap;
    // A wrong start or map entry, or an output that cannot be written, fails now, not after the
    // discovery.
    core::program::ProgramTranslator::CheckBeforeRun(context, settings);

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
        throw;
    }
    out << "[kavrel] Translation completed at " << TimeOfDay(std::chrono::system_clock::now())
        << ", total time: " << core::FormatF2(SecondsSince(startClock)) << " seconds" << '\n';
    return 0;
}

}  // namespace kavrel::cli
