// One render job through the real program: the Server Worker page connects the worker to the
// real Socket.IO peer (which forwards the service's API to the local HTTPS server), the peer
// assigns a REPLAY job, the stand-in renderer renders it, the program uploads the video and
// reports it, and the page then finds the job in the worker history the service answers.

#include "worker_e2e_support.h"

#include "tray_host.h"

#include "support/https_server.h"
#include "support/processes.h"
#include "support/wine_support.h"
#include "platform/windows_programs.h"
#include "tools/ffmpeg_discovery.h"
#include "work/worker/socketio_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pylo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kJobId = "e2e-job-1";

// Connects, then asks for the worker history until the service lists the job (the test scripts
// the history only once the job is complete; until then the service answers 404, an empty list).
constexpr const char* kRenderJobPageScript = R"JS(
const call = async (cmd, args) =>
  JSON.parse(await window.webkit.messageHandlers.pylo.postMessage(JSON.stringify({ cmd, args: args ?? {} })));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const out = {};
out.connect = await call('connect_worker');
const deadline = Date.now() + 50000;
for (;;) {
  out.history = await call('get_worker_history');
  if (out.history.ok && out.history.value.some((e) => e.id === 'e2e-job-1')) break;
  if (Date.now() > deadline) break;
  await sleep(200);
}
out.local = await call('get_history');
return out;
)JS";

class RenderJobEndToEnd : public WorkerShellEndToEnd {
  protected:
    void SetUp() override {
        WorkerShellEndToEnd::SetUp();
        peer.forward_to(server);
        use_service(peer.origin(), peer_certificates().ca_pem, "peer-ca.pem");
        // The job folder goes under the program's temporary folder: keep it inside this run.
        fs::create_directories(home_ / "tmp");
        setenv("TMPDIR", (home_ / "tmp").c_str(), 1);

        // The stand-in renderer (a real short video where Debian's ffmpeg is installed).
        record_dir_ = home_ / "renderer";
        fs::create_directories(record_dir_);
        const fs::path renderer = record_dir_ / "renderer.sh";
        write_renderer("ok");

        ServiceEndpoints endpoints{peer.origin(), peer.api_base()};
        store_registered_pc(endpoints, "desktop:e2e-render", paths_);
        ASSERT_TRUE(modify_config(paths_, endpoints, [&](AppConfig& c) {
                        c.renderer_override_path = renderer.string();
                        return ok();
                    }).ok());
        // FFmpeg and FFprobe answer their probes from the managed folder.
        const fs::path tools = managed_tools_dir(paths_);
        fs::create_directories(tools);
        for (const char* name : {"ffmpeg.exe", "ffprobe.exe"}) {
            std::ofstream(tools / name) << "#!/bin/sh\nexit 0\n";
            fs::permissions(tools / name, fs::perms::owner_all);
        }

        server.on("GET", "/api/v1/servers/me/status",
                  TestReply::json(
                      200, R"({"data":{"registered":true,"status":"ACTIVE","slots":{"slots":2,"total":9},)"
                           R"("worker":{"clientId":"client-1","isOnline":false,"jobsCompleted":0,)"
                           R"("jobsFailed":0,"totalRenderTimeSeconds":0,"name":"Desk PC"}}})"));
        server.on("POST", "/api/v1/servers/me/token",
                  TestReply::json(200, R"({"data":{"token":"e2e-worker-token","clientId":"client-1"}})"));
        server.on("PATCH", "/api/v1/servers/me", TestReply::json(200, "{}"));
        server.on("GET", "/api/v1/files/replay.osr", TestReply::text(200, "replay-bytes"));
        server.on("GET", "/api/v1/files/map.osu", TestReply::text(200, "beatmap-bytes"));
        server.on("PUT", "/api/v1/uploads/e2e-job-1", TestReply::text(200, "ok"));
    }
    void TearDown() override {
        unsetenv("TMPDIR");
        unsetenv("PYLO_TEST_WINE_PREFIX");
        unsetenv("STAND_IN_MODE");
        unsetenv("STAND_IN_RECORD");
        WorkerShellEndToEnd::TearDown();
    }

