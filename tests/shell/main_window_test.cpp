/*
 * Checks when the main window is hidden to the tray and when it may close, both on a close request
 * and at a start with the minimise flag. Each test hands a sandboxed app, a fake window and a
 * recording notifier to the function under test, then compares the returned outcome, the hide
 * count, the notices and the log. GoogleTest builds the fixture anew for each test, so these
 * records start empty, but within one test they add up and later checks include earlier calls.
 */
#include "shell/core/main_window.h"

#include "state/config_store.h"
#include "state/managed_state.h"
#include "support/recording_app.h"

#include <gtest/gtest.h>

namespace pylo::shell {
namespace {

class FakeWindow : public MainWindow {
  public:
    Status show() override { return ok(); }
    Status focus() override { return ok(); }
    Status hide() override {
        // Counted before the failure check, so a hide that fails still counts as an attempt.
        ++hides;
        if (fail_hide) return AppError::shell("window is not realised");
        return ok();
    }
    int hides = 0;
    bool fail_hide = false;
};

class RecordingNotifier : public Notifier {
  public:
    void notify(std::string_view title, std::string_view body) override {
        // Title and body are joined so that one string comparison checks both.
        shown.push_back(std::string(title) + " | " + std::string(body));
    }
    std::vector<std::string> shown;
};

class MainWindowTest : public ::testing::Test {
  protected:
    MainWindowTest() : app(box) {}

    void set_close_to_tray(bool on) {
        // A failed ASSERT returns from this helper only; the calling test would run on with the
        // old setting.
        ASSERT_TRUE(modify_config(app.state(), [on](AppConfig& c) {
                        c.close_to_tray_on_exit = on;
                        return ok();
                    }).ok());
    }
    std::vector<std::string> log() { return app.log_messages(); }

    // Must stay declared before app, which is constructed from it: members are initialised in
    // declaration order and destroyed in reverse.
    testing::Sandbox box;
    testing::RecordingApp app;
    FakeWindow window;
    RecordingNotifier notifier;
};

TEST_F(MainWindowTest, CloseHidesToTheTrayEveryTime) {
    // The setting is left untouched here, so this also pins hiding as the default.
    EXPECT_EQ(handle_close_request(app, window, notifier), CloseOutcome::Cancel);
    EXPECT_EQ(handle_close_request(app, window, notifier), CloseOutcome::Cancel);
    EXPECT_EQ(window.hides, 2);
    EXPECT_EQ(log(), (std::vector<std::string>{"Main window hidden to tray", "Main window hidden to tray"}));
    const std::string notice =
        "Pylo is still running | Pylo was sent to the tray. Reopen it from the tray icon, or "
        "quit from the tray menu.";
    EXPECT_EQ(notifier.shown, (std::vector<std::string>{notice, notice}));
}

TEST_F(MainWindowTest, CloseEndsWhenCloseToTrayIsOff) {
    set_close_to_tray(false);
    EXPECT_EQ(handle_close_request(app, window, notifier), CloseOutcome::Close);
    EXPECT_EQ(window.hides, 0);
    EXPECT_TRUE(log().empty());
    EXPECT_TRUE(notifier.shown.empty());
}

TEST_F(MainWindowTest, UnreadableSettingsStillHide) {
    // Replaces the settings with text that cannot be parsed; the close must then act as if close
    // to tray were on.
    testing::write_file(app.state().paths.config_file, "]");
    EXPECT_EQ(handle_close_request(app, window, notifier), CloseOutcome::Cancel);
    EXPECT_EQ(window.hides, 1);
    EXPECT_EQ(log(), (std::vector<std::string>{"Main window hidden to tray"}));
    EXPECT_EQ(notifier.shown.size(), 1u);
}

TEST_F(MainWindowTest, FailedHideKeepsTheWindowOpen) {
    window.fail_hide = true;
    // A failed hide still cancels the close; it changes the log line and suppresses the notice.
    EXPECT_EQ(handle_close_request(app, window, notifier), CloseOutcome::Cancel);
    EXPECT_EQ(log(), (std::vector<std::string>{"Failed to hide window to tray: window is not realised"}));
    EXPECT_TRUE(notifier.shown.empty());
}

TEST_F(MainWindowTest, StartMinimized) {
    using Args = std::vector<std::string>;
    EXPECT_TRUE(started_minimized(Args{"/usr/bin/pylo", "--minimized-to-tray"}));
    // The flag counts even as the first argument, so the program's own name is not skipped.
    EXPECT_TRUE(started_minimized(Args{"--minimized-to-tray"}));
    EXPECT_TRUE(started_minimized(Args{"/usr/bin/pylo", "x", "--minimized-to-tray", "y"}));
    // The match is exact: other letter case or an added value does not count.
    EXPECT_FALSE(started_minimized(Args{"/usr/bin/pylo", "--Minimized-To-Tray"}));
    EXPECT_FALSE(started_minimized(Args{"/usr/bin/pylo", "--minimized-to-tray=1"}));
    EXPECT_FALSE(started_minimized(Args{"/usr/bin/pylo"}));

    apply_start_minimized(app, Args{"/usr/bin/pylo"}, &window);
    EXPECT_EQ(window.hides, 0);
    EXPECT_TRUE(log().empty());

    apply_start_minimized(app, Args{"/usr/bin/pylo", "--minimized-to-tray"}, &window);
    EXPECT_EQ(window.hides, 1);
    // A null window is allowed and yields a log line instead of a hide.
    apply_start_minimized(app, Args{"/usr/bin/pylo", "--minimized-to-tray"}, nullptr);
    window.fail_hide = true;
    apply_start_minimized(app, Args{"/usr/bin/pylo", "--minimized-to-tray"}, &window);
    // Three lines from four calls: the one without the flag logged nothing.
    EXPECT_EQ(log(),
              (std::vector<std::string>{"Main window started hidden to tray",
                                        "Start minimized requested, but the main window was not available",
                                        "Failed to start minimized to tray: window is not realised"}));
    EXPECT_TRUE(notifier.shown.empty());
}

// Without a tray icon on the desktop, hiding would leave no way back: the close goes ahead and the
// start-minimised flag leaves the window open, each with a log line saying why.
TEST_F(MainWindowTest, WithoutATrayIconNothingIsHidden) {
    // Close to tray is still on here, so the missing icon alone decides the outcome.
    EXPECT_EQ(handle_close_request(app, window, notifier, TrayShown::No), CloseOutcome::Close);
    apply_start_minimized(app, std::vector<std::string>{"/usr/bin/pylo", "--minimized-to-tray"}, &window,
                          TrayShown::No);
    EXPECT_EQ(window.hides, 0);
    EXPECT_TRUE(notifier.shown.empty());
    EXPECT_EQ(log(), (std::vector<std::string>{std::string(kNoTrayCloseLog), std::string(kNoTrayStartLog)}));

    // With the setting off the close is an ordinary one, with nothing to explain.
    set_close_to_tray(false);
    EXPECT_EQ(handle_close_request(app, window, notifier, TrayShown::No), CloseOutcome::Close);
    // Still the two earlier lines; this close added none.
    EXPECT_EQ(log().size(), 2u);
}

} // namespace
} // namespace pylo::shell
