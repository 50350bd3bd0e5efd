/*
 * Implements the in-memory connection, the job recorder and the fixture that worker tests build
 * on. The test thread pushes inbound frames and the session's read() takes them in order, while
 * write_text() collects what the session sends for the test to inspect. Session code runs on the
 * runtime's threads, so both helpers guard their state with a mutex, and waiting readers are woken
 * through a shared wakeup. The fixture builds the app before the runtime, and stops and joins the
 * runtime before the members are destroyed.
 */
#include "work/worker/worker_test_support.h"

#include "state/runtime_state.h"
#include "work/job/job_task.h"

#include <algorithm>

namespace pylo::testing {

namespace asio = boost::asio;

void ScriptedConnection::push(InboundFrame frame) {
    {
        std::lock_guard lock(mutex_);
        inbound_.push_back(std::move(frame));
    }
    // Notifying after the lock is released lets the woken reader take the same mutex in its check
    // without waiting for this thread.
    wakeup_->notify();
}

std::vector<std::string> ScriptedConnection::written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

// The count is the total since the connection was made, not the number of new frames. Returns
// false if the limit passes first.
bool ScriptedConnection::wait_written(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return written_changed_.wait_for(lock, limit, [&] { return written_.size() >= count; });
}

bool ScriptedConnection::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void ScriptedConnection::fail_writes() {
    std::lock_guard lock(mutex_);
    fail_writes_ = true;
}

asio::awaitable<InboundFrame> ScriptedConnection::read() {
    // The local copy keeps the wakeup alive while the coroutine is suspended. The mutex is not
    // held across the wait; the check takes it briefly each time.
    auto wakeup = wakeup_;
    // Named: GCC 12 destroys a lambda temporary inside a co_await expression twice.
    const std::function<bool()> ready_fn = [this] {
        std::lock_guard lock(mutex_);
        return !inbound_.empty() || dropped_;
    };
    bool ready = co_await wakeup->wait_until(ready_fn, std::nullopt);
    std::lock_guard lock(mutex_);
    // Frames queued before a drop are still handed out in order; the error comes once the queue is
    // empty, or at once if the wait itself was given up.
    if (!ready || inbound_.empty()) co_return InboundFrame{InboundFrame::Kind::Error, "read aborted"};
    InboundFrame frame = std::move(inbound_.front());
    inbound_.pop_front();
    co_return frame;
}

asio::awaitable<Status> ScriptedConnection::write_text(std::string_view frame) {
    std::lock_guard lock(mutex_);
    if (fail_writes_ || dropped_) co_return AppError::websocket("write: broken pipe");
    written_.emplace_back(frame);
    written_changed_.notify_all();
    co_return ok();
}

void ScriptedConnection::drop() {
    {
        std::lock_guard lock(mutex_);
        dropped_ = true;
    }
    wakeup_->notify();
}

// The starter captures this recorder, so the recorder must outlive the sessions that use it.
WorkerJobStarter RecordingJobStarter::starter() {
    return [this](AppHandle&, WorkerJobContext context) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(context));
    };
}

std::size_t RecordingJobStarter::count() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

// The reference is used after the lock is gone. That works because appending to a deque does not
// move its elements. An index out of range throws.
WorkerJobContext& RecordingJobStarter::job(std::size_t i) {
    std::lock_guard lock(mutex_);
    return jobs_.at(i);
}

void RecordingJobStarter::finish(AppHandle& app, Runtime& runtime, std::size_t i) {
    WorkerJobContext& context = job(i);
    block_on(runtime, [&]() -> asio::awaitable<void> {
        (void)co_await release_job_slot_if(context.slot, context.job.id);
    }());
    // The slot and the active id are cleared before worker:ready is queued, since the service may
    // answer it with a new job, which would be refused while the slot is still taken.
    set_active_job_id(app, std::nullopt);
    (void)emit_bare_worker_event(context.writer, "worker:ready");
}

void WorkerTest::SetUp() {
    // A worker whose sessions refuse jobs, unless the test starts them itself.
    if (!state_options.worker) state_options.worker = make_worker_controller({});
    app = std::make_unique<RecordingApp>(box, state_options);
    auto made = Runtime::create(2, 4);
    ASSERT_TRUE(made.ok()) << made.error().display();
    runtime = std::move(made).value();
}

void WorkerTest::TearDown() {
    // The runtime is null if SetUp failed before creating it. Joining here ensures that no task
    // still uses the app when the fixture is destroyed.
    if (runtime) {
        runtime->stop();
        runtime->join();
    }
}

AppConfig WorkerTest::config() {
    auto loaded = load_config(app->state());
    EXPECT_TRUE(loaded.ok()) << loaded.error().display();
    return loaded.ok() ? *loaded : AppConfig{};
}

void WorkerTest::change_config(const std::function<void(AppConfig&)>& change) {
    auto saved = modify_config(app->state(), [&](AppConfig& c) {
        change(c);
        return ok();
    });
    ASSERT_TRUE(saved.ok()) << saved.error().display();
}

bool WorkerTest::logged(std::string_view line) {
    auto lines = log_messages();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

WorkerConnectionStatus WorkerTest::worker_status() {
    return app->state().runtime.lock()->worker_status;
}

std::optional<std::string> WorkerTest::active_job_id() {
    return app->state().runtime.lock()->active_job_id;
}

json::Value job_payload(std::string_view id, std::optional<std::string> attempt_id) {
    json::Value job = json::Value::object();
    job.add("id", id);
    // Without an attempt id the key is left out, not sent as null. The storage key follows the id:
    // "j1" gives "videos/j1.mp4".
    if (attempt_id) job.add("attemptId", *attempt_id);
    job.add("renderMode", "REPLAY")
        .add("outputUploadUrl", "https://storage.example/upload")
        .add("outputStorageKey", std::string("videos/") + std::string(id) + ".mp4")
        .add("maxOutputSizeBytes", 1000000)
        .add("resolution", json::Value::object().add("width", 1280).add("height", 720).add("fps", 60));
    return job;
}

// The token, receiver, sender and options are taken by value so that the coroutine owns them after
// the caller returns. The app is a reference and must outlive the session.
asio::awaitable<void> worker_session_task(AppHandle& app, std::string token, StopReceiver stop,
                                         StartupReportSender startup, WorkerSessionOptions options,
                                         std::shared_ptr<std::promise<SessionResult>> done) {
    SessionResult result = co_await run_worker_socket(app, std::move(token), std::move(stop), std::move(startup),
                                                      std::move(options));
    done->set_value(std::move(result));
}

} // namespace pylo::testing
