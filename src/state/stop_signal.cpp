/*
 * Stops a task at most once through a state that the sending and receiving ends share under one
 * mutex. A callback either joins the list before the signal fires or runs at once on the
 * registering thread, so none falls between the two. The coroutine wait is built on that same
 * registration.
 */
#include "state/stop_signal.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace pylo {

namespace detail {
void StopState::fire() {
    std::vector<std::function<void()>> run;
    {
        std::lock_guard lock(mutex);
        if (fired) return;
        fired = true;
        run.swap(callbacks);
    }
    // The callbacks run with the lock released: one that asks stopped() or registers another
    // callback would otherwise deadlock on this mutex.
    for (auto& fn : run) fn();
}
} // namespace detail

namespace {
std::atomic<std::uint64_t> g_next_id{1};
}

std::pair<StopSignal, StopReceiver> StopSignal::create() {
    StopSignal s;
    s.state_ = std::make_shared<detail::StopState>();
    s.id_ = g_next_id.fetch_add(1);
    StopReceiver r;
    r.state_ = s.state_;
    r.id_ = s.id_;
    return {std::move(s), std::move(r)};
}

StopSignal::StopSignal(StopSignal&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}

StopSignal& StopSignal::operator=(StopSignal&& other) noexcept {
    if (this != &other) {
        // The signal being replaced fires first; otherwise its task would run on with no sender
        // left.
        fire();
        state_ = std::move(other.state_);
        id_ = other.id_;
    }
    return *this;
}

StopSignal::~StopSignal() { fire(); }

void StopSignal::fire() {
    if (state_) {
        // Emptying state_ first makes a nested or repeated call, and the later destructor, do
        // nothing.
        auto state = std::move(state_);
        state->fire();
    }
}

bool StopReceiver::stopped() const {
    // A receiver without a signal counts as stopped, and on_stop agrees by calling at once.
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->fired;
}

void StopReceiver::on_stop(std::function<void()> fn) const {
    if (!state_) {
        fn();
        return;
    }
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->fired) {
            state_->callbacks.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

boost::asio::awaitable<void> StopReceiver::wait(boost::asio::any_io_executor executor) const {
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
    // Moving the expiry into the past both cancels a pending wait and makes a wait that starts
    // later complete at once, so a fire racing with the wait below is never lost.
    on_stop([timer, executor] {
        boost::asio::post(executor, [timer] { timer->expires_at(boost::asio::steady_timer::time_point::min()); });
    });
    boost::system::error_code ec;
    while (!stopped()) {
        co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
}

} // namespace pylo
