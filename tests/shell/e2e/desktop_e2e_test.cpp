// The program on desktops as users have them: with and without a tray, and started twice.

#include "e2e_support.h"
#include "tray_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace pylo::testing {
namespace {

using namespace std::chrono_literals;

bool log_has(Program& program, const std::string& text) {
    return program.log().find(text) != std::string::npos;
}

// No status notifier host and no system tray (a bare window manager, stock GNOME): hiding the
// window would leave no way back, so closing quits even with "keep running in tray" on.
TEST_F(ShellEndToEnd, WithoutATrayClosingQuits) {
    Program program(home_, {}, page_script(true));
    ASSERT_TRUE(program.line_starting("PYLO_TEST_RESULT ", 90s)) << program.log();
    std::optional<unsigned long> window = main_window();
    ASSERT_TRUE(window);
    display_.request_close(*window);
    EXPECT_TRUE(wait_until([&] { return !program.running(); }, 15s));
    EXPECT_EQ(program.exit_code(), 0);
    EXPECT_TRUE(
        log_has(program, "No tray icon is shown on this desktop, so closing the main window quits Pylo"))
        << program.log();
    EXPECT_FALSE(log_has(program, "Main window hidden to tray"));
}

TEST_F(ShellEndToEnd, WithoutATrayStartMinimizedShowsTheWindow) {
    Program program(home_, {"--minimized-to-tray"}, page_script(true));
    ASSERT_TRUE(program.line_starting("PYLO_TEST_RESULT ", 90s)) << program.log();
    EXPECT_TRUE(wait_until(
        [&] {
            return log_has(program, "Start minimized requested, but no tray icon is shown on this desktop");
        },
        10s))
        << program.log();
    std::optional<unsigned long> window = main_window();
    ASSERT_TRUE(window);
    EXPECT_TRUE(display_.viewable(*window));
    EXPECT_FALSE(log_has(program, "Main window started hidden to tray"));
}

// One instance per session: a second start brings the running one's window forward and ends; one
// started minimised (an autostart while it already runs) only ends.
TEST_F(ShellEndToEnd, ASecondStartBringsTheWindowForward) {
    TrayHost tray;
    Program first(home_, {}, page_script(true));
    ASSERT_TRUE(first.line_starting("PYLO_TEST_RESULT ", 90s)) << first.log();
    EXPECT_TRUE(wait_until([&] { return !tray.items().empty(); }, 30s)) << "the indicator did not register";
    std::optional<unsigned long> window = main_window();
    ASSERT_TRUE(window);
    display_.request_close(*window);
    ASSERT_TRUE(wait_until([&] { return !display_.viewable(*window); }, 10s)) << first.log();

    Program quiet(home_, {"--minimized-to-tray"}, "");
    quiet.set_ends_instance(false);
    EXPECT_TRUE(wait_until([&] { return !quiet.running(); }, 20s));
    EXPECT_EQ(quiet.exit_code(), 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(display_.viewable(*window));

    Program second(home_, {}, "");
    second.set_ends_instance(false);
    EXPECT_TRUE(wait_until([&] { return !second.running(); }, 20s));
    EXPECT_EQ(second.exit_code(), 0);
    EXPECT_TRUE(wait_until([&] { return display_.viewable(*window); }, 10s));
    // The log file is written after the window is shown.
    EXPECT_TRUE(wait_until([&] { return log_has(first, "Pylo was started again; showing the main window"); }, 10s))
        << first.log();
    EXPECT_TRUE(first.running());
}

} // namespace
} // namespace pylo::testing
