/*
 * Checks the application state that is sent to the page: its members and their order, the form of
 * its values, and how it follows settings, secrets, probes and files on disk. Most tests change
 * the state through the same functions the program uses, or fill the runtime record under its
 * lock, and then build a snapshot and read it as JSON. Others go through the emitting path and
 * look at the recorded events, where snapshots queue behind the ordered writer and may merge. The
 * golden test compares the whole text, so a changed member shows up there too.
 */
#include "state/snapshot.h"
#include "state/preferences_mark.h"

#include "platform/keyring.h"
#include "platform/protect.h"
#include "state/config_store.h"
#include "state/history.h"
#include "state/log.h"
#include "state/managed_state.h"
#include "state/ordered_writer.h"
#include "state/runtime_state.h"
#include "state/secrets.h"
#include "support/keyring_peer.h"
#include "support/recording_app.h"
#include "support/sandbox.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <string_view>

namespace pylo {
namespace {

using testing::RecordingApp;
using testing::Sandbox;

// Keeps the members in their stored order, so a comparison with a list fails on a moved, missing
// or added member alike.
std::vector<std::string> keys_of(const json::Value& v) {
    std::vector<std::string> keys;
    for (const auto& m : v.as_object()) keys.push_back(m.key);
    return keys;
}

class Snapshot : public ::testing::Test {
protected:
    Sandbox box_;
    // Declared after box_ because it is constructed from it; members are destroyed in reverse, so
    // the app goes while its sandbox still exists.
    RecordingApp app_{box_};
    ManagedState& state() { return app_.state(); }
    // Builds anew on each call, so a test sees whatever it changed just before. The result goes
    // through to_json because the tests check the form the page gets, not the C++ fields.
    json::Value snapshot() {
        auto s = build_app_state(app_);
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().display());
        return to_json(s.value());
    }
    // A failed ASSERT here returns from this helper only; the test that called it carries on,
    // already marked as failed.
    void set_user(std::string id) {
        ASSERT_TRUE(modify_config(state(), [&](AppConfig& c) {
                        c.user_id = id;
                        return ok();
                    }).ok());
    }
};

TEST_F(Snapshot, MembersAndOrderOnFreshStart) {
    json::Value s = snapshot();
    EXPECT_EQ(keys_of(s), (std::vector<std::string>{"config", "runtime", "history", "logs", "settingsStores"}));
    const json::Value& r = *s.find("runtime");
    // There is no trayShown in this list. The member appears in the probe test below, which sets a
    // tray_shown probe.
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{
                              "isAuthenticated", "watcherStatus", "osuStableDetected", "replayDirReady",
                              "stableReplayDirReady", "songsDirReady", "osuStableRoot", "replayDir",
                              "stableReplayDir", "songsDir", "lastAutoRendererEvent", "rendererInstalled",
                              "workerStatus", "activeJobId", "benchmark", "lastBenchmark", "ffmpegTools",
                              "preferencesSync", "session"}));
    EXPECT_EQ(*r.find("watcherStatus"), json::Value("stopped"));
    EXPECT_EQ(*r.find("workerStatus"), json::Value("disconnected"));
    // With nothing set, these members are present and null rather than left out, so the page can
    // count on the keys.
    for (const char* k : {"osuStableRoot", "replayDir", "stableReplayDir", "songsDir", "lastAutoRendererEvent",
                          "activeJobId", "benchmark", "lastBenchmark"})
        EXPECT_TRUE(r.find(k)->is_null()) << k;
    for (const char* k : {"isAuthenticated", "osuStableDetected", "replayDirReady", "stableReplayDirReady",
                          "songsDirReady", "rendererInstalled"})
        EXPECT_EQ(*r.find(k), json::Value(false)) << k;
    EXPECT_EQ(keys_of(*r.find("ffmpegTools")),
              (std::vector<std::string>{"directory", "ffmpeg", "ffprobe", "build", "wineFound"}));
    // Only the number of config members is held here. Adding or removing a setting that is sent to
    // the page means changing this count as well as the golden file.
    EXPECT_EQ(keys_of(*s.find("config")).size(), 27u);
}

