/*
 * Guards the runtime state with a lock that refuses entry after a fault, and holds the functions
 * that change single fields under it. Plain setters go through change_and_emit, which releases the
 * lock before it asks for a snapshot. The conditional clears do the same only when the stored
 * value is still the caller's, and the two functions for the worker's stop signal send no snapshot
 * but hand the old signal back.
 */
#include "state/runtime_state.h"

#include "state/app_handle.h"
#include "state/managed_state.h"
#include "state/snapshot.h"

namespace pylo {

std::string_view watcher_status_text(WatcherStatus s) {
    switch (s) {
    case WatcherStatus::Stopped: return "stopped";
    case WatcherStatus::Starting: return "starting";
    case WatcherStatus::Running: return "running";
    case WatcherStatus::Error: return "error";
    }
    // Reached only by a value that no case names; without a default label, compilers can warn when
    // an enumerator is left out.
    return "stopped";
}

std::string_view worker_status_text(WorkerConnectionStatus s) {
    switch (s) {
    case WorkerConnectionStatus::Disconnected: return "disconnected";
    case WorkerConnectionStatus::Connecting: return "connecting";
    case WorkerConnectionStatus::Connected: return "connected";
    case WorkerConnectionStatus::Error: return "error";
    }
    return "disconnected";
}

// The count is taken at entry so that a guard created while an exception is already unwinding does
// not poison the state: 1 at entry and 1 at exit marks nothing.
RuntimeLock::Guard::Guard(RuntimeLock& owner)
    : owner_(&owner), state_(&owner.state_), exceptions_at_entry_(std::uncaught_exceptions()) {}

RuntimeLock::Guard::Guard(Guard&& other) noexcept
    : owner_(other.owner_), state_(other.state_), exceptions_at_entry_(other.exceptions_at_entry_) {
    // A null owner makes the moved-from guard's destructor do nothing, so the mutex is unlocked
    // once.
    other.owner_ = nullptr;
}

RuntimeLock::Guard::~Guard() {
    if (!owner_) return;
    // A higher count than at entry means an exception is leaving the guard's scope and a change
    // may be half done. The flag is set before the unlock, so the next thread to lock sees it.
    if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
    owner_->mutex_.unlock();
}

RuntimeLock::Guard RuntimeLock::lock() {
    mutex_.lock();
    // The flag is guarded by the mutex, so it is read after locking; no Guard exists yet, so the
    // unlock before the throw is done by hand.
    if (poisoned_) {
        mutex_.unlock();
        throw RuntimePoisoned();
    }
    return Guard(*this);
}

bool RuntimeLock::poisoned() const {
    auto& self = const_cast<RuntimeLock&>(*this);
    std::lock_guard lock(self.mutex_);
    return poisoned_;
}

namespace {
template <typename F>
void change_and_emit(AppHandle& app, F&& change) {
    {
        auto guard = app.state().runtime.lock();
        change(*guard);
    }
    emit_app_state(app);
}
} // namespace

void set_benchmark_progress(AppHandle& app, std::optional<BenchmarkProgress> progress) {
    change_and_emit(app, [&](RuntimeState& s) { s.benchmark = std::move(progress); });
}

void set_active_job_id(AppHandle& app, std::optional<std::string> job_id) {
    change_and_emit(app, [&](RuntimeState& s) { s.active_job_id = std::move(job_id); });
}

bool clear_active_job_id_if(AppHandle& app, std::string_view job_id) {
    {
        auto guard = app.state().runtime.lock();
        // Compared and cleared under one lock, so a job that has started meanwhile keeps its id:
        // clearing `a` while `b` is stored returns false and sends nothing.
        if (!guard->active_job_id || *guard->active_job_id != job_id) return false;
        guard->active_job_id.reset();
    }
    emit_app_state(app);
    return true;
}

bool clear_benchmark_progress_if(AppHandle& app, const BenchmarkProgress& progress) {
    {
        auto guard = app.state().runtime.lock();
        if (!guard->benchmark || !(*guard->benchmark == progress)) return false;
        guard->benchmark.reset();
    }
    emit_app_state(app);
    return true;
}

void set_worker_status(AppHandle& app, WorkerConnectionStatus status) {
    change_and_emit(app, [&](RuntimeState& s) { s.worker_status = status; });
}

void set_last_benchmark(AppHandle& app, BenchmarkResult result) {
    change_and_emit(app, [&](RuntimeState& s) { s.last_benchmark = std::move(result); });
}

void set_last_auto_renderer_event(AppHandle& app, std::optional<LastAutoRendererEvent> event) {
    change_and_emit(app, [&](RuntimeState& s) { s.last_auto_renderer_event = std::move(event); });
}

void set_watcher_status(AppHandle& app, WatcherStatus status) {
    change_and_emit(app, [&](RuntimeState& s) { s.watcher_status = status; });
}

std::optional<StopSignal> replace_worker_stop(AppHandle& app, std::optional<StopSignal> signal) {
    auto guard = app.state().runtime.lock();
    std::optional<StopSignal> previous = std::move(guard->worker_stop);
    guard->worker_stop = std::move(signal);
    return previous;
}

std::optional<StopSignal> take_worker_stop_if(AppHandle& app, std::uint64_t id) {
    auto guard = app.state().runtime.lock();
    if (!guard->worker_stop || guard->worker_stop->id() != id) return std::nullopt;
    std::optional<StopSignal> taken = std::move(guard->worker_stop);
    // A moved-from optional still holds a value, so without the reset a later call would find an
    // emptied signal here instead of none.
    guard->worker_stop.reset();
    return taken;
}

} // namespace pylo
