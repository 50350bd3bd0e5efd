#pragma once
// The asynchronous runtime: one io_context run by a few threads for coroutines and timers, and a
// separate pool of threads for blocking work (file hashing, HTTP transfers, child processes).
//
// Thread rules, in short:
// - Coroutines run on the io threads. The io_context is multi-threaded, so every task runs on a
//   strand of its own (spawn and block_on make one): inside one task nothing runs concurrently,
//   which the races below (with_timeout) rely on. Tasks that share data share it through their
//   own locks (AsyncMutex, or a std::mutex held briefly and never across a co_await).
// - Blocking calls never run on an io thread: hand them to run_blocking, which runs them on the
//   blocking pool and resumes the coroutine on its own executor (its strand).
// - Nothing in the core runs a nested event loop: block_on is for the program's entry, the
//   shell's synchronous commands and tests, never for code that already runs on the runtime.

#include "base/error.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace pylo {

namespace asio = boost::asio;

namespace detail {
class CompletionGate;
}

class Runtime {
public:
    // Starts `io_threads` threads on the io_context (clamped to 1..16) and a blocking pool of
    // `blocking_threads` threads (clamped to 1..64). Fails (kind Io) when a thread cannot start.
    static Result<std::unique_ptr<Runtime>> create(std::size_t io_threads = 2, std::size_t blocking_threads = 4);

    // Stops and joins (see join's rule).
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The io_context's executor. Spawn tasks with spawn(), which puts each on its own strand.
    asio::any_io_executor executor();
    // A new strand on the io_context, for tasks that must share one.
    asio::strand<asio::any_io_executor> make_strand();
    // The blocking pool's executor; run_blocking is the usual way to reach it.
    asio::thread_pool::executor_type blocking_executor();

    // Stops both: pending handlers are no longer run, suspended coroutines stay suspended and are
    // destroyed with the runtime; a blocking job already running finishes first. Any thread.
    void stop();
    // Waits for all threads to end. Never call it (nor destroy the runtime) from one of the
    // runtime's own threads.
    void join();

    // True on an io thread of any Runtime: blocking calls assert that they are not there.
    static bool on_io_thread();

private:
    Runtime(std::size_t blocking_threads);

    asio::io_context io_;
    asio::thread_pool pool_;
    std::shared_ptr<detail::CompletionGate> gate_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

// Blocking helpers (file writes, settings, history, log appends, folder walks) call this first.
// In builds with assertions (debug, the sanitizer test build) it ends the program with `what`
// when called on an io thread, so that the tests find every call that breaks the rule; in
// release builds it does nothing.
#ifdef NDEBUG
inline void expect_off_io_thread(const char*) {}
#else
void expect_off_io_thread(const char* what);
#endif

namespace detail {
// The blocking pool of the Runtime that owns `ex`'s execution context; for an executor of any
// other context, a small process-wide pool, so that run_blocking still never blocks the caller.
asio::thread_pool::executor_type blocking_executor_for(const asio::any_io_executor& ex);

// A wait that a thread outside the runtime completes (the HTTP client's transfer thread): the
// coroutine's completion handler, held here rather than by that thread. Deriving classes hold
// the handler and whatever else must go when the runtime ends first.
struct OutsideWait {
    virtual ~OutsideWait() = default;
};

// Where outside threads hand completions back to a runtime that may have ended meanwhile. The
// runtime closes its gate when it ends, after its threads are joined and while its io_context
// and pool still exist: the waits still held are destroyed then (their coroutines with them, as
// Asio destroys the coroutines that wait on its own operations). A completion that comes later
// finds its wait gone and touches nothing of the runtime.
class CompletionGate {
public:
    // Holds `wait` until take() or close(); returns its key. On a closed gate `wait` is
    // destroyed at once and the key finds nothing.
    std::uint64_t hold(std::unique_ptr<OutsideWait> wait);

    // While the gate is open and the wait is still held, hands it to `resume` under the gate's
    // lock (so the runtime cannot end while `resume` posts to it) and returns true. Otherwise
    // returns false: the runtime has ended and its wait went with it. `resume` must only post.
    template <typename F>
    bool take(std::uint64_t key, F&& resume) {
        std::lock_guard lock(mu_);
        auto it = waits_.find(key);
        if (!open_ || it == waits_.end()) return false;
        auto wait = std::move(it->second);
        waits_.erase(it);
        std::forward<F>(resume)(std::move(wait));
        return true;
    }

    // Closes the gate and destroys the waits it still holds (outside its lock). Idempotent.
    void close();

private:
    std::mutex mu_;
    bool open_ = true;
    std::uint64_t next_key_ = 1;
    std::unordered_map<std::uint64_t, std::unique_ptr<OutsideWait>> waits_;
};

// The gate of the Runtime that owns `ex`'s execution context; for an executor of any other
// context, a process-wide gate that never closes.
std::shared_ptr<CompletionGate> completion_gate_for(const asio::any_io_executor& ex);

// co_spawn needs a default-constructible result (Result<T> is not): these adapt a task.
template <typename T>
asio::awaitable<void> discard_value(asio::awaitable<T> task) {
    (void)co_await std::move(task);
}
template <typename T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> task) {
    co_return std::optional<T>(co_await std::move(task));
}
} // namespace detail

