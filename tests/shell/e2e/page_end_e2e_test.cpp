// The ends the program survives or ends by: the display going away with input queued, while the
// page's web process starts, or under a pointer resting on a changing page, ends the program at
// once through its exit path, every time; the page's web process ending makes a new page in a
// shown window, only lets the page go in a hidden one, and stops after three ends within a
// minute; a second start hands over before it makes anything.

#include "e2e_support.h"
#include "records/json.h"
#include "tray_host.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pylo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string first_line_of(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The program's web processes (not its network process).
std::vector<pid_t> web_processes_of(pid_t pid) {
    std::vector<pid_t> found;
    for (pid_t helper : webkit_helpers_of(pid))
        if (first_line_of("/proc/" + std::to_string(helper) + "/comm").starts_with("WebKitWebProces"))
            found.push_back(helper);
    return found;
}

// ---- the display's loss --------------------------------------------------------------------

// What the program is doing when its display goes away.
enum class AtTheLoss { KeysQueued, WebProcessStarting, PointerOnChangingPage };

struct DisplayLoss {
    const char* name;
    AtTheLoss at;
};

// Each run's page: a title that changes every few milliseconds over the whole page (WebKit sets
// the view's tooltip from it under the pointer), or nothing.
constexpr const char* kChangingTitleScript =
    "let n = 0; setInterval(() => { document.body.title = 'progress ' + (++n); "
    "document.body.dataset.n = String(n); }, 5); return { page: pyloPage };";
constexpr const char* kQuietScript = "return { page: pyloPage };";

constexpr int kLossRuns = 8;

class DisplayLossEndToEnd : public ShellEndToEnd, public ::testing::WithParamInterface<DisplayLoss> {};

// Each run on a display of the run's own: the display goes away, and the program ends at once
// through its exit path (exit code 0, the quit's own log line, no WebKit process left), never by a
// signal or an abort, run after run.
TEST_P(DisplayLossEndToEnd, EndsThroughTheExitPathEveryTime) {
    const DisplayLoss& loss = GetParam();
    const std::string suite_display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    int passed = 0;
    for (int run = 0; run < kLossRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        const fs::path home = home_ / ("run" + std::to_string(run));
        fs::create_directories(home);
        OwnXServer server;
        ASSERT_FALSE(server.display().empty()) << "Xvfb gave no display";
        setenv("DISPLAY", server.display().c_str(), 1);
        std::optional<XDisplay> display;
        display.emplace();
        std::optional<Program> program;
        program.emplace(home, std::vector<std::string>{},
                        loss.at == AtTheLoss::PointerOnChangingPage ? kChangingTitleScript : kQuietScript);
        setenv("DISPLAY", suite_display.c_str(), 1);
        ASSERT_TRUE(display->ok());

        if (loss.at == AtTheLoss::WebProcessStarting) {
            // The moment the page's web process is there, it is still starting.
            ASSERT_TRUE(wait_until([&] { return !web_processes_of(program->pid()).empty(); }, 60s))
                << program->log();
        } else {
            ASSERT_TRUE(next_result(*program, 90s)) << program->log();
            std::optional<unsigned long> window;
            ASSERT_TRUE(wait_until(
                [&] { return (window = display->find_window("Pylo")) && display->viewable(*window); }, 30s));
            if (loss.at == AtTheLoss::KeysQueued) {
                ASSERT_TRUE(display->queue_key_presses(*window, 2));
            } else {
                ASSERT_TRUE(display->rest_pointer_on(*window));
                std::this_thread::sleep_for(std::chrono::milliseconds(200 + 150 * run));
            }
        }
        display.reset();
        const pid_t pid = program->pid();
        server.end();
        ASSERT_TRUE(wait_until([&] { return !program->running(); }, 30s)) << program->log();
        EXPECT_EQ(program->exit_code(), 0) << "ended by signal " << program->exit_code() - 128
                                           << " (exit codes past 128 are signals); log:\n"
                                           << program->log();
        EXPECT_TRUE(wait_until([&] { return webkit_helpers_of(pid).empty(); }, 20s));
        if (loss.at != AtTheLoss::WebProcessStarting) {
            EXPECT_NE(program->log().find("Auto renderer watcher stopped"), std::string::npos)
                << "the quit did not run; log:\n"
                << program->log();
        }
        if (program->exit_code() == 0) ++passed;
        program.reset();
    }
    RecordProperty("runs_passed", passed);
    EXPECT_EQ(passed, kLossRuns);
}

INSTANTIATE_TEST_SUITE_P(Runs, DisplayLossEndToEnd,
                         ::testing::Values(DisplayLoss{"KeysQueued", AtTheLoss::KeysQueued},
                                           DisplayLoss{"WebProcessStarting", AtTheLoss::WebProcessStarting},
                                           DisplayLoss{"PointerOnChangingPage", AtTheLoss::PointerOnChangingPage}),
                         [](const ::testing::TestParamInfo<DisplayLoss>& info) { return std::string(info.param.name); });

// ---- the web process's end -----------------------------------------------------------------

std::string page_end_script() {
    std::string script = read_text(PYLO_HIDDEN_PAGE_SCRIPT);
    const std::string mark = "PYLO_FIRST";
    script.replace(script.find(mark), mark.size(), "'change'");
    return script;
}

