/*
 * Brings the shared beatmap cache up to date without holding up its users. The map is copied under
 * the lock, extended by the Songs scan on the blocking pool with the lock free, then merged back
 * and saved under the lock. Both spawn functions start the same coroutine; the warm start relies
 * on a flag that is already set, while the refresh has to claim it first. The coroutine clears the
 * flag as its last step, which lets the next refresh in.
 */
#include "watch/songs_cache_tasks.h"

#include "osu/songs_scan.h"
#include "state/app_handle.h"
#include "state/log.h"
#include "state/managed_state.h"

#include <exception>
#include <fmt/format.h>

namespace pylo {

void spawn_songs_cache_warm(const asio::any_io_executor& executor, AppHandle& app, OsuStablePaths paths,
                            BeatmapCacheRef cache, CacheWarmingFlag warming) {
    spawn(executor, run_songs_cache_task(app, std::move(paths), std::move(cache), std::move(warming),
                                         kWarmStartMessage, kWarmDoneMessage));
}

void spawn_songs_cache_refresh(const asio::any_io_executor& executor, AppHandle& app, OsuStablePaths paths,
                               BeatmapCacheRef cache, CacheWarmingFlag warming) {
    bool expected = false;
    // Test and set are one atomic step, so of two callers arriving together only one starts a
    // task. A warm task that is still running turns the refresh away as well.
    if (!warming->compare_exchange_strong(expected, true)) return;
    spawn(executor, run_songs_cache_task(app, std::move(paths), std::move(cache), std::move(warming),
                                         kRefreshStartMessage, kRefreshDoneMessage));
}

asio::awaitable<void> run_songs_cache_task(AppHandle& app, OsuStablePaths paths, BeatmapCacheRef cache,
                                           CacheWarmingFlag warming, std::string start_message,
                                           std::string done_message) {
    push_log(app, start_message);
    const ProjectPaths project_paths = app.state().paths;
    const std::filesystem::path songs_dir = paths.songs_dir;

    BeatmapCacheMap copy;
    {
        auto guard = co_await cache->mutex.lock();
        copy = cache->map;
    }

    struct Scanned {
        BeatmapCacheMap map;
        // Counted against the copy. An entry that someone else adds to the shared map during the
        // scan can make the merge below insert fewer.
        std::size_t added = 0;
    };
    std::optional<Scanned> scanned;
    std::optional<AppError> failure;
    try {
        // The references stay valid because this coroutine is suspended, with its locals alive,
        // until the pool work ends.
        scanned = co_await run_blocking([&songs_dir, &copy] {
            const std::size_t added = update_songs_beatmap_cache(songs_dir, copy);
            return Scanned{std::move(copy), added};
        });
    } catch (const std::exception& e) {
        // A scan that throws is kept as a failure instead of leaving the coroutine, so the flag is
        // still cleared below; left set, it would block later refreshes.
        failure = AppError::process(fmt::format("Songs cache task failed: {}", e.what()));
    } catch (...) {
        failure = AppError::process("Songs cache task failed: the scan ended abnormally");
    }

    if (scanned) {
        auto guard = co_await cache->mutex.lock();
        // An entry already in the shared map wins over the scanned one with the same MD5.
        for (auto& [md5, entry] : scanned->map)
            cache->map.try_emplace(md5, std::move(entry));
        // The file is written while the lock is held, so saves of this cache stay in order.
        const BeatmapCacheMap& merged = cache->map;
        Status saved = co_await run_blocking([&] { return save_beatmap_cache(project_paths, merged); });
        if (!saved.ok()) failure = std::move(saved).error();
    }

    // After a failed save the merged entries still stay in the shared map; only the file lacks
    // them.
    if (failure)
        push_log(app, fmt::format("Failed to update Songs beatmap cache: {}", failure->display()));
    else
        push_log(app, fmt::format("{}; added {} new entries", done_message, scanned->added));
    warming->store(false);
}

} // namespace pylo
