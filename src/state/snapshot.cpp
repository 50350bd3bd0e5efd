#include "state/snapshot.h"

#include "platform/runtime.h"
#include "records/text.h"
#include "state/app_handle.h"
#include "state/config_store.h"
#include "state/history.h"
#include "state/log.h"
#include "state/managed_state.h"
#include "state/ordered_writer.h"
#include "state/preferences_mark.h"
#include "state/secrets.h"

namespace pylo {

namespace {

template <typename T>
json::Value optional_json(const std::optional<T>& v) {
    if (!v) return json::Value();
    return to_json(*v);
}

json::Value optional_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

bool something_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

// The keyring's cases by the names the page reads in replies' `code`.
std::string keyring_code_text(AppError::Code code) {
    switch (code) {
    case AppError::Code::KeyringLocked: return "KeyringLocked";
    case AppError::Code::KeyringNotRunning: return "KeyringNotRunning";
    case AppError::Code::KeyringNoDefault: return "KeyringNoDefault";
    default: break;
    }
    return "KeyringNotAnswering";
}

} // namespace

json::Value to_json(const RuntimeStatus& r) {
    json::Value out = json::Value::object()
        .add("isAuthenticated", r.is_authenticated)
        .add("watcherStatus", watcher_status_text(r.watcher_status))
        .add("osuStableDetected", r.osu_stable.osu_stable_detected)
        .add("replayDirReady", r.osu_stable.replay_dir_ready)
        .add("stableReplayDirReady", r.osu_stable.stable_replay_dir_ready)
        .add("songsDirReady", r.osu_stable.songs_dir_ready)
        .add("osuStableRoot", optional_text(r.osu_stable.osu_stable_root))
        .add("replayDir", optional_text(r.osu_stable.replay_dir))
        .add("stableReplayDir", optional_text(r.osu_stable.stable_replay_dir))
        .add("songsDir", optional_text(r.osu_stable.songs_dir))
        .add("lastAutoRendererEvent", optional_json(r.last_auto_renderer_event))
        .add("rendererInstalled", r.renderer_installed)
        .add("workerStatus", worker_status_text(r.worker_status))
        .add("activeJobId", optional_text(r.active_job_id))
        .add("benchmark", optional_json(r.benchmark))
        .add("lastBenchmark", optional_json(r.last_benchmark))
        .add("ffmpegTools", r.ffmpeg_tools);
    if (r.tray_shown) out.add("trayShown", *r.tray_shown);
    if (r.history_set_aside) out.add("historySetAside", *r.history_set_aside);
    out.add("preferencesSync",
            json::Value::object()
                .add("state", r.preferences_sync.waiting ? "waiting" : "sent")
                .add("reason", r.preferences_sync.waiting ? optional_text(r.preferences_sync.reason) : json::Value()));
    // The kept sign-in: "none", "usable", or "unavailable" in this run with the keyring's case
    // and its own text.
    json::Value session = json::Value::object();
    if (!r.is_authenticated) {
        session.add("state", "none").add("code", json::Value()).add("reason", json::Value());
    } else if (!r.session_unavailable) {
        session.add("state", "usable").add("code", json::Value()).add("reason", json::Value());
    } else {
        session.add("state", "unavailable")
            .add("code", keyring_code_text(r.session_unavailable->code()))
            .add("reason", r.session_unavailable->message());
    }
    out.add("session", std::move(session));
    return out;
}

json::Value to_json(const AppState& s) {
    json::Array logs(s.logs.begin(), s.logs.end());
    return json::Value::object()
        .add("config", to_json(s.config))
        .add("runtime", to_json(s.runtime))
        .add("history", to_json(s.history))
        .add("logs", json::Value(std::move(logs)))
        .add("settingsStores", s.settings_stores);
}

namespace {

// What a snapshot takes from the runtime state: copied under the lock, which is never held
// across file work.
struct RuntimeCapture {
    WatcherStatus watcher_status = WatcherStatus::Stopped;
    WorkerConnectionStatus worker_status = WorkerConnectionStatus::Disconnected;
    std::optional<LastAutoRendererEvent> last_auto_renderer_event;
    std::optional<std::string> active_job_id;
    std::optional<BenchmarkProgress> benchmark;
    std::optional<BenchmarkResult> last_benchmark;
    std::vector<std::string> logs;
};

RuntimeCapture capture_runtime(const RuntimeState& runtime) {
    return RuntimeCapture{runtime.watcher_status,
                          runtime.worker_status,
                          runtime.last_auto_renderer_event,
                          runtime.active_job_id,
                          runtime.benchmark,
                          runtime.last_benchmark,
                          {runtime.logs.begin(), runtime.logs.end()}};
}

RuntimeCapture capture_runtime(ManagedState& state) {
    return capture_runtime(*state.runtime.lock());
}

} // namespace

std::string progress_kind(const BenchmarkProgress& progress) {
    std::string kind = progress.phase;
    kind += '\n';
    bool in_figure = false;
    for (const char c : progress.message) {
        const bool figure = (c >= '0' && c <= '9') || (in_figure && c == '.');
        if (!figure) kind += c;
        else if (!in_figure) kind += '#';
        in_figure = figure;
    }
    return kind;
}

namespace {

// Snapshots waiting for the writer are merged only while this stays the same: every change of
// the runtime status (each step of a benchmark, each worker or watcher status, each job) reaches
// the page however fast they come; what a burst of log lines asks for is merged, and so is the
// progress of one kind (a rate or a percent per chunk or line read): the newest wins, so no
// source queues more than a snapshot or two however fast it reports.
std::string merge_tag(const RuntimeCapture& captured) {
    const json::Value step = captured.benchmark ? json::Value(progress_kind(*captured.benchmark)) : json::Value();
    return json::to_compact(json::Value::object()
                                .add("watcher", watcher_status_text(captured.watcher_status))
                                .add("worker", worker_status_text(captured.worker_status))
                                .add("job", optional_text(captured.active_job_id))
                                .add("benchmark", step)
                                .add("lastBenchmark", optional_json(captured.last_benchmark))
                                .add("lastEvent", optional_json(captured.last_auto_renderer_event)));
}

// The file work of a snapshot; `captured` none takes the runtime state once the files are read.
Result<AppState> build_snapshot(AppHandle& app, std::optional<RuntimeCapture> captured) {
    ManagedState& state = app.state();
    AppState snapshot;
    PYLO_TRY_ASSIGN(snapshot.config, load_config(state, snapshot.settings_stores));
    OsuStableFacts osu;
    if (state.snapshot_probes.osu_stable) osu = state.snapshot_probes.osu_stable(snapshot.config);
    PYLO_TRY_ASSIGN(SecretPresence token, secret_presence(state.paths, SecretKind::ApiToken));
    if (!token.stored) {
        PYLO_TRY_ASSIGN(token, secret_presence(state.paths, SecretKind::RefreshToken));
    }
    RuntimeStatus& r = snapshot.runtime;
    r.is_authenticated = token.stored && !text::is_blank(snapshot.config.user_id);
    if (r.is_authenticated) r.session_unavailable = std::move(token.unavailable);
    // The history never costs the snapshot: a file that cannot be read at all shows no entries.
    Result<std::vector<HistoryEntry>> history = read_history(state.paths);
    if (history.ok()) snapshot.history = std::move(history).value();
    if (std::optional<std::filesystem::path> aside = history_set_aside(state.paths))
        r.history_set_aside = aside->string();
    log_undecryptable_secrets(app);

    std::string_view override_path = text::trim(snapshot.config.renderer_override_path);
    r.renderer_installed = (!override_path.empty() && something_exists(std::filesystem::path(override_path))) ||
                           something_exists(state.paths.bin_dir / "pylo.exe");
    r.osu_stable = std::move(osu);
    r.ffmpeg_tools = state.snapshot_probes.ffmpeg_tools ? state.snapshot_probes.ffmpeg_tools(state.paths, snapshot.config)
                                                        : json::Value::object();
    if (state.snapshot_probes.tray_shown) r.tray_shown = state.snapshot_probes.tray_shown();
    const AppConfig& c = snapshot.config;
    if (is_registered_here(c)) {
        // An unreadable record counts as a change that waits, as it does for the sending task.
        Result<std::optional<PreferencesMark>> mark = read_preferences_mark(state.paths);
        if (!mark.ok()) r.preferences_sync.waiting = true;
        else if (*mark && (*mark)->pending) r.preferences_sync = {true, (*mark)->reason};
    }

    RuntimeCapture runtime = captured ? std::move(*captured) : capture_runtime(state);
    r.watcher_status = runtime.watcher_status;
    r.worker_status = runtime.worker_status;
    r.last_auto_renderer_event = std::move(runtime.last_auto_renderer_event);
    r.active_job_id = std::move(runtime.active_job_id);
    r.benchmark = std::move(runtime.benchmark);
    r.last_benchmark = std::move(runtime.last_benchmark);
    snapshot.logs = std::move(runtime.logs);
    return snapshot;
}

void emit_snapshot(AppHandle& app, std::optional<RuntimeCapture> captured) {
    auto snapshot = build_snapshot(app, std::move(captured));
    if (snapshot.ok()) (void)app.emit("app:state", to_json(snapshot.value()));
    (void)app.refresh_tray_menu();
}

} // namespace

Result<AppState> build_app_state(AppHandle& app) { return build_snapshot(app, std::nullopt); }

void emit_app_state(AppHandle& app) {
    // The runtime state is taken now, so that every change shows in the snapshot sent for it;
    // the file work is the writer's, after the log lines queued so far. Every snapshot goes
    // through the writer, from whichever thread, so they reach the page in the order of the
    // calls: a snapshot sent at once beside queued ones could overtake them and leave an older
    // state on the page. It is queued under the runtime lock, so the queue has them in the order
    // of the states they show. A snapshot still waiting when a newer one of the same runtime
    // status comes is dropped for it (the page shows only the newest), which bounds what a
    // burst of log lines or of progress queues.
    ManagedState& state = app.state();
    OrderedWriter& writer = state.writer();
    if (writer.on_writer_thread()) return emit_snapshot(app, capture_runtime(state));
    auto runtime = state.runtime.lock();
    auto captured = std::make_shared<RuntimeCapture>(capture_runtime(*runtime));
    std::string tag = merge_tag(*captured);
    writer.post_latest(std::move(tag), [&app, captured] { emit_snapshot(app, std::move(*captured)); });
}

} // namespace pylo
