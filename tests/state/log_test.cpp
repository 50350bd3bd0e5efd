#include "state/log.h"

#include "platform/runtime.h"
#include "state/managed_state.h"
#include "state/ordered_writer.h"
#include "state/runtime_state.h"
#include "support/memory_use.h"
#include "support/recording_app.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

namespace pylo {
namespace {

using testing::RecordingApp;
using testing::Sandbox;

std::vector<std::string> logs_of(ManagedState& state) {
    auto guard = state.runtime.lock();
    return {guard->logs.begin(), guard->logs.end()};
}

// The file once the writer has appended every line pushed so far.
std::string log_file(RecordingApp& app) {
    app.state().writer().drain();
    return testing::read_file(app.state().paths.logs_dir / "latest.log");
}

TEST(Log, LineFormatEventsAndFile) {
    Sandbox box;
    RecordingApp app(box);
    push_log(app, "hello");
    app.state().writer().drain(); // else the first snapshot may give way to the second
    push_log(app, "");
    auto lines = logs_of(app.state());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z hello)"))) << lines[0];
    EXPECT_EQ(lines[1].size(), 21u); // stamp and the blank only
    EXPECT_EQ(app.event_names(), (std::vector<std::string>{"log", "app:state", "log", "app:state"}));
    EXPECT_EQ(app.events()[0].payload, json::Value(lines[0]));
    EXPECT_EQ(log_file(app), lines[0] + "\n" + lines[1] + "\n");
    EXPECT_EQ(app.tray_refreshes(), 2);
}

TEST(Log, KeepsNewest300AndWholeFile) {
    Sandbox box;
    RecordingApp app(box);
    for (int i = 1; i <= 301; ++i) push_log(app, "line " + std::to_string(i));
    auto lines = logs_of(app.state());
    ASSERT_EQ(lines.size(), 300u);
    EXPECT_TRUE(lines.front().ends_with(" line 2"));
    EXPECT_TRUE(lines.back().ends_with(" line 301"));
    std::string file = log_file(app);
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 301);
}

TEST(Log, MultiLineMessageStaysOneEntry) {
    Sandbox box;
    RecordingApp app(box);
    push_log(app, "first\nsecond");
    ASSERT_EQ(logs_of(app.state()).size(), 1u);
    std::string file = log_file(app);
    EXPECT_TRUE(file.ends_with(" first\nsecond\n"));
}

TEST(Log, UnwritableFileStillUpdatesListAndEvents) {
    Sandbox box;
    RecordingApp app(box);
    std::filesystem::create_directories(app.state().paths.logs_dir / "latest.log");
    push_log(app, "still here");
    EXPECT_EQ(logs_of(app.state()).size(), 1u);
    EXPECT_EQ(app.event_names(), (std::vector<std::string>{"log", "app:state"}));
}

TEST(Log, DeletedFileAndFolderAreCreatedAgain) {
    Sandbox box;
    RecordingApp app(box);
    push_log(app, "one");
    app.state().writer().drain();
    std::filesystem::remove_all(app.state().paths.logs_dir);
    push_log(app, "two");
    std::string file = log_file(app);
    EXPECT_TRUE(file.ends_with(" two\n"));
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1);
    EXPECT_EQ(logs_of(app.state()).size(), 2u);
}

TEST(Log, SecretsAreMaskedEverywhere) {
    Sandbox box;
    RecordingApp app(box);
    push_log(
        app,
        "request to https://x/cb?token=abc&code=def failed (token=ghi) for https://s3/o?X-Amz-Signature=jkl");
    std::string expected = "request to https://x/cb?\u2026 failed (token=[REDACTED]) for https://s3/o?\u2026";
    EXPECT_TRUE(logs_of(app.state())[0].ends_with(expected));
    EXPECT_TRUE(app.events()[0].payload.as_string().ends_with(expected));
    std::string file = log_file(app);
    EXPECT_EQ(file.find("abc"), std::string::npos);
    EXPECT_EQ(file.find("def"), std::string::npos);
    EXPECT_EQ(file.find("ghi"), std::string::npos);
    EXPECT_EQ(file.find("jkl"), std::string::npos);
}

