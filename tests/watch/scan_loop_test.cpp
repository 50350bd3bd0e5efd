// The scan loop with a stand-in for the processing pipeline (or the real one where a fault of
// the system is the point): what reaches it, how often, what each kind of result does to the
// replay, and how the loop lives through folders that go away.

#include "watch/scan_loop.h"

#include "platform/fs.h"
#include "support/build_flavour.h"
#include "state/managed_state.h"
#include "state/runtime_state.h"
#include "watch_fixture.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

namespace pylo::testing {
namespace {

namespace stdfs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

class ScanLoopTest : public WatchTest {
  protected:
    void SetUp() override {
        WatchTest::SetUp();
        stable = make_install();
        replays = stable.replay_dir;
    }
    void TearDown() override {
        if (IsSkipped()) return; // before any loop started
        (void)take_stop();
        EXPECT_TRUE(wait_until([&] { return ended.load(); })) << "the loop did not end";
    }

    struct Call {
        std::string name;
        bool first_attempt;
    };

    // Starts the loop with `results` scripting the stand-in: per file name, the results of its
    // calls in order (ok once they run out; `always` answers a name every time). The loop's stop
    // handle is the runtime state's, as a start leaves it.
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
        {
            auto runtime_state = app->state().runtime.lock();
            runtime_state->watcher_stop.emplace(std::move(s));
            runtime_state->watcher_status = WatcherStatus::Running;
        }
        loop.stop = r;
        loop.options = options;
        if (stand_in) {
            loop.options.process = [this](ScanLoop&, const stdfs::path& p, bool first) -> asio::awaitable<Status> {
                std::lock_guard lock(mutex);
                calls.push_back({p.filename().string(), first});
                if (auto it = always.find(p.filename().string()); it != always.end()) co_return it->second;
                auto& pending = script[p.filename().string()];
                if (pending.empty()) co_return ok();
                Status next = pending.front();
                pending.erase(pending.begin());
                co_return next;
            };
        }
        loop.options.on_end = [this] { ended = true; };
        spawn(runtime->executor(), run_replay_scan_loop(std::move(loop)));
    }

    std::optional<StopSignal> take_stop() {
        auto runtime_state = app->state().runtime.lock();
        std::optional<StopSignal> taken = std::move(runtime_state->watcher_stop);
        runtime_state->watcher_stop.reset();
        return taken;
    }
    void stop() {
        if (auto s = take_stop()) s->fire();
    }
    WatcherStatus status() { return app->state().runtime.lock()->watcher_status; }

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
    std::size_t lines_with(const std::string& text) {
        std::size_t n = 0;
        for (const auto& line : app->log_messages())
            n += line.find(text) != std::string::npos;
        return n;
    }

    // The loop over Data/r with one replay present at start; `go_away` makes Data/r unreadable,
    // `come_back` makes it again (empty). Replays written then are processed, the old one is not.
    void check_folder_returns(const std::function<void()>& go_away, const std::function<void()>& come_back) {
        write_file(replays / "old.osr", "old");
        start({}, {replays / "old.osr"});
        go_away();
        ASSERT_TRUE(wait_until([&] { return status() == WatcherStatus::Error; }));
        EXPECT_THAT(app->log_messages(), Contains("Failed to scan replay directories: I/O error: " + replays.string() +
                                                  ": No such file or directory (os error 2)"));
        come_back();
        write_file(replays / "old.osr", "old");
        write_file(replays / "meanwhile.osr", "new");
        ASSERT_TRUE(wait_until([&] { return calls_of("meanwhile.osr") == 1; }));
        ASSERT_TRUE(wait_until([&] { return status() == WatcherStatus::Running; }));
        EXPECT_TRUE(logged("Replay directories can be read again; the watcher resumed"));
        write_file(replays / "after.osr", "new");
        ASSERT_TRUE(wait_until([&] { return calls_of("after.osr") == 1; }));
        EXPECT_EQ(calls_of("old.osr"), 0);
        // The retries while it was away said nothing new.
        EXPECT_EQ(lines_with("Failed to scan replay directories: "), 1u);
        EXPECT_FALSE(ended.load());
    }

