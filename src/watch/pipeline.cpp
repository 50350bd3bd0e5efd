/*
 * Takes one replay file from its arrival on disk to a recorded outcome or an error for the caller.
 * process_replay awaits the steps one after another; a step that ends the run early records the
 * outcome itself and hands back an empty optional or false, which process_replay turns into
 * success without a second entry. Errors go up unrecorded, so the caller decides between a retry
 * and a failure entry. File access, parsing, PP and history writes go through run_blocking. The
 * beatmap map is shared through context.cache, and the code here touches it only while holding
 * that cache's mutex.
 */
#include "watch/pipeline.h"

#include "auth/session.h"
#include "osu/beatmap_lookup.h"
#include "osu/osr_replay.h"
#include "osu/replay_pp.h"
#include "osu/replay_summary.h"
#include "platform/fs.h"
#include "records/text.h"
#include "state/app_handle.h"
#include "state/config_store.h"
#include "state/log.h"
#include "state/managed_state.h"
#include "watch/filters.h"
#include "watch/mapset_pack.h"
#include "watch/outcomes.h"
#include "watch/submit.h"

#include <fmt/format.h>
#include <sys/stat.h>

namespace pylo {

namespace {

namespace stdfs = std::filesystem;
using boost::asio::awaitable;

// One look at the file. Two looks count as the same only when size and modification time both
// agree, so a rewrite that keeps the length still shows through its time.
struct FileReading {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileReading&) const = default;
};

Result<FileReading> read_file_state(const stdfs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fs::io_error_errno(errno);
    // The seconds are widened to 64 bits before the multiplication; 2 s and 5 ns become
    // 2000000005.
    return FileReading{static_cast<std::uint64_t>(st.st_size),
                       static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Succeeds at the first reading that equals the one before it, so a finished file costs one
// interval of 450 ms. A file that changes between all 12 readings costs 12 sleeps, about 5.4 s,
// before the never-stable error. A file that cannot be read ends the wait at once with the I/O
// error. An empty file that stays empty counts as stable.
awaitable<Status> wait_for_stable_file(const stdfs::path& path, const PipelineSleep& sleep) {
    std::optional<FileReading> previous;
    for (int check = 0; check < kStableChecks; ++check) {
        PYLO_CO_TRY_ASSIGN(FileReading reading, read_file_state(path));
        // Tested on each reading, so a growing file is turned away as soon as it passes the limit.
        // Exactly 8388608 bytes is still accepted; the message shows 8388608 / 1048576 = 8 MiB.
        // This error carries neither of the two retry codes.
        if (reading.size > kMaxWatchedReplayBytes)
            co_return AppError::process(
                fmt::format("replay exceeds {} MiB safety limit", kMaxWatchedReplayBytes / (1024 * 1024)));
        if (previous && *previous == reading) co_return ok();
        previous = reading;
        if (sleep)
            co_await sleep(kStableInterval);
        else
            co_await sleep_for(kStableInterval);
    }
    co_return never_stable_error();
}

} // namespace

AppError never_stable_error() { return AppError::process(kNeverStableText).with_code(AppError::Code::NeverStable); }

AppError cache_warming_error() { return AppError::process(kCacheWarmingText).with_code(AppError::Code::CacheWarming); }

std::string replay_file_name(const stdfs::path& path) {
    const std::string name = path.filename().string();
    // A path that ends in a separator has an empty last component and gets the substitute name
    // too.
    if (name.empty() || !text::is_valid_utf8(name)) return "Replay";
    return name;
}

bool is_in_replays_dir(const OsuStablePaths& paths, const stdfs::path& path) {
    if (!paths.stable_replay_dir) return false;
    if (path_is_within(*paths.stable_replay_dir, path)) return true;
    // The second test catches a path that reaches the folder through a symbolic link. The
    // error_code overload keeps a vanished file from throwing; a path that cannot be resolved
    // counts as outside.
    std::error_code ec;
    const stdfs::path canonical = stdfs::canonical(path, ec);
    return !ec && path_is_within(*paths.stable_replay_dir, canonical);
}

awaitable<Result<std::optional<BeatmapInfo>>>
lookup_beatmap_task(AppHandle& app, const ReplayPipelineContext& context, std::string md5) {
    // The guard lives in the coroutine frame and stays held across the await below, so lookup and
    // save form one step for other users of the map. It is released when this task finishes, which
    // find_replay_beatmap relies on when it takes the same mutex again.
    auto guard = co_await context.cache->mutex.lock();
    BeatmapCacheMap& map = context.cache->map;
    const OsuDbIndex* index = context.index ? &*context.index : nullptr;
    const ProjectPaths paths = app.state().paths;
    // Capturing by reference works because this frame, with md5 and paths in it, stays suspended
    // until the blocking work is done.
    co_return co_await run_blocking([&]() -> Result<std::optional<BeatmapInfo>> {
        PYLO_TRY_ASSIGN(std::optional<BeatmapInfo> found,
                        find_beatmap_by_md5(context.paths, map, index, md5));
        // A miss returns before the save, so it does not rewrite the cache file.
        if (!found) return std::optional<BeatmapInfo>();
        // Whatever the lookup inserted or refreshed reaches the file before the lock goes.
        PYLO_TRY(save_beatmap_cache(paths, map));
        return found;
    });
}

namespace {

// Writes the replay's history entry and log line (blocking: on the pool).
awaitable<void> record_replay_event(AppHandle& app, const std::string& file_name, const std::string& title,
                                    std::string detail, const char* outcome) {
    co_await run_blocking([&] {
        record_auto_renderer_event(app, file_name, title, std::move(detail), outcome, kKindAutoReplay);
    });
}

// The replay as read, or none when it was recorded as ignored (it is not osu!mania).
awaitable<Result<std::optional<OsrReplay>>> read_watched_replay(AppHandle& app, const stdfs::path& replay,
                                                                 const std::string& file_name) {
    Result<OsrReplay> read = co_await run_blocking([&replay] { return read_osr_replay(replay); });
    if (read.ok()) co_return std::optional<OsrReplay>(std::move(read).value());
    // Only the not-mania code becomes an outcome here; other read errors go to the caller as they
    // are.
    if (!read.error().has(AppError::Kind::Process, AppError::Code::NotMania)) co_return std::move(read).error();
    co_await record_replay_event(app, file_name, file_name, "Ignored because the replay is not osu!mania.",
                                 kOutcomeIgnored);
    co_return std::optional<OsrReplay>();
}

// The osu!.db index brought up to date; a failure is logged and the lookup goes on without it.
awaitable<void> refresh_beatmap_index(AppHandle& app, ReplayPipelineContext& context) {
    // This may replace context.index, and lookup_beatmap_task passes a pointer into it to the
    // pool. The two must therefore run one after the other, never side by side on one context.
    Result<bool> refreshed =
        co_await run_blocking([&context] { return refresh_osu_db_index(context.paths, context.index); });
    if (!refreshed.ok())
        push_log(app, fmt::format("Failed to refresh osu!.db beatmap index: {}", refreshed.error().display()));
    else if (*refreshed)
        push_log(app, fmt::format("Refreshed osu!.db beatmap index with {} entries",
                                  context.index ? context.index->beatmaps.size() : 0));
}

// The replay's beatmap: by its digest, then, for a replay of the game's own Replays folder, by
// the replay's file name. None when the replay was recorded as skipped; the cache-warming error
// while the Songs cache is being filled, or once its refresh has been started for a first
// attempt.
awaitable<Result<std::optional<BeatmapInfo>>> find_replay_beatmap(AppHandle& app, const stdfs::path& replay,
                                                                  ReplayPipelineContext& context,
                                                                  const OsrReplay& osr,
                                                                  const std::string& file_name, bool first_attempt) {
    co_await refresh_beatmap_index(app, context);
    PYLO_CO_TRY_ASSIGN(std::optional<BeatmapInfo> found, co_await lookup_beatmap_task(app, context, osr.beatmap_md5));
    // Reached only after the digest lookup missed. It needs its own lock, because the first lookup
    // has already given its lock back.
    if (!found && is_in_replays_dir(context.paths, replay)) {
        auto guard = co_await context.cache->mutex.lock();
        const ProjectPaths paths = app.state().paths;
        PYLO_CO_TRY_ASSIGN(
            found, co_await run_blocking([&]() -> Result<std::optional<BeatmapInfo>> {
                BeatmapCacheMap& map = context.cache->map;
                PYLO_TRY_ASSIGN(std::optional<BeatmapInfo> hit,
                                find_beatmap_by_replay_name(context.paths, map, osr.beatmap_md5, file_name));
                if (hit) PYLO_TRY(save_beatmap_cache(paths, map));
                return hit;
            }));
    }
    if (found) co_return found;
    // Tested before first_attempt: while a refresh runs, a miss proves nothing yet, so no attempt
    // gives up. For example, attempt one misses and starts the refresh, attempt two finds the flag
    // set and gets the warming error again, and attempt three, with the flag clear and still no
    // hit, records the skip.
    if (context.warming->load()) co_return cache_warming_error();
    // Starts the refresh without waiting for its result; the caller has to come back with
    // first_attempt false, or each miss would start another one.
    if (first_attempt) {
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        spawn_songs_cache_refresh(executor, app, context.paths, context.cache, context.warming);
        co_return cache_warming_error();
    }
    co_await record_replay_event(app, file_name, file_name,
                                 "Beatmap not found in osu!.db or the local Songs cache; replay skipped.",
                                 kOutcomeSkipped);
    co_return std::optional<BeatmapInfo>();
}

// How the replay's history entries and log lines name it.
struct ReplayLabels {
    std::string file_name;
    std::string title;
    std::string base_detail;
};

// The braces fill the members in declaration order. Artist A, title B and version C give the title
// "A - B [C]".
ReplayLabels replay_labels(const std::string& file_name, const OsrReplay& osr, const BeatmapInfo& beatmap) {
    return {file_name, fmt::format("{} - {} [{}]", beatmap.artist, beatmap.title, beatmap.version),
            fmt::format("{}K | {} LN | {} notes | Player {}", beatmap.key_count, beatmap.long_note_count,
                        saturating_note_total(beatmap.long_note_count, beatmap.normal_note_count), osr.player_name)};
}

// Whether the replay passes the auto-render filters; one that does not is recorded as ignored
// (or as skipped when a filter needs the PP that could not be computed).
awaitable<bool> passes_filters(AppHandle& app, const AutoRendererConfig& rules, const OsrReplay& osr,
                               const BeatmapInfo& beatmap, const ReplaySummary& summary,
                               const ReplayLabels& labels) {
    std::optional<double> pp;
    // PP is computed only when its rule is on. A failed calculation is logged and leaves pp empty;
    // the filter verdict then decides whether that matters.
    if (rules.pp_rule.enabled) {
        Result<double> computed = co_await run_blocking([&] { return compute_replay_pp(osr, beatmap); });
        if (computed.ok())
            pp = *computed;
        else
            push_log(app, fmt::format("PP calculation failed for {}: {}", labels.title, computed.error().display()));
    }
    ScoreAttributes score;
    score.pp = pp;
    score.max_combo = static_cast<double>(osr.max_combo);
    score.accuracy = summary.accuracy;
    score.n300 = osr.n300;
    score.n100 = osr.n100;
    score.n50 = osr.n50;
    score.geki = osr.geki;
    score.katu = osr.katu;
    score.miss = osr.miss;

    // Both refusals return false and differ only in the text and status recorded. A pass records
    // nothing, since the submission step follows.
    switch (evaluate_replay_filters(rules, beatmap, score)) {
    case FilterVerdict::Reject:
        co_await record_replay_event(app, labels.file_name, labels.title,
                                     labels.base_detail + " | Ignored by current auto-render filters.",
                                     kOutcomeIgnored);
        co_return false;
    case FilterVerdict::NeedsPp:
        co_await record_replay_event(app, labels.file_name, labels.title,
                                     labels.base_detail + " | PP unavailable for current filters.", kOutcomeSkipped);
        co_return false;
    case FilterVerdict::Pass:
        break;
    }
    co_return true;
}

// Sends the replay that passed the filters to the service, or records that it waits for a
// sign-in.
awaitable<Status> submit_watched_replay(AppHandle& app, const stdfs::path& replay,
                                        const ReplayPipelineContext& context, const AppConfig& config,
                                        ReplayLabels labels, ReplaySummary summary, BeatmapInfo beatmap) {
    // A failing session check is an error for the caller, while an empty token means nobody is
    // signed in and becomes a waiting outcome. That outcome returns success, so the scan loop
    // counts the replay as processed.
    PYLO_CO_TRY_ASSIGN(std::optional<std::string> token, co_await ensure_fresh_session(app));
    if (!token) {
        co_await record_replay_event(app, labels.file_name, labels.title,
                                     labels.base_detail + " | Replay matched filters but Pylo is not logged in.",
                                     kOutcomeWaiting);
        co_return ok();
    }
    const AutoRendererConfig& rules = config.auto_renderer;
    LocalReplaySubmission submission;
    submission.api_url = config.api_url;
    submission.access_token = std::move(*token);
    submission.replay_path = replay;
    submission.preset_id = rules.selected_preset_id;
    submission.skin_id = rules.selected_skin_id;
    // The labels, summary and beatmap were taken by value and are moved out here, so nothing below
    // may read them again.
    submission.file_name = std::move(labels.file_name);
    submission.beatmap_title = std::move(labels.title);
    submission.base_detail = std::move(labels.base_detail);
    submission.reason = std::string(kWatcherSubmitReason);
    submission.summary = std::move(summary);
    submission.beatmap = std::move(beatmap);
    submission.resolution = config.resolution;
    submission.songs_dir = context.paths.songs_dir;
    submission.cancel = context.cancel;
    co_return co_await submit_local_replay(app, std::move(submission));
}

} // namespace

awaitable<Status> process_replay(AppHandle& app, const stdfs::path& replay, ReplayPipelineContext& context,
                                 bool first_attempt) {
    // Comes first because the later steps read the file's content, which may be incomplete while
    // it is still being written.
    PYLO_CO_TRY(co_await wait_for_stable_file(replay, context.sleep));
    const std::string file_name = replay_file_name(replay);
    // Loaded anew for each replay and after the wait, so a settings change applies from the next
    // load. Filters and submission then share this one copy and cannot see different rules.
    PYLO_CO_TRY_ASSIGN(AppConfig config, co_await run_blocking([&app] { return load_config(app.state()); }));
    PYLO_CO_TRY_ASSIGN(std::optional<OsrReplay> osr, co_await read_watched_replay(app, replay, file_name));
    if (!osr) co_return ok();
    PYLO_CO_TRY_ASSIGN(std::optional<BeatmapInfo> beatmap,
                       co_await find_replay_beatmap(app, replay, context, *osr, file_name, first_attempt));
    if (!beatmap) co_return ok();

    ReplayLabels labels = replay_labels(file_name, *osr, *beatmap);
    ReplaySummary summary = build_replay_summary(*osr, *beatmap);
    // The filters borrow labels and summary, so this has to come before the moves in the
    // submission call.
    if (!co_await passes_filters(app, config.auto_renderer, *osr, *beatmap, summary, labels)) co_return ok();
    co_return co_await submit_watched_replay(app, replay, context, config, std::move(labels), std::move(summary),
                                             std::move(*beatmap));
}

} // namespace pylo
