#include "cli/ProcessSignals.h"

#include "core/output/TemporaryFiles.h"

#include <signal.h>
#include <unistd.h>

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
        core::output::TemporaryFiles::RemoveAllRecorded();
        ::_exit(128 + received);
    }).detach();
}

}  // namespace kavrel::cli
