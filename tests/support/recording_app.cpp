#include "support/recording_app.h"

#include "state/ordered_writer.h"

#include <stdexcept>

namespace pylo::testing {

RecordingApp::RecordingApp(Sandbox& box, ManagedStateOptions options) {
    if (!options.paths) options.paths = project_paths_under(box.path("home/.config"), box.path("home/.local/share"));
    auto state = create_managed_state(std::move(options));
    if (!state.ok()) throw std::runtime_error("managed state: " + state.error().display());
    state_ = std::move(state).value();
}

RecordingApp::~RecordingApp() { state_->writer().close(); }

Status RecordingApp::emit(std::string_view event, const json::Value& payload) {
    std::lock_guard lock(mutex_);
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
    for (const auto& line : state_->runtime.lock()->logs) out.push_back(line.substr(line.find(' ') + 1));
    return out;
}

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
