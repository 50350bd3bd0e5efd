// Program start to the page's first command answered: our program against a minimal GTK 3 +
// WebKitGTK program showing one page (bench/startup/), in the same run, on the same display. Prints
// the ratio of the medians last.
//
// Needs an X display and a session bus; without DISPLAY it runs itself again under xvfb-run and
// dbus-run-session. Ours is started with a private home folder (kept across runs, as a user's is)
// and its page test hook, whose script returns once the interface has drawn its first page, that
// is once the page's first command (the state snapshot) was answered.

#include <benchmark/benchmark.h>

#include <cstdio>

#if defined(PYLO_PROGRAM) && defined(PYLO_MINIMAL_WEBVIEW)
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Waits for the interface's first page (drawn from the first snapshot), then answers. The page is
// watched for, not polled: the answer goes out as soon as the page is in the document, as the
// floor's page answers as soon as it has its reply.
constexpr const char* kReadyScript = R"(
const found = () => document.querySelector('#root .page') !== null;
if (!found())
  await new Promise((resolve) => {
    const seen = new MutationObserver(() => {
      if (found()) {
        seen.disconnect();
        resolve();
      }
    });
    seen.observe(document, { childList: true, subtree: true });
    setTimeout(() => {
      seen.disconnect();
      resolve();
    }, 4000);
  });
return found();
)";

std::map<std::string, std::vector<double>> g_seconds;

// Whether the program's single-instance name is still owned on the session bus: a start while
// the previous run's name is not yet released would hand over to it and end.
bool instance_name_owned() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "jol.pylo.desktop"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

stdfs::path bench_home() {
    static stdfs::path home = [] {
        char tmpl[] = "/tmp/pylo-bench-startup-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        stdfs::path h = tmpl;
        stdfs::create_directories(h / "run");
        stdfs::permissions(h / "run", stdfs::perms::owner_all);
        std::ofstream(h / "ready.js") << kReadyScript;
        return h;
    }();
    return home;
}

// Starts `exe` in a process group of its own and waits for a line starting with `ready`; the
// seconds from the start to that line, or a negative value when it did not come.
double time_to_line(const std::string& exe, const std::string& ready, bool ours) {
    stdfs::path home = bench_home();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.starts_with("HOME=") || entry.starts_with("XDG_") || entry.starts_with("PYLO_")) continue;
        env.push_back(entry);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
    env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    env.push_back("WEBKIT_DISABLE_DMABUF_RENDERER=1");
    if (ours) {
        env.push_back("PYLO_TEST_PAGE_SCRIPT=" + (home / "ready.js").string());
        // The ready script watches for the first page itself; it need not wait for the page's
        // images (the floor's page has none).
        env.push_back("PYLO_TEST_PAGE_SCRIPT_WHEN=committed");
    }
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
                break;
            }
    }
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
        time_to_line(PYLO_PROGRAM, ours_ready, true) < 0) {
        state.SkipWithError("a program did not answer its first command");
        return;
    }
    for (auto _ : state) {
        double floor = time_to_line(PYLO_MINIMAL_WEBVIEW, floor_ready, false);
        double ours = time_to_line(PYLO_PROGRAM, ours_ready, true);
        if (floor < 0 || ours < 0) {
            state.SkipWithError(floor < 0
                                    ? "the minimal GTK + WebKitGTK program did not answer its first command"
                                    : "pylo did not answer its first command");
            return;
        }
        g_seconds["minimal"].push_back(floor);
        g_seconds["pylo"].push_back(ours);
        state.SetIterationTime(ours);
    }
    state.counters["pylo_median_ms"] = median(g_seconds["pylo"]) * 1000;
    state.counters["minimal_median_ms"] = median(g_seconds["minimal"]) * 1000;
}

int iterations() {
    const char* n = std::getenv("PYLO_BENCH_STARTUP_RUNS");
    int runs = n ? std::atoi(n) : 0;
    return runs > 0 ? runs : 32;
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
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    double ours = median(g_seconds["pylo"]);
    double floor = median(g_seconds["minimal"]);
    std::error_code ec;
    stdfs::remove_all(bench_home(), ec);
    if (ours > 0 && floor > 0)
        std::printf(
            "program start to the first command answered: pylo %.0f ms, minimal GTK + WebKitGTK %.0f ms, "
            "ratio %.2fx (target <= 1.2x)\n",
            ours * 1000, floor * 1000, ours / floor);
    return 0;
#else
    (void)argc;
    (void)argv;
    std::printf("bench_startup: built without the program; skipped\n");
    return 0;
#endif
}
