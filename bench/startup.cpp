// Program start to the page's first command answered, and the memory the program holds once it has
// started: our program against a minimal GTK 3 + WebKitGTK program showing one page
// (bench/startup/), in the same run, on the same display. Beside each start's time it reads the
// CPU time the program's main process (not WebKit's processes) used until its first command was
// answered. Prints the ratio of the medians last.
//
// The memory is the unique set (the private pages, clean and dirty) of every process of the
// program's process group, that is the program and WebKit's helper processes, summed, a short
// while after the first command was answered.
//
// Needs an X display and a session bus; without DISPLAY it runs itself again under xvfb-run and
// dbus-run-session. Ours is started with a private home folder (kept across runs, as a user's is)
// and its page test hook, whose script returns once the interface has drawn its first page, that
// is once the page's first command (the state snapshot) was answered.

#include <benchmark/benchmark.h>

#include <cstdio>

#if defined(PYLO_PROGRAM) && defined(PYLO_MINIMAL_WEBVIEW)
#include "program_bench.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::map<std::string, std::vector<double>> g_seconds;

using pylo::bench::instance_name_owned;

std::filesystem::path bench_home() { return pylo::bench::bench_home("pylo-bench-startup"); }

// The CPU time the process `pid` has used so far, all its threads (ended ones too), in seconds;
// negative when it cannot be read. The kernel counts it in clock ticks.
double cpu_seconds_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...: utime and stime are the 14th and 15th fields.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i < 14 && rest >> field; ++i) {
    }
    long long utime = 0, stime = 0;
    if (!(rest >> utime >> stime)) return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Starts `exe` in a process group of its own and waits for a line starting with `ready`; the