    // The stand-in renderer in `mode` (see stand_in_renderer.sh).
    void write_renderer(const std::string& mode) {
        const fs::path stand_in = fs::path(PYLO_SOURCE_DIR) / "tests/work/job/stand_in_renderer.sh";
        const fs::path renderer = record_dir_ / "renderer.sh";
        std::ofstream(renderer) << "#!/bin/sh\nSTAND_IN_MODE=" << mode << " STAND_IN_RECORD='"
                                << record_dir_.string() << "' exec '" << stand_in.string() << "' \"$@\"\n";
        fs::permissions(renderer, fs::perms::owner_all);
    }

    // The Windows stand-in renderer through Wine, in the prefix the tests share, with the Windows
    // stand-in FFmpeg as both tools; `mode` as stand_in_renderer.c says.
    void use_windows_renderer(const std::string& mode) {
        const fs::path renderer = record_dir_ / "renderer.exe";
        fs::copy_file(wine_stand_in("stand_in_renderer.exe"), renderer, fs::copy_options::overwrite_existing);
        ServiceEndpoints endpoints{peer.origin(), peer.api_base()};
        ASSERT_TRUE(modify_config(paths_, endpoints, [&](AppConfig& c) {
                        c.renderer_override_path = renderer.string();
                        return ok();
                    }).ok());
        const fs::path tools = managed_tools_dir(paths_);
        for (const char* name : {"ffmpeg.exe", "ffprobe.exe"})
            fs::copy_file(wine_stand_in("stand_in_ffmpeg.exe"), tools / name,
                          fs::copy_options::overwrite_existing);
        setenv("PYLO_TEST_WINE_PREFIX", shared_wine_prefix().c_str(), 1);
        setenv("STAND_IN_MODE", mode.c_str(), 1);
        setenv("STAND_IN_RECORD", record_dir_.c_str(), 1);
    }

    static json::Value replay_job() {
        return json::Value::object()
            .add("id", kJobId)
            .add("attemptId", "attempt-1")
            .add("renderMode", "REPLAY")
            .add("outputUploadUrl", "/api/v1/uploads/e2e-job-1")
            .add("outputStorageKey", "videos/e2e-job-1.mp4")
            .add("maxOutputSizeBytes", 50000000)
            .add("resolution", json::Value::object().add("width", 1280).add("height", 720).add("fps", 60))
            .add("replayUrl", "/api/v1/files/replay.osr")
            .add("beatmapUrl", "/api/v1/files/map.osu");
    }

    HttpsServer server;
    SocketIoPeer peer;
    ProjectPaths paths_;
    fs::path record_dir_;
};

