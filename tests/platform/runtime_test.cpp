/*
 * Drives the coroutine runtime from ordinary test threads: block_on runs a coroutine and hands
 * back its result, while spawned tasks report through a shared Recorder that wait_until polls. The
 * first tests follow a call to the blocking pool and back, and race a coroutine against a time
 * limit. The rest put AsyncMutex under contention, checking its queue order, its exclusion and
 * what a cancelled wait leaves behind. Spawned tasks hold plain pointers to the mutex and the
 * Recorder, so a test must wait for them before those locals go away.
 */
#include "platform/runtime.h"

#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace pylo {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Runtime> make_runtime() {
    auto rt = Runtime::create(3, 2);
    // EXPECT is used because the ASSERT macros return without a value, which a function with a
    // result does not allow.
    EXPECT_TRUE(rt.ok());
    return std::move(rt).value();
}

TEST(Runtime, RunBlockingRunsOnThePoolAndResumesOnTheTasksExecutor) {
    auto rt = make_runtime();
    // Each field starts at the opposite of what is expected, or at a value that would fail, so a
    // step that was skipped cannot pass.
    struct Seen {
        bool before_on_io = false, inside_on_io = true, inside_on_pool = false, after_on_io = false;
        int value = 0;
        bool rethrown = false;
    };
    Seen seen = block_on(*rt, [&]() -> asio::awaitable<Seen> {
        Seen s;
        s.before_on_io = Runtime::on_io_thread();
        s.value = co_await run_blocking([&] {
            s.inside_on_io = Runtime::on_io_thread();
            s.inside_on_pool = rt->blocking_executor().running_in_this_thread();
            return 42;
        });
        s.after_on_io = Runtime::on_io_thread();
        try {
            // The return type is spelled out because a body that only throws would be deduced as
            // void. The exception is raised inside the blocking call and has to arrive at the
            // co_await to be caught here.
            co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
            s.rethrown = true;
        }
        co_return s;
    }());
    EXPECT_TRUE(seen.before_on_io);
    EXPECT_FALSE(seen.inside_on_io);
    EXPECT_TRUE(seen.inside_on_pool);
    EXPECT_TRUE(seen.after_on_io);
    EXPECT_EQ(seen.value, 42);
    EXPECT_TRUE(seen.rethrown);
}

TEST(Runtime, WithTimeoutGivesTheResultOrTheTimeoutError) {
    auto rt = make_runtime();
    // Thirty seconds lies far above both the 50 ms limit and the 10 s bound on elapsed time, so
    // waiting for the sleep to end would show clearly.
    auto slow = []() -> asio::awaitable<Result<int>> {
        co_await sleep_for(30s);
        co_return 1;
    };
    auto fast = []() -> asio::awaitable<Result<int>> { co_return 7; };

    const auto start = std::chrono::steady_clock::now();
    Result<int> timed_out = block_on(*rt, with_timeout(slow(), 50ms, AppError::process("took too long")));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(timed_out.error(), AppError::process("took too long"));
    // The losing sleep was cancelled, not waited for.
    EXPECT_LT(elapsed, 10s);

    Result<int> in_time = block_on(*rt, with_timeout(fast(), 10s, AppError::process("took too long")));
    ASSERT_TRUE(in_time.ok());
    EXPECT_EQ(*in_time, 7);
}

// Lambda coroutines must not be spawned detached with captures (the closure dies first), so
// the tasks below take everything as parameters.
struct Recorder {
    // Guards order only; the counters are atomic. A task appends to order before it raises
    // finished, so a test that has seen the full count can read order without the lock.
    std::mutex mu;
    std::vector<int> order;
    std::atomic<int> finished{0};
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
};

asio::awaitable<void> take_in_turn(AsyncMutex* mutex, Recorder* rec, int id) {
    auto guard = co_await mutex->lock();
    {
        // The scope ends before the co_await below. A std::mutex must be unlocked by the thread
        // that locked it, and a coroutine may resume on another one.
        std::lock_guard lock(rec->mu);
        rec->order.push_back(id);
    }
    // The guard is kept across the sleep, so later waiters stay queued meanwhile.
    co_await sleep_for(2ms);
    ++rec->finished;
}

