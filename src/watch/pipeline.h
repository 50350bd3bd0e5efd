#pragma once
// The processing pipeline of one replay: wait until the file is complete, read it, find its
// beatmap, apply the filter rules, make sure somebody is signed in and submit it. Every way out
// is an outcome recorded in the history, or an error that the scan loop classifies.

#include "base/error.h"
#include "osu/osu_db.h"
#include "osu/osu_stable.h"
#include "platform/http_message.h"
#include "platform/runtime.h"
#include "watch/songs_cache_tasks.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pylo {

class AppHandle;
struct BeatmapInfo;

inline constexpr int kStableChecks = 12;
inline constexpr std::chrono::milliseconds kStableInterval{450};
inline constexpr std::uint64_t kMaxWatchedReplayBytes = 8388608;

// The two process errors the scan loop looks for: Process with kNeverStableText and code
// NeverStable, Process with kCacheWarmingText and code CacheWarming. The loop reads the codes.
inline constexpr const char* kNeverStableText = "replay file never reached a stable on-disk state";
inline constexpr const char* kCacheWarmingText = "beatmap cache warming";
AppError never_stable_error();
AppError cache_warming_error();

// What the pipeline waits with; tests pass a faster sleep.
using PipelineSleep = std::function<asio::awaitable<void>(std::chrono::steady_clock::duration)>;

struct ReplayPipelineContext {
    OsuStablePaths paths;
    BeatmapCacheRef cache;
    CacheWarmingFlag warming;
    // The scan loop's osu!.db index, re-read and replaced here when the file changed.
    std::optional<OsuDbIndex> index;
    // Cancelled when the watcher stops: ends an upload under way.
    CancelToken cancel;
    PipelineSleep sleep; // none: sleep_for
};

// The file name of a replay path as the outcomes show it: the last component when it is valid
// UTF-8, otherwise "Replay".
std::string replay_file_name(const std::filesystem::path& path);

// Carries one replay to its outcome (success) or fails with the error for the scan loop:
// "replay file never reached a stable on-disk state" and "beatmap cache warming" (Process)
// mean try again later, everything else is final.
asio::awaitable<Status> process_replay(AppHandle& app, const std::filesystem::path& replay,
                                       ReplayPipelineContext& context, bool first_attempt);

// The MD5 lookup under the cache lock; a hit is saved to the cache file before the lock goes.
asio::awaitable<Result<std::optional<BeatmapInfo>>>
lookup_beatmap_task(AppHandle& app, const ReplayPipelineContext& context, std::string md5);

// Whether `path` lies in the installation's Replays folder (as given, or once resolved).
bool is_in_replays_dir(const OsuStablePaths& paths, const std::filesystem::path& path);

} // namespace pylo
