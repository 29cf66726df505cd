#pragma once

// Puts a run's outputs in place together, so that a failure or a signal leaves the previous ones
// as they were. While a commit is open, every file a writer puts in place through it can be undone
// (TemporaryFiles::ReplaceUndoably): a new file appears at once, a changed one is written whole
// under a temporary name and either replaces its target at once or waits, staged, for
// PutStagedInPlace. Keep makes it all final; destroying an open commit (an error on the way) puts
// back every file it replaced, removes every file it created and every staged temporary. A
// process ending on SIGINT or SIGTERM before Keep does the same (TemporaryFiles::RemoveAllRecorded);
// the caller holds such a signal from just before Keep (Interruption), so that none can end the
// process between the outputs becoming final and the line that says so.
//
// Only a kill can stop it between two of its renames: the outputs renamed so far are then new, the
// others old, and the previous versions of the replaced ones lie beside them as temporaries, which
// the next run removes.
//
// One commit at a time in a process. Stage may be called from several threads; the rest belongs to
// the thread that made the commit.

#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

namespace kavrel::core::output {

class OutputCommit {
public:
    // InvalidOperationError when another commit is open.
    OutputCommit();
    ~OutputCommit();
    OutputCommit(const OutputCommit&) = delete;
    OutputCommit& operator=(const OutputCommit&) = delete;

    // A complete file under a recorded temporary name, to be renamed onto `target` by
    // PutStagedInPlace.
    void Stage(std::filesystem::path temporary, std::filesystem::path target);
    // Renames the staged files onto their targets, in the order of the targets' paths (so that a
    // fault at the n-th rename stops the same file on every run). An IoError naming the target
    // when one fails; the commit stays open (destroying it puts everything back).
    void PutStagedInPlace();
    // Makes everything final: the previous versions kept aside are deleted.
    void Keep() noexcept;

    bool Kept() const noexcept { return kept_; }

private:
    std::mutex lock_;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> staged_;  // temporary, target
    bool kept_ = false;
};

}  // namespace kavrel::core::output
