// What the program costs while it waits in the tray and while its window is shown, each against
// the floor of a program of its kind, all in the same run on the same display and session bus:
//
//   hidden: ours started minimised to the tray (as the desktop's autostart starts it), against a
//           GTK 3 program with one AppIndicator icon and a one-item menu and no window
//           (bench/startup/tray_floor.cpp); its memory, and its CPU time and wake-ups while idle;
//   shown:  ours started with its window, against a GTK 3 program with one WebKitGTK view on a
//           small page (bench/startup/minimal_webview.cpp); its memory;
//   open:   from the tray's Open to the page's first command answered, against the floor window's
//           start to its page's first command answered.
//
// A program's own memory is the private dirty pages of it and of every process it started (its
// process tree), which other programs mapping the same libraries do not move, read once it has
// settled (10 s in the tray by default, 3 s after a page's first command). The four runs of each round are
// taken in rotation, so that a burst of load on the machine hits each alike; the medians are printed with the
// ratio last.
//
// A stand-in of the desktop's tray (tests/shell/e2e/tray_host.h) registers the icons. Needs an X
// display and a session bus; without DISPLAY it runs itself again under xvfb-run and
// dbus-run-session. PYLO_BENCH_TRAY_RUNS (rounds, default 3), PYLO_BENCH_TRAY_IDLE_SECONDS (the
// idle reading, default 20), PYLO_BENCH_TRAY_SETTLE_SECONDS (the wait before a reading in the
// tray, default 10) and PYLO_BENCH_TRAY_PROGRAM (another build of the program, to compare builds)
// change the run.

#include <benchmark/benchmark.h>

#include <cstdio>

#if defined(PYLO_PROGRAM) && defined(PYLO_MINIMAL_WEBVIEW) && defined(PYLO_TRAY_FLOOR)
#include "program_bench.h"
#include "tray_host.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <csignal>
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
using namespace std::chrono_literals;

using pylo::bench::instance_name_owned;

// How long a program runs on, once ready, before its memory is read; one waiting in the tray,
// as it does for days, once its start has settled.
constexpr auto kSettle = 3s;
std::chrono::seconds settle_in_tray();

int from_env(const char* name, int fallback) { return pylo::bench::count_from_env(name, fallback); }

std::chrono::seconds settle_in_tray() {
    return std::chrono::seconds(from_env("PYLO_BENCH_TRAY_SETTLE_SECONDS", 10));
}

std::string program() {
    const char* other = std::getenv("PYLO_BENCH_TRAY_PROGRAM");
    return other && *other ? other : PYLO_PROGRAM;
}

stdfs::path bench_home() { return pylo::bench::bench_home("pylo-bench-tray"); }

// ---- the process tree ---------------------------------------------------------------------------

struct ProcStat {
    long ppid = 0;
    double cpu_seconds = 0; // user + system
};

std::optional<ProcStat> proc_stat(const stdfs::path& dir) {
    std::ifstream in(dir / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;)
        fields.push_back(f);
    // After the name: state(0) ppid(1) ... utime(11) stime(12).
    if (fields.size() < 13) return std::nullopt;
    static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return ProcStat{std::stol(fields[1]), (std::stod(fields[11]) + std::stod(fields[12])) / ticks};
}

// `root` and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
    std::map<pid_t, long> parent;
    std::error_code ec;
    for (const stdfs::directory_entry& e : stdfs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (std::optional<ProcStat> s = proc_stat(e.path()))
            parent[static_cast<pid_t>(std::stol(name))] = s->ppid;
    }
    std::vector<pid_t> tree = {root};
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto& [pid, ppid] : parent)
            if (ppid == tree[i]) tree.push_back(pid);
    return tree;
}

long status_field(const stdfs::path& file, const std::string& key) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
    return 0;
}

