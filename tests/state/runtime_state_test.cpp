/*
 * Exercises the state shared behind the runtime lock: setters that announce each change as an
 * app:state event, the single slot holding the worker's stop signal, and the lock's poisoning. A
 * StopSignal and its receiver are created as a pair, so the tests move the signal into the slot
 * and watch the receiver to see whether it fired.
 */
#include "state/runtime_state.h"

#include "state/managed_state.h"
#include "state/ordered_writer.h"
#include "support/recording_app.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

namespace pylo {
namespace {

using testing::RecordingApp;
using testing::Sandbox;

TEST(RuntimeState, SettersSendSnapshotsEvenForEqualValues) {
    Sandbox box;
    RecordingApp app(box);
    // One at a time: a snapshot still waiting for the writer gives way to a newer one.
    set_worker_status(app, WorkerConnectionStatus::Disconnected);
    app.state().writer().drain();
    set_active_job_id(app, std::nullopt);
    app.state().writer().drain();
    set_benchmark_progress(app, BenchmarkProgress{"p", 1.0, "m"});
    EXPECT_EQ(app.event_names(), (std::vector<std::string>{"app:state", "app:state", "app:state"}));
    // Called after the event check, so its own snapshot cannot disturb the count of three.
    set_last_benchmark(app, BenchmarkResult{});
    auto g = app.state().runtime.lock();
    EXPECT_TRUE(g->benchmark.has_value()); // the last progress stays beside the result
    EXPECT_TRUE(g->last_benchmark.has_value());
}

// Swapping hands the previous signal to the caller still unfired and sends no event; stopping the
// old worker is the caller's decision.
TEST(RuntimeState, ReplaceWorkerStopHandsBackUnfired) {
    Sandbox box;
    RecordingApp app(box);
    EXPECT_FALSE(replace_worker_stop(app, std::nullopt).has_value());
    auto [first, first_rx] = StopSignal::create();
    auto [second, second_rx] = StopSignal::create();
    EXPECT_FALSE(replace_worker_stop(app, std::move(first)).has_value());
    auto previous = replace_worker_stop(app, std::move(second));
    ASSERT_TRUE(previous.has_value());
    EXPECT_FALSE(first_rx.stopped());
    EXPECT_TRUE(app.events().empty());
    previous->fire();
    EXPECT_TRUE(first_rx.stopped());
    EXPECT_FALSE(second_rx.stopped());
}

TEST(RuntimeState, TakeWorkerStopIfLeavesNewerSignalAlone) {
    Sandbox box;
    RecordingApp app(box);
    auto [old_signal, old_rx] = StopSignal::create();
    // The id is read before the signal is moved into the slot.
    std::uint64_t old_id = old_signal.id();
    auto [newer, newer_rx] = StopSignal::create();
    (void)replace_worker_stop(app, std::move(old_signal)); // replaced below: dropped, so it fires
    auto dropped = replace_worker_stop(app, std::move(newer));
    dropped.reset();
    EXPECT_TRUE(old_rx.stopped());
    // The slot now holds the newer signal, so the old id matches nothing and the newer one stays
    // in place, unfired.
    EXPECT_FALSE(take_worker_stop_if(app, old_id).has_value());
    EXPECT_FALSE(newer_rx.stopped());
    EXPECT_TRUE(take_worker_stop_if(app, newer_rx.id()).has_value());
}

// Firing twice runs the callback once. Destroying a signal stops its receivers as well, so a lost
// owner cannot leave a worker running.
TEST(RuntimeState, StopSignalFiresOnFireAndOnDrop) {
    auto [signal, rx] = StopSignal::create();
    int calls = 0;
    rx.on_stop([&] { ++calls; });
    signal.fire();
    signal.fire();
    EXPECT_TRUE(rx.stopped());
    EXPECT_EQ(calls, 1);
    // Declared outside the block so that this receiver copy outlives the signal.
    StopReceiver later;
    {
        auto [dropped, rx2] = StopSignal::create();
        later = rx2;
    }
    EXPECT_TRUE(later.stopped());
}

TEST(RuntimeState, PoisonedLockStaysPoisoned) {
    Sandbox box;
    RecordingApp app(box);
    try {
        // The guard is destroyed while the exception unwinds, and that marks the lock as poisoned.
        auto g = app.state().runtime.lock();
        throw std::runtime_error("fault while holding the lock");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(app.state().runtime.poisoned());
    EXPECT_THROW(set_worker_status(app, WorkerConnectionStatus::Connected), RuntimePoisoned);
    // A plain try block gives access to the message; FAIL catches the case where nothing is
    // thrown.
    try {
        set_active_job_id(app, "x");
        FAIL();
    } catch (const RuntimePoisoned& e) {
        EXPECT_STREQ(e.what(), "runtime state poisoned");
    }
}

} // namespace
} // namespace pylo
