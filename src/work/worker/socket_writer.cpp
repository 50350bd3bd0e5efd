/*
 * Feeds and drains one shared Queue<std::string>: writer handles push complete frames into it and
 * a single reader hands them out. Both ends hold the queue by shared_ptr, and each writer handle
 * with a state counts as one producer, so copies, moves and destruction must keep that count exact
 * for the reader to see the end at the right time. The event functions each build a JSON payload,
 * turn it into frame text and go through push_socket_frame, so a closed queue is reported from
 * that one place.
 */
#include "work/worker/socket_writer.h"

#include "work/worker/engine_io.h"

namespace pylo {

// The count starts at one: the constructor registers the first writer, and moving it into the pair
// carries that registration along without adding another.
std::pair<WorkerSocketWriter, FrameQueueReader> make_frame_queue() {
    auto state = std::make_shared<detail::FrameQueueState>();
    return {WorkerSocketWriter(state), FrameQueueReader(state)};
}

WorkerSocketWriter::WorkerSocketWriter(std::shared_ptr<detail::FrameQueueState> s) : state_(std::move(s)) {
    state_->add_producer();
}

WorkerSocketWriter::WorkerSocketWriter(const WorkerSocketWriter& other) : state_(other.state_) {
    if (state_) state_->add_producer();
}

// The copy registers with the other queue before the move gives up the old one. With two handles
// on the same queue the count goes 2, 3, 2, so the reader never sees zero on the way.
WorkerSocketWriter& WorkerSocketWriter::operator=(const WorkerSocketWriter& other) {
    if (this != &other) {
        WorkerSocketWriter copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The producer count stays as it is: the registration passes to the new handle, and the source,
// now without a state, gives nothing back when destroyed.
WorkerSocketWriter::WorkerSocketWriter(WorkerSocketWriter&& other) noexcept
    : state_(std::move(other.state_)) {}

WorkerSocketWriter& WorkerSocketWriter::operator=(WorkerSocketWriter&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

WorkerSocketWriter::~WorkerSocketWriter() {
    release();
}

// Emptying state_ first makes a second call do nothing, so a handle is counted out once. If this
// was the last producer, remove_producer wakes the reader, which can then drain the queue and
// finish.
void WorkerSocketWriter::release() {
    if (!state_) return;
    auto state = std::move(state_);
    state->remove_producer();
}

// The answer can be outdated as soon as it is given, since another thread may close the queue; the
// result of a push is what counts.
bool WorkerSocketWriter::is_open() const {
    return state_ && state_->is_open();
}

// A moved-from handle, which has no state, gives the same error as a closed queue.
Status push_socket_frame(const WorkerSocketWriter& writer, std::string frame) {
    auto& state = writer.state_;
    if (!state || !state->push(std::move(frame))) return AppError::process(std::string(kWriterClosedMessage));
    return ok();
}

void close_frame_queue(const WorkerSocketWriter& writer) {
    if (writer.state_) writer.state_->close();
}

FrameQueueReader& FrameQueueReader::operator=(FrameQueueReader&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

FrameQueueReader::~FrameQueueReader() {
    close();
}

// Keeps state_, so next() after a close still finds the closed queue and gives none, and repeated
// calls are harmless. A moved-from reader has no state and leaves the queue to its new owner.
void FrameQueueReader::close() {
    if (state_) state_->close();
}

boost::asio::awaitable<std::optional<std::string>> FrameQueueReader::next() {
    // The local copy keeps the queue alive while the wait is suspended, even if the reader is
    // destroyed or reassigned meanwhile.
    auto state = state_;
    if (!state) co_return std::nullopt;
    co_return co_await state->next();
}

// ---- Outbound events ---------------------------------------------------------------------------

Status emit_worker_event(const WorkerSocketWriter& writer, std::string_view name,
                         const json::Value& payload) {
    return push_socket_frame(writer, worker_event_frame(name, payload));
}

Status emit_bare_worker_event(const WorkerSocketWriter& writer, std::string_view name) {
    return push_socket_frame(writer, bare_worker_event_frame(name));
}

Status emit_worker_heartbeat(const WorkerSocketWriter& writer, const JobAssignment& job) {
    json::Value payload = json::Value::object();
    payload.add("attemptId", worker_attempt_id(job)).add("jobId", job.id);
    return emit_worker_event(writer, "worker:heartbeat", payload);
}

Status emit_worker_progress(const WorkerSocketWriter& writer, const JobAssignment& job,
                            std::uint64_t progress, std::string_view current_step, std::string_view phase) {
    json::Value payload = json::Value::object();
    payload.add("attemptId", worker_attempt_id(job))
        .add("currentStep", current_step)
        .add("jobId", job.id)
        .add("phase", phase)
        .add("progress", progress);
    return emit_worker_event(writer, "worker:progress", payload);
}

Status emit_worker_complete(const WorkerSocketWriter& writer, std::string_view job_id,
                            std::string_view attempt_id, std::string_view video_key,
                            std::uint64_t duration_ms, std::uint64_t file_size,
                            const std::optional<ReplayIntegrityReport>& report) {
    // The replayIntegrity key is present in every payload, with an empty JSON value when there is
    // no report, so the set of keys does not vary.
    json::Value payload = json::Value::object();
    payload.add("attemptId", attempt_id)
        .add("duration", duration_ms)
        .add("fileSize", file_size)
        .add("jobId", job_id)
        .add("replayIntegrity", report ? to_json(*report) : json::Value())
        .add("videoKey", video_key);
    return emit_worker_event(writer, "worker:complete", payload);
}

Status emit_worker_error(const WorkerSocketWriter& writer, std::string_view job_id,
                         std::string_view attempt_id, std::string_view error) {
    json::Value payload = json::Value::object();
    payload.add("attemptId", attempt_id).add("error", error).add("jobId", job_id);
    return emit_worker_event(writer, "worker:error", payload);
}

} // namespace pylo
