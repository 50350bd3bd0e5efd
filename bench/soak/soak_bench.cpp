// The soak benchmark (see tests/shell/e2e/soak.h): JOBS render jobs, REPLAYS osu!mania replays
// submitted and REPLAYS osu!taiko replays recorded as ignored, after the warm-up SoakPlan gives,
// through the real program (the test build) on a virtual display and a session bus of its own.
//
//   bench_soak [JOBS [REPLAYS]]       both 1000 by default; REPLAYS as JOBS when only that is given

#include "soak.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

// Set in the copy of this program that runs on its own display.
constexpr const char* kInside = "PYLO_SOAK_ON_ITS_DISPLAY";

// A count of events from the command line, or none when it is not one.
std::optional<int> count_argument(const char* text) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (*end != '\0' || n < 0 || n > 1000000) return std::nullopt;
    return static_cast<int>(n);
}

} // namespace

int main(int argc, char** argv) {
    std::optional<int> jobs = 1000;
    std::optional<int> replays = 1000;
    if (argc > 1) jobs = replays = count_argument(argv[1]);
    if (argc > 2) replays = count_argument(argv[2]);
    if (argc > 3 || !jobs || !replays) {
        std::fprintf(stderr, "usage: %s [JOBS [REPLAYS]]   (render jobs, and replays of each kind; 1000 by default)\n",
                     argv[0]);
        return 2;
    }
    if (!std::getenv(kInside)) {
        // Never the desktop's own display or bus: the program would show its window there, and a
        // running Pylo would take its start over.
        ::setenv(kInside, "1", 1);
        std::string self = "/proc/self/exe";
        std::vector<std::string> args = {"sh",
                                         PYLO_RUN_WITH_XVFB,
                                         PYLO_XVFB,
                                         PYLO_DBUS_RUN_SESSION,
                                         self,
                                         std::to_string(*jobs),
                                         std::to_string(*replays)};
        char resolved[4096];
        const ssize_t n = ::readlink("/proc/self/exe", resolved, sizeof resolved - 1);
        if (n > 0) args[4].assign(resolved, static_cast<std::size_t>(n));
        std::vector<char*> argv_out;
        for (std::string& a : args)
            argv_out.push_back(a.data());
        argv_out.push_back(nullptr);
        ::execv("/bin/sh", argv_out.data());
        std::perror("cannot start the virtual display");
        return 1;
    }
    ::setenv("PYLO_EXECUTABLE", PYLO_PROGRAM, 0);

    pylo::testing::SoakPlan plan;
    plan.jobs = *jobs;
    plan.replays = *replays;
    plan.ignored_replays = *replays;
    plan.replay_batch = 20;
    const auto start = std::chrono::steady_clock::now();
    plan.progress = [start](const std::string& line) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%7.1f s  %s\n", seconds, line.c_str());
        std::fflush(stdout);
    };
    try {
        const pylo::testing::SoakFigures figures = pylo::testing::run_soak(plan);
        std::printf("%s", pylo::testing::describe(figures).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
