#pragma once

// What one whole-program translation is asked to do: where it starts, what it knows up front, where
// its outputs go and how it runs. The caller resolves every option and path before the run.

#include "core/image/FunctionMap.h"
#include "core/output/BaseTranslationOutputMetadata.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavrel::core::program {

struct ProgramTranslationSettings {
    static constexpr std::int32_t DefaultMaxFunctionInstructions = 8192;
    static constexpr std::int32_t DefaultMaxFunctionBytes = 65536;

    std::uint32_t StartAddress = 0;
    // The project's entry points; with the start address and the map's addresses, the function
    // entries known before discovery.
    std::vector<std::uint32_t> EntryPoints;
    // The project's function map (its addresses are tried speculatively), or null.
    const image::FunctionMap* FunctionMap = nullptr;
    bool AllowUnsupportedInstructions = false;
    // The walk budgets of every function, in discovery, boundary repair, refinement and emission
    // (leaf-inlining probes keep their own smaller ones).
    std::int32_t MaxFunctionInstructions = DefaultMaxFunctionInstructions;
    std::int32_t MaxFunctionBytes = DefaultMaxFunctionBytes;
    // How the user raises those budgets, for the message of a function that exceeds them ("Raise
    // ... in the manifest"); empty keeps the walk's own advice.
    std::string BudgetAdvice;
    // Directory of the function files (created by the run).
    std::filesystem::path OutputDirectory;
    std::optional<std::filesystem::path> MetadataPath;
    std::optional<std::filesystem::path> BundlePath;
    // The runtime configuration header, written with the other outputs (none: not written).
    struct RuntimeConfigHeader {
        std::filesystem::path Path;
        std::uint32_t SdaBase = 0;
        std::uint32_t Sda2Base = 0;
        std::string Label;
    };
    std::optional<RuntimeConfigHeader> RuntimeConfig;
    bool WriteFunctionFiles = true;
    // Decode the canonical SSA on demand instead of holding all of it.
    bool BoundedIr = false;
    // Delete the generated files this run no longer produces, as the previous metadata (when
    // given) or the output tree tells them.
    bool PruneStale = false;
    std::optional<output::BaseTranslationOutputMetadata> PreviousMetadata;
    // Maximum parallel degree (1 runs every phase on the calling thread).
    int Threads = 1;
    // The phase lines count from here.
    std::chrono::steady_clock::time_point StartClock{};
    // One updating progress line per phase (for a terminal).
    bool ShowProgress = false;
    // What the error of CheckBeforeRun calls the DOL.
    std::filesystem::path DolPath;
};

}  // namespace kavrel::core::program
