// End to end: a temporary osu!stable installation with a real mapset, its osu!.db and a replay
// already present; the watcher runs with its real pipeline against the local HTTPS service, and
// a matching real replay copied into Data/r is uploaded exactly once.

#include "watch/watcher_start.h"

#include "state/managed_state.h"
#include "state/runtime_state.h"
#include "watch/watcher_stop.h"
#include "watch_fixture.h"

#include <gmock/gmock.h>

#include <atomic>

namespace pylo::testing {
namespace {

namespace stdfs = std::filesystem;

// Runs the whole path once: a replay that appears after the start is matched to its beatmap
// through osu!.db, packed with its mapset, uploaded and recorded in the history.
TEST_F(WatchTest, NewReplayIsUploadedOnceWithItsMapset) {
    sign_in();
    serve_profile();
    server.on("POST", api_path("/client/local-replay"), TestReply::json(201, R"({"jobId":"job-77"})"));
    make_install();
    const stdfs::path osu = add_map(kPiMap, "1 Jinjin - pi", "Jinjin - pi (mapper) [4K Normal].osu");
    write_file(osu.parent_path() / "audio.mp3", std::string(20000, 'a'));
    // The single entry carries the map's MD5 and its real file and folder names, so the replay's
    // beatmap can be found on disk.
    write_file(
        osu_root() / "osu!.db",
        build_osu_db(20210130, {DbEntrySpec{kPiMd5, osu.filename().string(), "1 Jinjin - pi"}}).data());
    const stdfs::path replays = osu_root() / "Data" / "r";
    // This copy is there before the start and has the same bytes as new.osr below, so only the
    // file name can tell which one was uploaded.
    stdfs::copy_file(fixture(kPiReplay), replays / "old.osr");
    change_config([this](AppConfig& c) { c.auto_renderer.osu_stable_path_override = osu_root().string(); });

    std::atomic<bool> ended{false};
    ScanLoopOptions options;
    // Only on_end is set, which leaves the real processing in place. It captures a local variable
    // by reference, so the test waits for ended before it returns.
    options.on_end = [&] { ended = true; };
    const Status started = run(start_auto_renderer_watcher(*app, std::move(options)));
    ASSERT_TRUE(started.ok()) << started.error().display();
    EXPECT_TRUE(logged("Loaded osu!.db beatmap index with 1 entries"));

    stdfs::copy_file(fixture(kPiReplay), replays / "new.osr");
    ASSERT_TRUE(wait_until([&] { return requests_to(api_path("/client/local-replay")) == 1; }));
    // The history entry is written after the service has answered, so seeing the request is not
    // enough.
    ASSERT_TRUE(wait_until([&] { return !history().empty(); }));
    // Leaves time for a second, unwanted upload to show up before the requests are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const auto uploads = server.requests();
    std::size_t count = 0;
    for (const RecordedRequest& r : uploads) {
        // The server also records other requests, such as the one for the profile, and these must
        // not be counted.
        if (r.path != api_path("/client/local-replay")) continue;
        ++count;
        ASSERT_NE(r.part("replay"), nullptr);
        EXPECT_EQ(r.part("replay")->filename, "new.osr");
        EXPECT_EQ(r.part("replay")->content, read_file(fixture(kPiReplay)));
        ASSERT_NE(r.part("mapset"), nullptr);
        write_file(box.path("received.osz"), r.part("mapset")->content);
        const CommandOutput tested =
            run_command("unzip -t " + shell_quote(box.path("received.osz").string()));
        EXPECT_EQ(tested.status, 0) << tested.output;
        EXPECT_EQ(r.part("beatmapMd5")->content, kPiMd5);
    }
    EXPECT_EQ(count, 1u);

    const auto entries = history();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].status, "started");
    EXPECT_EQ(entries[0].kind, "render");
    EXPECT_THAT(entries[0].detail, ::testing::EndsWith(" | Render job job-77."));
    EXPECT_TRUE(archives_left().empty());

    ASSERT_TRUE(stop_auto_renderer_watcher(*app).ok());
    EXPECT_TRUE(logged("Auto renderer watcher stopped"));
    // The loop ends on its own time after the stop, so its end is polled for.
    EXPECT_TRUE(wait_until([&] { return ended.load(); }));
    EXPECT_EQ(app->state().runtime.lock()->watcher_status, WatcherStatus::Stopped);
}

} // namespace
} // namespace pylo::testing
