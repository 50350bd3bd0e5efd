/*
 * Builds a managed state inside a sandbox and records the events, tray refreshes and exit requests
 * it receives, under one mutex. The readers drain the state's writer before they look, so that
 * work already queued there is reflected in what they return.
 */
#include "support/recording_app.h"

#include "osu/osu_stable.h"
#include "state/ordered_writer.h"
#include "tools/render_platform.h"

#include <stdexcept>

namespace pylo::testing {

SnapshotProbes program_snapshot_probes() {
    return SnapshotProbes{.osu_stable = osu_stable_snapshot, .ffmpeg_tools = ffmpeg_tools_snapshot};
}

RecordingApp::RecordingApp(Sandbox& box, ManagedStateOptions options, DefaultProbes probes) {
    if (!options.paths) options.paths = project_paths_under(box.path("home/.config"), box.path("home/.local/share"));
    // One probe set by the caller is enough to keep the options as they are; the other is then not
    // filled in.
    const bool has_probes = options.snapshot_probes.osu_stable || options.snapshot_probes.ffmpeg_tools;
    if (!has_probes && probes == DefaultProbes::Program) options.snapshot_probes = program_snapshot_probes();
    auto state = create_managed_state(std::move(options));
    if (!state.ok()) throw std::runtime_error("managed state: " + state.error().display());
    state_ = std::move(state).value();
}

RecordingApp::~RecordingApp() { state_->writer().close(); }

Status RecordingApp::emit(std::string_view event, const json::Value& payload) {
    std::lock_guard lock(mutex_);
    // A failing emit records nothing, so events() shows only those that were accepted.
    if (fail_emits_) return AppError::shell("the window is gone");
    events_.push_back({std::string(event), payload});
    return ok();
}

Status RecordingApp::refresh_tray_menu() {
    std::lock_guard lock(mutex_);
    ++tray_refreshes_;
    return ok();
}

Status RecordingApp::request_exit(int exit_code) {
    std::lock_guard lock(mutex_);
    exit_requests_.push_back(exit_code);
    return ok();
}

std::vector<int> RecordingApp::exit_requests() const {
    state_->writer().drain();
    std::lock_guard lock(mutex_);
    return exit_requests_;
}

std::vector<RecordedEvent> RecordingApp::events() const {
    // Drained before the mutex is taken: an emit made during the drain needs that mutex, and
    // holding it here would deadlock.
    state_->writer().drain();
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> RecordingApp::event_names() const {
    state_->writer().drain();
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& e : events_) names.push_back(e.name);
    return names;
}

int RecordingApp::tray_refreshes() const {
    state_->writer().drain();
    std::lock_guard lock(mutex_);
    return tray_refreshes_;
}

std::vector<std::string> RecordingApp::log_messages() {
    state_->writer().drain();
    std::vector<std::string> out;
    // Cuts the text up to the first space. A line without one is kept whole, since npos + 1 wraps
    // to 0.
    for (const auto& line : state_->runtime.lock()->logs) out.push_back(line.substr(line.find(' ') + 1));
    return out;
}

// Draining first keeps queued work from showing up after the reset. Exit requests and the
// fail_emits setting are left as they are.
void RecordingApp::clear() {
    state_->writer().drain();
    std::lock_guard lock(mutex_);
    events_.clear();
    tray_refreshes_ = 0;
}

void RecordingApp::fail_emits(bool fail) {
    std::lock_guard lock(mutex_);
    fail_emits_ = fail;
}

} // namespace pylo::testing
