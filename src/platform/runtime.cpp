#include "platform/runtime.h"

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <string>
#include <system_error>

namespace pylo {

namespace {

thread_local bool t_on_io_thread = false;

// Lets a coroutine find the blocking pool of the runtime whose io_context runs it.
class BlockingPoolService : public asio::execution_context::service {
public:
    using key_type = BlockingPoolService;
    static asio::execution_context::id id;

    explicit BlockingPoolService(asio::execution_context& owner) : asio::execution_context::service(owner) {}

    // Set once by the Runtime before any task runs.
    asio::thread_pool* pool = nullptr;
    std::shared_ptr<detail::CompletionGate> gate;

private:
    void shutdown() override {}
};

asio::execution_context::id BlockingPoolService::id;

} // namespace

Runtime::Runtime(std::size_t blocking_threads)
    : pool_(blocking_threads), gate_(std::make_shared<detail::CompletionGate>()) {
    auto& service = asio::use_service<BlockingPoolService>(io_);
    service.pool = &pool_;
    service.gate = gate_;
    work_.emplace(io_.get_executor());
}

Result<std::unique_ptr<Runtime>> Runtime::create(std::size_t io_threads, std::size_t blocking_threads) {
    io_threads = std::clamp<std::size_t>(io_threads, 1, 16);
    blocking_threads = std::clamp<std::size_t>(blocking_threads, 1, 64);
    std::unique_ptr<Runtime> rt;
    try {
        rt.reset(new Runtime(blocking_threads));
        for (std::size_t i = 0; i < io_threads; ++i) {
            rt->threads_.emplace_back([io = &rt->io_] {
                t_on_io_thread = true;
                // A handler that throws must not end the thread: the exception is a fault of
                // that handler alone (coroutine exceptions are caught by their completion).
                for (;;) {
                    try {
                        io->run();
                        return;
                    } catch (...) {
                    }
                }
            });
        }
    } catch (const std::system_error& e) {
        return AppError::io(std::string("could not start the runtime's threads: ") + e.what());
    }
    return rt;
}

Runtime::~Runtime() {
    stop();
    join();
    // The io_context and the pool are still here: the coroutines that wait on outside threads
    // go now, as those that wait on the io_context's own operations go with it.
    gate_->close();
}

asio::any_io_executor Runtime::executor() { return io_.get_executor(); }

asio::strand<asio::any_io_executor> Runtime::make_strand() { return asio::make_strand(executor()); }

asio::thread_pool::executor_type Runtime::blocking_executor() { return pool_.get_executor(); }

void Runtime::stop() {
    work_.reset();
    io_.stop();
    pool_.stop();
}

void Runtime::join() {
    pool_.join();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
}

bool Runtime::on_io_thread() { return t_on_io_thread; }

#ifndef NDEBUG
void expect_off_io_thread(const char* what) {
    if (!t_on_io_thread) return;
    std::fprintf(stderr, "blocking call on an io thread: %s\n", what);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_print_stack_trace(); // names the caller that broke the rule
#endif
    std::abort();
}
#endif

namespace detail {

asio::thread_pool::executor_type blocking_executor_for(const asio::any_io_executor& ex) {
    auto& context = asio::query(ex, asio::execution::context_as<asio::execution_context&>);
    if (asio::has_service<BlockingPoolService>(context)) {
        if (auto* pool = asio::use_service<BlockingPoolService>(context).pool) return pool->get_executor();
    }
    static asio::thread_pool fallback(2);
    return fallback.get_executor();
}

std::uint64_t CompletionGate::hold(std::unique_ptr<OutsideWait> wait) {
    std::unique_lock lock(mu_);
    if (!open_) {
        lock.unlock();
        wait.reset();
        return 0;
    }
    const std::uint64_t key = next_key_++;
    waits_.emplace(key, std::move(wait));
    return key;
}

void CompletionGate::close() {
    std::unordered_map<std::uint64_t, std::unique_ptr<OutsideWait>> left;
    {
        std::lock_guard lock(mu_);
        open_ = false;
        left.swap(waits_);
    }
    left.clear();
}

std::shared_ptr<CompletionGate> completion_gate_for(const asio::any_io_executor& ex) {
    auto& context = asio::query(ex, asio::execution::context_as<asio::execution_context&>);
    if (asio::has_service<BlockingPoolService>(context)) {
        if (auto gate = asio::use_service<BlockingPoolService>(context).gate) return gate;
    }
    static const auto never_closed = std::make_shared<CompletionGate>();
    return never_closed;
}

} // namespace detail

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// ---- AsyncMutex --------------------------------------------------------------------------------

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
}

void AsyncMutex::Guard::unlock() {
    if (auto* m = std::exchange(mutex_, nullptr)) m->unlock();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(mu_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (auto guard = try_lock()) co_return std::move(*guard);
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        [this](auto handler) {
            asio::any_io_executor home = asio::get_associated_executor(handler);
            start_wait(std::move(home), Handler(std::move(handler)));
        },
        asio::use_awaitable);
    // Success means unlock() handed the mutex over: it is ours already.
    co_return Guard(this);
}

void AsyncMutex::start_wait(asio::any_io_executor home, Handler handler) {
    std::unique_lock lock(mu_);
    if (!locked_) {
        // Freed between try_lock and here.
        locked_ = true;
        lock.unlock();
        complete(Waiter{0, std::move(home), std::move(handler)}, {});
        return;
    }
    const std::uint64_t id = next_id_++;
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
        // The slot handler may run on the thread that emits the cancellation; it only touches
        // the queue under mu_ and finds the waiter by id, so a late signal is harmless.
        slot.assign([this, id](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) cancel_wait(id);
        });
    }
    waiters_.push_back(Waiter{id, std::move(home), std::move(handler)});
}

void AsyncMutex::cancel_wait(std::uint64_t id) {
    std::unique_lock lock(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
    if (it == waiters_.end()) return;
    Waiter waiter = std::move(*it);
    waiters_.erase(it);
    lock.unlock();
    complete(std::move(waiter), asio::error::operation_aborted);
}

void AsyncMutex::unlock() {
    std::unique_lock lock(mu_);
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    // Ownership passes to the first waiter; locked_ stays true.
    Waiter next = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    complete(std::move(next), {});
}

void AsyncMutex::complete(Waiter waiter, boost::system::error_code ec) {
    // Posted, never run inline: unlock() may be called deep inside another task.
    asio::post(waiter.home, [handler = std::move(waiter.handler), ec]() mutable { std::move(handler)(ec); });
}

} // namespace pylo