// Starts `task` detached on a strand of its own on `ex`. Its result is discarded, and so is an
// exception that escapes it: core tasks report failures as values (and log them) before they
// end, so an exception here can only be a fault, which must not take the process down.
template <typename T>
void spawn(const asio::any_io_executor& ex, asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(asio::make_strand(ex), std::move(task), [](std::exception_ptr) {});
    } else {
        asio::co_spawn(asio::make_strand(ex), detail::discard_value(std::move(task)), [](std::exception_ptr) {});
    }
}

// Runs `task` on a strand of `runtime` and blocks the calling thread until it ends; returns its
// value and rethrows an exception that escaped it. For the program's entry, the shell's
// synchronous commands and tests; never from a runtime thread (it would wait on itself).
template <typename T>
T block_on(Runtime& runtime, asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(runtime.make_strand(), std::move(task), asio::use_future).get();
    } else {
        return std::move(*asio::co_spawn(runtime.make_strand(), detail::as_optional(std::move(task)), asio::use_future).get());
    }
}

// Runs `f()` on the blocking pool of the runtime that runs the awaiting coroutine, then resumes
// the coroutine on its own executor. An exception escaping `f` is rethrown in the coroutine.
// `f` runs to its end even when the coroutine is cancelled meanwhile (a race waits for it), so
// long blocking work checks a cancel flag of its own.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
    using R = std::invoke_result_t<F&>;
    auto pool = detail::blocking_executor_for(co_await asio::this_coro::executor);
    if constexpr (std::is_void_v<R>) {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
            [pool, &f](auto handler) {
                auto work = asio::make_work_guard(asio::get_associated_executor(handler));
                asio::post(pool, [f = std::move(f), handler = std::move(handler), work = std::move(work)]() mutable {
                    std::exception_ptr error;
                    try {
                        f();
                    } catch (...) {
                        error = std::current_exception();
                    }
                    auto home = asio::get_associated_executor(handler);
                    asio::dispatch(home, [handler = std::move(handler), error]() mutable {
                        std::move(handler)(error);
                    });
                });
            },
            asio::use_awaitable);
    } else {
        std::optional<R> out = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                             void(std::exception_ptr, std::optional<R>)>(
            [pool, &f](auto handler) {
                auto work = asio::make_work_guard(asio::get_associated_executor(handler));
                asio::post(pool, [f = std::move(f), handler = std::move(handler), work = std::move(work)]() mutable {
                    std::exception_ptr error;
                    std::optional<R> value;
                    try {
                        value.emplace(f());
                    } catch (...) {
                        error = std::current_exception();
                    }
                    auto home = asio::get_associated_executor(handler);
                    asio::dispatch(home, [handler = std::move(handler), error, value = std::move(value)]() mutable {
                        std::move(handler)(error, std::move(value));
                    });
                });
            },
            asio::use_awaitable);
        co_return std::move(*out);
    }
}

// Waits `duration` on the coroutine's executor. Cancelled (for example as the losing side of a
// race) it ends early, without an exception.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// Runs `op` against a timer: its result when it finishes within `limit`, otherwise `on_timeout`.
// When the limit passes, `op` is cancelled and awaited before this returns, so it must react
// to cancellation (timers, sockets and HttpClient::async_send do; run_blocking does not).
// The awaiting coroutine must run on a strand (see the top of this file).
template <typename T>
asio::awaitable<Result<T>> with_timeout(asio::awaitable<Result<T>> op, std::chrono::steady_clock::duration limit,
                                        AppError on_timeout) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return std::move(on_timeout);
}

// An asynchronous mutex for coroutines: lock() suspends the coroutine (never a thread) until the
// mutex is free. Waiters are served in the order in which they called lock(), and unlock hands
// the mutex straight to the first of them, so a newcomer cannot overtake the queue. Usable from
// coroutines on any executor and thread; the mutex must outlive every lock() and guard.
//
// A waiting lock() that is cancelled (it lost a race, or its task was cancelled) leaves the
// queue without the mutex and ends with the operation_aborted system_error, as every Asio
// operation does; inside with_timeout that error is absorbed by the race. (A waiter whose
// executor is shut down before it resumes takes the mutex with it: that happens only when the
// runtime ends.)
class AsyncMutex {
public:
    // Owns the mutex until it is destroyed or unlock() is called. Move-only.
    class Guard {
    public:
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        void unlock();
        bool owns_lock() const { return mutex_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* m) : mutex_(m) {}
        AsyncMutex* mutex_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    asio::awaitable<Guard> lock();
    // The mutex when it is free and nobody waits; none otherwise.
    std::optional<Guard> try_lock();

private:
    using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
    struct Waiter {
        std::uint64_t id;
        asio::any_io_executor home; // where the waiting coroutine resumes
        Handler handler;
    };

    void start_wait(asio::any_io_executor home, Handler handler);
    void cancel_wait(std::uint64_t id);
    void unlock();
    static void complete(Waiter waiter, boost::system::error_code ec);

    std::mutex mu_;
    bool locked_ = false;
    std::uint64_t next_id_ = 0;
    std::deque<Waiter> waiters_;
};

} // namespace pylo
