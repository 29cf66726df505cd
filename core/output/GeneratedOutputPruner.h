#pragma once

// Deletes function files that earlier runs generated and this run did not produce ("--prune-stale").
//
// With the previous run's metadata, the candidates are exactly the files it lists. Without it (no
// file, or one that could not be read) the whole tree below the output root is searched, but only
// files that are provably generated are candidates: a ".cpp" name and a base registration line
// inside (GeneratedSourceRecognizer). A user's own source in the output folder therefore survives.
//
// Pruning never leaves the output root: a candidate must lie below it by its lexical absolute path
// (compared exactly, letter case included) and, once symbolic links are resolved, its directory
// must still lie inside the resolved root; only regular files are deleted (a symbolic link is
// never followed nor removed), and directory links are not descended into. Nothing fails the run:
// every refused or failed deletion becomes a warning.
//
// Runs on the driver's thread after the emission wave, when no writer is active.

#include <filesystem>

#include "core/OrderedContainers.h"
#include "core/output/BaseTranslationOutputMetadata.h"
#include "core/output/GeneratedOutputPruneResult.h"

namespace kavrel::core::output {

class GeneratedOutputPruner {
public:
    GeneratedOutputPruner() = delete;

    // outputRoot: the run's output directory. retainedPaths: the files this run wrote or kept
    // (absolute; membership ignores letter case, so a retained file is never deleted under another
    // spelling). previousMetadata: the previous run's document, or null for the tree search.
    // Warnings: "refused to prune generated path outside output root: <absolute path>" and
    // "failed to prune stale generated file <path>: <reason>".
    static GeneratedOutputPruneResult Prune(const std::filesystem::path& outputRoot,
                                            const IgnoreCaseOrderedSet& retainedPaths,
                                            const BaseTranslationOutputMetadata* previousMetadata);
};

}  // namespace kavrel::core::output
