#include "core/output/Interruption.h"

#include "core/output/FaultHook.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kavrel::core::output {

namespace {

enum class Phase { Open, Held, Final };

struct State {
    std::mutex Lock;
    std::condition_variable Changed;
    Phase Current = Phase::Open;
    bool PuttingBack = false;  // a signal is putting the outputs back: the process is ending
    int Pending = 0;           // the signal that came while the outputs were held
};

State& TheState() {
    // Never destroyed: the signal thread uses it while the process is ending.
    static State* state = new State();
    return *state;
}

// The process ends on the signal thread; this thread waits for it.
[[noreturn]] void WaitForTheEnd(std::unique_lock<std::mutex>& lock) {
    for (;;) TheState().Changed.wait(lock);
}

}  // namespace

Interruption::Outcome Interruption::Take(int signal) noexcept {
    State& state = TheState();
    std::unique_lock lock(state.Lock);
    if (state.Current == Phase::Open) {
        state.PuttingBack = true;
        state.Changed.notify_all();
        return Outcome::PutBack;
    }
    if (state.Current == Phase::Held) {
        state.Pending = signal;
        state.Changed.notify_all();
        state.Changed.wait(lock, [&state] { return state.Current == Phase::Final; });
    }
    return Outcome::NewOutputsKept;
}

void Interruption::Hold() noexcept {
    State& state = TheState();
    std::unique_lock lock(state.Lock);
    if (state.PuttingBack) WaitForTheEnd(lock);
    state.Current = Phase::Held;
}

void Interruption::Release() noexcept {
    State& state = TheState();
    std::unique_lock lock(state.Lock);
    if (state.Current != Phase::Held) return;
    state.Current = Phase::Final;
    state.Changed.notify_all();
    if (state.Pending != 0) WaitForTheEnd(lock);
}

void Interruption::FaultPoint() noexcept {
    static FaultHook hook("KAVREL_FAULT_AFTER_COMMIT");
    const FaultHook::Action action = hook.Pass();
    if (action != FaultHook::Action::Kill && action != FaultHook::Action::Interrupt &&
        action != FaultHook::Action::Terminate) {
        return;
    }
    FaultHook::Signal(action);
    // Delivered to the signal thread, which holds it (or, before the outputs are final, ends the
    // process); the run must not go on before, or the test would not know where the signal came.
    State& state = TheState();
    std::unique_lock lock(state.Lock);
    state.Changed.wait_for(lock, std::chrono::seconds(10), [&state] { return state.Pending != 0 || state.PuttingBack; });
    if (state.PuttingBack) WaitForTheEnd(lock);
}

}  // namespace kavrel::core::output