// Only a PC registered for the account has a service copy that can wait for a change.
TEST_F(Snapshot, PreferencesSyncFollowsTheMarkOnARegisteredPc) {
    auto sync_state = [&] { return json::to_compact(*snapshot().find("runtime")->find("preferencesSync")); };
    ASSERT_TRUE(write_preferences_mark(state().paths, {.pending = true, .reason = "Could not connect"}).ok());
    EXPECT_EQ(sync_state(), R"({"state":"sent","reason":null})") << "not registered here";
    ASSERT_TRUE(modify_config(state(), [&](AppConfig& c) {
                    c.user_id = "u1";
                    c.registered_user_id = "u1";
                    c.is_server = true;
                    return ok();
                }).ok());
    // The mark on disk is the one written before the registration. Only the settings changed, and
    // the answer went from sent to waiting, now with the stored reason.
    EXPECT_EQ(sync_state(), R"({"state":"waiting","reason":"Could not connect"})");
    ASSERT_TRUE(write_preferences_mark(state().paths, {.pending = true, .reason = std::nullopt}).ok());
    EXPECT_EQ(sync_state(), R"({"state":"waiting","reason":null})");
    testing::write_file(preferences_mark_file(state().paths), "{not json");
    EXPECT_EQ(sync_state(), R"({"state":"waiting","reason":null})") << "a record that cannot be read waits";
    ASSERT_TRUE(write_preferences_mark(state().paths, {.pending = false, .reason = std::nullopt}).ok());
    EXPECT_EQ(sync_state(), R"({"state":"sent","reason":null})");
    // The mask drops bits outside the ordinary nine, such as set-user-id, before comparing. What
    // remains has to be 0600: the owner reads and writes, and nobody else has access.
    EXPECT_EQ(std::filesystem::status(preferences_mark_file(state().paths)).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Neither half is enough: a user id without a token is signed out, and so is a stored token once
// the id is only spaces. A refresh token alone serves as the token; no access token is written
// here.
TEST_F(Snapshot, SignedInNeedsTokenAndUser) {
    set_user("u1");
    EXPECT_EQ(*snapshot().find("runtime")->find("isAuthenticated"), json::Value(false));
    ASSERT_TRUE(write_secret(state(), SecretKind::RefreshToken, "r").ok());
    EXPECT_EQ(*snapshot().find("runtime")->find("isAuthenticated"), json::Value(true));
    set_user("   ");
    EXPECT_EQ(*snapshot().find("runtime")->find("isAuthenticated"), json::Value(false));
}

// The kept sign-in as the page shows it: none, usable, or kept but unavailable in this run
// (here its key is the keyring's, and no keyring runs), the keyring's case and text with it.
TEST_F(Snapshot, TheSessionSaysWhetherTheKeptSignInCanBeUsedInThisRun) {
    // With a session bus a keyring might answer, and the KeyringNotRunning case expected below
    // would then depend on the machine.
    if (platform::session_bus_named()) GTEST_SKIP() << "needs a run without a session bus";
    auto session = [&] { return json::to_compact(*snapshot().find("runtime")->find("session")); };
    EXPECT_EQ(session(), R"({"state":"none","code":null,"reason":null})");
    set_user("u1");
    ASSERT_TRUE(write_secret(state(), SecretKind::RefreshToken, "r").ok());
    EXPECT_EQ(session(), R"({"state":"usable","code":null,"reason":null})");

    // A second profile in its own sandbox, because the first one already holds a refresh token
    // that can be read.
    Sandbox other;
    RecordingApp kept(other);
    ASSERT_TRUE(modify_config(kept.state(), [](AppConfig& c) {
                    c.user_id = "u1";
                    return ok();
                }).ok());
    testing::write_keyring_blocks(kept.state().paths);
    auto kept_session = [&] {
        auto s = build_app_state(kept);
        EXPECT_TRUE(s.ok());
        return to_json(s.value().runtime);
    };
    const json::Value r = kept_session();
    // The two members answer different questions: isAuthenticated stays true because a sign-in is
    // stored, while session tells that this run cannot use it. Code that needs the token itself
    // cannot go by isAuthenticated alone.
    EXPECT_EQ(*r.find("isAuthenticated"), json::Value(true)) << "the sign-in is kept";
    const json::Value& unavailable = *r.find("session");
    EXPECT_EQ(*unavailable.find("state"), json::Value("unavailable"));
    EXPECT_EQ(*unavailable.find("code"), json::Value("KeyringNotRunning"));
    // Compared with the message made for the same code, not with a literal, so rewording that text
    // does not break this test.
    EXPECT_EQ(*unavailable.find("reason"),
              json::Value(platform::keyring_error(AppError::Code::KeyringNotRunning).message()));
}

TEST_F(Snapshot, RendererInstalledByOverrideOrBinFolder) {
    auto installed = [&] { return *snapshot().find("runtime")->find("rendererInstalled") == json::Value(true); };
    ASSERT_TRUE(modify_config(state(), [&](AppConfig& c) {
                    // An override of spaces only counts as no override, so the answer depends on
                    // the bin folder, which has no renderer yet.
                    c.renderer_override_path = "   ";
                    return ok();
                }).ok());
    EXPECT_FALSE(installed());
    testing::write_file(state().paths.bin_dir / "pylo.exe", "");
    EXPECT_TRUE(installed());
    // Removed so that the next true can come only from the override and not from the bin folder.
    std::filesystem::remove(state().paths.bin_dir / "pylo.exe");
    std::filesystem::create_directories(box_.path("some-folder"));
    ASSERT_TRUE(modify_config(state(), [&](AppConfig& c) {
                    // The spaces around the path must be trimmed before the disk is asked. An
                    // existing folder is enough here; no program has to be in it.
                    c.renderer_override_path = " " + box_.path("some-folder").string() + " ";
                    return ok();
                }).ok());
    EXPECT_TRUE(installed());
}

TEST_F(Snapshot, NumberFormsOfRuntimeRecords) {
    {
        // The guard lives only inside this block, so the lock is released before the snapshot is
        // built from the same record.
        auto g = state().runtime.lock();
        g->benchmark = BenchmarkProgress{"render", 25.0, "Rendering 0%"};
        // JSON has no NaN, so the upload figure has to come out as null, while the 50.5 before it
        // stays a number.
        g->last_benchmark = BenchmarkResult{1200, 50.5, std::numeric_limits<double>::quiet_NaN(), 20, 1000, "src", 9000,
                                            10.0, 5.0, "GPU"};
        g->active_job_id = "job-1";
        g->last_auto_renderer_event = LastAutoRendererEvent{"r.osr", "t", "d", "skipped"};
    }
    // Compares text rather than parsed values, since the written form matters: a percent of 25.0
    // keeps its decimal, while the whole-number field 1200 has none.
    std::string text = json::to_compact(*snapshot().find("runtime"));
    EXPECT_NE(text.find(R"("lastAutoRendererEvent":{"replayName":"r.osr","title":"t","detail":"d","status":"skipped"})"),
              std::string::npos);
    EXPECT_NE(text.find(R"("activeJobId":"job-1","benchmark":{"phase":"render","percent":25.0,"message":"Rendering 0%"},)"
                        R"("lastBenchmark":{"renderTimeMs":1200,"downloadMbps":50.5,"uploadMbps":null,"latencyMs":20,)"
                        R"("speedTestBytes":1000,"benchmarkSource":"src","maxRenderMs":9000,"minMbps":10.0,)"
                        R"("minUploadMbps":5.0,"gpuName":"GPU"})"),
              std::string::npos)
        << text;
}

TEST_F(Snapshot, OsuStableFolders) {
    auto root = box_.path("osu");
    std::filesystem::create_directories(root / "Data" / "r");
    std::filesystem::create_directories(root / "Songs");
    ASSERT_TRUE(modify_config(state(), [&](AppConfig& c) {
                    c.auto_renderer.osu_stable_path_override = root.string();
                    return ok();
                }).ok());
    const json::Value r = *snapshot().find("runtime");
    // The sandbox may be reached through a symbolic link, so the expected paths are built from the
    // canonical root, the form the snapshot reports.
    EXPECT_EQ(*r.find("osuStableRoot"), json::Value(std::filesystem::canonical(root).string()));
    EXPECT_EQ(*r.find("replayDir"), json::Value((std::filesystem::canonical(root) / "Data" / "r").string()));
    // Only Data/r and Songs were created. The replay folder is therefore found, while the stable
    // one is null and not ready; one missing folder does not hide the others.
    EXPECT_TRUE(r.find("stableReplayDir")->is_null());
    EXPECT_EQ(*r.find("replayDirReady"), json::Value(true));
    EXPECT_EQ(*r.find("stableReplayDirReady"), json::Value(false));
}

TEST_F(Snapshot, FfmpegBuildFollowsTheRendererSetting) {
    auto build = [&] { return *snapshot().find("runtime")->find("ffmpegTools")->find("build"); };
    EXPECT_EQ(build(), json::Value("windows"));
    // The Windows renderer's tools say whether Wine, which runs them, is there.
    box_.set_env("PATH", box_.path("empty").string());
    // PATH now names a single folder in the sandbox that this test puts nothing in, so a Wine
    // installed on the machine is not found.
    EXPECT_EQ(*snapshot().find("runtime")->find("ffmpegTools")->find("wineFound"), json::Value(false));
    // A custom renderer that is not a Windows program runs natively, with the system's FFmpeg.
    testing::write_file(box_.path("renderer/run.sh"), "#!/bin/sh\n");
    ASSERT_TRUE(modify_config(state(), [&](AppConfig& c) {
                    c.renderer_override_path = box_.path("renderer/run.sh").string();
                    return ok();
                }).ok());
    EXPECT_EQ(build(), json::Value("system"));
    // For the system build the member is left out altogether, not sent as false: find gives a null
    // pointer.
    EXPECT_EQ(snapshot().find("runtime")->find("ffmpegTools")->find("wineFound"), nullptr);
}

// The osu!stable and FFmpeg members come from the probes the state was built with.
TEST(SnapshotProbes, MembersComeFromTheStatesProbes) {
    Sandbox box;
    ManagedStateOptions options;
    // The probes hold this list by reference and run whenever a snapshot is built, so it is
    // declared before the app and outlives it.
    std::vector<std::string> asked;
    options.snapshot_probes.osu_stable = [&](const AppConfig& c) {
        asked.push_back("osu " + c.auto_renderer.osu_stable_path_override);
        return OsuStableFacts{.osu_stable_detected = true,
                              .replay_dir_ready = true,
                              .stable_replay_dir_ready = false,
                              .songs_dir_ready = true,
                              .osu_stable_root = "R",
                              .replay_dir = "D",
                              .stable_replay_dir = std::nullopt,
                              .songs_dir = "S"};
    };
    options.snapshot_probes.ffmpeg_tools = [&](const ProjectPaths& paths, const AppConfig& c) {
        asked.push_back("ffmpeg " + c.renderer_override_path);
        return json::Value::object().add("bin", paths.bin_dir.string());
    };
    options.snapshot_probes.tray_shown = [] { return false; };
    RecordingApp app(box, std::move(options));
    ASSERT_TRUE(modify_config(app.state(), [&](AppConfig& c) {
                    c.auto_renderer.osu_stable_path_override = "/games/osu!";
                    c.renderer_override_path = box.path("no-renderer").string();
                    return ok();
                }).ok());
    auto s = build_app_state(app);
    ASSERT_TRUE(s.ok()) << s.error().display();
    // One build asks each probe exactly once, osu!stable first, with the settings as they are at
    // that moment. Building the app and changing its settings asked neither.
    EXPECT_EQ(asked, (std::vector<std::string>{"osu /games/osu!", "ffmpeg " + box.path("no-renderer").string()}));
    // The one-letter folders do not exist, yet they arrive unchanged: what a probe returns is
    // passed on without another look at the disk. rendererInstalled is false because the override
    // names a path that was never created.
    EXPECT_EQ(json::to_compact(to_json(s->runtime)),
              R"({"isAuthenticated":false,"watcherStatus":"stopped","osuStableDetected":true,"replayDirReady":true,)"
              R"("stableReplayDirReady":false,"songsDirReady":true,"osuStableRoot":"R","replayDir":"D",)"
              R"("stableReplayDir":null,"songsDir":"S","lastAutoRendererEvent":null,"rendererInstalled":false,)"
              R"("workerStatus":"disconnected","activeJobId":null,"benchmark":null,"lastBenchmark":null,)"
              R"("ffmpegTools":{"bin":)" +
                  json::to_compact(json::Value(app.state().paths.bin_dir.string())) +
                  R"(},"trayShown":false,"preferencesSync":{"state":"sent","reason":null},"session":{"state":"none","code":null,"reason":null}})");
}

// A state built without probes (low-level tests): no installation and no tools, whatever is on
// disk and in the settings.
TEST(SnapshotProbes, WithoutProbesNothingIsDetected) {
    Sandbox box;
    std::filesystem::create_directories(box.path("osu/Data/r"));
    std::filesystem::create_directories(box.path("osu/Songs"));
    RecordingApp app(box, {}, testing::DefaultProbes::None);
    ASSERT_TRUE(modify_config(app.state(), [&](AppConfig& c) {
                    c.auto_renderer.osu_stable_path_override = box.path("osu").string();
                    return ok();
                }).ok());
    auto s = build_app_state(app);
    ASSERT_TRUE(s.ok()) << s.error().display();
    // Not detected: every flag false, every folder none.
    EXPECT_EQ(s->runtime.osu_stable, OsuStableFacts{});
    EXPECT_EQ(s->runtime.ffmpeg_tools, json::Value::object());
}

TEST_F(Snapshot, HistoryAndLogsTravelInOrder) {
    ASSERT_TRUE(add_history_entry(app_, new_history_entry("render", "a", "d", "started")).ok());
    ASSERT_TRUE(add_history_entry(app_, new_history_entry("render", "b", "d", "started")).ok());
    push_log(app_, "first");
    push_log(app_, "second");
    json::Value s = snapshot();
    // History puts the newest entry first, so b precedes a, while logs keep the order of arrival.
    // The log line is checked by its ending because text is put in front of the message.
    EXPECT_EQ(*s.find("history")->as_array()[0].find("title"), json::Value("b"));
    ASSERT_EQ(s.find("logs")->as_array().size(), 2u);
    EXPECT_TRUE(s.find("logs")->as_array()[1].as_string().ends_with(" second"));
}

// Settings that cannot be parsed make the build fail, and then no event goes out, not even a
// partial one. The tray is still refreshed once, so that step must not depend on a successful
// build.
TEST_F(Snapshot, BrokenSettingsSendNothingButRebuildTray) {
    testing::write_file(state().paths.config_file, "{not json");
    EXPECT_FALSE(build_app_state(app_).ok());
    app_.clear();
    emit_app_state(app_);
    EXPECT_TRUE(app_.events().empty());
    EXPECT_EQ(app_.tray_refreshes(), 1);
}

// Covers both ways to a snapshot, the direct build and the emit, and both places a log line would
// end up, the list in memory and latest.log on disk.
TEST_F(Snapshot, BuildingLogsNothing) {
    (void)snapshot();
    emit_app_state(app_);
    auto g = state().runtime.lock();
    EXPECT_TRUE(g->logs.empty());
    EXPECT_FALSE(std::filesystem::exists(state().paths.logs_dir / "latest.log"));
}

} // namespace
} // namespace pylo

