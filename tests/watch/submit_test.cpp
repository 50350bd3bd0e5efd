// The local replay upload against a local HTTPS service that records the multipart parts, and
// the reading of every kind of answer.

#include "watch/submit.h"

#include "osu/md5_file.h"
#include "state/managed_state.h"
#include "support/io_thread_file_calls.h"
#include "watch_fixture.h"

#include <gmock/gmock.h>

namespace pylo::testing {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each test starts from a signed-in client, a mapset of two files (pi.osu and a 5000-byte
// audio.mp3) and one replay. A test sets the service's reply, runs the submission to its end with
// submit(), then compares what the service received with the client's history, log and leftover
// archives.
class SubmitTest : public WatchTest {
  protected:
    void SetUp() override {
        WatchTest::SetUp();
        stable = make_install();
        sign_in();
        osu = add_map("maps/mania/pi_4k.osu", "1 Jinjin - pi", "pi.osu");
        write_file(osu.parent_path() / "audio.mp3", std::string(5000, 'm'));
        // The apostrophe, double quotes and semicolon have a meaning in a shell or a multipart
        // header, so this name shows whether it arrives whole.
        replay = osu_root() / "Data" / "r" / "player's \"odd\" name;.osr";
        stdfs::copy_file(fixture("replays/mania/pi__lxLucasxl.osr"), replay);
    }

    LocalReplaySubmission submission() {
        LocalReplaySubmission s;
        // The trailing slash is deliberate: the request path must still come out as
        // /api/v1/client/local-replay, without a doubled slash.
        s.api_url = server.url("/api/v1/");
        s.access_token = "access-1";
        s.replay_path = replay;
        // The blanks around this id and the next must be trimmed: the service has to receive
        // "preset-9" and "skin-3".
        s.preset_id = "  preset-9 ";
        s.skin_id = " skin-3 ";
        s.file_name = replay.filename().string();
        s.beatmap_title = "Jinjin - pi [4K Normal]";
        s.base_detail = "4K | 28 LN | 61 notes | Player lxLucasxl";
        s.reason = std::string(kWatcherSubmitReason);
        s.summary = ReplaySummary{kPiMd5, 1234, 567, 100.0};
        s.beatmap.md5 = kPiMd5;
        s.beatmap.osu_path = osu;
        s.resolution = Resolution::P1080;
        s.songs_dir = stable.songs_dir;
        return s;
    }

    // The submission is moved into the coroutine, so every call needs its own; the overload
    // without arguments builds a new one.
    Status submit(LocalReplaySubmission s) { return run(submit_local_replay(*app, std::move(s))); }
    Status submit() { return submit(submission()); }
    void answer(TestReply reply) { server.on("POST", api_path("/client/local-replay"), std::move(reply)); }

    OsuStablePaths stable;
    stdfs::path osu;
    stdfs::path replay;
};

TEST_F(SubmitTest, SendsTheStreamedPartsInOrderAndRecordsTheJob) {
    answer(TestReply::json(201, R"({"jobId":"abc"})"));
    ASSERT_TRUE(submit().ok());

    const RecordedRequest request = server.last_request();
    EXPECT_EQ(request.path, api_path("/client/local-replay"));
    EXPECT_EQ(request.header("Authorization"), "Bearer access-1");
    std::vector<std::string> names;
    // The names are collected in the order of arrival, and ElementsAre then fails on a wrong order
    // as well as on a missing or extra part.
    for (const RecordedPart& p : request.parts)
        names.push_back(p.name);
    EXPECT_THAT(names, ElementsAre("replay", "mapset", "beatmapMd5", "replayOriginalName", "skinId",
                                   "resolution", "presetId", "beatmapId", "beatmapSetId"));
    const RecordedPart* replay_part = request.part("replay");
    // part() gives null for a part that was not sent, so the fatal assertion has to come before
    // the pointer is used.
    ASSERT_NE(replay_part, nullptr);
    // libcurl escapes the quotes of a file name (as HTML forms do), so the part header holds.
    EXPECT_EQ(replay_part->filename, "player's %22odd%22 name;.osr");
    EXPECT_EQ(replay_part->content_type, "application/octet-stream");
    EXPECT_EQ(replay_part->content, read_file(replay));
    const RecordedPart* mapset = request.part("mapset");
    ASSERT_NE(mapset, nullptr);
    // The archive is named after the beatmap title, made fit for a file name: in "Jinjin - pi [4K
    // Normal]" the opening bracket becomes an underscore and the closing one disappears before
    // ".osz".
    EXPECT_EQ(mapset->filename, "Jinjin - pi _4K Normal.osz");
    EXPECT_EQ(mapset->content_type, "application/octet-stream");
    // The uploaded archive is a valid ZIP with the set's two files.
    write_file(box.path("received.osz"), mapset->content);
    // unzip -t checks the CRC of each entry and prints its name, so one run proves that the
    // archive is whole and shows what it contains.
    const CommandOutput listed = run_command("unzip -t " + shell_quote(box.path("received.osz").string()));
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_THAT(listed.output, HasSubstr("audio.mp3"));
    EXPECT_THAT(listed.output, HasSubstr("pi.osu"));

    EXPECT_EQ(request.part("beatmapMd5")->content, kPiMd5);
    // This is the body of a form field and not a header parameter, so here the quotes arrive
    // unescaped, unlike in the replay part's file name.
    EXPECT_EQ(request.part("replayOriginalName")->content, "player's \"odd\" name;.osr");
    EXPECT_EQ(request.part("skinId")->content, "skin-3");
    EXPECT_EQ(request.part("resolution")->content, "p1080");
    EXPECT_EQ(request.part("presetId")->content, "preset-9");
    EXPECT_EQ(request.part("beatmapId")->content, "1234");
    EXPECT_EQ(request.part("beatmapSetId")->content, "567");
    // Plain fields carry no content type of their own; the two file parts do.
    EXPECT_TRUE(request.part("skinId")->content_type.empty());

    const auto entries = history();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, "render");
    EXPECT_EQ(entries[0].status, "started");
    EXPECT_EQ(entries[0].title, "Jinjin - pi [4K Normal]");
    // The detail is base_detail followed by " | Render job ", the jobId of the answer and a full
    // stop.
    EXPECT_EQ(entries[0].detail, "4K | 28 LN | 61 notes | Player lxLucasxl | Render job abc.");
    EXPECT_FALSE(entries[0].url.has_value());
    EXPECT_TRUE(logged("Auto render using local replay and mapset from Songs for Jinjin - pi [4K Normal] "
                       "(local replay file detected by watcher)"));
    EXPECT_TRUE(logged("Auto render started for Jinjin - pi [4K Normal]"));
    EXPECT_TRUE(archives_left().empty());
    // The event is copied out, so the checks below do not need the runtime state's lock.
    auto last = app->state().runtime.lock()->last_auto_renderer_event;
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->replay_name, "Jinjin - pi [4K Normal]");
    EXPECT_EQ(last->status, "started");
}

