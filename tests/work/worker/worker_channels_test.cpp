// The two channel templates under the worker's channels: a Queue hands out what was pushed, in
// order and across threads, and ends only when closed or drained with every producer gone; a
// Watch's wait sees a change made on another thread, a deadline, and a lost race.

#include "platform/runtime.h"
#include "work/worker/worker_channels.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace pylo::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::unique_ptr<Runtime> make_runtime() {
    auto runtime = Runtime::create(2, 1);
    EXPECT_TRUE(runtime.ok());
    return std::move(*runtime);
}

asio::awaitable<std::vector<std::string>> drain(std::shared_ptr<Queue<std::string>> queue) {
    std::vector<std::string> got;
    while (std::optional<std::string> item = co_await queue->next()) got.push_back(std::move(*item));
    co_return got;
}

TEST(WorkerChannels, QueueGivesEverythingInOrderThenEndsWithTheLastProducer) {
    auto runtime = make_runtime();
    auto queue = std::make_shared<Queue<std::string>>();
    queue->add_producer();
    queue->add_producer();
    // Pushes from another thread while the consumer waits; one producer leaves early with
    // items still queued, the last one leaves after its pushes.
    std::thread producer([queue] {
        for (int i = 0; i < 50; ++i) {
            EXPECT_TRUE(queue->push(std::to_string(i)));
            if (i == 10) queue->remove_producer();
            if (i % 7 == 0) std::this_thread::sleep_for(1ms);
        }
        queue->remove_producer();
    });
    std::vector<std::string> got = block_on(*runtime, drain(queue));
    producer.join();
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], std::to_string(i));
    // Drained, but not closed: it still takes items.
    EXPECT_TRUE(queue->is_open());
}

TEST(WorkerChannels, AClosedQueueDropsWhatItHeldAndRefusesMore) {
    auto runtime = make_runtime();
    auto queue = std::make_shared<Queue<std::string>>();
    queue->add_producer();
    EXPECT_TRUE(queue->push("a"));
    queue->close();
    EXPECT_FALSE(queue->is_open());
    EXPECT_FALSE(queue->push("b"));
    // A producer is still there, yet the consumer sees the end at once.
    EXPECT_TRUE(block_on(*runtime, drain(queue)).empty());
}

bool is_positive(const int& v) {
    return v > 0;
}

asio::awaitable<bool> wait_positive(std::shared_ptr<Watch<int>> watch,
                                    std::optional<Clock::time_point> deadline) {
    co_return co_await watch->wait_until(&is_positive, deadline);
}

TEST(WorkerChannels, WatchWaitIsLevelTriggeredAndEndsOnDeadlineOrLostRace) {
    auto runtime = make_runtime();
    auto watch = std::make_shared<Watch<int>>(0);

    // Nothing changes: the deadline ends the wait with false.
    EXPECT_FALSE(block_on(*runtime, wait_positive(watch, Clock::now() + 50ms)));

    // A change on another thread ends a wait without a deadline.
    std::thread changer([watch] {
        std::this_thread::sleep_for(20ms);
        watch->modify([](int& v) { v = 0; }); // a change that does not satisfy the condition
        watch->modify([](int& v) { v = 3; });
    });
    EXPECT_TRUE(block_on(*runtime, wait_positive(watch, std::nullopt)));
    changer.join();
    EXPECT_EQ(watch->read([](const int& v) { return v; }), 3);

    // Already true: completes at once, even with a deadline in the past.
    EXPECT_TRUE(block_on(*runtime, wait_positive(watch, Clock::now() - 1s)));

    // A wait that loses a race ends quietly.
    watch->modify([](int& v) { v = 0; });
    auto race = [watch]() -> asio::awaitable<std::size_t> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        // Made before the co_await: the shared_ptr argument is a temporary with a destructor.
        asio::awaitable<bool> waiting = wait_positive(watch, std::nullopt);
        auto outcome = co_await (std::move(waiting) || timer.async_wait(asio::use_awaitable));
        co_return outcome.index();
    };
    EXPECT_EQ(block_on(*runtime, race()), 1u);
}

// A reader races each of its reads against a wait for its end: every lost wait takes its waker
// along, so thousands of reads keep nothing behind.
TEST(WorkerChannels, WaitsThatLoseARaceLeaveNoWakerBehind) {
    auto runtime = make_runtime();
    auto watch = std::make_shared<Watch<int>>(0);
    const std::size_t armed_before = detail::Wakeup::armed_in_process();
    auto races = [watch]() -> asio::awaitable<std::size_t> {
        using namespace asio::experimental::awaitable_operators;
        std::size_t lost = 0;
        for (int i = 0; i < 10000; ++i) {
            asio::awaitable<bool> waiting = wait_positive(watch, std::nullopt);
            auto outcome = co_await (std::move(waiting) || asio::post(asio::use_awaitable));
            lost += outcome.index();
        }
        co_return lost;
    };
    EXPECT_EQ(block_on(*runtime, races()), 10000u);
    EXPECT_EQ(detail::Wakeup::armed_in_process(), armed_before);

    // A wait still running holds one waker, and gives it up when it ends.
    std::promise<void> waiting_started;
    auto waited = std::async(std::launch::async, [&] {
        auto started_then_wait = [&]() -> asio::awaitable<bool> {
            waiting_started.set_value();
            asio::awaitable<bool> waiting = wait_positive(watch, std::nullopt);
            co_return co_await std::move(waiting);
        };
        return block_on(*runtime, started_then_wait());
    });
    waiting_started.get_future().wait();
    for (int i = 0; i < 2000 && detail::Wakeup::armed_in_process() != armed_before + 1; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(detail::Wakeup::armed_in_process(), armed_before + 1);
    watch->modify([](int& v) { v = 1; });
    EXPECT_TRUE(waited.get());
    EXPECT_EQ(detail::Wakeup::armed_in_process(), armed_before);
}

} // namespace
} // namespace pylo::testing
