// The page lives only while the window is shown: started minimised to the tray the program runs
// no web view and none of WebKit's processes until the window is opened, and a page hidden to the
// tray ends a while later with its processes; the next page shows what the last one stored, on
// the section it was left on.

#include "e2e_support.h"
#include "records/json.h"
#include "tray_host.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pylo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The page script, its first page making a change (`first` "change") or reporting ("report").
std::string hidden_page_script(const std::string& first) {
    std::string script = read_text(PYLO_HIDDEN_PAGE_SCRIPT);
    const std::string mark = "PYLO_FIRST";
    script.replace(script.find(mark), mark.size(), "'" + first + "'");
    return script;
}

// A page hidden to the tray ends one second later.
class HiddenPageEndToEnd : public ShellEndToEnd {
  protected:
    void SetUp() override {
        ShellEndToEnd::SetUp();
        setenv("PYLO_TEST_PAGE_RELEASE_MS", "1000", 1);
    }
    void TearDown() override {
        unsetenv("PYLO_TEST_PAGE_RELEASE_MS");
        ShellEndToEnd::TearDown();
    }
};

TEST_F(HiddenPageEndToEnd, StartedMinimizedRunsNoWebKitUntilTheTrayOpensTheWindow) {
    TrayHost tray;
    Program program(home_, {"--minimized-to-tray"}, hidden_page_script("report"));
    ASSERT_TRUE(wait_until(
        [&] { return program.log().find("Main window started hidden to tray") != std::string::npos; }, 60s))
        << program.log();
    ASSERT_TRUE(wait_until([&] { return !tray.items().empty(); }, 30s)) << "the indicator did not register";
    std::this_thread::sleep_for(10s);
    EXPECT_TRUE(webkit_helpers_of(program.pid()).empty());
    EXPECT_FALSE(main_window());
    EXPECT_FALSE(program.line_starting("PYLO_TEST_", 100ms));

    ASSERT_TRUE(tray.click_menu_item("Open Pylo"));
    // From its first frame on the window shows the page's dark background, never a light one,
    // until the page has drawn.
    std::optional<unsigned long> window;
    ASSERT_TRUE(wait_until([&] { return (window = main_window()) && display_.viewable(*window); }, 30s));
    std::vector<std::array<int, 3>> light;
    std::optional<json::Value> shown;
    for (int i = 0; i < 400 && !shown; ++i) {
        // A corner of the page, where it shows its background.
        const std::optional<std::array<int, 4>> box = display_.geometry(*window);
        if (!box) continue;
        if (std::optional<std::array<int, 3>> seen = display_.pixel(*window, (*box)[2] - 4, (*box)[3] - 4))
            if ((*seen)[0] + (*seen)[1] + (*seen)[2] > 3 * 128) light.push_back(*seen);
        shown = next_result(program, 25ms);
    }
    EXPECT_TRUE(light.empty()) << light.size() << " light frames, the first rgb(" << light.front()[0] << ", "
                               << light.front()[1] << ", " << light.front()[2] << ")";
    if (!shown) shown = next_result(program, 60s);
    ASSERT_TRUE(shown) << program.log();
    EXPECT_EQ(at(*shown, "page"), json::Value(1));
    EXPECT_EQ(at(*shown, "section"), json::Value("dashboard"));
    EXPECT_EQ(at(at(*shown, "state"), "ok"), json::Value(true));
    EXPECT_EQ(at(at(at(at(*shown, "state"), "value"), "runtime"), "watcherStatus"), json::Value("stopped"));
}

// A path typed but not committed, then the window closed to the tray: the close stores it, the
// page and WebKit's processes end, and the tray's Open shows a new page with the path, on Settings.
TEST_F(HiddenPageEndToEnd, AChangeOutlivesTheReleaseAndTheReopenedPageShowsItOnItsSection) {
    TrayHost tray;
    Program program(home_, {}, hidden_page_script("change"));
    std::optional<json::Value> first = next_result(program, 90s);
    ASSERT_TRUE(first) << program.log();
    ASSERT_TRUE(wait_until([&] { return !tray.items().empty(); }, 30s)) << "the indicator did not register";
    std::optional<unsigned long> window = main_window();
    ASSERT_TRUE(window);
    display_.request_close(*window);
    ASSERT_TRUE(wait_until([&] { return !display_.viewable(*window); }, 10s)) << program.log();
    EXPECT_TRUE(wait_until(
        [&] { return json::to_compact(at(stored_settings(home_), "rendererOverridePath")) == "\"/bin/sh\""; },
        10s))
        << program.log();
    EXPECT_TRUE(wait_until([&] { return webkit_helpers_of(program.pid()).empty(); }, 30s))
        << webkit_helpers_of(program.pid()).size() << " of WebKit's processes outlived the page";

    ASSERT_TRUE(tray.click_menu_item("Open Pylo"));
    std::optional<json::Value> again = next_result(program, 90s);
    ASSERT_TRUE(again) << program.log();
    EXPECT_EQ(at(*again, "page"), json::Value(2));
    EXPECT_EQ(at(*again, "section"), json::Value("settings"));
    EXPECT_EQ(at(*again, "path"), json::Value("/bin/sh"));
    EXPECT_TRUE(wait_until([&] { return display_.viewable(*window); }, 10s));
    EXPECT_EQ(main_window(), window) << "the window was made again";
}

// Started minimised, a second start opens the window: one window, one page.
TEST_F(HiddenPageEndToEnd, ASecondStartWhileHiddenOpensTheWindowOnce) {
    TrayHost tray;
    Program first(home_, {"--minimized-to-tray"}, hidden_page_script("report"));
    ASSERT_TRUE(wait_until(
        [&] { return first.log().find("Main window started hidden to tray") != std::string::npos; }, 60s))
        << first.log();
    Program second(home_, {}, "");
    second.set_ends_instance(false);
    EXPECT_TRUE(wait_until([&] { return !second.running(); }, 20s));
    EXPECT_EQ(second.exit_code(), 0);
    std::optional<json::Value> shown = next_result(first, 90s);
    ASSERT_TRUE(shown) << first.log();
    EXPECT_EQ(at(*shown, "page"), json::Value(1));
    EXPECT_FALSE(first.line_starting("PYLO_TEST_", 3s)) << "a second page was made";
    std::optional<unsigned long> window = main_window();
    ASSERT_TRUE(window);
    EXPECT_TRUE(wait_until([&] { return display_.viewable(*window); }, 10s));
    EXPECT_TRUE(first.running());
}

} // namespace
} // namespace pylo::testing