TEST_F(SubmitTest, OptionalPartsLeftOut) {
    answer(TestReply::json(200, "{}"));
    LocalReplaySubmission s = submission();
    // An id of blanks counts as not set once trimmed. The two ids then differ: presetId is left
    // out, while skinId is still sent as "default".
    s.preset_id = "   ";
    s.skin_id = "  ";
    // Zero and negative numbers both mean that the id is unknown, so neither part may be sent.
    s.summary.beatmap_id = 0;
    s.summary.beatmap_set_id = -1;
    ASSERT_TRUE(submit(std::move(s)).ok());
    const RecordedRequest request = server.last_request();
    EXPECT_EQ(request.part("presetId"), nullptr);
    EXPECT_EQ(request.part("beatmapId"), nullptr);
    EXPECT_EQ(request.part("beatmapSetId"), nullptr);
    EXPECT_EQ(request.part("skinId")->content, "default");
    EXPECT_EQ(request.part("resolution")->content, "p1080");
}

TEST_F(SubmitTest, AnswerTable) {
    // A set detail_end marks an answer that counts as success; nullopt marks a failure whose whole
    // display text must equal error.
    struct Case {
        TestReply reply;
        std::optional<std::string> detail_end; // success: the detail's ending
        std::string error;                     // failure: the display text
    };
    const std::string path = "/api/v1/client/local-replay";
    // The less obvious rows: a top-level jobId of null still hides the nested one, and an empty
    // jobId counts as none. Any 2xx body without a usable id is "Upload accepted.". A 404 with an
    // empty body means the endpoint is missing, but a 404 with a message is an ordinary failure. A
    // body of blanks adds no message, and 599 has no standard reason phrase.
    const Case cases[] = {
        {TestReply::json(201, R"({"jobId":"abc"})"), " | Render job abc.", ""},
        {TestReply::json(200, R"({"data":{"jobId":"nested"}})"), " | Render job nested.", ""},
        {TestReply::json(200, R"({"jobId":null,"data":{"jobId":"nested"}})"), " | Upload accepted.", ""},
        {TestReply::json(200, R"({"jobId":""})"), " | Upload accepted.", ""},
        {TestReply::text(200, ""), " | Upload accepted.", ""},
        {TestReply::text(202, "queued"), " | Upload accepted.", ""},
        {TestReply::text(404, ""), std::nullopt,
         "process error: auto-render submit endpoint is unavailable on the current backend (" + path +
             " returned 404)"},
        {TestReply::json(404, R"({"error":{"message":"gone"}})"), std::nullopt,
         "process error: auto-render submit failed (" + path + " 404 Not Found): gone"},
        {TestReply::json(400, R"({"message":"bad skin"})"), std::nullopt,
         "process error: auto-render submit failed (" + path + " 400 Bad Request): bad skin"},
        {TestReply::text(500, " \n\t "), std::nullopt,
         "process error: auto-render submit failed (" + path + " 500 Internal Server Error)"},
        {TestReply::text(502, "  upstream down \n"), std::nullopt,
         "process error: auto-render submit failed (" + path + " 502 Bad Gateway): upstream down"},
        {TestReply::text(599, ""), std::nullopt,
         "process error: auto-render submit failed (" + path + " 599 <unknown status code>)"},
    };
    for (const Case& c : cases) {
        // One reply is queued for each submission, so the answers are used in table order.
        server.enqueue(c.reply);
        const Status result = submit();
        if (c.detail_end) {
            ASSERT_TRUE(result.ok()) << result.error().display();
            const auto entries = history();
            ASSERT_FALSE(entries.empty());
            // The history grows from case to case, so this relies on the newest entry being first.
            EXPECT_THAT(entries[0].detail, ::testing::EndsWith(*c.detail_end));
        } else {
            ASSERT_FALSE(result.ok()) << c.error;
            EXPECT_EQ(result.error().display(), c.error);
        }
        EXPECT_TRUE(archives_left().empty());
    }
}

