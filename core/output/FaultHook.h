#pragma once

// The hooks tests stop a run with at a chosen point: an environment variable holds "<n>:<action>",
// and at the n-th time the process passes a point of that kind (counting from 1) the action happens
// there: "kill" (SIGKILL), "interrupt" (SIGINT), "terminate" (SIGTERM), or "eio" (the caller fails
// that step with EIO). A missing or malformed value is no hook. KAVREL_FAULT_AT_RENAME
// (TemporaryFiles) and KAVREL_FAULT_AFTER_COMMIT (Interruption) are the two kinds.

#include <atomic>
#include <cstdint>

namespace kavrel::core::output {

class FaultHook {
public:
    enum class Action { None, Kill, Interrupt, Terminate, Eio };

    // Reads `variable` now.
    explicit FaultHook(const char* variable);

    // Counts one pass: the hook's action at its n-th pass, None at every other.
    Action Pass() noexcept;

    // Sends the signal of Kill, Interrupt or Terminate to this process (and waits for the end after
    // SIGKILL); does nothing for the others.
    static void Signal(Action action) noexcept;

private:
    std::uint64_t at_ = 0;
    Action action_ = Action::None;
    std::atomic<std::uint64_t> passes_{0};
};

}  // namespace kavrel::core::output