TEST_F(RenderJobEndToEnd, RendersAnAssignedJobAndShowsItInTheWorkerHistory) {
    Program program(home_, {}, kRenderJobPageScript);
    ASSERT_TRUE(peer.wait_for_event("worker:ready", 1, 40s)) << "the worker never got ready; log:\n"
                                                             << program.log();
    peer.emit("job:assigned", replay_job());
    ASSERT_TRUE(peer.wait_for_event("worker:complete", 1, 40s)) << "no worker:complete; log:\n"
                                                                << program.log();

    json::Value complete;
    for (const json::Value& r : peer.records_of("event"))
        if (at(r, "name") == json::Value("worker:complete")) complete = at(r, "args").as_array().front();
    EXPECT_EQ(at(complete, "jobId"), json::Value(kJobId));
    EXPECT_EQ(at(complete, "videoKey"), json::Value("videos/e2e-job-1.mp4"));
    ASSERT_TRUE(at(complete, "fileSize").is_number()) << json::to_compact(complete);
    ASSERT_TRUE(at(complete, "duration").is_number()) << json::to_compact(complete);
    const std::uint64_t size = at(complete, "fileSize").as_unsigned();
    const std::uint64_t duration = at(complete, "duration").as_unsigned();

    std::optional<RecordedRequest> put;
    for (const RecordedRequest& r : server.requests())
        if (r.method == "PUT") put = r;
    ASSERT_TRUE(put.has_value());
    EXPECT_EQ(put->path, "/api/v1/uploads/e2e-job-1");
    EXPECT_EQ(put->header("Authorization"), "Bearer e2e-worker-token");
    EXPECT_EQ(put->header("X-Pylo-Attempt-Id"), "attempt-1");
    EXPECT_EQ(put->body.size(), size);
    // The job's entry in the program's own history is written after worker:complete is sent, and
    // logged after that: the page that finds the job on the service must find the entry too.
    EXPECT_TRUE(wait_until(
        [&] {
            return program.log().find(std::string("Worker job completed ") + kJobId) != std::string::npos;
        },
        30s));

    // The service now lists the job in this PC's worker history.
    server.on(
        "GET", "/api/v1/servers/me/history",
        TestReply::json(200, R"({"data":[{"id":"e2e-job-1","status":"COMPLETED","replayName":"Alice - Song",)"
                             R"("title":"Song [Hard]","difficulty":"Hard","outputSizeBytes":)" +
                                 std::to_string(size) +
                                 R"(,"queuedAt":null,"startedAt":null,)"
                                 R"("completedAt":null,"durationMs":)" +
                                 std::to_string(duration) + R"(,"errorCode":null,"errorMessage":null}]})"));

    std::optional<std::string> result = program.line_starting("PYLO_TEST_RESULT ", 60s);
    ASSERT_TRUE(result) << "no result from the page; log:\n" << program.log();
    Result<json::Value> parsed = json::parse(*result);
    ASSERT_TRUE(parsed.ok()) << *result;
    const json::Value& r = *parsed;

    EXPECT_TRUE(same_json(at(r, "connect"), R"({"ok":true,"value":null})")) << program.log();
    const json::Value& history = at(r, "history");
    ASSERT_EQ(at(history, "ok"), json::Value(true)) << json::to_compact(history);
    ASSERT_TRUE(at(history, "value").is_array());
    ASSERT_EQ(at(history, "value").as_array().size(), 1u) << json::to_compact(history);
    const json::Value& entry = at(history, "value").as_array().front();
    EXPECT_EQ(at(entry, "id"), json::Value(kJobId));
    EXPECT_EQ(at(entry, "status"), json::Value("COMPLETED"));
    EXPECT_EQ(at(entry, "title"), json::Value("Song [Hard]"));
    EXPECT_EQ(at(entry, "outputSizeBytes").as_unsigned(), size);

    // The request carried this PC's machine id, and the program's own activity history has the job.
    bool asked_with_machine = false;
    for (const RecordedRequest& req : server.requests()) {
        auto machine = req.params.find("machineId");
        if (req.path == "/api/v1/servers/me/history" && machine != req.params.end() &&
            machine->second == "desktop:e2e-render")
            asked_with_machine = true;
    }
    EXPECT_TRUE(asked_with_machine);
    EXPECT_NE(json::to_compact(at(r, "local")).find("Worker job completed"), std::string::npos)
        << json::to_compact(at(r, "local"));
    EXPECT_FALSE(fs::exists(home_ / "tmp" / ("pylo-worker-" + std::to_string(::getuid())) / kJobId));
}

// The first page connects the worker and hands back; any later page reports the program's own
// activity history and the state snapshot.
constexpr const char* kAcrossReleasePageScript = R"JS(
const call = async (cmd, args) =>
  JSON.parse(await window.webkit.messageHandlers.pylo.postMessage(JSON.stringify({ cmd, args: args ?? {} })));
if (pyloPage === 1) return { page: 1, connect: await call('connect_worker') };
return { page: pyloPage, local: await call('get_history'), state: await call('get_app_state') };
)JS";

