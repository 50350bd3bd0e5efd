// Starting and stopping the watcher: the start sequence, its log lines, a second start, the
// tray task, and a Stop that arrives while the start is under way.

#include "watch/watcher_start.h"

#include "state/managed_state.h"
#include "state/runtime_state.h"
#include "support/fault_mounts.h"
#include "watch/watcher_stop.h"
#include "watch_fixture.h"

#include <gmock/gmock.h>

#include <atomic>
#include <future>

namespace pylo::testing {
namespace {

namespace stdfs = std::filesystem;
using ::testing::Contains;
using ::testing::Not;

class WatcherStartTest : public WatchTest {
  protected:
    void SetUp() override {
        WatchTest::SetUp();
        stable = make_install();
        change_config(
            [this](AppConfig& c) { c.auto_renderer.osu_stable_path_override = osu_root().string(); });
    }
    void TearDown() override {
        (void)stop_auto_renderer_watcher(*app);
        if (loops_started > 0) {
            EXPECT_TRUE(wait_until([&] { return loops_ended.load() == loops_started; }));
        }
    }

    ScanLoopOptions options() {
        ScanLoopOptions o;
        o.rescan_interval = std::chrono::milliseconds(30);
        o.process = [this](ScanLoop&, const stdfs::path& p, bool) -> asio::awaitable<Status> {
            std::lock_guard lock(mutex);
            processed.push_back(p.filename().string());
            co_return ok();
        };
        o.on_end = [this] { ++loops_ended; };
        return o;
    }

    Status start() {
        const int before = lines_with("Auto renderer watcher started");
        Status started = run(start_auto_renderer_watcher(*app, options()));
        loops_started += lines_with("Auto renderer watcher started") - before;
        return started;
    }

    WatcherStatus status() { return app->state().runtime.lock()->watcher_status; }
    int lines_with(std::string_view prefix) {
        int n = 0;
        for (const std::string& line : app->log_messages())
            n += line.starts_with(prefix);
        return n;
    }

    OsuStablePaths stable;
    std::mutex mutex;
    std::vector<std::string> processed;
    int loops_started = 0;
    std::atomic<int> loops_ended{0};
};

TEST_F(WatcherStartTest, WithoutASessionTheStartFails) {
    const Status started = start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().kind(), AppError::Kind::Auth);
    EXPECT_EQ(status(), WatcherStatus::Error);
    EXPECT_FALSE(app->state().runtime.lock()->watcher_stop.has_value());
}

TEST_F(WatcherStartTest, StartsOnceIgnoresExistingReplaysAndStops) {
    sign_in();
    serve_profile();
    write_file(stable.replay_dir / "one.osr", "1");
    write_file(stable.replay_dir / "Two.OSR", "2");
    write_file(stable.replay_dir / "notes.txt", "-");
    ASSERT_TRUE(start().ok());
    EXPECT_EQ(status(), WatcherStatus::Running);
    const auto lines = app->log_messages();
    EXPECT_THAT(lines, Contains("osu!.db beatmap index unavailable; Data/r fallback may scan Songs"));
    EXPECT_THAT(lines, Contains("Auto renderer watcher started for osu!stable at " + stable.root.string() +
                                " (ignoring 2 existing replays)"));
    EXPECT_THAT(lines, Contains("Warming Auto Renderer Songs beatmap cache in the background"));
    ASSERT_TRUE(wait_until([&] { return logged("Songs beatmap cache ready; added 0 new entries"); }));
    // The warm task's last line is followed by its snapshot; wait for that too, so that nothing
    // of the first start is still on its way below.
    ASSERT_TRUE(wait_until([&] {
        const auto events = app->events();
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i].name != "log" || !events[i].payload.is_string() ||
                events[i].payload.as_string().find("Songs beatmap cache ready") == std::string::npos)
                continue;
            for (std::size_t j = i + 1; j < events.size(); ++j)
                if (events[j].name == "app:state") return true;
        }
        return false;
    }));

    // A second start while running changes nothing and logs nothing.
    const std::size_t before = app->log_messages().size();
    app->clear();
    ASSERT_TRUE(start().ok());
    EXPECT_EQ(app->log_messages().size(), before);
    EXPECT_TRUE(app->events().empty());

    write_file(stable.replay_dir / "new.osr", "n");
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return !processed.empty();
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150)); // several rescans
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(processed, std::vector<std::string>{"new.osr"});
    }

    ASSERT_TRUE(stop_auto_renderer_watcher(*app).ok());
    ASSERT_TRUE(wait_until([&] { return loops_ended.load() == 1; }));
    EXPECT_EQ(status(), WatcherStatus::Stopped);
    EXPECT_EQ(lines_with("Auto renderer watcher stopped"), 1);
    ASSERT_TRUE(stop_auto_renderer_watcher(*app).ok());
    EXPECT_EQ(lines_with("Auto renderer watcher stopped"), 2);
    EXPECT_EQ(status(), WatcherStatus::Stopped);
}

