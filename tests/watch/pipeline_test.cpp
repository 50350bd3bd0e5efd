// The processing pipeline over real replays and beatmaps from the fixtures, up to the outcome
// it records (the upload itself is covered by the submission and end-to-end tests).

#include "watch/pipeline.h"

#include "osu/md5_file.h"
#include "state/managed_state.h"
#include "watch_fixture.h"

#include <gmock/gmock.h>

#include <atomic>
#include <fstream>

namespace pylo::testing {
namespace {

namespace stdfs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

// Runs process_replay on replays placed in a made-up osu! install and judges each run by the
// returned Status, the history entry and the log lines. The fixture builds the context first; a
// test then adds its beatmaps, osu!.db, settings and replay before it calls process. Waits go
// through the context's sleep, which notes the requested time in `waited` and can change files
// through on_sleep. Replays that end as ignored, skipped or waiting return ok, while an error
// means that the run reached no such outcome.
constexpr const char* kTaikoMap = "maps/other/rosu_1028484_taiko.osu";
constexpr const char* kTaikoMd5 = "064601765cbd0c22d2d7a0779fd895eb";

class PipelineTest : public WatchTest {
  protected:
    void SetUp() override {
        WatchTest::SetUp();
        prepare();
    }

    // The Replays folder has to exist before make_install looks at the install; stable_replay_dir
    // is filled in only for tests that ask for the folder here.
    void prepare(bool with_replays_folder = false) {
        if (with_replays_folder) stdfs::create_directories(osu_root() / "Replays");
        context.paths = make_install();
        context.cache = std::make_shared<BeatmapCache>();
        context.warming = std::make_shared<std::atomic<bool>>(false);
        // Notes the requested time but really waits only 1 ms, so long waits cost the tests
        // nothing. The hook runs after the time is noted and before the coroutine resumes, which
        // places its changes between two checks of the replay.
        context.sleep = [this](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
            waited.push_back(d);
            if (on_sleep) on_sleep();
            co_await sleep_for(std::chrono::milliseconds(1));
        };
    }

    // The copy throws if the target exists, so a test can use each name only once.
    stdfs::path replay_in_data_r(std::string_view fixture_replay, const std::string& name) {
        const stdfs::path target = context.paths.replay_dir / name;
        stdfs::copy_file(fixture(fixture_replay), target);
        return target;
    }

    void write_db(const std::vector<DbEntrySpec>& entries) {
        write_file(osu_root() / "osu!.db", build_osu_db(20210130, entries).data());
    }

    // Blocks until the coroutine has finished. Passing false for first_attempt stands for a retry,
    // where an unknown beatmap is settled instead of being put off again.
    Status process(const stdfs::path& replay, bool first_attempt = true) {
        return run(process_replay(*app, replay, context, first_attempt));
    }

    // EXPECT lets the test go on after a wrong count, so an empty history yields a blank entry:
    // the caller's field checks then fail instead of reading past the end.
    HistoryEntry only_entry() {
        const auto entries = history();
        EXPECT_EQ(entries.size(), 1u);
        return entries.empty() ? HistoryEntry{} : entries[0];
    }

    ReplayPipelineContext context;
    std::vector<std::chrono::steady_clock::duration> waited;
    std::function<void()> on_sleep;
};

TEST_F(PipelineTest, NonManiaReplayIsIgnoredAfterOneStableWait) {
    const stdfs::path replay = replay_in_data_r("replays/other/taiko__syaron105.osr", "taiko.osr");
    ASSERT_TRUE(process(replay).ok());
    // Comparing the whole vector checks both the number of waits and the length asked for,
    // although the real pause was 1 ms.
    EXPECT_EQ(waited, (std::vector<std::chrono::steady_clock::duration>{std::chrono::milliseconds(450)}));
    const HistoryEntry e = only_entry();
    EXPECT_EQ(e.kind, "auto-replay");
    EXPECT_EQ(e.status, "ignored");
    EXPECT_EQ(e.title, "taiko.osr");
    EXPECT_EQ(e.detail, "Ignored because the replay is not osu!mania.");
    EXPECT_EQ(app->state().runtime.lock()->last_auto_renderer_event->replay_name, "taiko.osr");
}

TEST_F(PipelineTest, UnknownBeatmapRefreshesTheCacheThenSkips) {
    const stdfs::path replay = replay_in_data_r(kPiReplay, "pi.osr");
    // No map and no osu!.db were written, so the lookup must fail. The first attempt reports this
    // as an error and starts a refresh, leaving the replay open for a retry.
    const Status first = process(replay, true);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error(), AppError::process("beatmap cache warming"));
    // The refresh runs in the background and clears the flag when it ends.
    ASSERT_TRUE(wait_until([&] { return !context.warming->load(); }));
    // The cleared flag does not prove that the line is in the log yet, so it is awaited
    // separately.
    ASSERT_TRUE(wait_until([&] { return logged("Songs beatmap cache refreshed; added 0 new entries"); }));
    EXPECT_TRUE(logged("Refreshing Auto Renderer Songs beatmap cache in the background"));
    EXPECT_EQ(read_file(app->state().paths.beatmap_cache_file), "{}");

