/*
 * Implements waiting for a state change without blocking a thread, and builds the startup report
 * and the job cancel signal on it. A waiter arms a timer in a Wakeup, checks its condition and
 * sleeps; a change made through Watch::modify calls notify, which expires the armed timers so that
 * the waiters check again. The two halves of each channel share one Watch by shared_ptr, and a
 * half that goes away records this in the shared value, so the other side can tell.
 */
#include "work/worker/worker_channels.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>

namespace pylo {

namespace asio = boost::asio;

namespace detail {

namespace {
// Tells a lost race from a wake-up: both abort the timer's wait, so the error code of the wait
// cannot separate them.
bool was_cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

std::atomic<std::size_t> armed_wakers{0};
} // namespace

void Wakeup::notify() {
    std::vector<std::weak_ptr<asio::steady_timer>> run;
    {
        // The list is taken under the lock but the posting happens outside it, so arm and disarm
        // are not held up meanwhile.
        std::lock_guard lock(mutex_);
        run.swap(wakers_);
    }
    // Each waker is counted out by whoever removes it. If three are swapped out here, the counter
    // drops by three, and a later disarm finds none of them and subtracts zero.
    armed_wakers.fetch_sub(run.size());
    for (const auto& weak : run) {
        if (auto t = weak.lock()) {
            // A timer must not be used from two threads at once, so its expiry is changed on the
            // waiter's own executor. Moving it to the past aborts a wait under way and makes one
            // that starts afterwards end at once. The handler holds the timer weakly and does
            // nothing if the wait has ended.
            asio::post(t->get_executor(), [weak] {
                if (auto alive = weak.lock()) alive->expires_at(std::chrono::steady_clock::time_point::min());
            });
        }
    }
}

void Wakeup::arm(const std::shared_ptr<asio::steady_timer>& timer) {
    std::lock_guard lock(mutex_);
    wakers_.push_back(timer);
    armed_wakers.fetch_add(1);
}

// Removes every entry of this timer, not just one: after a deadline passes, the loop in wait_until
// arms once more before it returns, which can leave two. Entries whose timer is already gone are
// swept out too.
void Wakeup::disarm(const asio::steady_timer* timer) {
    std::lock_guard lock(mutex_);
    const auto gone = std::remove_if(wakers_.begin(), wakers_.end(), [timer](const auto& weak) {
        const auto t = weak.lock();
        return !t || t.get() == timer;
    });
    armed_wakers.fetch_sub(static_cast<std::size_t>(wakers_.end() - gone));
    wakers_.erase(gone, wakers_.end());
}

std::size_t Wakeup::armed_in_process() {
    return armed_wakers.load();
}

asio::awaitable<bool> Wakeup::wait_until(const std::function<bool()>& ready,
                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
    using Clock = std::chrono::steady_clock;
    // Without a deadline the timer is set to the far end of the clock, so only a notify or a
    // cancellation ends the wait.
    const Clock::time_point until = deadline.value_or(Clock::time_point::max());
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, until);
    // Declared after the timer, so it runs first on every way out, the cancelled frame of a lost
    // race included.
    struct Disarm {
        Wakeup& wakeup;
        const asio::steady_timer* timer;
        ~Disarm() { wakeup.disarm(timer); }
    } const disarm{*this, timer.get()};
    for (;;) {
        // Armed before the check, so that a change between the check and the wait still moves
        // the timer's expiry into the past (on the waiter's executor) and ends the wait.
        arm(timer);
        // Checked before the deadline, so a condition that holds when the time runs out still
        // gives true.
        if (ready()) co_return true;
        if (Clock::now() >= until) co_return false;
        // as_tuple returns the error as a value; a wake-up ends the wait with operation_aborted,
        // which would otherwise be thrown.
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (was_cancelled(state)) co_return false;
        // Undoes the past expiry set by notify. Left in place, it would end every further wait at
        // once and the loop would spin while the condition is false.
        timer->expires_at(until);
    }
}

} // namespace detail

// ---- Startup report ----------------------------------------------------------------------------