TEST(Log, FailingEventsAreIgnored) {
    Sandbox box;
    RecordingApp app(box);
    app.fail_emits(true);
    push_log(app, "quiet");
    EXPECT_EQ(logs_of(app.state()).size(), 1u);
    EXPECT_EQ(app.tray_refreshes(), 1);
}

// The file gets the lines in the order of the list, whichever threads push them, and a push on
// an io thread returns while the writer is held up; its snapshot follows once the writer runs.
TEST(Log, LinesReachTheFileInOrderWithoutWaitingForIt) {
    Sandbox box;
    RecordingApp app(box);
    auto runtime = Runtime::create(2, 2).value();

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    app.state().writer().post([released] { released.wait(); }); // a disk that hangs
    block_on(*runtime, [&app]() -> asio::awaitable<void> {
        push_log(app, "from an io thread");
        co_return;
    }());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&app, t] {
            for (int i = 0; i < 25; ++i) push_log(app, fmt::format("thread {} line {}", t, i));
        });
    for (auto& t : threads) t.join();
    release.set_value();

    const std::vector<std::string> lines = logs_of(app.state());
    ASSERT_EQ(lines.size(), 101u);
    std::string expected;
    for (const auto& line : lines) expected += line + "\n";
    EXPECT_EQ(log_file(app), expected);
    const auto names = app.event_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "log"), 101);
    EXPECT_EQ(names.back(), "app:state");
}

// The page's view of a burst: the names in order, the `log` payloads, and the benchmark
// progress each snapshot showed, without keeping the snapshots (they would be the memory the
// burst is measured for).
class BurstApp : public AppHandle {
  public:
    explicit BurstApp(Sandbox& box) : app_(box) {}
    ~BurstApp() override { app_.state().writer().close(); } // its work calls this handle
    ManagedState& state() override { return app_.state(); }
    Status emit(std::string_view event, const json::Value& payload) override {
        std::lock_guard lock(mutex_);
        if (event == "log") {
            logs.push_back(payload.as_string());
        } else if (event == "app:state") {
            ++snapshots;
            const json::Value& bench = *payload.find("runtime")->find("benchmark");
            const double percent = bench.is_null() ? -1.0 : bench.find("percent")->as_double();
            if (steps.empty() || steps.back() != percent) steps.push_back(percent);
            last_logs = payload.find("logs")->as_array().size();
        }
        return ok();
    }
    Status refresh_tray_menu() override { return ok(); }

    std::mutex mutex_;
    std::vector<std::string> logs;
    std::vector<double> steps;
    std::size_t snapshots = 0;
    std::size_t last_logs = 0;

  private:
    RecordingApp app_;
};

std::vector<std::string> file_lines(const std::filesystem::path& file) {
    std::istringstream in(testing::read_file(file));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// 20,000 lines from four threads while a benchmark reports 100 steps: the memory stays small
// (snapshots that wait are merged), every line reaches the file within the exit's drain, and
// the page gets every `log` event, and the progress in order up to its last step.
TEST(Log, BurstStaysBoundedAndReachesFileAndPageWhole) {
    Sandbox box;
    const bool peak_reset = testing::reset_peak_memory();
    const long rss_before = testing::resident_kib();
    auto app = std::make_unique<BurstApp>(box);
    constexpr int kThreads = 4;
    constexpr int kLines = 5000;
    constexpr int kSteps = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&app, t] {
            for (int i = 0; i < kLines; ++i)
                push_log(*app,
                         fmt::format("thread {} line {} the download failed again: connection reset", t, i));
        });
    std::thread bench([&app] {
        for (int step = 0; step < kSteps; ++step)
            set_benchmark_progress(*app, BenchmarkProgress{"render", static_cast<double>(step), "rendering"});
    });
    for (auto& t : threads)
        t.join();
    bench.join();
    ASSERT_TRUE(app->state().writer().drain_for(std::chrono::seconds(3)))
        << "the writer did not finish in 3 s";
    const long peak = testing::peak_resident_kib();

    const auto file = file_lines(app->state().paths.logs_dir / "latest.log");
    ASSERT_EQ(file.size(), std::size_t{kThreads * kLines});
    std::lock_guard lock(app->mutex_);
    EXPECT_EQ(app->logs, file); // every `log` event, in the file's order
    std::vector<int> next(kThreads, 0);
    for (const auto& line : file) { // and each thread's lines in the order it pushed them
        int t = 0, i = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + 21, "thread %d line %d", &t, &i), 2) << line;
        EXPECT_EQ(i, next[t]++) << line;
    }
    EXPECT_EQ(app->steps.back(), kSteps - 1.0);
    std::erase(app->steps, -1.0); // snapshots sent before the first step
    // Steps of one kind merge while they wait: those shown rise, up to the last.
    EXPECT_TRUE(std::is_sorted(app->steps.begin(), app->steps.end()));
    EXPECT_EQ(app->last_logs, kMaxLogLines);
    EXPECT_LT(app->snapshots, std::size_t{kThreads * kLines}) << "no snapshot was merged";
