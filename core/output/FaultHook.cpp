/*
 * Reads a "<n>:<action>" hook from an environment variable once, then counts passes on an atomic
 * counter, so among concurrent callers only one pass matches n. Signal turns that pass's action
 * into a signal to this process and leaves Eio for the caller to act on.
 */
#include "core/output/FaultHook.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace kavrel::core::output {

FaultHook::FaultHook(const char* variable) {
    const char* text = std::getenv(variable);
    if (text == nullptr) return;
    const std::string_view value(text);
    const std::size_t colon = value.find(':');
    // A value without a colon or with a non-numeric count leaves action_ at None, so Pass never
    // fires; "3:kill" sets at_ to 3.
    if (colon == std::string_view::npos || std::from_chars(value.data(), value.data() + colon, at_).ec != std::errc()) {
        return;
    }
    const std::string_view action = value.substr(colon + 1);
    action_ = action == "kill"        ? Action::Kill
              : action == "interrupt" ? Action::Interrupt
              : action == "terminate" ? Action::Terminate
              : action == "eio"       ? Action::Eio
                                      : Action::None;
}

FaultHook::Action FaultHook::Pass() noexcept {
    // Without an action the counter never advances; otherwise only the pass whose increment yields
    // at_ fires.
    if (action_ == Action::None || ++passes_ != at_) return Action::None;
    return action_;
}

void FaultHook::Signal(Action action) noexcept {
    switch (action) {
        case Action::Kill:
            ::kill(::getpid(), SIGKILL);
            // Never returns, so control cannot fall through into the Interrupt case.
            for (;;) ::pause();
        case Action::Interrupt:
            ::kill(::getpid(), SIGINT);
            break;
        case Action::Terminate:
            ::kill(::getpid(), SIGTERM);
            break;
        default:
            break;
    }
}

}  // namespace kavrel::core::output
