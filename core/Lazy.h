#pragma once

// A value computed on first use, safe from any number of threads. The factory runs at most once,
// even when it throws: the failure is kept and the same exception object is rethrown to every
// caller, now and later (retrying a failed factory could give different threads different
// answers). A factory that asks for its own value gets an InvalidOperationError instead of a
// deadlock.

#include "core/Errors.h"

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace kavrel::core {

template <typename T>
class Lazy {
public:
    explicit Lazy(std::function<T()> factory) : factory_(std::move(factory)) {}

    Lazy(const Lazy&) = delete;
    Lazy& operator=(const Lazy&) = delete;

    const T& Value() const { return Get(); }
    T& Value() { return const_cast<T&>(Get()); }
    const T& operator*() const { return Get(); }
    const T* operator->() const { return &Get(); }

    // True once the factory has returned a value (false while it has not run or when it threw).
    bool IsValueCreated() const noexcept { return state_.load(std::memory_order_acquire) == State::Value; }

private:
    enum class State { Pending, Value, Failed };

    const T& Get() const {
        State state = state_.load(std::memory_order_acquire);
        if (state == State::Pending) {
            if (creator_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
                throw InvalidOperationError("ValueFactory attempted to access the Value property of this instance.");
            }
            std::lock_guard lock(mutex_);
            state = state_.load(std::memory_order_relaxed);
            if (state == State::Pending) {
                creator_.store(std::this_thread::get_id(), std::memory_order_relaxed);
                try {
                    value_.emplace(factory_());
                    state = State::Value;
                } catch (...) {
                    error_ = std::current_exception();
                    state = State::Failed;
                }
                creator_.store(std::thread::id(), std::memory_order_relaxed);
                factory_ = nullptr;  // release whatever the factory captured
                state_.store(state, std::memory_order_release);
            }
        }
        if (state == State::Failed) std::rethrow_exception(error_);
        return *value_;
    }

    mutable std::function<T()> factory_;
    mutable std::mutex mutex_;
    mutable std::atomic<State> state_{State::Pending};
    mutable std::atomic<std::thread::id> creator_{};
    mutable std::optional<T> value_;
    mutable std::exception_ptr error_;
};

}  // namespace kavrel::core
