#pragma once
// The small channels between the worker's tasks, all built on two templates: Watch<T>, a value
// whose waiters wait for a condition on it (level-triggered), and Queue<T>, a first-in-first-out
// queue with many producers and one consumer. On them: the startup report of one session (to the
// connect that waits for it), the cancel flag of one render job (from the session to the job)
// and the session's outbound frames (socket_writer.h). All are safe to use from any thread;
// their waits are coroutines that resume on their own executor and end early, without an
// exception, when they lose a race (a with_timeout or an `||` of awaitable operators cancels
// them).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace pylo {

namespace detail {

// Wakes coroutines that wait for a change of some state guarded by its owner.
class Wakeup {
  public:
    // Wakes every current waiter, which then re-checks its condition. Any thread.
    void notify();
    // Completes when `ready()` holds (true), when `deadline` passes (false) or when the wait is
    // cancelled (false). `ready` is called on the waiting coroutine's executor and must take the
    // owner's lock itself.
    // Whatever ends the wait, its waker leaves the list with it, so a wait that loses a race to
    // each of many lines keeps nothing per line.
    boost::asio::awaitable<bool> wait_until(const std::function<bool()>& ready,
                                            std::optional<std::chrono::steady_clock::time_point> deadline);

    // The wakers armed now in every Wakeup of the process: at most one per wait that is running.
    // For tests, which show that ended waits leave none behind.
    static std::size_t armed_in_process();

  private:
    void arm(const std::shared_ptr<boost::asio::steady_timer>& timer);
    void disarm(const boost::asio::steady_timer* timer);
    std::mutex mutex_;
    // The timers of the running waits, weakly: a waker never keeps a timer or its executor alive.
    std::vector<std::weak_ptr<boost::asio::steady_timer>> wakers_;
};

} // namespace detail

// ---- Watch<T> --------------------------------------------------------------------------------
// One value behind a lock. Readers and writers reach it only through read() and modify(), under
// the lock; every modify() wakes the waiters, which re-check their condition. Any thread.

template <class T>
class Watch {
  public:
    // A condition on the value, called under the lock. A plain function: see wait_until.
    using Condition = bool (*)(const T&);

    Watch() = default;
    explicit Watch(T initial) : value_(std::move(initial)) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // `look(const T&)` under the lock; gives its result.
    template <class F>
    auto read(F&& look) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(look)(std::as_const(value_));
    }

    // `change(T&)` under the lock, then wakes every waiter; gives its result.
    template <class F>
    auto modify(F&& change) {
        if constexpr (std::is_void_v<std::invoke_result_t<F&&, T&>>) {
            {
                std::lock_guard lock(mutex_);
                std::forward<F>(change)(value_);
            }
            wakeup_.notify();
        } else {
            auto result = [&] {
                std::lock_guard lock(mutex_);
                return std::forward<F>(change)(value_);
            }();
            wakeup_.notify();
            return result;
        }
    }

    // Level-triggered: true at once when `ready` holds for the value, otherwise after the first
    // change that makes it hold; false when `deadline` (none: no deadline) passes first or the
    // wait is cancelled. The watch must outlive the wait: waiters keep their shared_ptr to it.
    boost::asio::awaitable<bool> wait_until(Condition ready,
                                            std::optional<std::chrono::steady_clock::time_point> deadline) {
        // GCC 12 destroys a temporary with a destructor inside a co_await expression twice (a
        // lambda or std::function argument of an awaited call, for one). So the condition is a
        // plain function pointer, and the std::function the wake-up takes is named here, outside
        // the co_await; the channels built on Watch need no such care.
        const std::function<bool()> check = [this, ready] {
            std::lock_guard lock(mutex_);
            return ready(value_);
        };
        co_return co_await wakeup_.wait_until(check, deadline);
    }

  private:
    mutable std::mutex mutex_;
    T value_{};
    detail::Wakeup wakeup_;
};

// ---- Queue<T> --------------------------------------------------------------------------------
// Unbounded, first in first out, many producers and one consumer. The producers' handles count
// themselves in and out; when the last one has gone, the consumer takes what is still queued and
// then sees the end. Once closed, pushes fail and nothing queued is given out. Any thread.

template <class T>
class Queue {
  public:
    void add_producer() {
        contents_.modify([](Contents& c) { ++c.producers; });
    }
    void remove_producer() {
        contents_.modify([](Contents& c) { --c.producers; });
    }

    // Whether the queue still takes items.
    bool is_open() const {
        return contents_.read([](const Contents& c) { return !c.closed; });
    }

    // Puts `item` at the end without waiting; false (the item dropped) once the queue is closed.
    bool push(T item) {
        return contents_.modify([&item](Contents& c) {
            if (c.closed) return false;
            c.items.push_back(std::move(item));
            return true;
        });
    }

    // Closes the queue: later pushes fail, queued items are dropped.
    void close() {
        contents_.modify([](Contents& c) {
            c.closed = true;
            c.items.clear();
        });
    }

