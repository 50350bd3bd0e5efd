// A change the user made just before quitting or closing the window is stored first: the page's
// flush runs before the quit and before the close decides, which then reads the choice just made.

#include "e2e_support.h"
#include "records/json.h"
#include "tray_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace pylo::testing {
namespace {

using namespace std::chrono_literals;

// The flush script with the change it makes: "path" or "keep-in-tray".
std::string flush_script(const std::string& change) {
    std::string script = read_text(PYLO_SETTINGS_FLUSH_SCRIPT);
    const std::string mark = "PYLO_CHANGE";
    script.replace(script.find(mark), mark.size(), "'" + change + "'");
    return script;
}

// A renderer path typed into its field, which still has the focus, then Ctrl+Q at once.
TEST_F(ShellEndToEnd, ATypedPathThenCtrlQIsStored) {
    Program program(home_, {}, flush_script("path"));
    ASSERT_TRUE(program.line_starting("PYLO_TEST_RESULT ", 90s)) << program.log();
    std::optional<unsigned long> window = main_window();
    ASSERT_TRUE(window);
    ASSERT_TRUE(display_.press_control(*window, 'q'));
    ASSERT_TRUE(wait_until([&] { return !program.running(); }, 15s)) << program.log();
    EXPECT_EQ(program.exit_code(), 0);
    EXPECT_EQ(json::to_compact(at(stored_settings(home_), "rendererOverridePath")), "\"/bin/sh\"") << program.log();
}

// With a tray shown, "Keep running in tray when closing the window" unchecked and then Ctrl+W at
// once: the program quits, as just chosen, instead of hiding to the tray.
TEST_F(ShellEndToEnd, UncheckingKeepInTrayThenCtrlWQuits) {
    TrayHost tray;
    Program program(home_, {}, flush_script("keep-in-tray"));
    ASSERT_TRUE(program.line_starting("PYLO_TEST_RESULT ", 90s)) << program.log();
    ASSERT_TRUE(wait_until([&] { return !tray.items().empty(); }, 30s)) << "the indicator did not register";
    std::optional<unsigned long> window = main_window();
    ASSERT_TRUE(window);
    ASSERT_TRUE(display_.press_control(*window, 'w'));
    ASSERT_TRUE(wait_until([&] { return !program.running(); }, 15s)) << program.log();
    EXPECT_EQ(program.exit_code(), 0);
    EXPECT_EQ(json::to_compact(at(stored_settings(home_), "closeToTrayOnExit")), "false") << program.log();
    EXPECT_EQ(program.log().find("Main window hidden to tray"), std::string::npos);
}

// A path typed into its field, which still has the focus, then 0.2 s later a signal asks the
// program to end (a session's end or `kill`, Ctrl-C, a closed terminal): the page's flush runs
// first, as for Ctrl+Q, and the path is stored.
class EndSignalEndToEnd : public ShellEndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(EndSignalEndToEnd, StoresTheChangeJustMade) {
    Program program(home_, {}, flush_script("path"));
    ASSERT_TRUE(program.line_starting("PYLO_TEST_RESULT ", 90s)) << program.log();
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(::kill(program.pid(), GetParam()), 0);
    ASSERT_TRUE(wait_until([&] { return !program.running(); }, 15s)) << program.log();
    EXPECT_EQ(program.exit_code(), 0);
    EXPECT_EQ(json::to_compact(at(stored_settings(home_), "rendererOverridePath")), "\"/bin/sh\"")
        << program.log();
}

INSTANTIATE_TEST_SUITE_P(Signals, EndSignalEndToEnd, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "signal" + std::to_string(info.param);
                         });

} // namespace
} // namespace pylo::testing