#ifndef __SANITIZE_ADDRESS__ // the sanitizer keeps freed memory aside, so its peak says nothing here
    if (peak_reset && rss_before > 0 && peak > 0) {
        EXPECT_LT(peak - rss_before, 50 * 1024) << "KiB grown during the burst";
    }
#else
    (void)peak_reset;
    (void)peak;
    (void)rss_before;
#endif
}

TEST(Log, OnlyARegularFileIsWritten) {
    Sandbox box;
    RecordingApp app(box);
    const auto file = app.state().paths.logs_dir / "latest.log";

    // A FIFO nobody reads: opening it for writing would wait forever.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    push_log(app, "past the pipe");
    ASSERT_TRUE(app.state().writer().drain_for(std::chrono::seconds(60)))
        << "the writer is stuck on the FIFO";
    EXPECT_EQ(app.event_names(), (std::vector<std::string>{"log", "app:state"}));
    std::filesystem::remove(file);

    // A link in the file's place is not followed.
    const auto elsewhere = box.path("elsewhere.txt");
    testing::write_file(elsewhere, "the user's\n");
    std::filesystem::create_symlink(elsewhere, file);
    push_log(app, "not through the link");
    app.state().writer().drain();
    EXPECT_EQ(testing::read_file(elsewhere), "the user's\n");
    std::filesystem::remove(file);

    // A file cut by an earlier writer: the next line starts on a line of its own.
    testing::write_file(file, "cut sho");
    push_log(app, "whole");
    std::string content = log_file(app);
    EXPECT_TRUE(content.starts_with("cut sho\n")) << content;
    EXPECT_TRUE(content.ends_with(" whole\n")) << content;
}

// A full disk cuts the file back to whole lines, and once there is room the next line stands on
// a line of its own.
TEST(Log, AFullDiskLeavesWholeLinesOnly) {
    Sandbox box;
    RecordingApp app(box);
    const auto dir = app.state().paths.logs_dir;
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs for the full disk: " << std::strerror(errno);
    struct Unmount {
        std::filesystem::path dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{dir};
    testing::write_file(dir / "filler", std::string(8192, 'f'));

    const std::string padding(700, 'x');
    for (int i = 0; i < 40; ++i) { // 28 KB of lines for 8 KB of room
        push_log(app, fmt::format("line {} {}", i, padding));
        app.state().writer().drain(); // one append each: the disk fills in the middle of one
    }
    std::filesystem::remove(dir / "filler");
    push_log(app, "after the disk had room again");
    app.state().writer().drain();

    const auto lines = file_lines(dir / "latest.log");
    ASSERT_GE(lines.size(), 2u);
    const std::regex whole(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z line \d+ x{700})");
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], whole)) << "line " << i << ": " << lines[i].substr(0, 60);
    EXPECT_TRUE(lines.back().ends_with("Z after the disk had room again")) << lines.back().substr(0, 60);
    EXPECT_LT(lines.size(), 41u) << "the disk never filled";
}

} // namespace
} // namespace pylo
