#include "core/output/GeneratedOutputPruner.h"

#include "core/Text.h"
#include "core/output/GeneratedSourceRecognizer.h"
#include "core/output/OutputPaths.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

namespace kavrel::core::output {

namespace {

namespace fs = std::filesystem;

// Every regular ".cpp" file below the root, without descending into linked directories, in
// ordinal order so that the warnings do not depend on the file system's listing order.
std::vector<std::string> TreeCandidates(const fs::path& root) {
    std::vector<std::string> candidates;
    std::error_code error;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code statusError;
        if (it->is_regular_file(statusError) && !it->is_symlink(statusError) &&
            it->path().filename().string().ends_with(".cpp")) {
            candidates.push_back(it->path().string());
        }
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const std::string& a, const std::string& b) { return CompareOrdinal(a, b) < 0; });
    return candidates;
}

// The candidate's directory, with links resolved, is the resolved root or lies below it.
bool ResolvesInsideRoot(const std::string& candidate, const std::string& resolvedRoot) {
    std::error_code error;
    const fs::path directory = fs::weakly_canonical(fs::path(candidate).parent_path(), error);
    if (error) return false;
    const std::string text = directory.string();
    return text == resolvedRoot || OutputPaths::IsBelow(text, resolvedRoot);
}

}  // namespace

GeneratedOutputPruneResult GeneratedOutputPruner::Prune(const fs::path& outputRoot,
                                                        const IgnoreCaseOrderedSet& retainedPaths,
                                                        const BaseTranslationOutputMetadata* previousMetadata) {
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
    IgnoreCaseOrderedSet candidates;
    if (treeSearch) {
        for (auto& candidate : TreeCandidates(root.empty() ? fs::path("/") : fs::path(root))) {
            candidates.insert(std::move(candidate));
        }
    } else {
        for (const auto& function : previousMetadata->Functions) {
            std::string relative = function.RelativePath;
            std::replace(relative.begin(), relative.end(), '\\', '/');
            candidates.insert(root + "/" + relative);
        }
    }

    GeneratedOutputPruneResult result;
    for (const auto& candidate : candidates) {
        const std::string absolute = OutputPaths::Absolute(candidate);
        if (!OutputPaths::IsBelow(absolute, root) || absolute.find('\0') != std::string::npos ||
            !ResolvesInsideRoot(absolute, resolvedRoot)) {
            result.Warnings.push_back("refused to prune generated path outside output root: " + absolute);
            continue;
        }
        if (retained.contains(absolute)) continue;
        std::error_code statusError;
        const auto status = fs::symlink_status(absolute, statusError);
        if (statusError || !fs::is_regular_file(status)) continue;
        if (treeSearch && !GeneratedSourceRecognizer::IsGeneratedFunctionFile(absolute)) continue;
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

}  // namespace kavrel::core::output