// The worker and the watcher need no page: with the window hidden to the tray and its page
// released, the tray starts the watcher and an assigned job is rendered and reported; the page the
// tray's Open makes then shows both from its first snapshot.
TEST_F(RenderJobEndToEnd, AJobAndTheWatcherRunWhileThePageIsReleased) {
    // An osu!stable installation where the watcher looks by default, and the account it checks.
    fs::create_directories(home_ / ".local/share/osu!/Data/r");
    fs::create_directories(home_ / ".local/share/osu!/Songs");
    server.on("GET", "/api/v1/users/me",
              TestReply::json(200, R"({"data":{"id":"u-1","username":"Alice","role":"USER"}})"));
    setenv("PYLO_TEST_PAGE_RELEASE_MS", "500", 1);
    TrayHost tray;
    Program program(home_, {}, kAcrossReleasePageScript);
    unsetenv("PYLO_TEST_PAGE_RELEASE_MS");
    ASSERT_TRUE(peer.wait_for_event("worker:ready", 1, 60s)) << "the worker never got ready; log:\n"
                                                             << program.log();
    ASSERT_TRUE(program.line_starting("PYLO_TEST_RESULT ", 60s)) << program.log();
    ASSERT_TRUE(wait_until([&] { return !tray.items().empty(); }, 30s)) << "the indicator did not register";
    std::optional<unsigned long> window = main_window();
    ASSERT_TRUE(window);
    display_.request_close(*window);
    ASSERT_TRUE(wait_until([&] { return !display_.viewable(*window); }, 10s)) << program.log();
    ASSERT_TRUE(wait_until([&] { return webkit_helpers_of(program.pid()).empty(); }, 30s))
        << "the page's processes did not end";

    ASSERT_TRUE(tray.click_menu_item("Start Auto Renderer")) << program.log();
    peer.emit("job:assigned", replay_job());
    ASSERT_TRUE(peer.wait_for_event("worker:complete", 1, 60s)) << "no worker:complete; log:\n"
                                                                << program.log();
    ASSERT_TRUE(wait_until(
        [&] {
            return program.log().find(std::string("Worker job completed ") + kJobId) != std::string::npos;
        },
        10s));
    // The tray's start runs beside the job: the watcher runs once it says so.
    ASSERT_TRUE(wait_until(
        [&] { return program.log().find("Auto renderer watcher started") != std::string::npos; }, 60s))
        << program.log();

    ASSERT_TRUE(tray.click_menu_item("Open Pylo"));
    std::optional<std::string> line = program.line_starting("PYLO_TEST_RESULT ", 90s);
    ASSERT_TRUE(line) << program.log();
    Result<json::Value> parsed = json::parse(*line);
    ASSERT_TRUE(parsed.ok()) << *line;
    const json::Value& r = *parsed;
    EXPECT_EQ(at(r, "page"), json::Value(2));
    EXPECT_NE(json::to_compact(at(r, "local")).find("Worker job completed"), std::string::npos)
        << json::to_compact(at(r, "local"));
    const json::Value& runtime = at(at(at(r, "state"), "value"), "runtime");
    EXPECT_EQ(at(runtime, "watcherStatus"), json::Value("running")) << program.log();
    EXPECT_EQ(at(runtime, "workerStatus"), json::Value("connected")) << json::to_compact(runtime);
}

