#pragma once

// Deletes function files that earlier runs generated and this run did not produce ("--prune-stale").
// A file the user changed or made is never deleted, and nothing is deleted on a guess:
//  - With the previous run's metadata, the candidates are exactly the files it lists, and each is
//    deleted only while it still holds the size and SHA-256 recorded there; an edited one is kept
//    and reported.
//  - Without it (no file, or one that could not be read) nothing records what a file held when it
//    was generated, so nothing proves it unedited: every file is kept, and those that look
//    generated (a generated name, or a registration line) are counted in one warning naming the
//    first of them.
//
// Pruning never leaves the output root: a candidate must lie below it by its lexical absolute path
// (compared exactly, letter case included) and, once symbolic links are resolved, its directory
// must still lie inside the resolved root; only regular files are deleted (a symbolic link is
// never followed nor removed), never one of the run's inputs (CleanupRules), and directory links
// are not descended into. Nothing fails the run:
// every refused or failed deletion becomes a warning.
//
// Runs on the driver's thread after the emission wave, when no writer is active.

#include <filesystem>
#include <string>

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
    // Warnings: "refused to prune generated path outside output root: <absolute path>", "failed to
    // prune stale generated file <path>: <reason>", "kept edited generated file <path>: ..." and,
    // without metadata, the one "kept <N> file(s) that look generated but that this run did not
    // write, first <path>: ...".
    static GeneratedOutputPruneResult Prune(const std::filesystem::path& outputRoot,
                                            const IgnoreCaseOrderedSet& retainedPaths,
                                            const BaseTranslationOutputMetadata* previousMetadata);

    // The files directly in the root that look generated (found as the search without metadata
    // finds them, but not in subfolders, whose files no translation's metadata lists) and are not
    // among the retained paths: how many, and the first in ordinal order of their paths. Deletes
    // nothing; for a run that does not prune, to say what it leaves behind.
    struct UnwrittenFiles {
        int Count = 0;
        std::string First{};
    };
    static UnwrittenFiles FindUnwritten(const std::filesystem::path& outputRoot,
                                        const IgnoreCaseOrderedSet& retainedPaths);
};

}  // namespace kavrel::core::output