TEST_F(WatcherStartTest, LoadsTheOsuDbIndexAndRemovesStaleArchives) {
    sign_in();
    serve_profile();
    write_file(osu_root() / "osu!.db",
               build_osu_db(20210130, {DbEntrySpec{kPiMd5, "pi.osu", "1 pi"}}).data());
    const stdfs::path stale = app->state().paths.data_dir / "auto-render-local-mapsets" / "crashed.osz";
    stdfs::create_directories(stale.parent_path());
    write_file(stale, "partial");
    ASSERT_TRUE(start().ok());
    EXPECT_TRUE(logged("Loaded osu!.db beatmap index with 1 entries"));
    EXPECT_FALSE(stdfs::exists(stale));
}

TEST_F(WatcherStartTest, AStopDuringTheStartWins) {
    sign_in();
    // The profile request of the start is held back until the user has pressed Stop (or the
    // server stops, when the test fails first).
    auto pressed = std::make_shared<std::atomic<bool>>(false);
    server.on("GET", api_path("/users/me"), [this, pressed](const RecordedRequest&) {
        while (!pressed->load() && server.sleep_unless_stopped(std::chrono::milliseconds(5))) {
        }
        return TestReply::json(200, R"({"data":{"id":"u-1","username":"Alice","role":"USER"}})");
    });
    auto started = std::async(std::launch::async, [&] { return start(); });
    // Lets the reply go on every way out, before the start is waited for.
    struct Release {
        std::shared_ptr<std::atomic<bool>> pressed;
        ~Release() { pressed->store(true); }
    } release{pressed};
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30)));
    EXPECT_EQ(status(), WatcherStatus::Starting);
    ASSERT_TRUE(stop_auto_renderer_watcher(*app).ok());
    pressed->store(true);
    const Status result = started.get();
    EXPECT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(status(), WatcherStatus::Stopped);
    EXPECT_FALSE(app->state().runtime.lock()->watcher_stop.has_value());
    EXPECT_EQ(lines_with("Auto renderer watcher started"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(loops_ended.load(), 0); // no loop was ever spawned

    // The next start goes ahead as usual.
    serve_profile();
    ASSERT_TRUE(start().ok());
    EXPECT_EQ(status(), WatcherStatus::Running);
}

// A beatmap cache that is not UTF-8 is damage like any other: logged with its path and rebuilt.
// A start changes no setting, so a config folder that cannot be written does not stop it.
TEST_F(WatcherStartTest, ADamagedCacheOrAConfigFolderThatCannotBeWrittenDoesNotStopTheStart) {
    sign_in();
    serve_profile();
    const stdfs::path cache = app->state().paths.beatmap_cache_file;
    write_file(cache, "{\"570c730970513ca195c38f89e21d893f\": \"\xFF\"}");
    const Status first = start();
    ASSERT_TRUE(first.ok()) << first.error().display();
    EXPECT_TRUE(logged("Beatmap cache " + cache.string() + " could not be read; it is rebuilt from the Songs folder"));
    ASSERT_TRUE(wait_until([&] { return logged("Songs beatmap cache ready; added 0 new entries"); }));
    ASSERT_TRUE(stop_auto_renderer_watcher(*app).ok());
    ASSERT_TRUE(wait_until([&] { return loops_ended.load() == loops_started; }));

    std::string why_not;
    auto read_only = FaultMount::read_only(app->state().paths.config_dir, why_not);
    if (!read_only) GTEST_SKIP() << why_not;
    const Status again = start();
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_EQ(status(), WatcherStatus::Running);
}

TEST_F(WatcherStartTest, TrayStartLogsItsFailureAndRebuildsTheMenu) {
    const int refreshes = app->tray_refreshes();
    run(start_auto_renderer_from_tray(*app));
    EXPECT_EQ(status(), WatcherStatus::Error);
    EXPECT_EQ(lines_with("Failed to start Auto Renderer from tray: authentication error: "), 1);
    EXPECT_GT(app->tray_refreshes(), refreshes);
    const int after_failure = app->tray_refreshes();

    // A missing installation is the detection's error, unchanged.
    sign_in();
    serve_profile();
    stdfs::remove_all(osu_root());
    run(start_auto_renderer_from_tray(*app));
    EXPECT_EQ(lines_with("Failed to start Auto Renderer from tray: "), 2);
    EXPECT_GT(app->tray_refreshes(), after_failure);
}

} // namespace
} // namespace pylo::testing
