#include "state/log.h"

#include "platform/runtime.h"
#include "state/managed_state.h"
#include "state/ordered_writer.h"
#include "support/recording_app.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <regex>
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

} // namespace
} // namespace pylo