namespace pylo {
namespace {

// The whole snapshot of a fresh profile with every runtime member filled, against a golden file
// (sandbox paths and the machine id replaced by placeholders).
// A source that reports progress for every chunk it reads, while the disk hangs: the snapshots
// of one step merge as they wait (the newest wins), so each step queues one; a status change
// between still reaches the page, and each step's last progress does.
TEST_F(Snapshot, ProgressOfOneStepMergesWhileItWaits) {
    // Marks where this test's events begin, so earlier ones are left out of the list below.
    const std::size_t events_before = app_.events().size();
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::promise<void> started;
    // Keeps the writer busy until release is set, standing in for a hanging disk. The shared
    // future is copied into the task; started is captured by reference and stays alive because
    // this function waits for it.
    state().writer().post([&, gate] {
        started.set_value();
        gate.wait();
    });
    // Without this wait the first snapshots could be queued before the blocking task is running.
    // From here on, whatever is posted has to stay behind it.
    started.get_future().wait();
    for (const char* phase : {"speed", "download", "render", "done"}) {
        for (int i = 0; i < 10000; ++i) {
            // The status changes just before record 5000 of the render step, so 4999 is the last
            // progress recorded while still disconnected. The percent runs from 0 to 99.99 within
            // each step.
            if (std::string_view(phase) == "render" && i == 5000)
                set_worker_status(app_, WorkerConnectionStatus::Connecting);
            set_benchmark_progress(app_, BenchmarkProgress{phase, i / 100.0, fmt::format("{} {}", phase, i)});
        }
    }
    // Four steps of 10,000 records leave at most five entries: one each for speed, download and
    // done, and two for render, which the status change splits. Without merging, the queue would
    // grow with every record.
    EXPECT_LE(state().writer().waiting(), 5u) << "snapshots waiting for 40,000 progress records";
    release.set_value();

    std::vector<std::string> shown;
    const std::vector<testing::RecordedEvent> events = app_.events();
    for (std::size_t i = events_before; i < events.size(); ++i) {
        const testing::RecordedEvent& event = events[i];
        if (event.name != "app:state") continue;
        shown.push_back(event.payload.find("runtime")->find("benchmark")->find("message")->as_string() + " " +
                        event.payload.find("runtime")->find("workerStatus")->as_string());
    }
    // Merging must not reach across a status change or a new step. Were the render entries merged
    // into one, the line with 4999 would be gone, and with it the last state before the connection
    // began.
    EXPECT_EQ(shown, (std::vector<std::string>{"speed 9999 disconnected", "download 9999 disconnected",
                                               "render 4999 disconnected", "render 9999 connecting",
                                               "done 9999 connecting"}));
}

TEST(ProgressKind, FiguresDoNotMakeANewKind) {
    // One pair of progress records and whether they should count as the same step, which is what
    // lets the newer replace the older while waiting.
    struct Case {
        BenchmarkProgress a, b;
        bool same;
    };
    // Figures are ignored wherever they stand, in the percent, in a speed and even in a server's
    // name, so CDN 1 and CDN 2 are one kind. The words and the phase do count: Upload differs from
    // Download at the same 8.4 Mbps, and render differs from done with the same message.
    const Case cases[] = {
        {{"render", 35, "Rendering 0%"}, {"render", 90, "Rendering 100%"}, true},
        {{"speed", 5.5, "Download 9.5 Mbps via Pylo EU"}, {"speed", 15, "Download 120.25 Mbps via Pylo EU"}, true},
        {{"speed", 5.5, "Download 9.5 Mbps via CDN 1"}, {"speed", 5.5, "Download 9.5 Mbps via CDN 2"}, true},
        {{"speed", 5, "Testing real connection speed"}, {"speed", 16, "Testing upload speed"}, false},
        {{"download", 20, "40.0 Mbps down / 0.0 Mbps up"}, {"download", 23, "Downloading benchmark replay"}, false},
        {{"render", 35, "Rendering 1%"}, {"done", 35, "Rendering 1%"}, false},
        {{"speed", 20, "Upload 8.4 Mbps"}, {"speed", 20, "Download 8.4 Mbps"}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(progress_kind(c.a) == progress_kind(c.b), c.same) << c.a.message << " / " << c.b.message;
}

// The stores of the settings a snapshot includes: one more for each store, none for a change
// that failed and stored nothing.
TEST_F(Snapshot, CountsTheSettingsStoresItIncludes) {
    auto stores = [&] { return snapshot().find("settingsStores")->as_unsigned(); };
    // The count need not start at zero, as making the profile may already have stored settings.
    // The test therefore checks the difference from this first value.
    const std::uint64_t first = stores();
    set_user("u1");
    EXPECT_EQ(stores(), first + 1);
    // The callback returns an error, so modify_config must hand back a failure and leave the count
    // where it was.
    EXPECT_FALSE(modify_config(state(), [](AppConfig&) { return Status(AppError::io("disk full")); }).ok());
    EXPECT_EQ(stores(), first + 1);
}

TEST_F(Snapshot, MatchesGoldenFile) {
    {
        // Every value here is fixed, including the time in the log line, so that the text is the
        // same on every run. The block ends the lock before the snapshot is built.
        auto g = state().runtime.lock();
        g->benchmark = BenchmarkProgress{"render", 35.0, "Rendering 0%"};
        g->last_benchmark = BenchmarkResult{61000, 95.25, 40.5, 18, 52428800, "service", 120000, 25.0, 10.0, "GPU"};
        g->active_job_id = "job-1";
        g->last_auto_renderer_event = LastAutoRendererEvent{"replay.osr", "Render started", "detail", "started"};
        g->worker_status = WorkerConnectionStatus::Connecting;
        g->watcher_status = WatcherStatus::Running;
        g->logs.push_back("2026-01-01T00:00:00Z a line");
    }
    box_.set_env("PATH", box_.path("empty").string()); // no Wine, wherever the test runs
    std::string text = json::to_pretty(snapshot());
    // The search goes on behind the inserted text, so a placeholder is never searched again. The
    // text to replace must not be empty: an empty string is found at every position and the loop
    // would not end.
    auto replace_all = [&](const std::string& from, const std::string& to) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    replace_all(box_.root().string(), "$SANDBOX");
    replace_all(load_config(state()).value().machine_id, "$MACHINE_ID");
    // The count differs with what ran before in the same process, so it is replaced together with
    // its key; the bare number could also match elsewhere. No settings may be stored between
    // building the snapshot and this line, or the two counts differ.
    replace_all("\"settingsStores\": " + std::to_string(settings_stores()), "\"settingsStores\": $STORES");
    const std::string golden_path = PYLO_TEST_DATA_DIR "/app_state_golden.json";
    // With this variable set, the file is written first and then compared with itself, so that run
    // passes by design. The change to the golden file has to be read by eye.
    if (std::getenv("PYLO_UPDATE_GOLDEN")) testing::write_file(golden_path, text);
    EXPECT_EQ(text, testing::read_file(golden_path));
}

TEST_F(Snapshot, ALostProtectionKeyMeansSignedOutWithOneLogLine) {
    (void)take_undecryptable_secret_notices();
    set_user("u1");
    ASSERT_TRUE(write_secret(state(), SecretKind::ApiToken, "access").ok());
    ASSERT_TRUE(write_secret(state(), SecretKind::RefreshToken, "refresh").ok());
    ASSERT_TRUE(
        write_secret(state(), SecretKind::DiscordWebhook, "https://discord.com/api/webhooks/1/t").ok());
    EXPECT_EQ(*snapshot().find("runtime")->find("isAuthenticated"), json::Value(true));

    // The key goes (a cleared folder, a restored backup without it); a new one is made later.
    std::filesystem::remove(protection_key_file(state().paths));
    // Removing a file that is not there is no error, so this holds whether or not the profile ever
    // had a key at the earlier path.
    std::filesystem::remove(earlier_protection_key_file(state().paths));
    app_.clear();
    auto config = load_config(state());
    ASSERT_TRUE(config.ok()) << config.error().display();
    // Loading the settings also looks at the webhook secret: a value that cannot be decrypted
    // counts as not set, and the load itself still succeeds.
    EXPECT_FALSE(config->discord.webhook_set);
    json::Value s = snapshot();
    EXPECT_EQ(*s.find("runtime")->find("isAuthenticated"), json::Value(false));
    (void)snapshot();
    std::vector<std::string> lines;
    for (const std::string& m : app_.log_messages())
        if (m.starts_with("Stored secret")) lines.push_back(m);
    auto line = [&](SecretKind kind) {
        return "Stored secret " + std::string(secret_name(kind)) +
               " could not be decrypted; it is treated as absent (its file is kept: " +
               secret_file(state().paths, kind).string() + ")";
    };
    // One settings load and two snapshots have met the unreadable secrets by now, yet each kind is
    // logged once. The equality also fixes the order and the path, which tells the user where the
    // kept file is.
    EXPECT_EQ(lines, (std::vector<std::string>{line(SecretKind::ApiToken), line(SecretKind::RefreshToken),
                                               line(SecretKind::DiscordWebhook)}));

    // Signing in again stores under a new key.
    ASSERT_TRUE(write_secret(state(), SecretKind::ApiToken, "again").ok());
    EXPECT_EQ(*read_secret(state(), SecretKind::ApiToken), std::optional<std::string>("again"));
    // Only the access token was written again, while the refresh token's file still belongs to the
    // lost key. One readable token together with the user id is enough to be signed in.
    EXPECT_EQ(*snapshot().find("runtime")->find("isAuthenticated"), json::Value(true));
}

TEST_F(Snapshot, CutTokenBlocksReadAsSignedOut) {
    set_user("u1");
    ASSERT_TRUE(write_secret(state(), SecretKind::ApiToken, "access").ok());
    ASSERT_TRUE(write_secret(state(), SecretKind::RefreshToken, "refresh").ok());
    const std::string hex = testing::read_file(secret_file(state().paths, SecretKind::ApiToken));
    // Two hex digits make one byte. Cutting one digit leaves an odd length that cannot be decoded,
    // while cutting two leaves valid hex that is a byte short, so it fails only when opened.
    for (std::size_t cut : {std::size_t{1}, std::size_t{2}}) { // odd: not hexadecimal; even: does not open
        SCOPED_TRACE(cut);
        // Both files are cut, since either token alone would still count as signed in. Both get
        // the access token's text, which does not matter here because neither can be read.
        for (SecretKind kind : {SecretKind::ApiToken, SecretKind::RefreshToken})
            testing::write_file(secret_file(state().paths, kind), hex.substr(0, hex.size() - cut));
        (void)take_undecryptable_secret_notices();
        // Cleared in each round, so the path found in the log below comes from this cut and not
        // from the one before.
        app_.clear();
        auto built = build_app_state(app_);
        // A damaged secret does not make the build fail, unlike damaged settings: the snapshot is
        // complete and only says signed out.
        ASSERT_TRUE(built.ok()) << built.error().display();
        EXPECT_FALSE(built->runtime.is_authenticated);
        bool named = false;
        for (const std::string& m : app_.log_messages())
            named = named || m.find(secret_file(state().paths, SecretKind::ApiToken).string()) != std::string::npos;
        EXPECT_TRUE(named);
        // Reading must leave the damaged file exactly as it was, neither deleted nor rewritten.
        EXPECT_EQ(testing::read_file(secret_file(state().paths, SecretKind::ApiToken)), hex.substr(0, hex.size() - cut));
    }
}

} // namespace
} // namespace pylo