// The program ends with `_exit` on every way out; the renderer leads a process group of its own,
// and none of it may outlive the program.
TEST_F(RenderJobEndToEnd, EndingTheProgramEndsTheRendererItStarted) {
    write_renderer("hang");
    ServiceEndpoints endpoints{peer.origin(), peer.api_base()};
    ASSERT_TRUE(modify_config(paths_, endpoints, [](AppConfig& c) {
                    c.close_to_tray_on_exit = false;
                    return ok();
                }).ok());
    Program program(home_, {}, kRenderJobPageScript);
    ASSERT_TRUE(peer.wait_for_event("worker:ready", 1, 40s)) << "the worker never got ready; log:\n"
                                                             << program.log();
    peer.emit("job:assigned", replay_job());
    ASSERT_TRUE(wait_until([&] { return read_pid(record_dir_ / "child") > 0; }, 40s))
        << "the renderer never started; log:\n"
        << program.log();
    const int leader = read_pid(record_dir_ / "pid");
    const int child = read_pid(record_dir_ / "child");
    ASSERT_GT(leader, 0);
    EXPECT_FALSE(process_gone(leader));

    std::optional<unsigned long> window = main_window();
    ASSERT_TRUE(window);
    display_.request_close(*window);
    EXPECT_TRUE(wait_until([&] { return !program.running(); }, 30s)) << program.log();
    EXPECT_TRUE(wait_until([&] { return process_gone(leader) && process_gone(child); }, 30s))
        << "the renderer outlived the program";
    // Whatever the outcome, nothing of it outlives the test.
    if (!process_gone(leader)) ::kill(-leader, SIGKILL);
    if (child > 0 && !process_gone(child)) ::kill(child, SIGKILL);
}

// A Wayland compositor of the test's own (Debian's Weston, headless), for a program whose
// display goes away.
class OwnWaylandCompositor {
  public:
    explicit OwnWaylandCompositor(const fs::path& dir) : socket_(dir / "wayland-pylo") {
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all);
        const std::string runtime_dir = "XDG_RUNTIME_DIR=" + dir.string();
        std::vector<std::string> env_strings = {runtime_dir};
        for (char** e = environ; *e; ++e) {
            const std::string_view entry = *e;
            if (!entry.starts_with("XDG_RUNTIME_DIR=") && !entry.starts_with("WAYLAND_DISPLAY="))
                env_strings.emplace_back(entry);
        }
        std::vector<char*> envp;
        for (std::string& e : env_strings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = {PYLO_WESTON, "--backend=headless-backend.so", "--socket=wayland-pylo",
                                         "--idle-time=0"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // A group of its own: its helper clients go with it.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        const int rc = posix_spawn(&pid_, PYLO_WESTON, &actions, &attr, argv.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            return;
        }
        // The socket appears once it accepts clients; a loaded machine may take a while.
        if (!wait_until([&] { return fs::exists(socket_); }, 60s)) end();
    }
    ~OwnWaylandCompositor() { end(); }
    OwnWaylandCompositor(const OwnWaylandCompositor&) = delete;
    OwnWaylandCompositor& operator=(const OwnWaylandCompositor&) = delete;

    // The value of WAYLAND_DISPLAY for its clients; empty when it did not start.
    std::string display() const { return pid_ > 0 ? socket_.string() : std::string(); }
    // Ends the compositor at once: its clients lose their connection.
    void end() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    fs::path socket_;
    pid_t pid_ = -1;
};

// Whether `sig` is ignored in process `pid` (its SigIgn mask in /proc).
bool signal_ignored(pid_t pid, int sig) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("SigIgn:")) continue;
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (sig - 1)) & 1;
    }
    return false;
}

// How the program is asked to end from outside during a render job (a signal, or with signal 0
// its display going away), and with which renderer.
struct EndRequest {
    const char* name;
    int signal;
    bool through_wine;
    // A further signal once the quit has begun ending Wine's server, which a wineserver of the
    // test's own holds up: it ends the program at once, by that signal (0: none).
    int second_signal = 0;
    // Started with SIGHUP ignored (nohup), which is sent before the end request and changes nothing.
    bool hup_ignored = false;
    // With signal 0: the display lost is a Wayland compositor's.
    bool wayland = false;
};

class EndRequestEndToEnd : public RenderJobEndToEnd, public ::testing::WithParamInterface<EndRequest> {};

