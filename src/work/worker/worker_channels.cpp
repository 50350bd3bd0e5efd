#include "work/worker/worker_channels.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pylo {

namespace asio = boost::asio;

namespace detail {

namespace {
bool was_cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}
} // namespace

void Wakeup::notify() {
    std::vector<std::function<void()>> run;
    {
        std::lock_guard lock(mutex_);
        run.swap(wakers_);
    }
    for (auto& fn : run)
        fn();
}

void Wakeup::arm(const std::shared_ptr<asio::steady_timer>& timer) {
    // Only a weak reference: a waker left behind by a wait that ended must keep neither the
    // timer nor its executor (and so the runtime's strand) alive.
    std::weak_ptr<asio::steady_timer> weak = timer;
    std::lock_guard lock(mutex_);
    wakers_.push_back([weak] {
        if (auto t = weak.lock()) {
            asio::post(t->get_executor(), [weak] {
                if (auto alive = weak.lock()) alive->expires_at(std::chrono::steady_clock::time_point::min());
            });
        }
    });
}

asio::awaitable<bool> Wakeup::wait_until(const std::function<bool()>& ready,
                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = deadline.value_or(Clock::time_point::max());
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, until);
    for (;;) {
        // Armed before the check, so that a change between the check and the wait still moves
        // the timer's expiry into the past (on the waiter's executor) and ends the wait.
        arm(timer);
        if (ready()) co_return true;
        if (Clock::now() >= until) co_return false;
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (was_cancelled(state)) co_return false;
        timer->expires_at(until);
    }
}

struct StartupReportState {
    std::mutex mutex;
    std::optional<StartupOutcome> outcome; // Accepted, Rejected or Closed once settled
    bool receiver_gone = false;
    Wakeup wakeup;
};

struct JobCancelState {
    std::mutex mutex;
    bool value = false;
    bool sender_gone = false;
    Wakeup wakeup;
};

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
    {
        std::lock_guard lock(state->mutex);
        if (!state->outcome) state->outcome = startup::Closed{};
    }
    state->wakeup.notify();
}

bool StartupReportSender::send_accepted() {
    if (!state_) return false;
    bool taken = false;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->outcome && !state_->receiver_gone) {
            state_->outcome = startup::Accepted{};
            taken = true;
        }
    }
    state_->wakeup.notify();
    return taken;
}

bool StartupReportSender::send_rejected(std::string message) {
    if (!state_) return false;
    bool taken = false;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->outcome && !state_->receiver_gone) {
            state_->outcome = startup::Rejected{std::move(message)};
            taken = true;
        }
    }
    state_->wakeup.notify();
    return taken;
}

StartupReportReceiver::~StartupReportReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
}

asio::awaitable<StartupOutcome> StartupReportReceiver::wait_for(std::chrono::steady_clock::duration limit) {
    auto state = state_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Named: GCC 12 destroys a lambda temporary inside a co_await expression twice.
    const std::function<bool()> ready_fn = [state] {
        std::lock_guard lock(state->mutex);
        return state->outcome.has_value();
    };
    (void)co_await state->wakeup.wait_until(ready_fn, deadline);
    std::lock_guard lock(state->mutex);
    if (state->outcome) co_return *state->outcome;
    // Too late from here on: a report that comes now is refused, as nobody waits for it.
    state->receiver_gone = true;
    co_return startup::TimedOut{};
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
    {
        std::lock_guard lock(state->mutex);
        state->sender_gone = true;
    }
    state->wakeup.notify();
}

void JobCancelSender::cancel() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->value = true;
    }
    state_->wakeup.notify();
}

bool JobCancelReceiver::cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
}

bool JobCancelReceiver::sender_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->sender_gone;
}

asio::awaitable<void> JobCancelReceiver::wait() const {
    auto state = state_;
    // Named: GCC 12 destroys a lambda temporary inside a co_await expression twice.
    const std::function<bool()> ready_fn = [state] {
        std::lock_guard lock(state->mutex);
        return state->value || state->sender_gone;
    };
    (void)co_await state->wakeup.wait_until(ready_fn, std::nullopt);
}

} // namespace pylo
