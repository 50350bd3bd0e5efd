// A soak run of the real program (see soak.h).

#include "soak.h"

#include "e2e_support.h"
#include "osu/osu_files.h"
#include "records/app_config.h"
#include "records/endpoints.h"
#include "state/config_store.h"
#include "state/history.h"
#include "state/paths.h"
#include "state/secrets.h"
#include "support/https_server.h"
#include "support/sandbox.h"
#include "tools/ffmpeg_discovery.h"
#include "work/worker/socketio_peer.h"
#include "worker_e2e_support.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

namespace pylo::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// prepare() puts all three into the osu!.db entry and also names the set's folder and the map's
// file under Songs from the last two, so the database and the disk stay in agreement.
constexpr const char* kPiMd5 = "570c730970513ca195c38f89e21d893f";
constexpr const char* kPiSet = "1 Jinjin - pi";
constexpr const char* kPiMapName = "Jinjin - pi (Soak) [4K Normal].osu";

// Connects the worker and starts the Auto Renderer, then hands back both replies.
constexpr const char* kSoakPageScript = R"JS(
const call = async (cmd, args) =>
  JSON.parse(await window.webkit.messageHandlers.pylo.postMessage(JSON.stringify({ cmd, args: args ?? {} })));
const out = {};
out.connect = await call('connect_worker');
out.watcher = await call('start_watcher');
return out;
)JS";

// Finds the first `key` in the text and reads the number behind it: strtol skips the blanks and
// stops at the unit, so "RssAnon:   20480 kB" gives 20480. A missing key gives -1, which the
// callers take as a process that has ended. The key carries its colon, so that the digits follow
// it directly.
long status_kib(const std::string& status, std::string_view key) {
    const std::size_t at = status.find(key);
    if (at == std::string::npos) return -1;
    return std::strtol(status.c_str() + at + key.size(), nullptr, 10);
}

std::string mib(long kib) { return fmt::format("{:.1f} MiB", static_cast<double>(kib) / 1024.0); }

std::string reading_text(const ProcessReading& r) {
    return fmt::format("anonymous memory {}, {} descriptors, {} threads", mib(r.anonymous_kib), r.descriptors,
                       r.threads);
}