// seconds from the start to that line, or a negative value when it did not come. `cpu`, when
// given, gets the CPU time the started process (the main process, not WebKit's) had used when the
// line came. `at_ready`, when given, runs once the line has come, while the program still runs
// (its process group is `pid`).
double time_to_line(const std::string& exe, const std::string& ready, bool ours,
                    const std::function<void(pid_t pid)>& at_ready = {}, double* cpu = nullptr) {
    stdfs::path home = bench_home();
    std::vector<std::string> env = pylo::bench::run_environment(home, ours);
    std::vector<char*> envp;
    for (auto& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string arg0 = exe;
    char* argv[] = {arg0.data(), nullptr};

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    Clock::time_point start = Clock::now();
    int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    double seconds = -1;
    std::string buffer;
    Clock::time_point deadline = start + std::chrono::seconds(60);
    while (seconds < 0 && Clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char chunk[4096];
        ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos; buffer.erase(0, nl + 1))
            if (buffer.compare(0, ready.size(), ready) == 0) {
                seconds = std::chrono::duration<double>(Clock::now() - start).count();
                if (cpu) *cpu = cpu_seconds_of(pid);
                break;
            }
    }
    if (seconds >= 0 && at_ready) at_ready(pid);
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    // WebKit's helper processes are in the same group; let them go before the next start.
    for (int i = 0; i < 50 && kill(-pid, 0) == 0; ++i)
        usleep(10'000);
    for (int i = 0; ours && i < 500 && instance_name_owned(); ++i)
        usleep(10'000);
    // The display server and the session bus tidy up after the ended program for a while: the
    // next start should not share the machine with that.
    usleep(250'000);
    return seconds;
}

// The program measured: this build's test program, or another build's named by
// PYLO_BENCH_STARTUP_PROGRAM (to compare two builds on the same floor).
std::string program() {
    const char* other = std::getenv("PYLO_BENCH_STARTUP_PROGRAM");
    return other && *other ? other : PYLO_PROGRAM;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One start of each program per iteration, the floor first, so that a burst of load on the
// machine hits both alike. The iteration's time is ours.
void run_alternating(benchmark::State& state) {
    const std::string floor_ready = "FIRST_COMMAND_ANSWERED";
    const std::string ours_ready = "PYLO_TEST_RESULT";
    // Not counted: the first start of each finds the caches cold and makes our settings.
    if (time_to_line(PYLO_MINIMAL_WEBVIEW, floor_ready, false) < 0 ||
        time_to_line(program(), ours_ready, true) < 0) {
        state.SkipWithError("a program did not answer its first command");
        return;
    }
    for (auto _ : state) {
        double floor_cpu = -1, ours_cpu = -1;
        double floor = time_to_line(PYLO_MINIMAL_WEBVIEW, floor_ready, false, {}, &floor_cpu);
        double ours = time_to_line(program(), ours_ready, true, {}, &ours_cpu);
        if (floor < 0 || ours < 0) {
            state.SkipWithError(floor < 0
                                    ? "the minimal GTK + WebKitGTK program did not answer its first command"
                                    : "pylo did not answer its first command");
            return;
        }
        g_seconds["minimal"].push_back(floor);
        g_seconds["pylo"].push_back(ours);
        g_seconds["minimal_cpu"].push_back(floor_cpu);
        g_seconds["pylo_cpu"].push_back(ours_cpu);
        state.SetIterationTime(ours);
    }
    state.counters["pylo_median_ms"] = median(g_seconds["pylo"]) * 1000;
    state.counters["minimal_median_ms"] = median(g_seconds["minimal"]) * 1000;
    state.counters["pylo_cpu_median_ms"] = median(g_seconds["pylo_cpu"]) * 1000;
    state.counters["minimal_cpu_median_ms"] = median(g_seconds["minimal_cpu"]) * 1000;
}

int runs_from_env(const char* name, int fallback) { return pylo::bench::count_from_env(name, fallback); }

int iterations() { return runs_from_env("PYLO_BENCH_STARTUP_RUNS", 32); }

// ---- memory after start -------------------------------------------------------------------------

// How long the programs run on after the first command before their memory is read: what the
// start set going (the page's other first requests, the tasks started with it) has settled by
// then. The same for both.
constexpr auto kSettle = std::chrono::seconds(2);

// The unique set of one process in KiB: its pages that no other process maps, clean or dirty.
// Negative when the process is gone or cannot be read.
long unique_set_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    if (!in) return -1;
    long total = 0;
    bool seen = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string key;
        long kib = 0;
        fields >> key >> kib;
        if (key == "Private_Clean:" || key == "Private_Dirty:") {
            total += kib;
            seen = true;
        }
    }
    return seen ? total : -1;
}

// The name a process was started under (its first argument, without the folder).
std::string process_name(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string arg0;
    std::getline(in, arg0, '\0');
    std::size_t slash = arg0.rfind('/');
    return slash == std::string::npos ? arg0 : arg0.substr(slash + 1);
}

// Every process of process group `group`, by pid.
std::vector<pid_t> group_members(pid_t group) {
    std::vector<pid_t> members;
    std::error_code ec;
    for (const stdfs::directory_entry& e : stdfs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // pid (comm) state ppid pgrp ...: the name may hold blanks and parentheses.
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0, pgrp = 0;
        rest >> state >> ppid >> pgrp;
        if (pgrp == group) members.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return members;
}

// One reading: the unique set of each process of the group, in MiB by process name (processes of
// one name added up), and the total under "".
using MemoryReading = std::map<std::string, double>;

MemoryReading read_memory(pid_t group) {
    MemoryReading reading;
    reading[""] = 0;
    for (pid_t member : group_members(group)) {
        long kib = unique_set_kib(member);
        if (kib < 0) continue;
        double mib = static_cast<double>(kib) / 1024.0;
        reading[process_name(member)] += mib;
        reading[""] += mib;
    }
    return reading;
}

std::map<std::string, std::vector<MemoryReading>> g_memory;

// The memory of one start, read kSettle after its first command was answered; none when the
// program did not answer.
std::optional<MemoryReading> memory_after_start(const std::string& exe, const std::string& ready, bool ours) {
    std::optional<MemoryReading> reading;
    double seconds = time_to_line(exe, ready, ours, [&reading](pid_t group) {
        std::this_thread::sleep_for(kSettle);
        reading = read_memory(group);
    });
    if (seconds < 0 || !reading || (*reading)[""] <= 0) return std::nullopt;
    return reading;
}

// One start of each per iteration, the floor first, as for the start time. The iteration's time
// is the time to read ours.
void run_memory_alternating(benchmark::State& state) {
    const std::string floor_ready = "FIRST_COMMAND_ANSWERED";
    const std::string ours_ready = "PYLO_TEST_RESULT";
    // Not counted: the first start of each finds the caches cold and makes our settings.
    if (!memory_after_start(PYLO_MINIMAL_WEBVIEW, floor_ready, false) ||
        !memory_after_start(program(), ours_ready, true)) {
        state.SkipWithError("a program did not answer its first command");
        return;
    }
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        std::optional<MemoryReading> floor = memory_after_start(PYLO_MINIMAL_WEBVIEW, floor_ready, false);
        std::optional<MemoryReading> ours = memory_after_start(program(), ours_ready, true);
        if (!floor || !ours) {
            state.SkipWithError(!floor ? "the minimal GTK + WebKitGTK program did not answer its first command"
                                       : "pylo did not answer its first command");
            return;
        }
        g_memory["minimal"].push_back(*floor);
        g_memory["pylo"].push_back(*ours);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

// The median of each process name's readings (a run without that name counts as 0) and of the
// totals.
MemoryReading median_reading(const std::vector<MemoryReading>& readings) {
    MemoryReading names;
    for (const MemoryReading& r : readings)
        for (const auto& [name, mib] : r)
            names[name] = 0;
    for (auto& [name, mib] : names) {
        std::vector<double> values;
        for (const MemoryReading& r : readings) {
            auto it = r.find(name);
            values.push_back(it == r.end() ? 0.0 : it->second);
        }
        mib = median(values);
    }
    return names;
}

std::string reading_text(const MemoryReading& reading) {
    std::string text;
    char buf[160];
    std::snprintf(buf, sizeof buf, "%.1f MB", reading.at(""));
    text = buf;
    std::string parts;
    for (const auto& [name, mib] : reading) {
        if (name.empty()) continue;
        std::snprintf(buf, sizeof buf, "%s%s %.1f", parts.empty() ? "" : ", ", name.c_str(), mib);
        parts += buf;
    }
    return text + " (" + parts + ")";
}

} // namespace

#endif

int main(int argc, char** argv) {
#if defined(PYLO_PROGRAM) && defined(PYLO_MINIMAL_WEBVIEW)
    if (!std::getenv("DISPLAY") && !std::getenv("PYLO_BENCH_STARTUP_NESTED")) {
        setenv("PYLO_BENCH_STARTUP_NESTED", "1", 1);
        std::vector<std::string> args = {"xvfb-run",         "-a", "-s", "-screen 0 1400x1000x24",
                                         "dbus-run-session", "--"};
        args.insert(args.end(), argv, argv + argc);
        std::vector<char*> cargs;
        for (auto& a : args)
            cargs.push_back(a.data());
        cargs.push_back(nullptr);
        execvp("xvfb-run", cargs.data());
        std::fprintf(stderr, "bench_startup: no DISPLAY and no xvfb-run; skipped\n");
        return 0;
    }
    // 32 starts of each: single starts vary by a tenth or more, and a slow one now and then by half.
    benchmark::RegisterBenchmark("startup/minimal_gtk_webkit_then_pylo", run_alternating)
        ->Iterations(iterations())
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    // A few starts of each: the unique set of a start varies by a few per cent only.
    benchmark::RegisterBenchmark("startup/memory/minimal_gtk_webkit_then_pylo", run_memory_alternating)
        ->Iterations(runs_from_env("PYLO_BENCH_STARTUP_MEMORY_RUNS", 5))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    double ours = median(g_seconds["pylo"]);
    double floor = median(g_seconds["minimal"]);
    std::error_code ec;
    stdfs::remove_all(bench_home(), ec);
    double ours_cpu = median(g_seconds["pylo_cpu"]);
    double floor_cpu = median(g_seconds["minimal_cpu"]);
    if (ours > 0 && floor > 0)
        std::printf(
            "program start to the first command answered (medians of %zu starts): pylo %.0f ms, main process "
            "CPU %.0f ms; minimal GTK + WebKitGTK %.0f ms, main process CPU %.0f ms; CPU ratio %.2fx, "
            "ratio %.2fx (target <= 1.1x)\n",
            g_seconds["pylo"].size(), ours * 1000, ours_cpu * 1000, floor * 1000, floor_cpu * 1000,
            floor_cpu > 0 ? ours_cpu / floor_cpu : 0.0, ours / floor);
    if (!g_memory["pylo"].empty() && !g_memory["minimal"].empty()) {
        MemoryReading ours_memory = median_reading(g_memory["pylo"]);
        MemoryReading floor_memory = median_reading(g_memory["minimal"]);
        std::printf("memory after start (unique set of all processes, medians of %zu starts, %lld s after the "
                    "first command):\n  pylo %s\n  minimal GTK + WebKitGTK %s\n",
                    g_memory["pylo"].size(), static_cast<long long>(kSettle.count()),
                    reading_text(ours_memory).c_str(), reading_text(floor_memory).c_str());
        std::printf("memory after start: floor + %.1f MB (target <= floor + 10 MB), ratio %.2fx\n",
                    ours_memory[""] - floor_memory[""], ours_memory[""] / floor_memory[""]);
    }
    return 0;
#else
    (void)argc;
    (void)argv;
    std::printf("bench_startup: built without the program; skipped\n");
    return 0;
#endif
}
