#pragma once
// The shared beatmap cache of one watcher run and the background tasks that bring it up to date
// with the Songs folder: the warm task of every start and the refresh that a replay with an
// unknown beatmap starts.

#include "osu/beatmap_cache.h"
#include "osu/osu_stable.h"
#include "platform/runtime.h"

#include <atomic>
#include <memory>
#include <string>

namespace pylo {

class AppHandle;

// The cache map behind its asynchronous lock, shared by the scan loop, the pipeline and the
// Songs cache tasks. Hold the lock for one lookup (and its save) or one copy or merge, never
// across the Songs scan.
struct BeatmapCache {
    AsyncMutex mutex;
    BeatmapCacheMap map; // guarded by mutex
};
using BeatmapCacheRef = std::shared_ptr<BeatmapCache>;
// Set while a Songs cache task of this cache runs; atomic, read without a lock.
using CacheWarmingFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr const char* kWarmStartMessage =
    "Warming Auto Renderer Songs beatmap cache in the background";
inline constexpr const char* kWarmDoneMessage = "Songs beatmap cache ready";
inline constexpr const char* kRefreshStartMessage =
    "Refreshing Auto Renderer Songs beatmap cache in the background";
inline constexpr const char* kRefreshDoneMessage = "Songs beatmap cache refreshed";

// Starts the warm task on `executor` (a strand of its own) and returns at once; the flag was
// created set and is cleared when the task ends.
void spawn_songs_cache_warm(const asio::any_io_executor& executor, AppHandle& app, OsuStablePaths paths,
                            BeatmapCacheRef cache, CacheWarmingFlag warming);

// Sets the flag from false to true and starts a refresh task; does nothing (and logs nothing)
// when the flag was already set.
void spawn_songs_cache_refresh(const asio::any_io_executor& executor, AppHandle& app, OsuStablePaths paths,
                               BeatmapCacheRef cache, CacheWarmingFlag warming);

// The task body: logs `start_message`, copies the map, runs the Songs scan over the copy on the
// blocking pool, merges the entries the shared map lacks, saves the cache file under the lock,
// logs "{done}; added {n} new entries" or "Failed to update Songs beatmap cache: {error}", then
// clears the flag. Not tied to the watcher's stop: it runs to its end.
asio::awaitable<void> run_songs_cache_task(AppHandle& app, OsuStablePaths paths, BeatmapCacheRef cache,
                                           CacheWarmingFlag warming, std::string start_message,
                                           std::string done_message);

} // namespace pylo
