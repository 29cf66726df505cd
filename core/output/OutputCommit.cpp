/*
 * Lets one commit at a time exist per process, guarded by an atomic flag. It collects
 * temporary/target pairs from any thread and renames them in target-path order through
 * TemporaryFiles. On destruction it keeps everything after Keep; otherwise it restores the
 * replaced files and removes the staged temporaries.
 */
#include "core/output/OutputCommit.h"

#include "core/Errors.h"
#include "core/Text.h"
#include "core/output/TemporaryFiles.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace kavrel::core::output {

namespace {

std::atomic<bool> commitOpen{false};

}  // namespace

OutputCommit::OutputCommit() {
    // exchange returns the previous value, so a second commit throws. A throwing constructor runs
    // no destructor, so the flag stays with the commit already open.
    if (commitOpen.exchange(true)) {
        throw InvalidOperationError("Another set of outputs is being put in place in this process.");
    }
}

OutputCommit::~OutputCommit() {
    if (!kept_) {
        TemporaryFiles::RestoreReplaced();
        for (const auto& [temporary, target] : staged_) TemporaryFiles::RemoveRecorded(temporary);
    }
    // Cleared only after the cleanup, so a new commit cannot start during it.
    commitOpen = false;
}

void OutputCommit::Stage(std::filesystem::path temporary, std::filesystem::path target) {
    const std::lock_guard lock(lock_);
    staged_.emplace_back(std::move(temporary), std::move(target));
}

void OutputCommit::PutStagedInPlace() {
    std::sort(staged_.begin(), staged_.end(),
              [](const auto& a, const auto& b) { return CompareOrdinal(a.second.string(), b.second.string()) < 0; });
    for (std::size_t placed = 0; placed < staged_.size(); ++placed) {
        const auto& [temporary, target] = staged_[placed];
        if (const int error = TemporaryFiles::ReplaceUndoably(temporary, target); error != 0) {
            const std::string message =
                "Cannot write the file '" + target.string() + "': " + std::strerror(error) + ".";
            // Pairs already renamed are dropped, so the destructor removes only temporaries still
            // waiting. The renamed ones are put back through RestoreReplaced.
            staged_.erase(staged_.begin(), staged_.begin() + static_cast<std::ptrdiff_t>(placed));
            throw IoError(message);
        }
    }
    staged_.clear();
}

void OutputCommit::Keep() noexcept {
    TemporaryFiles::KeepReplaced();
    // Nothing should still wait; if something does, it is not part of what was kept.
    for (const auto& [temporary, target] : staged_) TemporaryFiles::RemoveRecorded(temporary);
    staged_.clear();
    kept_ = true;
}

}  // namespace kavrel::core::output
