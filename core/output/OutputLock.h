#pragma once

// An advisory lock (flock) on an output folder itself, held while a run writes there. Each run
// removes the temporaries a killed run left in its folders, so two runs on one folder would delete
// each other's live temporaries; the second one fails at once instead, with one line naming the
// folder. Locking the folder's own descriptor leaves no lock file among the outputs, and the kernel
// drops the lock with the process however it ends. Where the file system has no such locks, the run
// goes on unlocked.

#include <filesystem>

namespace kavrel::core::output {

class OutputLock {
public:
    // Locks `folder` (which must exist). An IoError "another kavrel run is writing <folder>" when
    // another process holds the lock; an IoError naming the folder when it cannot be opened.
    explicit OutputLock(const std::filesystem::path& folder);
    ~OutputLock();
    OutputLock(const OutputLock&) = delete;
    OutputLock& operator=(const OutputLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace kavrel::core::output
