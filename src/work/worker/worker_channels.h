#pragma once
// The small channels between the worker's tasks: the startup report of one session (to the
// connect that waits for it) and the cancel flag of one render job (from the session to the
// job). Both are safe to use from any thread; their waits are coroutines that resume on their
// own executor and end early, without an exception, when they lose a race (a with_timeout or an
// `||` of awaitable operators cancels them).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
    boost::asio::awaitable<bool> wait_until(const std::function<bool()>& ready,
                                            std::optional<std::chrono::steady_clock::time_point> deadline);

  private:
    void arm(const std::shared_ptr<boost::asio::steady_timer>& timer);
    std::mutex mutex_;
    std::vector<std::function<void()>> wakers_;
};

} // namespace detail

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
struct StartupReportState;
}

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
struct JobCancelState;
}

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