// A 401 makes the client refresh its session but not send the upload again: the service sees one
// refresh and one upload, and the caller gets an error that asks for a retry. No history entry is
// written.
TEST_F(SubmitTest, RejectedSessionIsRefreshedAndFails) {
    answer(TestReply::text(401, "expired"));
    server.on("POST", api_path("/auth/refresh"),
              TestReply::json(200, R"({"data":{"accessToken":")" + test_jwt_expiring_in(3600) +
                                       R"(","refreshToken":"refresh-2"}})"));
    const Status result = submit();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "authentication error: session refreshed; retry the action");
    EXPECT_TRUE(logged("Desktop API rejected the current session; refreshing desktop session"));
    EXPECT_EQ(requests_to(api_path("/auth/refresh")), 1u);
    EXPECT_EQ(requests_to(api_path("/client/local-replay")), 1u);
    EXPECT_TRUE(history().empty());
    EXPECT_TRUE(archives_left().empty());
}

TEST_F(SubmitTest, TransportFailureAndPackingFailureLeaveNoArchive) {
    LocalReplaySubmission unreachable = submission();
    // Nothing is expected to listen on port 1 of the loopback address, so the connection itself
    // fails and no HTTP answer exists to be read.
    unreachable.api_url = "https://127.0.0.1:1/api/v1";
    const Status sent = submit(std::move(unreachable));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind(), AppError::Kind::Http);
    EXPECT_TRUE(archives_left().empty());

    // Counted after the failed send, so that only lines logged by the refused submission below can
    // change the number.
    const std::size_t lines_before = app->log_messages().size();
    LocalReplaySubmission outside = submission();
    stdfs::create_directories(box.path("elsewhere"));
    // A real copy of the beatmap lies outside Songs, so the refusal comes from its place and not
    // from a missing file.
    stdfs::copy_file(osu, box.path("elsewhere/pi.osu"));
    outside.beatmap.osu_path = box.path("elsewhere/pi.osu");
    const Status refused = submit(std::move(outside));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), AppError::process("resolved mapset directory is outside the Songs folder"));
    // Zero holds for both halves: the first submission went to another port, and the second was
    // refused before anything was sent.
    EXPECT_EQ(requests_to(api_path("/client/local-replay")), 0u);
    EXPECT_EQ(app->log_messages().size(), lines_before);
}

// The archive, as large as the mapset, goes on the blocking pool whatever the answer was.
TEST_F(SubmitTest, TheSentArchiveIsRemovedOffTheIoThreads) {
    answer(TestReply::json(201, R"({"jobId":"abc"})"));
    ASSERT_TRUE(submit().ok());
    // Success and transport failure leave the submission by different ways, so both are run before
    // the file changes are examined.
    LocalReplaySubmission unreachable = submission();
    unreachable.api_url = "https://127.0.0.1:1/api/v1";
    ASSERT_FALSE(submit(std::move(unreachable)).ok());
    EXPECT_TRUE(archives_left().empty());
    EXPECT_EQ(file_changes_on_io_threads(local_mapset_dir(app->state().paths)), std::vector<std::string>{});
}

TEST_F(SubmitTest, CancelEndsAStalledUpload) {
    // The service never answers; cancelling (the watcher's stop) ends the upload.
    answer(TestReply::text(200, "{}").with_delay(std::chrono::seconds(30)));
    LocalReplaySubmission s = submission();
    // The copy is taken before the submission is moved away, and cancelling it must reach the
    // token that the upload holds.
    CancelToken cancel = s.cancel;
    std::thread stopper([&] {
        // Cancelling waits until a request has reached the service, so that a running upload is
        // ended and not one yet to start. The limit of 10 seconds lets the thread finish even if
        // no request comes.
        server.wait_for_requests(1, std::chrono::seconds(10));
        cancel.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    const Status result = submit(std::move(s));
    // The join comes before the assertions: a fatal one returns from the test, and destroying a
    // thread that is still joinable ends the whole process.
    stopper.join();
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(is_cancelled_error(result.error())) << result.error().display();
    // The limit of 20 seconds lies above the stopper's 10 and below the reply's delay of 30, so
    // passing means that the cancel ended the upload, not the late answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_TRUE(archives_left().empty());
}

} // namespace
} // namespace pylo::testing