    // The next item in queue order; none once the queue is closed, or empty with every producer
    // gone. A wait that loses a race ends with none.
    boost::asio::awaitable<std::optional<T>> next() {
        (void)co_await contents_.wait_until(&has_news, std::nullopt);
        co_return contents_.modify([](Contents& c) -> std::optional<T> {
            if (c.closed || c.items.empty()) return std::nullopt;
            std::optional<T> item(std::move(c.items.front()));
            c.items.pop_front();
            return item;
        });
    }

  private:
    struct Contents {
        std::deque<T> items;
        bool closed = false;
        std::size_t producers = 0;
    };
    static bool has_news(const Contents& c) { return c.closed || !c.items.empty() || c.producers == 0; }
    Watch<Contents> contents_;
};

// ---- WorkerStartupReport ---------------------------------------------------------------------
// The first outcome of one session: accepted, or rejected with the service's text. When the
// sending half goes without a report, the receiver sees the channel closed.

namespace startup {
struct Accepted {};
struct Rejected {
    std::string message;
};
struct Closed {};   // the session ended without a report
struct TimedOut {}; // the receiver stopped waiting
} // namespace startup

using StartupOutcome = std::variant<startup::Accepted, startup::Rejected, startup::Closed, startup::TimedOut>;

namespace detail {
struct StartupReport {
    std::optional<StartupOutcome> outcome; // Accepted, Rejected or Closed once settled
    bool receiver_gone = false;
};
using StartupReportState = Watch<StartupReport>;
} // namespace detail

class StartupReportReceiver;

class StartupReportSender {
  public:
    StartupReportSender(StartupReportSender&&) noexcept = default;
    StartupReportSender& operator=(StartupReportSender&& other) noexcept;
    ~StartupReportSender();
    // The first call counts; later ones (and calls after the receiver went) do nothing. Returns
    // whether the report was taken.
    bool send_accepted();
    bool send_rejected(std::string message);

  private:
    friend std::pair<StartupReportSender, StartupReportReceiver> make_startup_report();
    explicit StartupReportSender(std::shared_ptr<detail::StartupReportState> s) : state_(std::move(s)) {}
    void close();
    std::shared_ptr<detail::StartupReportState> state_;
};

class StartupReportReceiver {
  public:
    StartupReportReceiver(StartupReportReceiver&&) noexcept = default;
    StartupReportReceiver& operator=(StartupReportReceiver&&) noexcept = default;
    ~StartupReportReceiver();
    // The report, Closed when the sender went without one, TimedOut after `limit`.
    boost::asio::awaitable<StartupOutcome> wait_for(std::chrono::steady_clock::duration limit);

  private:
    friend std::pair<StartupReportSender, StartupReportReceiver> make_startup_report();
    explicit StartupReportReceiver(std::shared_ptr<detail::StartupReportState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::StartupReportState> state_;
};

std::pair<StartupReportSender, StartupReportReceiver> make_startup_report();

// ---- JobCancelSignal -------------------------------------------------------------------------
// A watch of one boolean per accepted job, created false, only ever set to true. The sending
// side lives in the CurrentJobSlot; the receiving side goes with the job task.

namespace detail {
struct JobCancelFlag {
    bool value = false;
    bool sender_gone = false;
};
using JobCancelState = Watch<JobCancelFlag>;
} // namespace detail

class JobCancelReceiver;

class JobCancelSender {
  public:
    JobCancelSender(JobCancelSender&&) noexcept = default;
    JobCancelSender& operator=(JobCancelSender&& other) noexcept;
    ~JobCancelSender(); // a waiting receiver then completes as if cancelled
    // Sets the flag to true (idempotent). Does nothing once every receiver has gone.
    void cancel();

  private:
    friend std::pair<JobCancelSender, JobCancelReceiver> make_job_cancel_signal();
    explicit JobCancelSender(std::shared_ptr<detail::JobCancelState> s) : state_(std::move(s)) {}
    void release();
    std::shared_ptr<detail::JobCancelState> state_;
};

class JobCancelReceiver {
  public:
    JobCancelReceiver(const JobCancelReceiver&) = default;
    JobCancelReceiver& operator=(const JobCancelReceiver&) = default;
    JobCancelReceiver(JobCancelReceiver&&) noexcept = default;
    JobCancelReceiver& operator=(JobCancelReceiver&&) noexcept = default;

    // The current value of the flag.
    bool cancelled() const;
    // Whether the sending side is gone (the slot let go of the job).
    bool sender_gone() const;
    // Level-triggered: completes at once when the flag is true or the sender is gone, otherwise
    // at the first of these. A wait that loses a race ends quietly.
    boost::asio::awaitable<void> wait() const;

  private:
    friend std::pair<JobCancelSender, JobCancelReceiver> make_job_cancel_signal();
    explicit JobCancelReceiver(std::shared_ptr<detail::JobCancelState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::JobCancelState> state_;
};

// A new signal with the value false.
std::pair<JobCancelSender, JobCancelReceiver> make_job_cancel_signal();

} // namespace pylo