bool kill_web_process(pid_t program) {
    std::vector<pid_t> web = web_processes_of(program);
    if (web.size() != 1) return false;
    return ::kill(web.front(), SIGKILL) == 0;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A shown window whose web process is killed gets a new page at once, on the section it was on.
TEST_F(ShellEndToEnd, AWebProcessKilledWhileShownIsReplacedByANewPageOnItsSection) {
    Program program(home_, {}, page_end_script());
    std::optional<json::Value> first = next_result(program, 90s);
    ASSERT_TRUE(first) << program.log();
    ASSERT_TRUE(kill_web_process(program.pid())) << "no single web process";
    std::optional<json::Value> again = next_result(program, 90s);
    ASSERT_TRUE(again) << program.log();
    EXPECT_EQ(at(*again, "page"), json::Value(2));
    EXPECT_EQ(at(*again, "section"), json::Value("settings"));
    // The new page's bridge answers.
    EXPECT_EQ(at(at(*again, "state"), "ok"), json::Value(true)) << json::to_compact(*again);
    EXPECT_TRUE(wait_until(
        [&] {
            return program.log().find("The page's web process ended (it crashed); the page was opened again") !=
                   std::string::npos;
        },
        10s))
        << program.log();
    EXPECT_TRUE(program.running());
    std::optional<unsigned long> window = main_window();
    ASSERT_TRUE(window);
    EXPECT_TRUE(display_.viewable(*window));
}

// A hidden window's page only goes; the next open makes one.
TEST_F(ShellEndToEnd, AWebProcessKilledWhileHiddenOnlyLetsThePageGo) {
    TrayHost tray;
    Program program(home_, {}, page_end_script());
    ASSERT_TRUE(next_result(program, 90s)) << program.log();
    ASSERT_TRUE(wait_until([&] { return !tray.items().empty(); }, 30s)) << "the indicator did not register";
    std::optional<unsigned long> window = main_window();
    ASSERT_TRUE(window);
    display_.request_close(*window);
    ASSERT_TRUE(wait_until([&] { return !display_.viewable(*window); }, 10s)) << program.log();
    ASSERT_TRUE(kill_web_process(program.pid())) << "no single web process";
    ASSERT_TRUE(wait_until(
        [&] {
            return program.log().find("The page's web process ended (it crashed); the hidden window's page was let go") !=
                   std::string::npos;
        },
        20s))
        << program.log();
    EXPECT_FALSE(program.line_starting("PYLO_TEST_", 3s)) << "a page was made for the hidden window";
    EXPECT_TRUE(web_processes_of(program.pid()).empty());
    EXPECT_FALSE(display_.viewable(*window));

    ASSERT_TRUE(tray.click_menu_item("Open Pylo"));
    std::optional<json::Value> again = next_result(program, 90s);
    ASSERT_TRUE(again) << program.log();
    EXPECT_EQ(at(*again, "page"), json::Value(2));
    EXPECT_EQ(at(*again, "section"), json::Value("settings"));
}

// Three ends within a minute: no fourth page, and the program says so and runs on; opening the
// window again tries once more, and Ctrl+Q still quits.
TEST_F(ShellEndToEnd, ThreeWebProcessEndsInARowStopTheReopening) {
    TrayHost tray;
    Program program(home_, {}, page_end_script());
    ASSERT_TRUE(next_result(program, 90s)) << program.log();
    ASSERT_TRUE(wait_until([&] { return !tray.items().empty(); }, 30s)) << "the indicator did not register";
    for (int page = 2; page <= 3; ++page) {
        ASSERT_TRUE(kill_web_process(program.pid())) << "no single web process";
        std::optional<json::Value> again = next_result(program, 90s);
        ASSERT_TRUE(again) << program.log();
        EXPECT_EQ(at(*again, "page"), json::Value(page));
    }
    ASSERT_TRUE(kill_web_process(program.pid())) << "no single web process";
    ASSERT_TRUE(wait_until(
        [&] {
            return program.log().find("for the third time within a minute; the page is not opened again") !=
                   std::string::npos;
        },
        20s))
        << program.log();
    EXPECT_FALSE(program.line_starting("PYLO_TEST_", 3s)) << "a fourth page was made";
    EXPECT_TRUE(web_processes_of(program.pid()).empty());
    EXPECT_EQ(count_of(program.log(), "the page was opened again"), 2u) << program.log();
    std::optional<unsigned long> window = main_window();
    ASSERT_TRUE(window);
    EXPECT_TRUE(display_.viewable(*window));

    ASSERT_TRUE(tray.click_menu_item("Open Pylo"));
    std::optional<json::Value> tried = next_result(program, 90s);
    ASSERT_TRUE(tried) << program.log();
    EXPECT_EQ(at(*tried, "page"), json::Value(4));

    ASSERT_TRUE(display_.press_control(*window, 'q'));
    ASSERT_TRUE(wait_until([&] { return !program.running(); }, 30s)) << program.log();
    EXPECT_EQ(program.exit_code(), 0);
}

// ---- a second start ------------------------------------------------------------------------

// Whether the process has the window's module (and so WebKit) mapped.
bool maps_the_window_module(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("pylo-window.so") != std::string::npos) return true;
    return false;
}

// A second start that would show its window hands over to the running one before it loads
// the window's module: it never starts WebKit.
TEST_F(ShellEndToEnd, ASecondStartHandsOverBeforeItMakesAWindow) {
    Program first(home_, {}, page_end_script());
    ASSERT_TRUE(next_result(first, 90s)) << first.log();
    Program second(home_, {}, "");
    second.set_ends_instance(false);
    bool mapped = false;
    const pid_t pid = second.pid();
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < limit && second.running()) {
        mapped = mapped || maps_the_window_module(pid);
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_FALSE(second.running());
    EXPECT_EQ(second.exit_code(), 0);
    EXPECT_FALSE(mapped) << "the second start loaded the window's module";
    EXPECT_TRUE(wait_until(
        [&] { return first.log().find("Pylo was started again; showing the main window") != std::string::npos; },
        20s))
        << first.log();
    EXPECT_TRUE(first.running());
}

} // namespace
} // namespace pylo::testing
