#include "state/ordered_writer.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pylo {
namespace {

using namespace std::chrono_literals;

// What the writer ran, in order.
class RunRecord {
  public:
    void add(std::string what) {
        std::lock_guard lock(mutex_);
        ran_.push_back(std::move(what));
    }
    std::vector<std::string> ran() const {
        std::lock_guard lock(mutex_);
        return ran_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> ran_;
};

// Whether the thread `tid` of this process sleeps (a blocked wait; nothing else here sleeps).
bool thread_sleeps(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t end_of_name = line.rfind(')');
    return end_of_name != std::string::npos && end_of_name + 2 < line.size() && line[end_of_name + 2] == 'S';
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Only the newest of consecutive latest pieces of one tag runs; a piece of another tag ends the run.
TEST(OrderedWriter, LatestPiecesOfOneTagMergeWhileTheyWait) {
    OrderedWriter writer;
    RunRecord record;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::promise<void> started;
    writer.post([&, gate] {
        started.set_value();
        gate.wait();
    });
    started.get_future().wait();
    writer.post_latest("a", [&] { record.add("a1"); });
    writer.post_latest("a", [&] { record.add("a2"); });
    writer.post([&] { record.add("log"); });
    writer.post_latest("a", [&] { record.add("a3"); }); // other work between does not keep a2
    writer.post_latest("b", [&] { record.add("b1"); });
    writer.post_latest("a", [&] { record.add("a4"); });
    EXPECT_EQ(writer.waiting(), 4u) << "a dropped piece keeps no place";
    release.set_value();
    writer.drain();
    EXPECT_EQ(record.ran(), (std::vector<std::string>{"log", "a3", "b1", "a4"}));

    // A long burst keeps one place however long it is, also with other work between its pieces.
    std::promise<void> release_burst;
    std::shared_future<void> burst_gate = release_burst.get_future().share();
    std::promise<void> burst_started;
    writer.post([&, burst_gate] {
        burst_started.set_value();
        burst_gate.wait();
    });
    burst_started.get_future().wait();
    for (int i = 0; i < 10000; ++i) {
        writer.post_latest("progress", [&record, i] { record.add("progress " + std::to_string(i)); });
        if (i == 5000) writer.post([&] { record.add("log"); });
    }
    EXPECT_EQ(writer.waiting(), 2u);
    release_burst.set_value();
    writer.drain();
    const std::vector<std::string> ran = record.ran();
    EXPECT_EQ(std::vector<std::string>(ran.begin() + 4, ran.end()),
              (std::vector<std::string>{"log", "progress 9999"}));
}

// A drain waits for the snapshot it found waiting; when a newer one replaces that snapshot
// while the drain waits, the drain ends only once the newer one has run, even when other work
// lies between the two.
TEST(OrderedWriter, DrainWaitsForTheSnapshotThatReplacedTheOneItFound) {
    OrderedWriter writer;
    RunRecord record;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::promise<void> started;
    writer.post([&, gate] { // a disk that hangs
        started.set_value();
        gate.wait();
    });
    started.get_future().wait();
    writer.post_latest("snapshot", [&] { record.add("first snapshot"); });

    std::atomic<pid_t> drain_thread{0};
    std::promise<std::vector<std::string>> at_drain_end;
    std::shared_future<std::vector<std::string>> drained = at_drain_end.get_future().share();
    std::thread drainer([&] {
        drain_thread = static_cast<pid_t>(::syscall(SYS_gettid));
        writer.drain();
        at_drain_end.set_value(record.ran());
    });
    // The drain has counted what it waits for once its thread sleeps in it.
    ASSERT_TRUE(wait_until([&] { return drain_thread != 0 && thread_sleeps(drain_thread); }, 10s));

    writer.post([&] { record.add("log line"); });
    writer.post_latest("snapshot", [&] {
        // A drain that ended early has its answer by now; one that waits for this piece cannot.
        (void)drained.wait_for(500ms);
        record.add("second snapshot");
    });
    release.set_value();
    drainer.join();
    const std::vector<std::string> ran_before_the_drain_ended = drained.get();
    EXPECT_EQ(ran_before_the_drain_ended, (std::vector<std::string>{"log line", "second snapshot"}));
    writer.drain();
    EXPECT_EQ(record.ran(), (std::vector<std::string>{"log line", "second snapshot"}));
}

} // namespace
} // namespace pylo