std::pair<StartupReportSender, StartupReportReceiver> make_startup_report() {
    auto state = std::make_shared<detail::StartupReportState>();
    return {StartupReportSender(state), StartupReportReceiver(state)};
}

StartupReportSender& StartupReportSender::operator=(StartupReportSender&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

StartupReportSender::~StartupReportSender() {
    close();
}

void StartupReportSender::close() {
    if (!state_) return;
    auto state = std::move(state_);
    // An outcome already sent is kept; only an unsettled report becomes Closed, which wakes the
    // receiver before its limit.
    state->modify([](detail::StartupReport& r) {
        if (!r.outcome) r.outcome = startup::Closed{};
    });
}

namespace {
// Settles the report unless it is settled already or nobody waits for it; gives whether it did.
bool settle(detail::StartupReportState& state, StartupOutcome outcome) {
    // Check and store happen under one lock, so of two competing reports exactly one gets true.
    return state.modify([&outcome](detail::StartupReport& r) {
        if (r.outcome || r.receiver_gone) return false;
        r.outcome = std::move(outcome);
        return true;
    });
}

bool has_outcome(const detail::StartupReport& r) {
    return r.outcome.has_value();
}

bool cancel_or_gone(const detail::JobCancelFlag& f) {
    return f.value || f.sender_gone;
}
} // namespace

bool StartupReportSender::send_accepted() {
    if (!state_) return false;
    return settle(*state_, startup::Accepted{});
}

bool StartupReportSender::send_rejected(std::string message) {
    if (!state_) return false;
    return settle(*state_, startup::Rejected{std::move(message)});
}

StartupReportReceiver::~StartupReportReceiver() {
    if (!state_) return;
    state_->modify([](detail::StartupReport& r) { r.receiver_gone = true; });
}

asio::awaitable<StartupOutcome> StartupReportReceiver::wait_for(std::chrono::steady_clock::duration limit) {
    auto state = state_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    (void)co_await state->wait_until(&has_outcome, deadline);
    // The shared value decides, not the result of the wait. A report that arrives after the limit
    // but before this lock is still returned; if the lock comes first, receiver_gone is set and
    // send_accepted gives false. A cancelled wait without a report also ends as TimedOut.
    co_return state->modify([](detail::StartupReport& r) -> StartupOutcome {
        if (r.outcome) return *r.outcome;
        // Too late from here on: a report that comes now is refused, as nobody waits for it.
        r.receiver_gone = true;
        return startup::TimedOut{};
    });
}

// ---- Job cancel signal -------------------------------------------------------------------------

std::pair<JobCancelSender, JobCancelReceiver> make_job_cancel_signal() {
    auto state = std::make_shared<detail::JobCancelState>();
    return {JobCancelSender(state), JobCancelReceiver(state)};
}

JobCancelSender& JobCancelSender::operator=(JobCancelSender&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

JobCancelSender::~JobCancelSender() {
    release();
}

void JobCancelSender::release() {
    if (!state_) return;
    auto state = std::move(state_);
    // Leaves value as it is: after a release without cancel(), wait() completes while cancelled()
    // is still false, and sender_gone() tells the two cases apart.
    state->modify([](detail::JobCancelFlag& f) { f.sender_gone = true; });
}

void JobCancelSender::cancel() {
    if (!state_) return;
    state_->modify([](detail::JobCancelFlag& f) { f.value = true; });
}

// Needs a receiver that has not been moved from, as state_ is used without a check; the same holds
// for sender_gone() and wait().
bool JobCancelReceiver::cancelled() const {
    return state_->read([](const detail::JobCancelFlag& f) { return f.value; });
}

bool JobCancelReceiver::sender_gone() const {
    return state_->read([](const detail::JobCancelFlag& f) { return f.sender_gone; });
}

asio::awaitable<void> JobCancelReceiver::wait() const {
    // Keeps the watch alive for the whole wait, even if this receiver is destroyed first.
    auto state = state_;
    (void)co_await state->wait_until(&cancel_or_gone, std::nullopt);
}

} // namespace pylo
