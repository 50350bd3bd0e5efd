// The scan loop with a stand-in for the processing pipeline: what reaches it, how often, and
// what each kind of result does to the replay.

#include "watch/scan_loop.h"

#include "state/managed_state.h"
#include "state/runtime_state.h"
#include "watch_fixture.h"

#include <gmock/gmock.h>

#include <atomic>
#include <map>

namespace pylo::testing {
namespace {

namespace stdfs = std::filesystem;
using ::testing::Contains;

class ScanLoopTest : public WatchTest {
  protected:
    void SetUp() override {
        WatchTest::SetUp();
        stable = make_install();
        replays = stable.replay_dir;
    }
    void TearDown() override {
        signal.reset();
        EXPECT_TRUE(wait_until([&] { return ended.load(); })) << "the loop did not end";
    }

    struct Call {
        std::string name;
        bool first_attempt;
    };

    // Starts the loop with `results` scripting the stand-in: per file name, the results of its
    // calls in order (ok once they run out).
    void start(std::map<std::string, std::vector<Status>> results = {},
               std::vector<stdfs::path> existing = {}) {
        script = std::move(results);
        ScanLoop loop;
        loop.app = app.get();
        loop.context.paths = stable;
        loop.context.cache = std::make_shared<BeatmapCache>();
        loop.context.warming = std::make_shared<std::atomic<bool>>(false);
        for (const auto& p : existing)
            loop.processed.insert(replay_key(p));
        loop.queue = queue;
        auto [s, r] = StopSignal::create();
        signal.emplace(std::move(s));
        loop.stop = r;
        loop.options.rescan_interval = std::chrono::milliseconds(40);
        loop.options.process = [this](ScanLoop&, const stdfs::path& p,
                                      bool first) -> asio::awaitable<Status> {
            std::lock_guard lock(mutex);
            calls.push_back({p.filename().string(), first});
            auto& pending = script[p.filename().string()];
            if (pending.empty()) co_return ok();
            Status next = pending.front();
            pending.erase(pending.begin());
            co_return next;
        };
        loop.options.on_end = [this] { ended = true; };
        spawn(runtime->executor(), run_replay_scan_loop(std::move(loop)));
    }

    std::vector<Call> calls_snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
    int calls_of(const std::string& name) {
        int n = 0;
        for (const auto& c : calls_snapshot())
            n += c.name == name;
        return n;
    }