// Detached tasks give nothing to join, so the counter is polled, for about 10 s at most (1000
// waits of 10 ms). The final load decides, so a target reached during the last sleep still counts.
bool wait_until(const std::atomic<int>& counter, int target) {
    for (int i = 0; i < 1000 && counter.load() < target; ++i) std::this_thread::sleep_for(10ms);
    return counter.load() >= target;
}

TEST(AsyncMutex, ServesWaitersInTheOrderTheyCame) {
    auto rt = make_runtime();
    AsyncMutex mutex;
    Recorder rec;
    // Starts as the failing value, so the check holds only if try_lock was really attempted.
    bool overtaken = true;
    block_on(*rt, [&]() -> asio::awaitable<void> {
        // Taken before any waiter starts, so all five have to queue.
        auto held = co_await mutex.lock();
        for (int i = 0; i < 5; ++i) {
            // Each waiter on a strand of its own, as spawn() puts it.
            const auto strand = rt->make_strand();
            asio::co_spawn(strand, take_in_turn(&mutex, &rec, i), asio::detached);
            // Waiter i queues up before waiter i + 1 is started: its strand runs its start, up to
            // the wait in lock(), before this no-op, however long a loaded machine takes.
            co_await asio::post(strand, asio::use_awaitable);
        }
        held.unlock();
        // The mutex went straight to the first waiter: a newcomer cannot take it.
        overtaken = mutex.try_lock().has_value();
    }());
    ASSERT_TRUE(wait_until(rec.finished, 5));
    EXPECT_FALSE(overtaken);
    EXPECT_EQ(rec.order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(mutex.try_lock().has_value());
}

asio::awaitable<void> crowd_in(AsyncMutex* mutex, Recorder* rec) {
    for (int round = 0; round < 3; ++round) {
        auto guard = co_await mutex->lock();
        // The count includes this task, so it is 1 when the task is alone inside and 2 or more if
        // the mutex let another in.
        int now = ++rec->inside;
        int seen = rec->most_inside.load();
        // Raises the maximum without a lock. A failed exchange reloads seen: with now at 2,
        // finding that another task stored 3 ends the loop and keeps the 3.
        while (now > seen && !rec->most_inside.compare_exchange_weak(seen, now)) {
        }
        // Suspending while inside frees the thread for other tasks, giving a faulty lock the
        // chance to show an overlap.
        co_await sleep_for(1ms);
        // Runs before the guard is released at the end of the round, so the next holder does not
        // count this task.
        --rec->inside;
    }
    ++rec->finished;
}

TEST(AsyncMutex, LetsOneCoroutineInAtATimeAcrossThreads) {
    auto rt = make_runtime();
    AsyncMutex mutex;
    Recorder rec;
    constexpr int kTasks = 24;
    for (int i = 0; i < kTasks; ++i) spawn(rt->executor(), crowd_in(&mutex, &rec));
    ASSERT_TRUE(wait_until(rec.finished, kTasks));
    // Exactly 1 also shows that the tasks did get in; 0 would mean that nothing was measured.
    EXPECT_EQ(rec.most_inside.load(), 1);
}

TEST(AsyncMutex, AWaitThatTimesOutLeavesTheQueue) {
    auto rt = make_runtime();
    AsyncMutex mutex;
    auto outcome = block_on(*rt, [&]() -> asio::awaitable<std::pair<bool, bool>> {
        // Held past the time limit, so the second lock() can end only by being cancelled.
        auto held = co_await mutex.lock();
        auto wait_for_it = [&]() -> asio::awaitable<Result<int>> {
            auto guard = co_await mutex.lock();
            co_return 1;
        };
        Result<int> waited = co_await with_timeout(wait_for_it(), 50ms, AppError::process("lock timed out"));
        held.unlock();
        // Had the abandoned waiter kept its place, the mutex would now belong to nobody.
        const bool free_after = mutex.try_lock().has_value();
        co_return std::pair{waited.ok(), free_after};
    }());
    EXPECT_FALSE(outcome.first);
    EXPECT_TRUE(outcome.second);
}

} // namespace
} // namespace pylo
