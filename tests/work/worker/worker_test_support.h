#pragma once
// What the worker tests share: an application handle in a sandbox with a runtime, a scripted
// in-memory connection for the session, and a job starter that records the jobs it gets.

#include "platform/runtime.h"
#include "records/app_config.h"
#include "state/config_store.h"
#include "state/managed_state.h"
#include "state/runtime_state.h"
#include "support/recording_app.h"
#include "support/sandbox.h"
#include "work/worker/job_slot.h"
#include "work/worker/socket_connection.h"
#include "work/worker/worker_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pylo::testing {

// Polls `done` every few milliseconds until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// A connection whose inbound side the test scripts and whose outbound frames it reads. Reads
// wait (cancellably) until the test pushes something.
class ScriptedConnection : public WorkerConnection {
  public:
    void push(InboundFrame frame);
    void push_text(std::string text) { push(InboundFrame{InboundFrame::Kind::Text, std::move(text)}); }
    // Frames written so far, in order.
    std::vector<std::string> written() const;
    bool wait_written(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    bool dropped() const;
    // Makes every later write fail.
    void fail_writes();

    boost::asio::awaitable<InboundFrame> read() override;
    boost::asio::awaitable<Status> write_text(std::string_view frame) override;
    void drop() override;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable written_changed_;
    std::deque<InboundFrame> inbound_;
    std::vector<std::string> written_;
    bool dropped_ = false;
    bool fail_writes_ = false;
    std::shared_ptr<detail::Wakeup> wakeup_ = std::make_shared<detail::Wakeup>();
};

// Records the jobs the session starts; keeps their contexts so that tests can look at the cancel
// flag and finish the job like a job task would.
class RecordingJobStarter {
  public:
    WorkerJobStarter starter();
    std::size_t count() const;
    // The context of job i (after count() > i).
    WorkerJobContext& job(std::size_t i);
    // What a job task does at its end: empty the slot, clear activeJobId, queue worker:ready.
    void finish(AppHandle& app, Runtime& runtime, std::size_t i);

  private:
    mutable std::mutex mutex_;
    std::deque<WorkerJobContext> jobs_;
};

class WorkerTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    template <typename T> T run(asio::awaitable<T> task) { return block_on(*runtime, std::move(task)); }

    AppConfig config();
    void change_config(const std::function<void(AppConfig&)>& change);
    std::vector<std::string> log_messages() { return app->log_messages(); }
    bool logged(std::string_view line);
    WorkerConnectionStatus worker_status();
    std::optional<std::string> active_job_id();

    // Options handed to create the state; tests that use the peer set them before SetUp. Without
    // a worker of their own the state gets one whose sessions refuse jobs.
    ManagedStateOptions state_options;
    Sandbox box;
    std::unique_ptr<RecordingApp> app;
    std::unique_ptr<Runtime> runtime;
};

using SessionResult = Result<WorkerSessionEnd>;

// Runs one worker session to its end and hands the end to `done`.
boost::asio::awaitable<void> worker_session_task(AppHandle& app, std::string token, StopReceiver stop,
                                                 StartupReportSender startup, WorkerSessionOptions options,
                                                 std::shared_ptr<std::promise<SessionResult>> done);

// A complete `job:assigned` payload with the required keys.
json::Value job_payload(std::string_view id, std::optional<std::string> attempt_id = std::nullopt);

} // namespace pylo::testing
