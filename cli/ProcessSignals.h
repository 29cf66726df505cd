#pragma once

// Everything the kavrel process does about signals, in one place (installed by main only; the
// tests that run commands in-process keep their own handling):
//  - SIGINT and SIGTERM: the outputs being put in place are put back, the recorded temporaries
//    removed (TemporaryFiles::RemoveAllRecorded) and the folders the run made and left empty
//    removed (CreatedFolders), the lines already printed on standard output are flushed,
//    "[kavrel] interrupted: earlier outputs kept" goes to standard error, and the process ends with
//    130 or 143, the statuses a shell reports for those signals. Outputs already in place stay as
//    they were. Once the run's new outputs are final, the signal waits until the run has pruned the
//    stale files (Interruption), and the line says "[kavrel] interrupted: new outputs kept" instead.
//    None of this runs in a signal handler: one thread waits for the signals and does it as ordinary
//    code (an interrupted write elsewhere cannot deadlock it on the stream's lock for longer than a
//    two-second grace period, after which the process ends anyway).
//  - SIGXFSZ is ignored, so a write beyond the file size limit (ulimit -f) fails with EFBIG
//    through the writer's own error path (one line naming the file, its temporary removed)
//    instead of killing the process.

namespace kavrel::cli {

class ProcessSignals {
public:
    ProcessSignals() = delete;

    // Call first in main, before any other thread exists: the signals are blocked in every thread
    // and taken by one thread of their own.
    static void Install();
};

}  // namespace kavrel::cli
