#pragma once
// The in-memory runtime state behind the runtime lock, and its setters.
//
// The runtime lock is a plain, non-recursive mutex. It is held only for short reads and changes,
// never across a wait, and never while push_log or emit_app_state runs (both take it). A holder
// that is unwound by an exception leaves the lock poisoned for the rest of the run: every later
// attempt to take it throws RuntimePoisoned ("runtime state poisoned"), which ends the operation
// the way a fault would; command and task boundaries catch it.

#include "records/runtime_records.h"
#include "state/stop_signal.h"

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace pylo {

class AppHandle;

enum class WatcherStatus : std::uint8_t { Stopped, Starting, Running, Error };
enum class WorkerConnectionStatus : std::uint8_t { Disconnected, Connecting, Connected, Error };

std::string_view watcher_status_text(WatcherStatus s);
std::string_view worker_status_text(WorkerConnectionStatus s);

inline constexpr std::size_t kMaxLogLines = 300;

struct LogBatch; // state/log.cpp

struct RuntimeState {
    WatcherStatus watcher_status = WatcherStatus::Stopped;
    std::optional<StopSignal> watcher_stop;
    // Counts the watcher stops, so that a start under way can tell that a Stop came meanwhile.
    std::uint64_t watcher_stops = 0;
    WorkerConnectionStatus worker_status = WorkerConnectionStatus::Disconnected;
    std::optional<StopSignal> worker_stop;
    std::optional<std::string> active_job_id;
    std::optional<BenchmarkProgress> benchmark;
    std::optional<BenchmarkResult> last_benchmark;
    std::optional<LastAutoRendererEvent> last_auto_renderer_event;
    std::deque<std::string> logs; // oldest first, at most kMaxLogLines
    // The log lines queued for the file that the writer has not taken up yet (log.cpp): lines
    // that come meanwhile join them, so a burst is written in few appends.
    std::shared_ptr<LogBatch> log_batch;
};

class RuntimePoisoned : public std::runtime_error {
public:
    RuntimePoisoned() : std::runtime_error("runtime state poisoned") {}
};

class RuntimeLock {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        ~Guard();
        RuntimeState& operator*() const { return *state_; }
        RuntimeState* operator->() const { return state_; }

    private:
        friend class RuntimeLock;
        Guard(RuntimeLock& owner);
        RuntimeLock* owner_;
        RuntimeState* state_;
        int exceptions_at_entry_;
    };

    // Takes the lock; throws RuntimePoisoned when an earlier holder was unwound by a fault.
    Guard lock();
    bool poisoned() const;

private:
    std::mutex mutex_;
    bool poisoned_ = false; // written and read under mutex_
    RuntimeState state_;
};

// The setters. Each takes the lock, replaces its field, releases the lock and, except
// replace_worker_stop, sends a fresh snapshot with emit_app_state. Callable from any thread
// that does not hold the runtime lock.
void set_benchmark_progress(AppHandle& app, std::optional<BenchmarkProgress> progress);
void set_active_job_id(AppHandle& app, std::optional<std::string> job_id);
// Clears `activeJobId` only while it names `job_id` (then sends app:state), so that a job of a
// newer session stays visible when an older job ends. Gives whether it did.
bool clear_active_job_id_if(AppHandle& app, std::string_view job_id);
// Clears the benchmark progress only while it is `progress` (then sends app:state), so that a
// step that reported through it leaves a benchmark's own progress alone. Gives whether it did.
bool clear_benchmark_progress_if(AppHandle& app, const BenchmarkProgress& progress);
void set_worker_status(AppHandle& app, WorkerConnectionStatus status);
void set_last_benchmark(AppHandle& app, BenchmarkResult result);
void set_last_auto_renderer_event(AppHandle& app, std::optional<LastAutoRendererEvent> event);
void set_watcher_status(AppHandle& app, WatcherStatus status);
// Puts `signal` (or none) in place and hands back the previous one unfired; sends no snapshot.
std::optional<StopSignal> replace_worker_stop(AppHandle& app, std::optional<StopSignal> signal);
// Takes the held worker signal out only when it is the one with `id`, so that a session that
// ends by itself never removes the signal of a newer session. Sends no snapshot.
std::optional<StopSignal> take_worker_stop_if(AppHandle& app, std::uint64_t id);

} // namespace pylo
