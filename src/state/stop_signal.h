#pragma once
// One-shot stop signal between the runtime state (which keeps the sending end) and a running
// task (the watcher or the worker session, which keeps the receiving end).
//
// StopSignal is move-only and carries an id. Firing it, or destroying it unfired, stops the
// task: a dropped signal never leaves a task running unseen. Receivers can poll `stopped()`,
// register a callback, or wait from a coroutine.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace pylo {

namespace detail {
struct StopState {
    std::mutex mutex;
    bool fired = false;
    std::vector<std::function<void()>> callbacks;
    void fire();
};
} // namespace detail

class StopReceiver {
public:
    StopReceiver() = default;
    bool stopped() const;
    std::uint64_t id() const { return id_; }
    // Calls `fn` once when the signal fires (at once, on this thread, when it has fired already).
    // Otherwise `fn` runs on the thread that fires or drops the signal; keep it short.
    void on_stop(std::function<void()> fn) const;
    // Completes when the signal fires. Resumes on `executor`.
    boost::asio::awaitable<void> wait(boost::asio::any_io_executor executor) const;

private:
    friend class StopSignal;
    std::shared_ptr<detail::StopState> state_;
    std::uint64_t id_ = 0;
};

class StopSignal {
public:
    // A new signal with a fresh id, and its receiving end.
    static std::pair<StopSignal, StopReceiver> create();

    StopSignal(StopSignal&& other) noexcept;
    StopSignal& operator=(StopSignal&& other) noexcept;
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;
    ~StopSignal();

    std::uint64_t id() const { return id_; }
    // Fires once; later calls do nothing.
    void fire();

private:
    StopSignal() = default;
    std::shared_ptr<detail::StopState> state_;
    std::uint64_t id_ = 0;
};

} // namespace pylo
