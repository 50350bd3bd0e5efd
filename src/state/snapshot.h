#pragma once
// The AppState snapshot the web user interface renders, and the app:state event.

#include "records/app_config.h"
#include "records/history_entry.h"
#include "records/json.h"
#include "records/runtime_records.h"
#include "state/runtime_state.h"
#include "state/snapshot_probes.h"

#include <optional>
#include <string>
#include <vector>

namespace pylo {

class AppHandle;

// `preferencesSync`: whether the service's copy of the renderer preferences waits for a change
// stored here ("waiting", with the last failure's own message or none before any failure), or
// nothing waits ("sent"). Only a PC registered for the signed-in account can wait: elsewhere the
// service keeps no copy.
struct PreferencesSyncStatus {
    bool waiting = false;
    std::optional<std::string> reason;
};

// The `runtime` member: what the runtime state holds plus facts worked out on the spot.
struct RuntimeStatus {
    bool is_authenticated = false;
    WatcherStatus watcher_status = WatcherStatus::Stopped;
    OsuStableFacts osu_stable;
    std::optional<LastAutoRendererEvent> last_auto_renderer_event;
    bool renderer_installed = false;
    WorkerConnectionStatus worker_status = WorkerConnectionStatus::Disconnected;
    std::optional<std::string> active_job_id;
    std::optional<BenchmarkProgress> benchmark;
    std::optional<BenchmarkResult> last_benchmark;
    json::Value ffmpeg_tools; // the FFmpeg tools status, already in its JSON form
    std::optional<bool> tray_shown; // `trayShown`, only when the program knows it
    // `session`: why the kept sign-in cannot be used in this run (a keyring_error()), none when
    // there is none or it can be read (or the keyring was not asked yet).
    std::optional<AppError> session_unavailable;
    PreferencesSyncStatus preferences_sync;
    // `historySetAside`, only when this run set a damaged history file aside: the name it has now.
    std::optional<std::string> history_set_aside;
};

struct AppState {
    AppConfig config;
    RuntimeStatus runtime;
    std::vector<HistoryEntry> history;
    std::vector<std::string> logs;
    // `settingsStores`: the stores of the settings in this run that `config` includes
    // (config_store.h's settings_stores), so that the page can tell a snapshot read before a
    // save it saw stored; the save's reply carries its own store's number.
    std::uint64_t settings_stores = 0;
};

json::Value to_json(const RuntimeStatus& r);
json::Value to_json(const AppState& s);

// Loads the settings, the secrets' presence and the history, then copies the runtime state
// under the runtime lock. Logs nothing (logging would come back here).
Result<AppState> build_app_state(AppHandle& app);

// Builds a snapshot and sends it as `app:state` (failures dropped, nothing logged), then
// rebuilds the tray menu whatever happened. Any thread; never while holding the runtime lock.
// The call copies the runtime state and returns; the state's OrderedWriter reads the files and
// sends the snapshot soon after, so snapshots go out in the order of the calls (on the writer's
// own thread the snapshot is sent at once). A snapshot that still waits for the writer when the
// next call comes is not sent: the newer one is, unless the two show a different runtime
// status (every status change and every step of a benchmark is sent; progress of one kind, see
// progress_kind, is not a new step).
void emit_app_state(AppHandle& app);

// The kind of a progress record: its phase and its message with the figures left out, so that
// "Rendering 12%" and "Rendering 13%" are one kind and "Downloading benchmark replay" another.
std::string progress_kind(const BenchmarkProgress& progress);

} // namespace pylo