struct TreeReading {
    double private_dirty_mib = 0;
    double cpu_seconds = 0;
    std::map<std::string, long> switches; // context switches by "pid/tid": the threads' wake-ups
    int processes = 0;
};

TreeReading read_tree(pid_t root) {
    TreeReading r;
    for (pid_t pid : process_tree(root)) {
        const stdfs::path dir = "/proc/" + std::to_string(pid);
        std::ifstream rollup(dir / "smaps_rollup");
        if (!rollup) continue;
        ++r.processes;
        for (std::string line; std::getline(rollup, line);)
            if (line.starts_with("Private_Dirty:"))
                r.private_dirty_mib += std::atol(line.c_str() + 14) / 1024.0;
        if (std::optional<ProcStat> s = proc_stat(dir)) r.cpu_seconds += s->cpu_seconds;
        std::error_code ec;
        for (const stdfs::directory_entry& t : stdfs::directory_iterator(dir / "task", ec))
            r.switches[std::to_string(pid) + "/" + t.path().filename().string()] =
                status_field(t.path() / "status", "voluntary_ctxt_switches:") +
                status_field(t.path() / "status", "nonvoluntary_ctxt_switches:");
    }
    return r;
}

// ---- one run of a program ---------------------------------------------------------------------

class Run {
  public:
    Run(const std::string& exe, std::vector<std::string> args, bool ours) {
        const stdfs::path home = bench_home();
        std::vector<std::string> env = pylo::bench::run_environment(home, ours);
        std::vector<char*> envp;
        for (auto& s : env)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        args.insert(args.begin(), exe);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        started_ = Clock::now();
        const int rc = posix_spawn(&pid_, exe.c_str(), &actions, &attr, argv.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            pid_ = -1;
            close(fds[0]);
            return;
        }
        out_ = fds[0];
        ours_ = ours;
    }
    ~Run() {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            for (int i = 0; i < 50 && kill(-pid_, 0) == 0; ++i)
                usleep(10'000);
            for (int i = 0; ours_ && i < 500 && instance_name_owned(); ++i)
                usleep(10'000);
            // The display server and the bus tidy up after it for a while.
            usleep(250'000);
        }
        if (out_ >= 0) close(out_);
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }

    // When the next line starting with `prefix` came, within `limit`.
    std::optional<Clock::time_point> line(const std::string& prefix, std::chrono::milliseconds limit) {
        const Clock::time_point deadline = Clock::now() + limit;
        for (;;) {
            for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
                const bool match = buffer_.compare(0, prefix.size(), prefix) == 0;
                buffer_.erase(0, nl + 1);
                if (match) return Clock::now();
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (out_ < 0) return std::nullopt;
            // What has come is read even when the time is up.
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) {
                if (left.count() <= 0) return std::nullopt;
                continue;
            }
            char chunk[4096];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool ours_ = false;
    std::string buffer_;
    Clock::time_point started_;
};

// What one round measured; negative where a reading is missing.
struct Idle {
    double cpu_per_minute = -1;
    double switches_per_second = -1;
};
std::map<std::string, std::vector<double>> g_values;
std::map<std::string, int> g_processes;

bool g_recording = true; // off for the warm-up

void record(const std::string& key, double value) {
    if (g_recording && value >= 0) g_values[key].push_back(value);
}

Idle idle_over(pid_t pid, std::chrono::seconds span) {
    const TreeReading before = read_tree(pid);
    std::this_thread::sleep_for(span);
    const TreeReading after = read_tree(pid);
    const double seconds = static_cast<double>(span.count());
    // A thread that ended meanwhile takes its count with it; one that started counts from 0.
    long switches = 0;
    for (const auto& [thread, count] : after.switches) {
        auto was = before.switches.find(thread);
        switches += count - (was == before.switches.end() ? 0 : was->second);
    }
    return Idle{std::max(0.0, (after.cpu_seconds - before.cpu_seconds) * 60.0 / seconds),
                static_cast<double>(switches) / seconds};
}

bool wait_for_new_item(pylo::testing::TrayHost& tray, std::size_t before) {
    const Clock::time_point deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
        if (tray.items().size() > before) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::string g_failure;

void tray_floor_run(pylo::testing::TrayHost& tray, std::chrono::seconds idle) {
    const std::size_t items = tray.items().size();
    Run run(PYLO_TRAY_FLOOR, {}, false);
    if (!run.line("TRAY_READY", 60s) || !wait_for_new_item(tray, items)) {
        g_failure = "the tray floor did not show its icon";
        return;
    }
    std::this_thread::sleep_for(settle_in_tray());
    const TreeReading r = read_tree(run.pid());
    record("tray_floor_mib", r.private_dirty_mib);
    g_processes["tray_floor"] = r.processes;
    const Idle i = idle_over(run.pid(), idle);
    record("tray_floor_cpu", i.cpu_per_minute);
    record("tray_floor_switches", i.switches_per_second);
}

void hidden_run(pylo::testing::TrayHost& tray, std::chrono::seconds idle) {
    const std::size_t items = tray.items().size();
    Run run(program(), {"--minimized-to-tray"}, true);
    if (!wait_for_new_item(tray, items)) {
        g_failure = "pylo did not show its tray icon";
        return;
    }
    std::this_thread::sleep_for(settle_in_tray());
    // A build that makes its page at start answers here; its Open is not timed.
    const bool page_at_start = run.line("PYLO_TEST_RESULT", 0ms).has_value();
    const TreeReading r = read_tree(run.pid());
    record("hidden_mib", r.private_dirty_mib);
    g_processes["hidden"] = r.processes;
    const Idle i = idle_over(run.pid(), idle);
    record("hidden_cpu", i.cpu_per_minute);
    record("hidden_switches", i.switches_per_second);
    if (page_at_start) return;
    const Clock::time_point clicked = Clock::now();
    if (!tray.click_menu_item("Open Pylo")) {
        g_failure = "the tray's Open could not be clicked";
        return;
    }
    const std::optional<Clock::time_point> answered = run.line("PYLO_TEST_RESULT", 60s);
    if (!answered) {
        g_failure = "pylo's page did not answer after the tray's Open";
        return;
    }
    record("open_s", std::chrono::duration<double>(*answered - clicked).count());
}

void window_floor_run() {
    Run run(PYLO_MINIMAL_WEBVIEW, {}, false);
    const std::optional<Clock::time_point> answered = run.line("FIRST_COMMAND_ANSWERED", 60s);
    if (!answered) {
        g_failure = "the minimal GTK + WebKitGTK program did not answer its first command";
        return;
    }
    record("window_floor_start_s", std::chrono::duration<double>(*answered - run.started()).count());
    std::this_thread::sleep_for(kSettle);
    const TreeReading r = read_tree(run.pid());
    record("window_floor_mib", r.private_dirty_mib);
    g_processes["window_floor"] = r.processes;
}

void shown_run() {
    Run run(program(), {}, true);
    if (!run.line("PYLO_TEST_RESULT", 60s)) {
        g_failure = "pylo did not answer its first command";
        return;
    }
    std::this_thread::sleep_for(kSettle);
    const TreeReading r = read_tree(run.pid());
    record("shown_mib", r.private_dirty_mib);
    g_processes["shown"] = r.processes;
}

void run_rounds(benchmark::State& state) {
    pylo::testing::TrayHost tray;
    const std::chrono::seconds idle(from_env("PYLO_BENCH_TRAY_IDLE_SECONDS", 20));
    const std::vector<std::function<void()>> runs = {
        [&] { tray_floor_run(tray, idle); },
        [&] { hidden_run(tray, idle); },
        [&] { window_floor_run(); },
        [&] { shown_run(); },
    };
    // Not counted: the first start of each finds the caches cold (the fonts' cache is made in the
    // home folder the runs share).
    g_recording = false;
    tray_floor_run(tray, 1s);
    hidden_run(tray, 1s);
    window_floor_run();
    shown_run();
    g_recording = true;
    if (!g_failure.empty()) {
        state.SkipWithError(g_failure.c_str());
        return;
    }
    std::size_t round = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        for (std::size_t k = 0; k < runs.size(); ++k) {
            runs[(round + k) % runs.size()]();
            if (!g_failure.empty()) {
                state.SkipWithError(g_failure.c_str());
                return;
            }
        }
        ++round;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

double m(const std::string& key) {
    return median(g_values[key]);
}

} // namespace

#endif

int main(int argc, char** argv) {
#if defined(PYLO_PROGRAM) && defined(PYLO_MINIMAL_WEBVIEW) && defined(PYLO_TRAY_FLOOR)
    if (!std::getenv("DISPLAY") && !std::getenv("PYLO_BENCH_TRAY_NESTED")) {
        setenv("PYLO_BENCH_TRAY_NESTED", "1", 1);
        std::vector<std::string> args = {"xvfb-run",         "-a", "-s", "-screen 0 1400x1000x24",
                                         "dbus-run-session", "--"};
        args.insert(args.end(), argv, argv + argc);
        std::vector<char*> cargs;
        for (auto& a : args)
            cargs.push_back(a.data());
        cargs.push_back(nullptr);
        execvp("xvfb-run", cargs.data());
        std::fprintf(stderr, "bench_tray_and_window: no DISPLAY and no xvfb-run; skipped\n");
        return 0;
    }
    benchmark::RegisterBenchmark("tray_and_window/rounds_of_floors_and_pylo", run_rounds)
        ->Iterations(from_env("PYLO_BENCH_TRAY_RUNS", 3))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    stdfs::remove_all(bench_home(), ec);
    if (m("hidden_mib") < 0 || m("tray_floor_mib") < 0 || m("shown_mib") < 0 || m("window_floor_mib") < 0)
        return 0;
    std::printf("rounds:");
    for (const auto& [key, values] : g_values) {
        std::printf(" %s", key.c_str());
        for (double v : values)
            std::printf(" %.3f", v);
        std::printf(";");
    }
    std::printf("\n");
    std::printf("own memory (private dirty pages of the process tree), medians of %zu rounds:\n",
                g_values["hidden_mib"].size());
    std::printf("  hidden in the tray: pylo %.1f MB (%d processes), tray floor %.1f MB (%d): floor + %.1f MB "
                "(target <= floor + 10 MB)\n",
                m("hidden_mib"), g_processes["hidden"], m("tray_floor_mib"), g_processes["tray_floor"],
                m("hidden_mib") - m("tray_floor_mib"));
    std::printf("  window shown: pylo %.1f MB (%d processes), window floor %.1f MB (%d): floor + %.1f MB "
                "(target <= floor + 10 MB)\n",
                m("shown_mib"), g_processes["shown"], m("window_floor_mib"), g_processes["window_floor"],
                m("shown_mib") - m("window_floor_mib"));
    std::printf(
        "idle in the tray: pylo %.3f s CPU a minute, %.2f wake-ups a second; tray floor %.3f s, %.2f\n",
        m("hidden_cpu"), m("hidden_switches"), m("tray_floor_cpu"), m("tray_floor_switches"));
    if (m("open_s") > 0 && m("window_floor_start_s") > 0)
        std::printf("tray's Open to the first command answered: pylo %.0f ms, window floor's start %.0f ms, "
                    "ratio %.2fx (target <= 1.2x)\n",
                    m("open_s") * 1000, m("window_floor_start_s") * 1000,
                    m("open_s") / m("window_floor_start_s"));
    return 0;
#else
    (void)argc;
    (void)argv;
    std::printf("bench_tray_and_window: built without the program; skipped\n");
    return 0;
#endif
}
