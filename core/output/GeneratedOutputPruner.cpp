#include "core/output/GeneratedOutputPruner.h"

#include "core/ChecksumUtilities.h"
#include "core/Errors.h"
#include "core/Text.h"
#include "core/output/CleanupRules.h"
#include "core/output/GeneratedSourceRecognizer.h"
#include "core/output/Interruption.h"
#include "core/output/OutputPaths.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kavrel::core::output {

namespace {

namespace fs = std::filesystem;

// Every regular ".cpp" file below the root (only those directly in it with `directOnly`), without
// descending into linked directories, in ordinal order so that the warnings do not depend on the
// file system's listing order.
std::vector<std::string> TreeCandidates(const fs::path& root, bool directOnly) {
    std::vector<std::string> candidates;
    std::error_code error;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code statusError;
        if (directOnly) it.disable_recursion_pending();
        if (it->is_regular_file(statusError) && !it->is_symlink(statusError) &&
            it->path().filename().string().ends_with(".cpp")) {
            candidates.push_back(it->path().string());
        }
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const std::string& a, const std::string& b) { return CompareOrdinal(a, b) < 0; });
    return candidates;
}

// The file still holds what the previous run recorded; anything else is the user's edit.
bool HoldsRecordedContent(const std::string& path, const BaseTranslationFunctionMetadata& entry) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error || std::cmp_not_equal(size, entry.Size)) return false;
    try {
        return EqualsOrdinalIgnoreCase(ChecksumUtilities::Sha256HexOfFile(path), entry.Sha256);
    } catch (const Error&) {
        return false;
    }
}

// A file that looks translated: a generated name, or a registration line wherever it lies.
bool LooksGenerated(const std::string& path) {
    if (GeneratedSourceRecognizer::GeneratedNameAddress(fs::path(path).filename().string())) return true;
    const auto text = GeneratedSourceRecognizer::ReadCandidate(path);
    return text && GeneratedSourceRecognizer::HasBaseRegistrationLine(*text);
}

// The candidate's directory, with links resolved, is the resolved root or lies below it.
bool ResolvesInsideRoot(const std::string& candidate, const std::string& resolvedRoot) {
    std::error_code error;
    const fs::path directory = fs::weakly_canonical(fs::path(candidate).parent_path(), error);
    if (error) return false;
    const std::string text = directory.string();
    return text == resolvedRoot || OutputPaths::IsBelow(text, resolvedRoot);
}

// The pruning pass; without metadata it deletes nothing and counts in `unwritten` the files kept
// that look generated (only those directly in the root with `directOnly`).
GeneratedOutputPruneResult PruneOrSurvey(const fs::path& outputRoot, const IgnoreCaseOrderedSet& retainedPaths,
                                         const BaseTranslationOutputMetadata* previousMetadata,
                                         GeneratedOutputPruner::UnwrittenFiles& unwritten, bool directOnly) {
    std::error_code error;
    if (outputRoot.empty() || !fs::is_directory(outputRoot, error)) {
        return GeneratedOutputPruneResult::Empty();
    }
    const std::string root = OutputPaths::AbsoluteRoot(outputRoot);
    std::string resolvedRoot = fs::canonical(root.empty() ? fs::path("/") : fs::path(root), error).string();
    if (error) {
        return GeneratedOutputPruneResult::Empty();
    }
    while (resolvedRoot.size() > 1 && resolvedRoot.back() == '/') resolvedRoot.pop_back();
    if (resolvedRoot == "/") resolvedRoot.clear();

    IgnoreCaseOrderedSet retained;
    for (const auto& path : retainedPaths) {
        retained.insert(OutputPaths::Absolute(path));
    }

    const bool treeSearch = previousMetadata == nullptr;
    // Candidate path (lexical) -> the previous run's entry for it (none in the tree search).
    IgnoreCaseOrderedMap<const BaseTranslationFunctionMetadata*> candidates;
    if (treeSearch) {
        for (auto& candidate : TreeCandidates(root.empty() ? fs::path("/") : fs::path(root), directOnly)) {
            candidates.emplace(std::move(candidate), nullptr);
        }
    } else {
        for (const auto& function : previousMetadata->Functions) {
            std::string relative = function.RelativePath;
            std::replace(relative.begin(), relative.end(), '\\', '/');
            candidates.emplace(root + "/" + relative, &function);
        }
    }

    GeneratedOutputPruneResult result;
    for (const auto& [candidate, recorded] : candidates) {
        const std::string absolute = OutputPaths::Absolute(candidate);
        // A file this run wrote lies inside the root: no need to resolve its folder (one lookup per
        // component of the path for each of thousands of files).
        if (retained.contains(absolute)) continue;
        if (!OutputPaths::IsBelow(absolute, root) || absolute.find('\0') != std::string::npos ||
            !ResolvesInsideRoot(absolute, resolvedRoot)) {
            result.Warnings.push_back("refused to prune generated path outside output root: " + absolute);
            continue;
        }
        // Only a regular file that is none of the run's inputs.
        if (!CleanupRules::MayRemove(absolute)) continue;
        if (treeSearch) {
            // Nothing records what such a file held when it was generated, so nothing proves the
            // user has not changed it since: it is kept.
            if (LooksGenerated(absolute) && unwritten.Count++ == 0) unwritten.First = absolute;
            continue;
        }
        if (!HoldsRecordedContent(absolute, *recorded)) {
            result.Warnings.push_back("kept edited generated file " + absolute +
                                      ": its size or SHA-256 differs from what the previous run recorded");
            continue;
        }
        Interruption::FaultPoint();
        std::error_code removeError;
        if (!fs::remove(absolute, removeError) || removeError) {
            if (removeError) {
                result.Warnings.push_back("failed to prune stale generated file " + absolute + ": " +
                                          removeError.message());
            }
            continue;
        }
        ++result.RemovedFiles;
    }
    return result;
}

}  // namespace

GeneratedOutputPruneResult GeneratedOutputPruner::Prune(const fs::path& outputRoot,
                                                        const IgnoreCaseOrderedSet& retainedPaths,
                                                        const BaseTranslationOutputMetadata* previousMetadata) {
    UnwrittenFiles unwritten;
    GeneratedOutputPruneResult result = PruneOrSurvey(outputRoot, retainedPaths, previousMetadata, unwritten, false);
    if (unwritten.Count > 0) {
        result.Warnings.push_back("kept " + std::to_string(unwritten.Count) +
                                  " file(s) that look generated but that this run did not write, first " +
                                  unwritten.First +
                                  ": without the previous run's metadata nothing proves them unedited, so only "
                                  "files listed in it (--output-metadata) are pruned");
    }
    return result;
}

GeneratedOutputPruner::UnwrittenFiles GeneratedOutputPruner::FindUnwritten(const fs::path& outputRoot,
                                                                           const IgnoreCaseOrderedSet& retainedPaths) {
    // Without metadata the pass deletes nothing; its refusals concern deletions only. A translation
    // writes its function files directly in its folder, so no metadata lists a file of a subfolder
    // (a user's backup/): those are not counted.
    UnwrittenFiles unwritten;
    PruneOrSurvey(outputRoot, retainedPaths, nullptr, unwritten, true);
    return unwritten;
}

}  // namespace kavrel::core::output