// A desktop session's end or `kill` (SIGTERM), Ctrl-C (SIGINT), a closed terminal (SIGHUP) and
// the X server or the Wayland compositor going away while a render job runs end the program as the tray's
// Quit does: exit code 0, the worker's socket closed at once (the service sees the connection end, long
// before a ping could time out), nothing of the job left running (the renderer's child, and through Wine
// the prefix's server and services), and the log written to its end, the Quit's own line included. A
// further signal while that quit is held up ends the program at once, by that signal, and still leaves
// nothing running; a SIGHUP ignored at start (nohup) stays ignored.
TEST_P(EndRequestEndToEnd, EndsThroughTheNormalQuit) {
    const EndRequest& request = GetParam();
    std::optional<WinePrefixTurn> turn;
    if (request.through_wine) {
        ASSERT_EQ(wine_missing(), "");
        turn.emplace();
        use_windows_renderer("hang");
    } else {
        write_renderer("hang");
    }
    // The display that goes away is one of the test's own.
    std::optional<OwnXServer> own_display;
    std::optional<OwnWaylandCompositor> own_compositor;
    const std::string suite_display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    if (request.signal == 0 && request.wayland) {
        ASSERT_NE(std::string(PYLO_WESTON), "") << "Weston is missing (Debian: apt install weston)";
        own_compositor.emplace(home_ / "compositor");
        ASSERT_FALSE(own_compositor->display().empty()) << "Weston did not start";
        setenv("WAYLAND_DISPLAY", own_compositor->display().c_str(), 1);
        setenv("GDK_BACKEND", "wayland", 1);
    } else if (request.signal == 0) {
        own_display.emplace();
        ASSERT_FALSE(own_display->display().empty()) << "Xvfb gave no display";
        setenv("DISPLAY", own_display->display().c_str(), 1);
    }
    // The Wine server's end held up: every `wineserver -k` while `hold` exists waits (the
    // program's own bound for it is 15 s), whether a job's end or the quit's own runs it; once
    // the test takes `hold` away before the further signal, the end in haste ends the server.
    // Each one waits as a single process, which ends with the thread of the program that started
    // it, so none outlives the program.
    const fs::path wrapper_dir = home_ / "wineserver-hold";
    const std::string suite_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    if (request.second_signal != 0) {
        const std::optional<platform::WineCommands> wine = platform::find_wine();
        ASSERT_TRUE(wine);
        fs::create_directories(wrapper_dir);
        std::ofstream(wrapper_dir / "wineserver")
            << "#!/bin/sh\n"
            << "dir='" << wrapper_dir.string() << "'\n"
            << "if [ \"$1\" = -k ] && [ -e \"$dir/hold\" ]; then : > \"$dir/held\"; exec sleep 120; fi\n"
            << "exec '" << wine->wineserver.string() << "' \"$@\"\n";
        fs::permissions(wrapper_dir / "wineserver", fs::perms::owner_all);
        setenv("PATH", (wrapper_dir.string() + ":" + suite_path).c_str(), 1);
    }
    const std::vector<std::string> launcher =
        request.hup_ignored ? std::vector<std::string>{"/usr/bin/nohup"} : std::vector<std::string>{};
    Program program(home_, {}, kRenderJobPageScript, "PYLO_EXECUTABLE", launcher);
    setenv("DISPLAY", suite_display.c_str(), 1);
    setenv("PATH", suite_path.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("GDK_BACKEND");
    ASSERT_TRUE(peer.wait_for_event("worker:ready", 1, 60s)) << "the worker never got ready; log:\n"
                                                             << program.log();
    peer.emit("job:assigned", replay_job());
    // The renderer runs, and so does a child it started (through Wine, after the prefix's start).
    const fs::path started = record_dir_ / (request.through_wine ? "hanging" : "child");
    ASSERT_TRUE(wait_until([&] { return fs::exists(started); }, 180s)) << "the renderer never started; log:\n"
                                                                       << program.log();
    const int leader = request.through_wine ? 0 : read_pid(record_dir_ / "pid");
    const int child = request.through_wine ? 0 : read_pid(record_dir_ / "child");
    const std::size_t disconnects = peer.records_of("disconnect").size();

    if (request.hup_ignored) {
        // Ignored from the start, and still: a closed terminal does not end it.
        EXPECT_TRUE(signal_ignored(program.pid(), SIGHUP));
        ASSERT_EQ(::kill(program.pid(), SIGHUP), 0);
        EXPECT_FALSE(wait_until([&] { return !program.running(); }, 2s)) << "SIGHUP ended the program";
    }
    if (request.second_signal != 0) std::ofstream(wrapper_dir / "hold") << "";
    if (own_display) {
        own_display->end();
    } else if (own_compositor) {
        own_compositor->end();
    } else {
        ASSERT_EQ(::kill(program.pid(), request.signal), 0);
    }
    const auto sent = std::chrono::steady_clock::now();
    const auto disconnected = [&](const std::vector<json::Value>& records) {
        std::size_t n = 0;
        for (const json::Value& r : records)
            if (at(r, "type") == json::Value("disconnect")) ++n;
        return n > disconnects;
    };
    ASSERT_TRUE(peer.wait_for(disconnected, 15s)) << "the service never saw the worker's socket end; log:\n"
                                                  << program.log();
    const auto seen = std::chrono::steady_clock::now() - sent;
    EXPECT_NE(at(peer.records_of("disconnect").back(), "reason"), json::Value("ping timeout"));
    if (request.second_signal != 0) {
        // The quit is held up ending Wine's server; the further signal ends the program at once,
        // long before the quit's own bound for that end (15 s) would.
        ASSERT_TRUE(wait_until([&] { return fs::exists(wrapper_dir / "held"); }, 60s)) << program.log();
        fs::remove(wrapper_dir / "hold");
        ASSERT_EQ(::kill(program.pid(), request.second_signal), 0);
        EXPECT_TRUE(wait_until([&] { return !program.running(); }, 10s)) << program.log();
        EXPECT_EQ(program.exit_code(), 128 + request.second_signal) << "not ended by the further signal";
    } else {
        EXPECT_TRUE(wait_until([&] { return !program.running(); }, 30s)) << program.log();
        EXPECT_EQ(program.exit_code(), 0) << program.log();
    }
    EXPECT_LT(seen, 15s);

    const std::string marker = home_.filename().string();
    EXPECT_TRUE(eventually_none([&] { return processes_mentioning(marker); }))
        << processes_mentioning(marker).size() << " processes of the job are left";
    if (request.through_wine) {
        EXPECT_TRUE(eventually_none([&] { return wine_processes_for(shared_wine_prefix()); }))
            << "Wine's server or services for the prefix are left";
    } else {
        EXPECT_TRUE(wait_until([&] { return process_gone(leader) && process_gone(child); }, 20s))
            << "the renderer or its child outlived the program";
        if (leader > 0 && !process_gone(leader)) ::kill(-leader, SIGKILL);
        if (child > 0 && !process_gone(child)) ::kill(child, SIGKILL);
    }
    const std::string log = program.log();
    EXPECT_NE(log.find(std::string("Worker job assigned ") + kJobId), std::string::npos) << log;
    EXPECT_NE(log.find("Auto renderer watcher stopped"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, EndRequestEndToEnd,
    ::testing::Values(EndRequest{"Term", SIGTERM, false}, EndRequest{"Int", SIGINT, false},
                      EndRequest{"Hup", SIGHUP, false}, EndRequest{"TermWine", SIGTERM, true},
                      EndRequest{"IntWine", SIGINT, true}, EndRequest{"HupWine", SIGHUP, true},
                      EndRequest{"DisplayLost", 0, false},
                      EndRequest{"WaylandDisplayLost", 0, false, 0, false, true},
                      EndRequest{"TermThenIntWine", SIGTERM, true, SIGINT},
                      EndRequest{"IntThenTermWine", SIGINT, true, SIGTERM},
                      EndRequest{"HupIgnoredAtStart", SIGTERM, false, 0, true}),
    [](const ::testing::TestParamInfo<EndRequest>& info) { return std::string(info.param.name); });

} // namespace
} // namespace pylo::testing