// Sets environment variables for the run and restores them after it.
class ScopedEnvironment {
  public:
    void set(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        // The old value is copied before setenv, which may invalidate the pointer from getenv. An
        // unset variable is kept as nullopt, apart from one set to an empty string.
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        // Newest first, so a name set twice gets back its first value: unset, then "1", then "2"
        // saves nullopt and "1", and going backwards restores "1" and then unsets it.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class SoakRun {
  public:
    explicit SoakRun(const SoakPlan& plan) : plan_(plan) {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/pylo-soak-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("cannot make the soak's home folder");
        home_ = tmpl;
        // The program is given the peer's origin, while the HTTP replies are registered on
        // server_; this joins the two.
        peer_.forward_to(server_);
        // Uploaded videos and submitted replays are counted, not kept.
        server_.keep_bodies(false);
    }
    ~SoakRun() {
        // The program works inside home_, so it goes before the folder is removed. The error code
        // keeps a failed removal from throwing out of the destructor. The environment is restored
        // after this body, when the members are destroyed.
        program_.reset();
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    // Sets the stage, starts the program, warms it up and then measures one kind of event after
    // another. prepare() must come first, because the program finds its account, renderer and
    // service through the files and variables made there. Whatever goes wrong on the way ends the
    // run with an exception.
    SoakFigures run() {
        prepare();
        program_.emplace(home_, std::vector<std::string>{}, kSoakPageScript);
        const std::optional<std::string> result = program_->line_starting("PYLO_TEST_RESULT ", 120s);
        if (!result) fail("the page gave no result");
        Result<json::Value> replies = json::parse(*result);
        if (!replies.ok() || at(at(*replies, "connect"), "ok") != json::Value(true) ||
            at(at(*replies, "watcher"), "ok") != json::Value(true))
            fail("the page could not connect the worker or start the Auto Renderer: " + *result);
        // The first ready event must be in before any job is sent: run_jobs() clears the records
        // and takes the next worker:ready as the end of its job, so a late first one would be
        // mistaken for it.
        if (!peer_.wait_for_event("worker:ready", 1, 60s)) fail("the worker never got ready");

        tell("warming up");
        // The warm-up takes the same paths as the phases below, so that one-time costs such as
        // filled caches fall before the first reading and not into the growth per event.
        write_replays(Kind::Mania, plan_.warm_up_replays);
        write_replays(Kind::Taiko, plan_.warm_up_ignored_replays);
        run_jobs(plan_.warm_up_jobs);
        SoakFigures figures;
        figures.warmed_up = settled();
        tell("warmed up: " + reading_text(figures.warmed_up));

        // Each phase starts from the reading that ended the one before, the first from the
        // warm-up's, so their order decides which phase bears any lasting growth.
        phase(figures, "render job", plan_.jobs, [this](int n) { run_jobs(n); });
        phase(figures, "osu!mania replay submitted", plan_.replays,
              [this](int n) { write_replays(Kind::Mania, n); });
        phase(figures, "osu!taiko replay ignored", plan_.ignored_replays,
              [this](int n) { write_replays(Kind::Taiko, n); });
        figures.end = figures.phases.empty() ? figures.warmed_up : figures.phases.back().after;
        // JavaScriptCore's collector helpers and GLib's workers start when work comes and end
        // some seconds after it: the threads at the end are counted once they have had that time.
        figures.end.threads = threads_at_rest(figures.warmed_up.threads);
        if (!program_->running()) fail("the program ended");
        return figures;
    }

  private:
    enum class Kind { Mania, Taiko };

    [[noreturn]] void fail(const std::string& why) {
        // program_ is still empty while prepare() runs, and there is no log to add then.
        throw std::runtime_error("soak: " + why + "; the program's log:\n" + (program_ ? program_->log() : ""));
    }

    void tell(const std::string& line) {
        if (plan_.progress) plan_.progress(line);
    }

    // Runs `events` events through `run` and stores the settled readings on both sides. With 25
    // events the step is 2, giving twelve steps of 2 and a last one of 1; with fewer than 10 the
    // step is 1. For replays a step also caps the batch: 40 events make steps of 4, even if
    // plan_.replay_batch is 10.
    void phase(SoakFigures& figures, std::string name, int events, const std::function<void(int)>& run) {
        SoakPhase p{std::move(name), events, figures.phases.empty() ? figures.warmed_up : figures.phases.back().after,
                    {}};
        // In steps, so that a person watching sees it move.
        const int step = std::max(1, events / 10);
        for (int done = 0; done < events;) {
            const int n = std::min(step, events - done);
            run(n);
            done += n;
            // This reading is only for the progress line; the phase's result comes from settled()
            // below.
            const ProcessReading now = read_process(program_->pid());
            tell(fmt::format("{}: {}/{}, {}", p.name, done, events, mib(now.anonymous_kib)));
        }
        p.after = settled();
        figures.phases.push_back(std::move(p));
    }

    void prepare() {
        // The job folders go under the program's temporary folder: keep them inside this run.
        fs::create_directories(home_ / "tmp");
        const fs::path ca = home_ / "peer-ca.pem";
        std::ofstream(ca) << peer_certificates().ca_pem;
        // These must be set before the program starts, since a running process does not see later
        // changes to its parent's environment.
        environment_.set("PYLO_TEST_SERVICE_ORIGIN", peer_.origin());
        environment_.set("PYLO_TEST_SERVICE_CA_FILE", ca.string());
        environment_.set("TMPDIR", (home_ / "tmp").string());

        // The stand-in renderer. Every job hands in the same video, made once (a real short one
        // where Debian's ffmpeg is installed): making one per job would be most of the run.
        const fs::path record = home_ / "renderer";
        fs::create_directories(record);
        const fs::path stand_in = fs::path(PYLO_SOURCE_DIR) / "tests/work/job/stand_in_renderer.sh";
        const fs::path video = home_ / "video.mp4";
        const std::string make_video = "STAND_IN_MODE=ok '" + stand_in.string() + "' --out '" + video.string() +
                                       "' >/dev/null 2>&1";
        if (std::system(make_video.c_str()) != 0) throw std::runtime_error("soak: the stand-in made no video");
        const fs::path renderer = record / "renderer.sh";
        std::ofstream(renderer) << "#!/bin/sh\nSTAND_IN_MODE=ok STAND_IN_VIDEO='" << video.string()
                                << "' STAND_IN_RECORD='" << record.string() << "' exec '" << stand_in.string()
                                << "' \"$@\"\n";
        fs::permissions(renderer, fs::perms::owner_all);

        // osu!stable with the pi mapset in Songs and in its osu!.db.
        osu_root_ = home_ / "osu!";
        fs::create_directories(osu_root_ / "Data" / "r");
        const fs::path set = osu_root_ / "Songs" / kPiSet;
        fs::create_directories(set);
        fs::copy_file(osu_fixture("maps/mania/pi_4k.osu"), set / kPiMapName);
        write_file(set / "audio.mp3", std::string(4000, 'a'));
        write_file(osu_root_ / "osu!.db", build_osu_db(20210130, {DbEntrySpec{kPiMd5, kPiMapName, kPiSet}}).data());
        mania_replay_ = read_file(osu_fixture("replays/mania/pi__lxLucasxl.osr"));
        taiko_replay_ = read_file(osu_fixture("replays/other/taiko__syaron105.osr"));

        // A signed-in account whose PC is registered, in the program's own folders.
        const ServiceEndpoints endpoints{peer_.origin(), peer_.api_base()};
        Result<ProjectPaths> made = create_project_dirs(project_paths_under(home_ / ".config", home_ / ".local/share"));
        if (!made.ok()) throw std::runtime_error("soak: " + made.error().display());
        paths_ = *made;
        // The ids here must match the replies registered below: user u-1 in users/me, client-1 in
        // the status and token replies.
        const Result<AppConfig> configured = modify_config(paths_, endpoints, [&](AppConfig& c) {
            c.machine_id = "desktop:soak";
            c.user_id = "u-1";
            c.username = "Alice";
            c.user_role = "USER";
            c.is_server = true;
            c.registered_user_id = "u-1";
            c.server_client_id = "client-1";
            c.server_status = "ACTIVE";
            c.server_name = "Desk PC";
            // The page script connects the worker itself, and run() checks the reply to that call.
            c.connect_worker_on_launch = false;
            c.renderer_override_path = renderer.string();
            c.auto_renderer.osu_stable_path_override = osu_root_.string();
            return ok();
        });
        if (!configured.ok()) throw std::runtime_error("soak: " + configured.error().display());
        const Status token = write_secret(paths_, SecretKind::ApiToken, access_token_for_an_hour());
        if (!token.ok()) throw std::runtime_error("soak: " + token.error().display());
        // FFmpeg and FFprobe answer their probes from the managed folder.
        const fs::path tools = managed_tools_dir(paths_);
        fs::create_directories(tools);
        for (const char* name : {"ffmpeg.exe", "ffprobe.exe"}) {
            // Shell scripts in spite of their .exe names: Linux goes by the #! line and the
            // execute permission, not by the extension.
            std::ofstream(tools / name) << "#!/bin/sh\nexit 0\n";
            fs::permissions(tools / name, fs::perms::owner_all);
        }

        server_.on("GET", "/api/v1/users/me",
                   TestReply::json(200, R"({"data":{"id":"u-1","username":"Alice","role":"USER"}})"));
        server_.on("GET", "/api/v1/servers/me/status",
                   TestReply::json(
                       200, R"({"data":{"registered":true,"status":"ACTIVE","slots":{"slots":2,"total":9},)"
                            R"("worker":{"clientId":"client-1","isOnline":false,"jobsCompleted":0,)"
                            R"("jobsFailed":0,"totalRenderTimeSeconds":0,"name":"Desk PC"}}})"));
        server_.on("POST", "/api/v1/servers/me/token",
                   TestReply::json(200, R"({"data":{"token":"soak-worker-token","clientId":"client-1"}})"));
        server_.on("PATCH", "/api/v1/servers/me", TestReply::json(200, "{}"));
        // The paths of these two and of the upload below are the ones job() hands out, so they
        // change together.
        server_.on("GET", "/api/v1/files/replay.osr", TestReply::text(200, "replay-bytes"));
        server_.on("GET", "/api/v1/files/map.osu", TestReply::text(200, "beatmap-bytes"));
        server_.on("PUT", "/api/v1/uploads/soak", TestReply::text(200, "ok"));
        server_.on("POST", "/api/v1/client/local-replay", [this](const RecordedRequest&) {
            ++submissions_;
            return TestReply::json(201, R"({"jobId":"soak-render"})");
        });
    }

    // The number makes the id, the attempt and the storage key differ from job to job; all else is
    // the same, so each job costs the program about the same.
    static json::Value job(int n) {
        const std::string id = "soak-job-" + std::to_string(n);
        return json::Value::object()
            .add("id", id)
            .add("attemptId", "attempt-" + std::to_string(n))
            .add("renderMode", "REPLAY")
            .add("outputUploadUrl", "/api/v1/uploads/soak")
            .add("outputStorageKey", "videos/" + id + ".mp4")
            .add("maxOutputSizeBytes", 50000000)
            .add("resolution", json::Value::object().add("width", 1280).add("height", 720).add("fps", 60))
            .add("replayUrl", "/api/v1/files/replay.osr")
            .add("beatmapUrl", "/api/v1/files/map.osu");
    }

    // One job after another: each is assigned once the worker said it is ready again.
    void run_jobs(int count) {
        for (int i = 0; i < count; ++i) {
            // The count runs on over the whole run: after a warm-up of 3 jobs the first measured
            // one is soak-job-3.
            const int n = jobs_++;
            // Cleared before the job is sent, or the worker:ready of the previous job would end
            // the wait at once.
            peer_.clear_records();
            peer_.emit("job:assigned", job(n));
            const bool ready = peer_.wait_for(
                [](const std::vector<json::Value>& records) {
                    for (const json::Value& r : records)
                        if (at(r, "type") == json::Value("event") && at(r, "name") == json::Value("worker:ready"))
                            return true;
                    return false;
                },
                120s);
            if (!ready) fail(fmt::format("job {} never ended", n));
            // Being ready again does not prove success, so the completion is looked for
            // separately. The records hold only what came since the clearing above, so an earlier
            // job's completion cannot count for this one.
            const std::vector<std::string> names = peer_.event_names();
            if (std::find(names.begin(), names.end(), "worker:complete") == names.end())
                fail(fmt::format("job {} did not complete", n));
        }
    }

    // Writes `count` replays into Data/r, `plan_.replay_batch` at once, each batch handled before
    // the next: the osu!mania ones submitted, the osu!taiko ones in the history as ignored.
    void write_replays(Kind kind, int count) {
        // At least 1, because with a batch of 0 the loop below would never advance.
        const int batch = std::max(1, plan_.replay_batch);
        for (int done = 0; done < count;) {
            const int n = std::min(batch, count - done);
            std::vector<std::string> names;
            for (int i = 0; i < n; ++i) {
                // The counters are never reset, so each file gets a new name, although the bytes
                // are the same for every replay of a kind.
                const int index = kind == Kind::Mania ? mania_written_++ : taiko_written_++;
                names.push_back(fmt::format("soak-{}-{}.osr", kind == Kind::Mania ? "mania" : "taiko", index));
                write_file(osu_root_ / "Data" / "r" / names.back(),
                           kind == Kind::Mania ? mania_replay_ : taiko_replay_);
            }
            done += n;
            // Submissions are compared as totals of the whole run: with 4 replays from the warm-up
            // and a batch of 3, the wait is for 7. Ignored replays are looked up by name in the
            // history instead.
            const bool handled = kind == Kind::Mania
                                     ? wait_until([&] { return submissions_.load() >= mania_written_; }, 120s)
                                     : wait_until([&] { return all_ignored(names); }, 120s);
            if (!handled) fail(fmt::format("replays {} .. {} were never handled", names.front(), names.back()));
        }
    }

    // Whether the history records every replay of `names` as ignored.
    bool all_ignored(const std::vector<std::string>& names) {
        Result<std::vector<HistoryEntry>> history = read_history(paths_);
        // A failed read counts as "not yet", so the caller's wait tries again.
        if (!history.ok()) return false;
        for (const std::string& name : names) {
            const bool found = std::any_of(history->begin(), history->end(), [&](const HistoryEntry& e) {
                return e.title == name && e.status == "ignored";
            });
            if (!found) return false;
        }
        return true;
    }

    // The main process's threads once they are no more than `target`, or after 30 s.
    int threads_at_rest(int target) {
        int threads = 0;
        // The result of the wait is not used: on a timeout the last count is returned as it is,
        // and the figures show the extra threads.
        wait_until(
            [&] {
                const ProcessReading now = read_process(program_->pid());
                if (now.anonymous_kib < 0) fail("the program ended");
                threads = now.threads;
                return threads <= target;
            },
            30s);
        return threads;
    }

    // The main process once its memory has stopped moving: every page message sent, every
    // snapshot taken in by the page (a second with less than 64 KiB between its readings).
    ProcessReading settled() {
        // Holds the last ten readings, taken 100 ms apart. Readings between 50000 and 50064 KiB
        // count as settled, 50065 would not. After 30 s the newest reading is returned even if the
        // memory still moves, so a steady leak cannot hang the run.
        std::deque<ProcessReading> window;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            window.push_back(read_process(program_->pid()));
            if (window.back().anonymous_kib < 0) fail("the program ended");
            if (window.size() > 10) window.pop_front();
            if (window.size() == 10) {
                const auto [low, high] = std::minmax_element(
                    window.begin(), window.end(),
                    [](const ProcessReading& a, const ProcessReading& b) { return a.anonymous_kib < b.anonymous_kib; });
                if (high->anonymous_kib - low->anonymous_kib <= 64 || std::chrono::steady_clock::now() > deadline)
                    return window.back();
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    SoakPlan plan_;
    fs::path home_;
    fs::path osu_root_;
    ProjectPaths paths_;
    // Members are destroyed in reverse order, so the variables are restored only after the
    // program, the peer and the server are gone.
    ScopedEnvironment environment_;
    HttpsServer server_;
    SocketIoPeer peer_;
    std::optional<Program> program_;
    std::string mania_replay_;
    std::string taiko_replay_;
    // Atomic because the server's handler may count on another thread than the one waiting in
    // write_replays().
    std::atomic<int> submissions_{0};
    int jobs_ = 0;
    int mania_written_ = 0;
    int taiko_written_ = 0;
};

} // namespace

ProcessReading read_process(pid_t pid) {
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    const std::string status = read_text(proc / "status");
    ProcessReading r;
    r.anonymous_kib = status_kib(status, "RssAnon:");
    r.threads = static_cast<int>(status_kib(status, "Threads:"));
    std::error_code ec;
    r.descriptors = 0;
    // Each entry of the folder is one open descriptor. An error, on opening or midway, ends the
    // loop and turns the count into -1 rather than leaving a partial one.
    for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec))
        ++r.descriptors;
    if (ec) r.descriptors = -1;
    return r;
}

// Growth from 51200 to 52224 KiB over 100 events gives 10.24. The result is negative if memory
// shrank, and 0 for a phase without events, which avoids a division by zero.
double SoakPhase::kib_per_event() const {
    if (events <= 0) return 0;
    return static_cast<double>(after.anonymous_kib - before.anonymous_kib) / events;
}

SoakFigures run_soak(const SoakPlan& plan) {
    // A local object, so the program is ended and its home folder removed before the caller gets
    // the figures, or the exception.
    SoakRun run(plan);
    return run.run();
}

std::string describe(const SoakFigures& f) {
    std::string out = "after the warm-up: " + reading_text(f.warmed_up) + "\n";
    for (const SoakPhase& p : f.phases)
        out += fmt::format("{}: {} events, anonymous memory {} -> {}\n", p.name, p.events, mib(p.before.anonymous_kib),
                           mib(p.after.anonymous_kib));
    out += "at the end: " + reading_text(f.end) + "\n";
    out += "growth per event after the warm-up:";
    for (const SoakPhase& p : f.phases)
        out += fmt::format(" {:.1f} KiB per {};", p.kib_per_event(), p.name);
    // Turns the semicolon after the last phase into the closing line feed.
    out.back() = '\n';
    return out;
}

} // namespace pylo::testing
