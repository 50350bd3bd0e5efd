// The program end to end: its window and page under a virtual X display, the command bridge,
// events to the page and close-to-tray (the start minimised to the tray: hidden_page_e2e_test.cpp).
//
// Run by CTest on an X display of its own (run_with_xvfb.sh) and under dbus-run-session, with
// PYLO_EXECUTABLE naming the program; the shared pieces are in e2e_support.h.

#include "e2e_support.h"
#include "shell/core/main_window.h"
#include "tray_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace pylo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(ShellEndToEnd, PageBridgeEventsAndCloseToTray) {
    TrayHost tray;
    Program program(home_, {}, page_script(true));
    std::optional<std::string> result = program.line_starting("PYLO_TEST_RESULT ", 90s);
    ASSERT_TRUE(result) << "no result from the page; log:\n" << program.log();
    Result<json::Value> parsed = json::parse(*result);
    ASSERT_TRUE(parsed.ok()) << *result;
    const json::Value& r = *parsed;

    // The snapshot through the real bridge.
    const json::Value& state = at(r, "state");
    ASSERT_EQ(at(state, "ok"), json::Value(true)) << *result;
    const json::Value& snapshot = at(state, "value");
    EXPECT_EQ(at(at(snapshot, "config"), "apiUrl"), json::Value("https://pylo.app/api/v1"));
    EXPECT_EQ(at(at(snapshot, "config"), "machineId").as_string().size(), 36u);
    EXPECT_EQ(at(at(snapshot, "runtime"), "watcherStatus"), json::Value("stopped"));
    EXPECT_TRUE(at(snapshot, "history").is_array());
    EXPECT_TRUE(at(snapshot, "logs").is_array());

    // The table's own rejections.
    EXPECT_TRUE(same_json(at(r, "unknown"), R"({"ok":false,"error":"Command Get_app_state not found"})"));
    EXPECT_EQ(at(at(r, "badArgument"), "ok"), json::Value(false));
    EXPECT_EQ(
        at(at(r, "badArgument"), "error"),
        json::Value("invalid args `enabled` for command `set_autostart`: invalid type: string \"true\", "
                    "expected a boolean"));
    EXPECT_TRUE(same_json(at(r, "history"), R"({"ok":true,"value":[]})"));
    // The benchmark's commands answer through the bridge; signed out they refuse at once.
    for (const char* name : {"benchmark", "benchmarkPlan"})
        EXPECT_TRUE(same_json(at(r, name),
                              R"({"ok":false,"error":"authentication error: login required to run benchmark","kind":"Auth","message":"login required to run benchmark"})"))
            << name;

    // A save, and the event whose payload holds quotes, a line feed and </script> arrives intact.
    // Stored, with the number of its store.
    EXPECT_EQ(at(r, "saved").find("ok")->as_bool(), true) << *result;
    EXPECT_TRUE(at(at(r, "saved"), "value").find("settingsStores")) << *result;
    EXPECT_EQ(at(r, "trickyEventArrived"), json::Value(true)) << *result;
    EXPECT_TRUE(
        same_json(at(r, "badUrl"), R"({"ok":false,"error":"invalid input: invalid URL: x\"</script>\n","kind":"InvalidInput","message":"invalid URL: x\"</script>\n"})"));
    EXPECT_EQ(at(r, "customRenderer").find("ok")->as_bool(), true) << *result;
    EXPECT_TRUE(same_json(at(r, "ensureRenderer"), R"({"ok":true,"value":"/bin/sh"})"));
    EXPECT_TRUE(same_json(at(r, "installRendererUpdate"), R"({"ok":true,"value":"/bin/sh"})"));
    EXPECT_EQ(at(at(r, "checkRendererUpdate"), "ok"), json::Value(false)) << *result;
    EXPECT_TRUE(at(at(r, "checkRendererUpdate"), "error").is_string()) << *result;
    EXPECT_EQ(at(r, "rendered"), json::Value(true));
    EXPECT_EQ(at(r, "fallbackIsIndex"), json::Value(true));
    EXPECT_EQ(
        at(r, "policy"),
        json::Value("default-src 'self'; connect-src pylo: https://pylo.app https://api.github.com "
                    "https://github.com https://objects.githubusercontent.com; img-src 'self' data: pylo: "
                    "https:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; script-src 'self' "
                    "'sha256-" +
                    at(r, "inlineDigest").as_string() + "'"));
    EXPECT_EQ(at(r, "inlineScripts"), json::Value(1));
    EXPECT_EQ(at(r, "fallbackType"), json::Value("text/html"));
    EXPECT_EQ(at(r, "location"), json::Value("pylo://app/index.html"));

    std::optional<unsigned long> window = main_window();
    ASSERT_TRUE(window);
    EXPECT_TRUE(display_.viewable(*window));
    fs::create_directories(PYLO_ARTIFACTS_DIR);
    std::string shot = std::string("import -window root ") + PYLO_ARTIFACTS_DIR + "/shell-main-window.png";
    EXPECT_EQ(std::system(shot.c_str()), 0);

    // Closing hides the window in the tray; the program keeps running.
    display_.request_close(*window);
    EXPECT_TRUE(wait_until([&] { return !display_.viewable(*window); }, 10s));
    EXPECT_TRUE(wait_until(
        [&] { return program.log().find("Main window hidden to tray") != std::string::npos; }, 10s));
    // The desktop is told that the program still runs.
    EXPECT_TRUE(wait_until([&] { return !tray.notifications().empty(); }, 10s));
    std::vector<std::string> shown = tray.notifications();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].starts_with(std::string(shell::kStillRunningTitle) + ": ")) << shown[0];
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(program.running());
    EXPECT_NE(program.log().find("Settings saved"), std::string::npos);
}

TEST_F(ShellEndToEnd, ClosingEndsTheProgramWhenCloseToTrayIsOff) {
    Program program(home_, {}, page_script(false));
    ASSERT_TRUE(program.line_starting("PYLO_TEST_RESULT ", 90s)) << program.log();
    std::optional<unsigned long> window = main_window();
    ASSERT_TRUE(window);
    display_.request_close(*window);
    EXPECT_TRUE(wait_until([&] { return !program.running(); }, 15s));
    EXPECT_EQ(program.exit_code(), 0);
    EXPECT_EQ(program.log().find("Main window hidden to tray"), std::string::npos);
}

TEST_F(ShellEndToEnd, TheReleasedProgramHasNoPageTestHook) {
    if (!std::getenv("PYLO_RELEASED_EXECUTABLE")) GTEST_SKIP() << "PYLO_RELEASED_EXECUTABLE is not set";
    // The same script that the test build runs (it saves the settings and reports back).
    Program program(home_, {}, page_script(true), "PYLO_RELEASED_EXECUTABLE");
    ASSERT_TRUE(wait_until([&] { return main_window().has_value(); }, 60s));
    EXPECT_FALSE(program.line_starting("PYLO_TEST_", 5s));
    EXPECT_TRUE(program.running());
    EXPECT_EQ(program.log().find("Settings saved"), std::string::npos);
}

} // namespace
} // namespace pylo::testing
