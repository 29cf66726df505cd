#pragma once

// What SIGINT or SIGTERM does to a run that puts a set of outputs in place together
// (translate-recursive, emit-build-shards, generate-data-init), decided with the run, so that the
// process never ends saying the opposite of what is on disk:
//  - Until the outputs are final, the process puts them back (OutputCommit) and ends: the earlier
//    outputs are kept.
//  - From the moment they are final (Hold, just before the commit is kept) until the run's work on
//    them is done (Release, once the stale files are pruned), a signal waits: the run finishes that
//    work, so that no stale file is left behind that the new outputs no longer list, and then the
//    process ends saying that the new outputs are kept. A signal after Release ends it at once with
//    the same words.
// The signal thread (installed by the executable) asks Take what to do; without it (tests running
// commands in-process) Hold and Release only keep the state. One run of this kind per process.
//
// Fault hook for tests: with KAVREL_FAULT_AFTER_COMMIT="<n>:<action>" in the environment, the n-th
// FaultPoint of the process (counting from 1) first does the action: "kill" (SIGKILL to the
// process), or "interrupt" / "terminate" (SIGINT / SIGTERM to the process, then waits until the
// signal thread holds it). The run passes a point once its outputs are final and one before each
// file the pruning removes, so that the output-crash tests stop it at every step of that work, as
// KAVREL_FAULT_AT_RENAME does at every rename (TemporaryFiles).

namespace kavrel::core::output {

class Interruption {
public:
    Interruption() = delete;

    enum class Outcome { PutBack, NewOutputsKept };

    // For the signal thread, on the first SIGINT or SIGTERM: PutBack while the outputs are not final
    // (the caller puts them back and ends the process; Hold then never returns); while they are held,
    // waits until Release and then NewOutputsKept; after Release, NewOutputsKept at once.
    static Outcome Take(int signal) noexcept;

    // The outputs are about to become final. Never returns when a signal is putting them back.
    static void Hold() noexcept;
    // The work on the final outputs is done. When a signal came meanwhile, leaves the end of the
    // process to the signal thread and never returns. Does nothing unless held.
    static void Release() noexcept;

    static void FaultPoint() noexcept;
};

}  // namespace kavrel::core::output
