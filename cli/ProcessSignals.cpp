#include "cli/ProcessSignals.h"

#include "core/output/CreatedFolders.h"
#include "core/output/Interruption.h"
#include "core/output/TemporaryFiles.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

namespace kavrel::cli {

void ProcessSignals::Install() {
    ::signal(SIGXFSZ, SIG_IGN);

    // Blocked here, so every thread started later (worker pools included) inherits the mask and
    // only the waiting thread below receives them: the cleanup runs as ordinary code, not in a
    // signal handler, and may take the record's lock.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return;
    std::thread([signals] {
        int received = 0;
        while (::sigwait(&signals, &received) != 0) {
        }
        // Outputs not yet final are put back, with the folders the run made for them; once final,
        // they stay, and the run's work on them (the pruning) is done before the process ends.
        using core::output::Interruption;
        const bool kept = Interruption::Take(received) == Interruption::Outcome::NewOutputsKept;
        core::output::TemporaryFiles::RemoveAllRecorded();
        if (!kept) core::output::CreatedFolders::RemoveEmptyForGood();
        // The lines already printed are kept: a redirected standard output is fully buffered, and
        // _exit drops what its buffer holds. A flush can block (a pipe nobody reads), so the process
        // ends after a grace period whatever the flush does.
        try {
            std::thread([received] {
                std::this_thread::sleep_for(std::chrono::seconds(2));
                ::_exit(128 + received);
            }).detach();
        } catch (...) {
            // No thread to spare: flush without the grace period.
        }
        std::fflush(stdout);
        const std::string_view line =
            kept ? "[kavrel] interrupted: new outputs kept\n" : "[kavrel] interrupted: earlier outputs kept\n";
        for (std::size_t written = 0; written < line.size();) {
            const ssize_t count = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
            if (count <= 0) break;
            written += static_cast<std::size_t>(count);
        }
        std::fflush(stderr);
        ::_exit(128 + received);
    }).detach();
}

}  // namespace kavrel::cli
