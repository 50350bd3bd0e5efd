/*
 * Takes a watcher from Starting to Running and hands all it needs to the scan loop as one ScanLoop
 * value. start_auto_renderer_watcher claims the status under the runtime lock, prepare_watcher
 * does the slow steps without that lock, and the result is installed only if watcher_stops has not
 * moved since the claim. File notifications reach the loop through a shared queue, so those
 * arriving before the loop runs wait there. The remaining entry points wrap this start.
 */
#include "watch/watcher_start.h"

#include "auth/session.h"
#include "osu/osu_db.h"
#include "osu/osu_stable.h"
#include "state/app_handle.h"
#include "state/config_store.h"
#include "state/log.h"
#include "state/managed_state.h"
#include "state/runtime_state.h"
#include "state/snapshot.h"
#include "watch/mapset_pack.h"

#include <fmt/format.h>

namespace pylo {

namespace {

namespace stdfs = std::filesystem;
using boost::asio::awaitable;

// The steps between `starting` and `running`; an error ends the start.
awaitable<Result<ScanLoop>> prepare_watcher(AppHandle& app, ScanLoopOptions options) {
    PYLO_CO_TRY_ASSIGN(std::optional<std::string> token, co_await ensure_fresh_session(app));
    if (!token) co_return AppError::auth("not logged in; log in to start the Auto Renderer");
    PYLO_CO_TRY(co_await refresh_account_profile(app));
    PYLO_CO_TRY_ASSIGN(AppConfig config, co_await run_blocking([&app] { return load_config(app.state()); }));
    PYLO_CO_TRY_ASSIGN(OsuStablePaths paths,
                       co_await run_blocking([&config] { return detect_osu_stable(config); }));
    const std::vector<stdfs::path> dirs = replay_watch_dirs(paths);
    // A folder that cannot be read ends the start: replays missing from this list would later pass
    // for new ones.
    PYLO_CO_TRY_ASSIGN(std::vector<stdfs::path> existing,
                       co_await run_blocking([&dirs] { return scan_replay_dirs(dirs); }));

    ScanLoop loop;
    loop.app = &app;
    // Replays present now count as done. One that appears after the listing is not in the set, so
    // the loop can still pick it up, even if it came before the folders were watched.
    for (const stdfs::path& p : existing)
        loop.processed.insert(replay_key(p));

    const ProjectPaths project_paths = app.state().paths;
    // Archives a crash left between packing and sending.
    co_await run_blocking([&project_paths] { remove_stale_mapset_archives(project_paths); });
    PYLO_CO_TRY_ASSIGN(LoadedBeatmapCache loaded,
                       co_await run_blocking([&project_paths] { return load_beatmap_cache(project_paths); }));
    if (loaded.damaged)
        push_log(app, fmt::format("Beatmap cache {} could not be read; it is rebuilt from the Songs folder",
                                  project_paths.beatmap_cache_file.string()));
    auto cache = std::make_shared<BeatmapCache>();
    cache->map = std::move(loaded.map);
    // Created set because the warm task does not set it itself; until that task ends, refreshes
    // are turned away.
    auto warming = std::make_shared<std::atomic<bool>>(true);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Paths, cache and flag are passed as copies, since the originals move into the loop's context
    // below. The task owns its shares, so it runs on even if a later step fails the start.
    spawn_songs_cache_warm(executor, app, paths, cache, warming);

    Result<std::optional<OsuDbIndex>> index =
        co_await run_blocking([&paths] { return load_osu_db_index(paths); });
    // Neither an error nor a missing index ends the start; the context's index just stays empty.
    if (!index.ok()) {
        push_log(app, fmt::format("Failed to load osu!.db beatmap index: {}", index.error().display()));
    } else if (!*index) {
        push_log(app, "osu!.db beatmap index unavailable; Data/r fallback may scan Songs");
    } else {
        push_log(app, fmt::format("Loaded osu!.db beatmap index with {} entries", (*index)->beatmaps.size()));
        loop.context.index = std::move(*index);
    }

    loop.queue = std::make_shared<ReplayEventQueue>();
    // The queue has to exist first, as the callback may push into it as soon as a folder is
    // watched.
    PYLO_CO_TRY_ASSIGN(loop.watcher, create_replay_fs_watcher(dirs, loop.queue));
    loop.context.paths = std::move(paths);
    loop.context.cache = std::move(cache);
    loop.context.warming = std::move(warming);
    loop.options = std::move(options);
    co_return loop;
}

} // namespace

void forward_replay_fs_events(ReplayEventQueue& queue, const Result<platform::FileChange>& change) {
    // Watcher errors are dropped here; the loop's regular rescan finds replays without a
    // notification.
    if (!change.ok()) return;
    // Only the extension is tested, so a path may be queued more than once or name a file that is
    // gone; the per-replay task sorts that out.
    if (has_replay_extension(change->path)) queue.push(change->path);
}

Result<std::unique_ptr<platform::FileWatcher>>
create_replay_fs_watcher(const std::vector<stdfs::path>& dirs, std::shared_ptr<ReplayEventQueue> queue) {
    auto created = platform::FileWatcher::create(
        [queue](Result<platform::FileChange> change) { forward_replay_fs_events(*queue, change); });
    if (!created.ok())
        return AppError::process(
            fmt::format("failed to create replay watcher: {}", created.error().message()));
    std::unique_ptr<platform::FileWatcher> watcher = std::move(created).value();
    // All folders or none: an error on one returns early and destroys the watcher along with the
    // watches already made.
    for (const stdfs::path& dir : dirs) {
        Status watched = watcher->watch(dir);
        if (!watched.ok())
            return AppError::process(fmt::format("failed to watch replay directory {}: {}",
                                                 path_display_text(dir), watched.error().message()));
    }
    return watcher;
}

awaitable<Status> start_auto_renderer_watcher(AppHandle& app, ScanLoopOptions options) {
    std::uint64_t stops_at_start = 0;
    {
        auto runtime = app.state().runtime.lock();
        // Check and claim happen under one lock, so two starts cannot both prepare. The second
        // returns ok at once, without waiting for the first to reach Running.
        if (runtime->watcher_status == WatcherStatus::Starting ||
            runtime->watcher_status == WatcherStatus::Running)
            co_return ok();
        runtime->watcher_status = WatcherStatus::Starting;
        // A snapshot to detect a Stop during the preparation: 3 here and 4 at a later check means
        // one came in between.
        stops_at_start = runtime->watcher_stops;
    }
    emit_app_state(app);

    Result<ScanLoop> prepared = co_await prepare_watcher(app, std::move(options));
    if (!prepared.ok()) {
        bool stopped_meanwhile = false;
        {
            auto runtime = app.state().runtime.lock();
            stopped_meanwhile = runtime->watcher_stops != stops_at_start;
            // After a Stop the status is left as it is and no state is emitted, but the caller
            // still gets the error.
            if (!stopped_meanwhile) runtime->watcher_status = WatcherStatus::Error;
        }
        if (!stopped_meanwhile) emit_app_state(app);
        co_return std::move(prepared).error();
    }
    ScanLoop loop = std::move(prepared).value();

    auto [signal, receiver] = StopSignal::create();
    loop.stop = receiver;
    // Receives the signal that has to go: the new one if a Stop won, otherwise that of an earlier
    // run. Declared outside the block so that it is destroyed without the runtime lock held.
    std::optional<StopSignal> replaced;
    {
        auto runtime = app.state().runtime.lock();
        if (runtime->watcher_stops != stops_at_start) {
            // The user stopped the watcher while it was starting: the Stop wins. The new signal
            // and everything prepared are dropped here, outside the lock.
            replaced.emplace(std::move(signal));
        } else {
            replaced = std::move(runtime->watcher_stop);
            runtime->watcher_stop.emplace(std::move(signal));
            runtime->watcher_status = WatcherStatus::Running;
        }
    }
    // The ids match only if the new signal was not installed. The prepared loop is then dropped
    // unused, and the start still counts as ok.
    if (replaced && replaced->id() == receiver.id()) co_return ok();
    // Dropping an earlier run's signal ends its loop, and this happens before the new loop is
    // spawned.
    replaced.reset();

    // Has to come before the spawn, which moves the loop away along with the path and count logged
    // here.
    push_log(app,
             fmt::format("Auto renderer watcher started for osu!stable at {} (ignoring {} existing replays)",
                         path_display_text(loop.context.paths.root), loop.processed.size()));
    emit_app_state(app);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    spawn(executor, run_replay_scan_loop(std::move(loop)));
    co_return ok();
}

awaitable<Status> start_watcher(AppHandle& app) {
    co_return co_await start_auto_renderer_watcher(app);
}

awaitable<void> start_auto_renderer_from_tray(AppHandle& app) {
    Status started = co_await start_auto_renderer_watcher(app);
    // This coroutine returns no Status, so the log is where a failed start shows its reason.
    if (!started.ok())
        push_log(app, fmt::format("Failed to start Auto Renderer from tray: {}", started.error().display()));
    (void)app.refresh_tray_menu();
}

} // namespace pylo
