// The program out of descriptors for a moment: every call the page made meanwhile is answered or
// failed, and the calls after it are answered as before.

#include "e2e_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>

namespace pylo::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Shows green over the page (the test's sign that the calls have begun), calls get_app_state every
// 50 ms for 40 s, then waits 10 s for the answers still owed.
constexpr const char* kCallsScript = R"(
const cover = document.createElement('div');
cover.style.cssText = 'position:fixed;inset:0;z-index:2147483647;background:rgb(0,255,0)';
document.body.appendChild(cover);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const call = () => window.webkit.messageHandlers.pylo.postMessage(JSON.stringify({ cmd: 'get_app_state', args: {} }));
const owed = new Set();
const outcome = [];
const started = Date.now();
for (let id = 0; Date.now() - started < 40000; ++id) {
  owed.add(id);
  call().then(
    (r) => { owed.delete(id); outcome[id] = typeof r === 'string' && r.startsWith('{"ok":true') ? 'ok' : 'failed'; },
    () => { owed.delete(id); outcome[id] = 'failed'; });
  await sleep(50);
}
for (let i = 0; i < 200 && owed.size > 0; ++i) await sleep(50);
const last = outcome.slice(-20);
return { sent: outcome.length, owed: owed.size, failed: outcome.filter((o) => o === 'failed').length,
         lastAnswered: last.length === 20 && last.every((o) => o === 'ok') };
)";

// The lowest descriptor number the process has free: as its soft limit, no descriptor is left.
rlim_t lowest_free_descriptor(pid_t pid) {
    std::set<long> used;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        used.insert(std::stol(e.path().filename().string()));
    rlim_t free = 0;
    while (used.count(static_cast<long>(free)))
        ++free;
    return free;
}

TEST_F(ShellEndToEnd, CallsMadeWhileOutOfDescriptorsAreAnsweredOrFailedAndLaterOnesAnswered) {
    Program program(home_, {}, kCallsScript);
    std::optional<unsigned long> window;
    // Out of descriptors while WebKit starts the page, GLib ends the process (it aborts where it
    // cannot make a main context's wake-up pipe): the moments begin once the page calls.
    ASSERT_TRUE(wait_until(
        [&] {
            window = main_window();
            std::optional<std::array<int, 3>> shown = window ? display_.pixel(*window, 40, 40) : std::nullopt;
            return shown && (*shown)[0] < 40 && (*shown)[1] > 215 && (*shown)[2] < 40;
        },
        90s))
        << "the page's calls did not begin";
    struct rlimit before {};
    ASSERT_EQ(::prlimit(program.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
    // A few moments without a spare descriptor while the page calls, each until a call has met it.
    for (int squeeze = 0; squeeze < 4; ++squeeze) {
        struct rlimit none = before;
        none.rlim_cur = lowest_free_descriptor(program.pid());
        ASSERT_EQ(::prlimit(program.pid(), RLIMIT_NOFILE, &none, nullptr), 0);
        std::this_thread::sleep_for(1500ms); // the page calls every 50 ms
        ASSERT_EQ(::prlimit(program.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
        std::this_thread::sleep_for(1500ms);
    }
    std::optional<std::string> result = program.line_starting("PYLO_TEST_RESULT ", 180s);
    ASSERT_TRUE(result) << program.log();
    const json::Value r = json::parse(*result).value();
    ASSERT_TRUE(at(r, "owed").is_number() && at(r, "lastAnswered").is_bool()) << *result;
    EXPECT_EQ(at(r, "owed").as_double(), 0) << *result;
    EXPECT_TRUE(at(r, "lastAnswered").as_bool()) << *result;
    if (at(r, "failed").as_double() == 0) GTEST_SKIP() << "no call of the page met the moments without descriptors";
    EXPECT_TRUE(program.running());
}

} // namespace
} // namespace pylo::testing
