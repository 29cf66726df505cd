#include "core/output/Interruption.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>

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

enum class FaultAction { None, Kill, Interrupt, Terminate };

struct Fault {
    std::uint64_t At = 0;
    FaultAction Action = FaultAction::None;
};

Fault ReadFault() {
    Fault fault;
    const char* text = std::getenv("KAVREL_FAULT_AFTER_COMMIT");
    if (text == nullptr) return fault;
    const std::string_view value(text);
    const std::size_t colon = value.find(':');
    if (colon == std::string_view::npos ||
        std::from_chars(value.data(), value.data() + colon, fault.At).ec != std::errc()) {
        return fault;
    }
    const std::string_view action = value.substr(colon + 1);
    fault.Action = action == "kill"        ? FaultAction::Kill
                   : action == "interrupt" ? FaultAction::Interrupt
                   : action == "terminate" ? FaultAction::Terminate
                                           : FaultAction::None;
    return fault;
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
    static const Fault fault = ReadFault();
    static std::atomic<std::uint64_t> points{0};
    if (fault.Action == FaultAction::None || ++points != fault.At) return;
    if (fault.Action == FaultAction::Kill) {
        ::kill(::getpid(), SIGKILL);
        for (;;) ::pause();
    }
    ::kill(::getpid(), fault.Action == FaultAction::Interrupt ? SIGINT : SIGTERM);
    // Delivered to the signal thread, which holds it (or, before the outputs are final, ends the
    // process); the run must not go on before, or the test would not know where the signal came.
    State& state = TheState();
    std::unique_lock lock(state.Lock);
    state.Changed.wait_for(lock, std::chrono::seconds(10), [&state] { return state.Pending != 0 || state.PuttingBack; });
    if (state.PuttingBack) WaitForTheEnd(lock);
}

}  // namespace kavrel::core::output