    OsuStablePaths stable;
    stdfs::path replays;
    std::shared_ptr<ReplayEventQueue> queue = std::make_shared<ReplayEventQueue>();
    std::optional<StopSignal> signal;
    std::atomic<bool> ended{false};
    std::mutex mutex;
    std::vector<Call> calls;
    std::map<std::string, std::vector<Status>> script;
};

TEST_F(ScanLoopTest, OneReplayAnnouncedManyTimesIsProcessedOnce) {
    write_file(replays / "old.osr", "old");
    start({}, {replays / "old.osr"});
    write_file(replays / "new.osr", "new");
    for (int i = 0; i < 5; ++i)
        queue->push(replays / "new.osr");
    queue->push(replays / "NEW.OSR"); // not a file: dropped without a trace
    queue->push(replays / "notes.txt");
    ASSERT_TRUE(wait_until([&] { return calls_of("new.osr") == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // several rescans
    EXPECT_EQ(calls_of("new.osr"), 1);
    EXPECT_EQ(calls_of("old.osr"), 0);
    EXPECT_EQ(calls_snapshot().size(), 1u);
    EXPECT_TRUE(app->log_messages().empty());
}

TEST_F(ScanLoopTest, ClassifiesThePipelinesResults) {
    const Status warming = cache_warming_error();
    const Status writing = never_stable_error();
    for (const char* name : {"warm.osr", "writing.osr", "bad.osr", "api.osr"})
        write_file(replays / name, "x");
    start({{"warm.osr", {warming, warming}},
           {"writing.osr", {writing}},
           {"bad.osr", {AppError::io("boom")}},
           {"api.osr", {AppError::api("beatmap cache warming")}}});

    ASSERT_TRUE(wait_until([&] { return calls_of("warm.osr") == 3 && calls_of("writing.osr") == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto all = calls_snapshot();
    std::vector<bool> warm_firsts;
    for (const auto& c : all)
        if (c.name == "warm.osr") warm_firsts.push_back(c.first_attempt);
    // Pending after the first attempt: retried with first-attempt false until it succeeds.
    EXPECT_EQ(warm_firsts, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(calls_of("writing.osr"), 2);
    EXPECT_EQ(calls_of("bad.osr"), 1);
    // The signal words count only in process errors: this one failed for good.
    EXPECT_EQ(calls_of("api.osr"), 1);

    const auto lines = app->log_messages();
    EXPECT_THAT(lines, Contains("Replay " + (replays / "writing.osr").string() +
                                " is still being written; will retry on the next watcher pass"));
    EXPECT_THAT(lines, Contains("Replay processing failed for " + (replays / "bad.osr").string() +
                                ": I/O error: boom"));
    const auto entries = history();
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries) {
        EXPECT_EQ(e.kind, "auto-render");
        EXPECT_EQ(e.status, "failed");
    }
    EXPECT_EQ(entries[0].title, "bad.osr");
    EXPECT_EQ(entries[0].detail, "I/O error: boom");
    EXPECT_EQ(entries[1].detail, "API error: beatmap cache warming");
}

TEST_F(ScanLoopTest, ClassifiesByTheCodeNotTheText) {
    using Code = AppError::Code;
    struct Case {
        const char* name;
        AppError error;
        int calls; // retried errors are called again and then succeed
    } cases[] = {
        {"warm.osr", AppError::process("the cache is still filling").with_code(Code::CacheWarming), 2},
        {"writing.osr", AppError::process("the file keeps changing").with_code(Code::NeverStable), 2},
        {"warm-text.osr", AppError::process(kCacheWarmingText), 1},
        {"writing-text.osr", AppError::process(kNeverStableText), 1},
        {"warm-io.osr", AppError::io(kCacheWarmingText).with_code(Code::CacheWarming), 1},
    };
    std::map<std::string, std::vector<Status>> script;
    for (const Case& c : cases) {
        write_file(replays / c.name, "x");
        script[c.name] = {c.error};
    }
    start(std::move(script));
    ASSERT_TRUE(wait_until([&] {
        for (const Case& c : cases)
            if (calls_of(c.name) < c.calls) return false;
        return true;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150)); // several rescans
    for (const Case& c : cases) EXPECT_EQ(calls_of(c.name), c.calls) << c.name;
    EXPECT_EQ(history().size(), 3u);
}

TEST_F(ScanLoopTest, RemovedReplayFolderEndsTheLoop) {
    start();
    ASSERT_TRUE(wait_until([&] { return !app->events().empty() || true; }));
    stdfs::remove_all(replays);
    ASSERT_TRUE(wait_until([&] { return ended.load(); }));
    EXPECT_EQ(app->state().runtime.lock()->watcher_status, WatcherStatus::Error);
    const auto lines = app->log_messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0],
                ::testing::StartsWith("Failed to scan replay directories: I/O error: No such file"));
}

TEST_F(ScanLoopTest, StopEndsTheLoop) {
    start();
    signal->fire();
    EXPECT_TRUE(wait_until([&] { return ended.load(); }));
    write_file(replays / "late.osr", "x");
    queue->push(replays / "late.osr");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(calls_of("late.osr"), 0);
}

TEST(ReplayKeys, CaseOfAsciiLettersOnly) {
    EXPECT_EQ(replay_key("/Osu/Data/r/Player - Song [HARD].OSR"), "/osu/data/r/player - song [hard].osr");
    EXPECT_EQ(replay_key("/r/Ärger.osr"), "/r/Ärger.osr");
    EXPECT_EQ(replay_key("/r/bad\xff.osr"), "/r/bad\xEF\xBF\xBD.osr");
}

TEST(ScanReplayDirs, SortedOsrFilesOfAllFolders) {
    Sandbox box;
    stdfs::create_directories(box.path("osu/Data/r/sub.osr"));
    stdfs::create_directories(box.path("osu/Replays"));
    for (const char* f : {"osu/Data/r/b.osr", "osu/Data/r/A.OSR", "osu/Data/r/c.txt", "osu/Replays/a.osr"})
        write_file(box.path(f), "x");
    stdfs::create_symlink(box.path("osu/Data/r/b.osr"), box.path("osu/Data/r/link.osr"));
    auto listed = scan_replay_dirs({box.path("osu/Data/r"), box.path("osu/Replays")});
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(*listed,
              (std::vector<stdfs::path>{box.path("osu/Data/r/A.OSR"), box.path("osu/Data/r/b.osr"),
                                        box.path("osu/Data/r/link.osr"), box.path("osu/Replays/a.osr")}));
    EXPECT_FALSE(scan_replay_dirs({box.path("missing")}).ok());
}

} // namespace
} // namespace pylo::testing
