// The Auto Renderer in the real program under a virtual X display: the page's Start button and
// the Stop command reach the watcher through the command bridge.

#include "e2e_support.h"
#include "records/json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace pylo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(AutoRendererEndToEnd, StartAndStopReachTheWatcherThroughTheBridge) {
    char tmpl[] = "/tmp/pylo-e2e-ar-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path home = tmpl;
    // An osu!stable installation where the program looks by default, so that the page's Start
    // goes straight to the watcher instead of asking for the folder.
    fs::create_directories(home / ".local/share/osu!/Data/r");
    fs::create_directories(home / ".local/share/osu!/Songs");
    {
        Program program(home, {}, read_text(PYLO_AUTO_RENDERER_SCRIPT));
        const std::optional<std::string> result = program.line_starting("PYLO_TEST_RESULT ", 120s);
        ASSERT_TRUE(result) << "no result from the page; log:\n" << program.log();
        Result<json::Value> parsed = json::parse(*result);
        ASSERT_TRUE(parsed.ok()) << *result;
        const json::Value& r = *parsed;
        EXPECT_EQ(at(r, "detected"), json::Value(true)) << *result;
        EXPECT_EQ(at(r, "before"), json::Value("stopped"));
        // Nobody is signed in: the watcher refuses, the status shows error and the page shows why.
        EXPECT_EQ(at(r, "afterStart"), json::Value("error")) << *result;
        ASSERT_TRUE(at(r, "banner").is_string()) << *result;
        EXPECT_NE(at(r, "banner").as_string().find("log in to start the Auto Renderer"), std::string::npos)
            << *result;
        EXPECT_EQ(at(at(r, "stop"), "ok"), json::Value(true)) << *result;
        EXPECT_TRUE(at(at(r, "stop"), "value").is_null()) << *result;
        EXPECT_EQ(at(r, "afterStop"), json::Value("stopped"));
        // The program's writer stores its log lines after the commands have answered.
        EXPECT_TRUE(wait_until(
            [&] { return program.log().find("Auto renderer watcher stopped") != std::string::npos; }, 10s));
        const std::string log = program.log();
        EXPECT_NE(log.find("Settings saved"), std::string::npos) << log;
        EXPECT_NE(log.find("Auto renderer watcher stopped"), std::string::npos) << log;
    }
    fs::remove_all(home);
}

} // namespace
} // namespace pylo::testing
