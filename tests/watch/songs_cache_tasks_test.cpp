// The Songs cache tasks: what they add, how they save and log, and the cache-warming flag.

#include "watch/songs_cache_tasks.h"

#include "state/managed_state.h"
#include "watch_fixture.h"

#include <gmock/gmock.h>

namespace pylo::testing {
namespace {

class SongsCacheTaskTest : public WatchTest {
  protected:
    void SetUp() override {
        WatchTest::SetUp();
        paths = make_install();
    }
    void run_task(const char* start, const char* done) {
        run(run_songs_cache_task(*app, paths, cache, warming, start, done));
    }

    OsuStablePaths paths;
    BeatmapCacheRef cache = std::make_shared<BeatmapCache>();
    CacheWarmingFlag warming = std::make_shared<std::atomic<bool>>(true);
};

TEST_F(SongsCacheTaskTest, AddsNewBeatmapsKeepsKnownEntriesAndSaves) {
    add_map(kPiMap, "1 Jinjin - pi", "pi.osu");
    add_map("maps/mania/rosu_1638954_4k.osu", "1638954 Future Son", "future.osu");
    // An entry a lookup made under one of the MD5s stays as it is.
    CachedBeatmapEntry mine;
    mine.osu_path = "kept by the lookup";
    cache->map.emplace(kPiMd5, mine);
    run_task(kRefreshStartMessage, kRefreshDoneMessage);
    EXPECT_FALSE(warming->load());
    EXPECT_EQ(app->log_messages(),
              (std::vector<std::string>{"Refreshing Auto Renderer Songs beatmap cache in the background",
                                        "Songs beatmap cache refreshed; added 1 new entries"}));
    EXPECT_EQ(cache->map.size(), 2u);
    EXPECT_EQ(cache->map.at(kPiMd5).osu_path, "kept by the lookup");
    EXPECT_THAT(read_file(app->state().paths.beatmap_cache_file),
                ::testing::HasSubstr("b750305d331c6801c494062e7843c487"));
}

TEST_F(SongsCacheTaskTest, FailedSaveIsLoggedAndTheFlagCleared) {
    // A folder where the cache file belongs: the file cannot be replaced.
    std::filesystem::create_directories(app->state().paths.beatmap_cache_file / "blocker");
    run_task(kWarmStartMessage, kWarmDoneMessage);
    EXPECT_FALSE(warming->load());
    const auto lines = app->log_messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], ::testing::StartsWith("Failed to update Songs beatmap cache: I/O error: "));

    // A later refresh can start.
    spawn_songs_cache_refresh(runtime->executor(), *app, paths, cache, warming);
    ASSERT_TRUE(wait_until([&] { return !warming->load() && app->log_messages().size() == 4; }));
    EXPECT_EQ(app->log_messages()[2], kRefreshStartMessage);

    // While a task runs (the flag is set), a refresh starts nothing and logs nothing.
    warming->store(true);
    spawn_songs_cache_refresh(runtime->executor(), *app, paths, cache, warming);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(app->log_messages().size(), 4u);
}

} // namespace
} // namespace pylo::testing