    OsuStablePaths stable;
    stdfs::path replays;
    ScanLoopOptions options = [] {
        ScanLoopOptions o;
        o.rescan_interval = std::chrono::milliseconds(40);
        return o;
    }();
    bool stand_in = true;
    std::shared_ptr<ReplayEventQueue> queue = std::make_shared<ReplayEventQueue>();
    std::atomic<bool> ended{false};
    std::mutex mutex;
    std::vector<Call> calls;
    std::map<std::string, std::vector<Status>> script;
    std::map<std::string, Status> always;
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

TEST_F(ScanLoopTest, RemovedFolderIsWatchedAgainOnceMadeAgain) {
    check_folder_returns([&] { stdfs::remove_all(replays); }, [&] { stdfs::create_directories(replays); });
}

TEST_F(ScanLoopTest, UnmountedFolderIsWatchedAgainOnceMountedAgain) {
    const stdfs::path data = osu_root() / "Data";
    stdfs::remove_all(replays); // what the mount hides; once it goes, Data/r is missing
    auto mount_tmpfs = [&] { return ::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0; };
    if (!mount_tmpfs()) GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
    struct Unmount {
        stdfs::path dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{data};
    stdfs::create_directories(replays);
    check_folder_returns([&] { ASSERT_EQ(::umount2(data.c_str(), MNT_DETACH), 0) << std::strerror(errno); },
                         [&] {
                             ASSERT_TRUE(mount_tmpfs()) << std::strerror(errno);
                             stdfs::create_directories(replays);
                         });
}

TEST_F(ScanLoopTest, FileSystemWatchIsMadeAnewOnceTheFolderReturns) {
    // No rescan comes after the first for an hour: only a watch can tell of the late replay.
    options.rescan_interval = std::chrono::hours(1);
    options.retry_first = std::chrono::milliseconds(20);
    options.retry_max = std::chrono::milliseconds(80);
    stdfs::remove_all(replays);
    start();
    ASSERT_TRUE(wait_until([&] { return status() == WatcherStatus::Error; }));
    stdfs::create_directories(replays);
    ASSERT_TRUE(wait_until([&] { return status() == WatcherStatus::Running; }));
    write_file(replays / "late.osr", "x");
    EXPECT_TRUE(wait_until([&] { return calls_of("late.osr") == 1; }));
}

TEST_F(ScanLoopTest, StillFolderIsNotListedButItsUnfinishedReplaysAreRetried) {
    write_file(replays / "old.osr", "old");
    write_file(replays / "wait.osr", "x");
    stdfs::create_directories(box.path("elsewhere"));
    stdfs::create_symlink(box.path("elsewhere/target.osr"), replays / "link.osr");
    // Still for an hour: the passes after the first trust its listing.
    stdfs::last_write_time(replays, stdfs::file_time_type::clock::now() - std::chrono::hours(1));
    always["wait.osr"] = cache_warming_error();
    start({}, {replays / "old.osr"});
    ASSERT_TRUE(wait_until([&] { return calls_of("wait.osr") >= 5; }));

    // The link's file appears while the folder does not change: a full listing now and then
    // finds it.
    write_file(box.path("elsewhere/target.osr"), "x");
    ASSERT_TRUE(wait_until([&] { return calls_of("link.osr") == 1; }));
    // A new replay moves the folder's time: found by the rescan alone (no watch here).
    write_file(replays / "new.osr", "x");
    ASSERT_TRUE(wait_until([&] { return calls_of("new.osr") == 1; }));

    std::vector<bool> wait_firsts;
    for (const auto& c : calls_snapshot())
        if (c.name == "wait.osr") wait_firsts.push_back(c.first_attempt);
    ASSERT_GE(wait_firsts.size(), 5u);
    EXPECT_TRUE(wait_firsts[0]);
    EXPECT_EQ(std::count(wait_firsts.begin(), wait_firsts.end(), true), 1);
    EXPECT_EQ(calls_of("old.osr"), 0);
}

TEST_F(ScanLoopTest, FirstPassTakesTheNewReplaysOfAllFoldersInPathOrder) {
    stdfs::create_directories(osu_root() / "Replays");
    stable = make_install();
    ASSERT_TRUE(stable.stable_replay_dir);
    for (const char* f : {"Replays/a.osr", "Data/r/b.osr", "Data/r/A.OSR", "Data/r/old.osr", "Data/r/c.txt"})
        write_file(osu_root() / f, "x");
    start({}, {replays / "old.osr"});
    ASSERT_TRUE(wait_until([&] { return calls_snapshot().size() == 3; }));
    std::vector<std::string> order;
    for (const auto& c : calls_snapshot())
        order.push_back(c.name);
    EXPECT_EQ(order, (std::vector<std::string>{"A.OSR", "b.osr", "a.osr"}));
}

TEST_F(ScanLoopTest, SystemCausesAreRetriedAFewTimesFaultsOfTheReplayFailAtOnce) {
    options.retry_first = std::chrono::milliseconds(10);
    options.retry_max = std::chrono::milliseconds(40);
    struct Case {
        std::string name;
        std::vector<Status> results;
        int calls;
        bool failed;
    };
    std::vector<Case> cases;
    for (int err : {EMFILE, ENFILE, ENOMEM, ENOSPC, EIO, ENOENT})
        cases.push_back({"errno-" + std::to_string(err) + ".osr",
                         std::vector<Status>(kSystemCauseRetries + 1, fs::io_error_errno(err)), kSystemCauseRetries + 1,
                         true});
    cases.push_back({"passing.osr", {fs::io_error_errno(EMFILE), fs::io_error_errno(EMFILE)}, 3, false});
    cases.push_back({"denied.osr", {fs::io_error_errno(EACCES)}, 1, true});
    cases.push_back({"empty.osr", {AppError::process("replay file is empty")}, 1, true});
    std::map<std::string, std::vector<Status>> results;
    for (const Case& c : cases) {
        write_file(replays / c.name, "x");
        results[c.name] = c.results;
    }
    start(std::move(results));
    ASSERT_TRUE(wait_until([&] {
        return std::all_of(cases.begin(), cases.end(), [&](const Case& c) { return calls_of(c.name) >= c.calls; });
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // several rescans
    std::size_t failed = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(calls_of(c.name), c.calls) << c.name;
        failed += c.failed;
    }
    // The last call seen may still be on its way to its history entry and its line.
    EXPECT_TRUE(wait_until([&] { return history().size() == failed; })) << history().size();
    const auto entries = history();
    for (const auto& e : entries)
        EXPECT_NE(e.title, "passing.osr");
    const std::string failed_line = "Replay processing failed for " + (replays / "errno-24.osr").string() +
                                    ": I/O error: Too many open files (os error 24)";
    EXPECT_TRUE(wait_until([&] { return lines_with(failed_line) == 1u; })) << lines_with(failed_line);
    EXPECT_EQ(lines_with(" could not be processed for now ("), 6u * kSystemCauseRetries + 2);
}

// Every open fails with EMFILE while it lives, as in a program that leaks descriptors: the
// limit goes down to the three standard streams, so that no descriptor closed meanwhile frees a
// number below it. Those open stay usable.
class DescriptorsExhausted {
  public:
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = 3;
        ::setrlimit(RLIMIT_NOFILE, &low);
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        error = fd < 0 ? errno : 0;
        if (fd >= 0) ::close(fd);
    }
    ~DescriptorsExhausted() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    int error = 0;

  private:
    rlimit saved_{};
};

TEST_F(ScanLoopTest, TooManyOpenFilesDelaysTheReplayAndTheRescanButFailsNeither) {
    // The undefined-behaviour checker tests whether memory can be read through a pipe of its own:
    // with no descriptor left it cannot, and reports every virtual call as one on a bad object.
    if (kSanitizedBuild) GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
    stand_in = false; // the real pipeline: a replay of another mode is recorded as ignored
    options.retry_first = std::chrono::milliseconds(100);
    options.retry_max = std::chrono::milliseconds(400);
    options.sleep = [](std::chrono::steady_clock::duration) -> asio::awaitable<void> {
        co_await sleep_for(std::chrono::milliseconds(5));
    };
    (void)config(); // the settings file exists: reading it is the pipeline's first open
    start();
    // One replay before the fault: the loop runs and has made all it keeps open (its timers).
    stdfs::copy_file(fixture("replays/other/osu__Cookiezi_replay.osr"), replays / "before.osr");
    ASSERT_TRUE(wait_until([&] { return history().size() == 1; }));
    const stdfs::path staged = box.path("staged.osr");
    const stdfs::path replay = replays / "new.osr";
    stdfs::copy_file(fixture("replays/other/osu__Cookiezi_replay.osr"), staged);
    {
        DescriptorsExhausted full;
        ASSERT_EQ(full.error, EMFILE);
        stdfs::rename(staged, replay);
        queue->push(replay);
        EXPECT_TRUE(wait_until([&] {
            return lines_with("Replay " + replay.string() +
                              " could not be processed for now (I/O error: Too many open files (os error 24))") > 0 &&
                   status() == WatcherStatus::Error;
        }));
    }
    ASSERT_TRUE(wait_until([&] { return history().size() == 2; }));
    const auto entries = history();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].title, "new.osr"); // newest first
    EXPECT_EQ(entries[0].status, "ignored");
    EXPECT_TRUE(wait_until([&] { return status() == WatcherStatus::Running; }));
    EXPECT_EQ(lines_with("Replay processing failed for "), 0u);
    EXPECT_GE(lines_with("Failed to scan replay directories: I/O error: " + replays.string() +
                         ": Too many open files (os error 24)"),
              1u);
}

TEST_F(ScanLoopTest, StopEndsTheLoop) {
    start();
    stop();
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
