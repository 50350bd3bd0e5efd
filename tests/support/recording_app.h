#pragma once
// An application handle for tests: a ManagedState in a sandbox, and a record of every event
// and tray rebuild the code under test asked for.

#include "records/json.h"
#include "state/app_handle.h"
#include "state/managed_state.h"
#include "support/sandbox.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pylo::testing {

struct RecordedEvent {
    std::string name;
    json::Value payload;
};

// The snapshot probes the program passes when it builds its state: the osu!stable installation
// and the FFmpeg tools, looked at as the program does.
SnapshotProbes program_snapshot_probes();

// Which snapshot probes a RecordingApp's state gets when its options carry none.
enum class DefaultProbes { Program, None };

class RecordingApp : public AppHandle {
public:
    // Builds the state with folders under `box` (created as at start), with the program's
    // snapshot probes unless the options carry some or `probes` says None.
    explicit RecordingApp(Sandbox& box, ManagedStateOptions options = {},
                          DefaultProbes probes = DefaultProbes::Program);
    // Runs the state's queued writer work first (it may call this handle).
    ~RecordingApp() override;

    ManagedState& state() override { return *state_; }
    Status emit(std::string_view event, const json::Value& payload) override;
    Status refresh_tray_menu() override;
    Status request_exit(int exit_code) override;

    // What the state's writer has queued is done before these read (the log file's appends,
    // snapshots asked for on io threads).
    std::vector<RecordedEvent> events() const;
    std::vector<std::string> event_names() const;
    int tray_refreshes() const;
    // The exit codes asked for, in order.
    std::vector<int> exit_requests() const;
    // The runtime log lines without their time stamps, oldest first.
    std::vector<std::string> log_messages();
    void clear();
    // Makes emit fail from now on (as a closed window would).
    void fail_emits(bool fail);

private:
    std::unique_ptr<ManagedState> state_;
    mutable std::mutex mutex_;
    std::vector<RecordedEvent> events_;
    int tray_refreshes_ = 0;
    std::vector<int> exit_requests_;
    bool fail_emits_ = false;
};

} // namespace pylo::testing