    // While a cache task runs the replay waits, and no second refresh starts.
    context.warming->store(true);
    // Comparing the total number of lines catches any new message, not just a second refresh line.
    const std::size_t lines = app->log_messages().size();
    EXPECT_EQ(process(replay, true).error(), AppError::process("beatmap cache warming"));
    EXPECT_EQ(app->log_messages().size(), lines);
    context.warming->store(false);

    // The retry gives up on the lookup and counts as done. The single entry also shows that the
    // two earlier attempts recorded nothing.
    ASSERT_TRUE(process(replay, false).ok());
    const HistoryEntry e = only_entry();
    EXPECT_EQ(e.status, "skipped");
    EXPECT_EQ(e.title, "pi.osr");
    EXPECT_EQ(e.detail, "Beatmap not found in osu!.db or the local Songs cache; replay skipped.");
}

TEST_F(PipelineTest, FilterRejectFromTheOsuDbIndex) {
    add_map(kPiMap, "1 Jinjin - pi", "pi.osu");
    // The spec takes the file name before the folder, while add_map takes the folder first; both
    // must name the same map.
    write_db({DbEntrySpec{kPiMd5, "pi.osu", "1 Jinjin - pi"}});
    // The map has 4 keys, so a filter that accepts only 7 turns it down after the lookup has
    // succeeded.
    change_config([](AppConfig& c) { c.auto_renderer.key_counts = {7}; });
    const stdfs::path replay = replay_in_data_r(kPiReplay, "pi.osr");
    ASSERT_TRUE(process(replay).ok());
    EXPECT_TRUE(logged("Refreshed osu!.db beatmap index with 1 entries"));
    const HistoryEntry e = only_entry();
    EXPECT_EQ(e.status, "ignored");
    EXPECT_EQ(e.kind, "auto-replay");
    EXPECT_EQ(e.title, "Jinjin - pi [4K Normal]");
    EXPECT_EQ(e.detail, "4K | 28 LN | 61 notes | Player lxLucasxl | Ignored by current auto-render filters.");
    // The hit was saved to the cache file.
    EXPECT_THAT(read_file(app->state().paths.beatmap_cache_file), HasSubstr(kPiMd5));
}

TEST_F(PipelineTest, FailedPpCalculationIsLoggedAndSkips) {
    add_map(kTaikoMap, "1028484 Inferno", "inferno.osu");
    write_db({DbEntrySpec{kTaikoMd5, "inferno.osu", "1028484 Inferno"}});
    ReplaySpec spec;
    // The built replay passes the osu!mania check, but its hash leads to a taiko map, so the run
    // gets as far as the PP calculation and fails there.
    spec.beatmap_md5 = kTaikoMd5;
    write_file(context.paths.replay_dir / "mania-on-taiko.osr", build_replay(spec).data());
    change_config([](AppConfig& c) {
        // A rule of at least 1 PP makes the decision depend on the value that cannot be computed;
        // the replay is then skipped rather than matched or rejected.
        c.auto_renderer.pp_rule = CountRule{true, CountRuleOp::Gte, 1, std::nullopt};
    });
    ASSERT_TRUE(process(context.paths.replay_dir / "mania-on-taiko.osr").ok());
    // Both fragments must occur in the same line; the difficulty name and the exact cause between
    // and after them are left open.
    bool pp_line = false;
    for (const std::string& line : app->log_messages())
        pp_line =
            pp_line || (line.starts_with("PP calculation failed for 9mm Parabellum Bullet - Inferno [") &&
                        line.find(": process error: PP unavailable: ") != std::string::npos);
    EXPECT_TRUE(pp_line);
    const HistoryEntry e = only_entry();
    EXPECT_EQ(e.status, "skipped");
    EXPECT_THAT(e.detail, ::testing::EndsWith(" | PP unavailable for current filters."));
}

TEST_F(PipelineTest, NotSignedInWaits) {
    add_map(kPiMap, "1 Jinjin - pi", "pi.osu");
    write_db({DbEntrySpec{kPiMd5, "pi.osu", "1 Jinjin - pi"}});
    ASSERT_TRUE(process(replay_in_data_r(kPiReplay, "pi.osr")).ok());
    const HistoryEntry e = only_entry();
    EXPECT_EQ(e.status, "waiting");
    EXPECT_EQ(e.detail,
              "4K | 28 LN | 61 notes | Player lxLucasxl | Replay matched filters but Pylo is not logged in.");
    // The missing login is noticed before anything is sent.
    EXPECT_EQ(server.request_count(), 0u);
}

class ReplaysFolderPipelineTest : public PipelineTest {
  protected:
    // Calls the base of PipelineTest directly, because PipelineTest::SetUp would already have made
    // the install without the Replays folder.
    void SetUp() override {
        WatchTest::SetUp();
        prepare(true);
    }
};

// No osu!.db is written here, so the replay's file name, with artist, title and difficulty, has to
// lead to the map. The status "waiting" shows that lookup and filters were passed and only the
// login was missing.
TEST_F(ReplaysFolderPipelineTest, FoundByFileNameAndCached) {
    ASSERT_TRUE(context.paths.stable_replay_dir.has_value());
    add_map(kPiMap, "1 Jinjin - pi", "pi.osu");
    const stdfs::path replay =
        *context.paths.stable_replay_dir / "lxLucasxl - Jinjin - pi [4K Normal] (2021-05-20) OsuMania.osr";
    stdfs::copy_file(fixture(kPiReplay), replay);
    ASSERT_TRUE(process(replay).ok());
    EXPECT_EQ(only_entry().status, "waiting");
    EXPECT_THAT(read_file(app->state().paths.beatmap_cache_file), HasSubstr(kPiMd5));
    EXPECT_TRUE(is_in_replays_dir(context.paths, replay));
    EXPECT_FALSE(is_in_replays_dir(context.paths, context.paths.replay_dir / "x.osr"));
}

TEST_F(PipelineTest, SizeLimitIsInclusive) {
    const stdfs::path at_limit = context.paths.replay_dir / "limit.osr";
    const stdfs::path over = context.paths.replay_dir / "over.osr";
    {
        // Each temporary stream creates an empty file and closes it at once; resize_file needs an
        // existing file.
        std::ofstream(at_limit, std::ios::binary);
        std::ofstream(over, std::ios::binary);
    }
    // 8 * 1024 * 1024 = 8388608 bytes is still accepted, and one byte more is refused.
    stdfs::resize_file(at_limit, 8388608);
    stdfs::resize_file(over, 8388609);
    // Its zeros read as a replay of mode 0: past the size check, the reader sees another mode.
    const Status passed = process(at_limit);
    ASSERT_TRUE(passed.ok()) << passed.error().display();
    EXPECT_EQ(only_entry().detail, "Ignored because the replay is not osu!mania.");
    // Cleared so that the final check covers the second run alone: the size is refused before any
    // wait for a stable file.
    waited.clear();
    const Status refused = process(over);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), AppError::process("replay exceeds 8 MiB safety limit"));
    EXPECT_TRUE(waited.empty());
}

TEST_F(PipelineTest, GrowingReplayIsGivenUpAfterTwelveChecks) {
    const stdfs::path replay = replay_in_data_r(kPiReplay, "growing.osr");
    // The copy can take over read-only permissions from the fixture. The append would then fail
    // silently and the file would look stable.
    stdfs::permissions(replay, stdfs::perms::owner_write, stdfs::perm_options::add);
    // Adds one byte during each wait, so no two checks in a row see the same size.
    on_sleep = [&] { std::ofstream(replay, std::ios::binary | std::ios::app) << 'x'; };
    const Status result = process(replay);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), AppError::process("replay file never reached a stable on-disk state"));
    EXPECT_EQ(waited.size(), 12u);
    // Nothing is recorded, since a file still being written is not a final failure.
    EXPECT_TRUE(history().empty());
}

} // namespace
} // namespace pylo::testing
