#pragma once
// The session's outbound frame queue and the operations that queue the worker's events.
//
// WorkerSocketWriter is the sending handle: unbounded, first in first out, many producers and
// one consumer (the writer task, which alone writes to the socket). Copies of the handle feed
// the same queue; pushing never waits for the network and may happen on any thread. When the
// writer task ends the queue closes and every later push fails with the Process error
// "worker socket writer is closed" (the frame is dropped). When every handle has been released,
// the writer task sends what is still queued and ends.

#include "base/error.h"
#include "records/job_assignment.h"
#include "records/json.h"
#include "work/worker/worker_channels.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pylo {

inline constexpr std::string_view kWriterClosedMessage = "worker socket writer is closed";

namespace detail {
using FrameQueueState = Queue<std::string>;
}

class FrameQueueReader;

class WorkerSocketWriter {
  public:
    WorkerSocketWriter(const WorkerSocketWriter& other);
    WorkerSocketWriter& operator=(const WorkerSocketWriter& other);
    WorkerSocketWriter(WorkerSocketWriter&& other) noexcept;
    WorkerSocketWriter& operator=(WorkerSocketWriter&& other) noexcept;
    ~WorkerSocketWriter();

    // Whether the queue still takes frames.
    bool is_open() const;

  private:
    friend std::pair<WorkerSocketWriter, FrameQueueReader> make_frame_queue();
    friend Status push_socket_frame(const WorkerSocketWriter& writer, std::string frame);
    friend void close_frame_queue(const WorkerSocketWriter& writer);
    explicit WorkerSocketWriter(std::shared_ptr<detail::FrameQueueState> s);
    void release();
    std::shared_ptr<detail::FrameQueueState> state_;
};

// The consuming end, owned by the writer task. Destroying it closes the queue.
class FrameQueueReader {
  public:
    FrameQueueReader(FrameQueueReader&&) noexcept = default;
    FrameQueueReader& operator=(FrameQueueReader&& other) noexcept;
    ~FrameQueueReader();

    // The next frame in queue order; none once the queue is closed, or empty with every
    // WorkerSocketWriter released. A wait that loses a race ends with none.
    boost::asio::awaitable<std::optional<std::string>> next();
    // Closes the queue: later pushes fail, queued frames are dropped.
    void close();

  private:
    friend std::pair<WorkerSocketWriter, FrameQueueReader> make_frame_queue();
    explicit FrameQueueReader(std::shared_ptr<detail::FrameQueueState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::FrameQueueState> state_;
};

std::pair<WorkerSocketWriter, FrameQueueReader> make_frame_queue();

// Puts one whole frame at the end of the queue without waiting.
Status push_socket_frame(const WorkerSocketWriter& writer, std::string frame);

// Closes the queue from the producing side (the session's abort of its writer task): frames
// still queued are dropped, later pushes fail and the writer task ends after its current write.
void close_frame_queue(const WorkerSocketWriter& writer);

// ---- Outbound events -------------------------------------------------------------------------
// Each queues one "42/workers," frame and fails only as push_socket_frame does.

Status emit_worker_event(const WorkerSocketWriter& writer, std::string_view name, const json::Value& payload);
// [name] alone; used for worker:ready.
Status emit_bare_worker_event(const WorkerSocketWriter& writer, std::string_view name);
// worker:heartbeat {attemptId, jobId}
Status emit_worker_heartbeat(const WorkerSocketWriter& writer, const JobAssignment& job);
// worker:progress {attemptId, currentStep, jobId, phase, progress}
Status emit_worker_progress(const WorkerSocketWriter& writer, const JobAssignment& job,
                            std::uint64_t progress, std::string_view current_step, std::string_view phase);
// worker:complete {attemptId, duration, fileSize, jobId, replayIntegrity (null without), videoKey}
Status emit_worker_complete(const WorkerSocketWriter& writer, std::string_view job_id,
                            std::string_view attempt_id, std::string_view video_key,
                            std::uint64_t duration_ms, std::uint64_t file_size,
                            const std::optional<ReplayIntegrityReport>& report);
// worker:error {attemptId, error, jobId}
Status emit_worker_error(const WorkerSocketWriter& writer, std::string_view job_id,
                         std::string_view attempt_id, std::string_view error);

} // namespace pylo
