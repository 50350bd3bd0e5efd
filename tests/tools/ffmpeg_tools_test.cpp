/*
 * Tests probing, finding, downloading and installing the FFmpeg tools with shell scripts in place
 * of the real programs. The fixture starts a local HTTPS server and points the archive's address
 * at it, then runs the coroutines on a small runtime. Install tests build a ZIP, serve it with its
 * checksum, call ensure_ffmpeg_tools, and look at the files, the log, the events and the requests
 * the server saw. The archive reader and the checksum parser are also tested directly, without the
 * server.
 */
#include "platform/download.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "records/runtime_records.h"
#include "state/runtime_state.h"
#include "support/https_server.h"
#include "support/recording_app.h"
#include "support/sandbox.h"
#include "tools/ffmpeg_discovery.h"
#include "tools/ffmpeg_install.h"
#include "tools/ffmpeg_probe.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <zip.h>

#include <filesystem>

namespace pylo {
namespace {

using namespace std::chrono_literals;
using testing::HttpsServer;
using testing::StreamedBody;
using testing::TestReply;
namespace stdfs = std::filesystem;

// A 200 reply carrying `body` as `content_type`.
TestReply bytes_reply(std::string body, std::string content_type) {
    TestReply reply = TestReply::text(200, std::move(body));
    reply.content_type = std::move(content_type);
    return reply;
}

// The scripts carry Windows names but are run by Linux through their first line, which needs the
// execute permission given here.
void write_tool(const stdfs::path& p, const std::string& script) {
    stdfs::create_directories(p.parent_path());
    testing::write_file(p, script);
    stdfs::permissions(p, stdfs::perms::owner_all);
}

const std::string kGoodTool = "#!/bin/sh\necho 'ffmpeg version stand-in'\nexit 0\n";

// A ZIP archive holding `entries` (name, content) in order, built with libzip.
std::string make_zip(const testing::Sandbox& box,
                     const std::vector<std::pair<std::string, std::string>>& entries) {
    const auto file = box.path("built.zip");
    // The file is built anew for each call and left in place afterwards, since one test opens it
    // again by its name.
    stdfs::remove(file);
    int err = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(z, nullptr);
    // The sources read from `entries` until zip_close writes the archive.
    for (const auto& [name, content] : entries) {
        zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
        EXPECT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
    }
    // The archive is written only by zip_close, so the bytes can be read back only after it.
    EXPECT_EQ(zip_close(z), 0);
    return testing::read_file(file);
}

class FfmpegTools : public ::testing::Test {
  protected:
    void SetUp() override {
        // The scripts call programs such as cat and sleep, so the system folders stay on PATH. One
        // test also compares against this exact value.
        box.set_env("PATH", "/usr/bin:/bin");
        box.set_env("PATHEXT", std::nullopt);
        ManagedStateOptions options;
        options.endpoints.api_base_url = server.url("/api/v1");
        options.endpoints.ffmpeg_archive_url = server.url(kArchive);
        options.extra_ca_pem = server.ca_pem();
        // The options are read from the server, so they have to be complete before the handle is
        // built from them.
        app = std::make_unique<testing::RecordingApp>(box, std::move(options));
        runtime = Runtime::create(2, 4).value();
    }
    template <typename T> T run(asio::awaitable<T> task) { return block_on(*runtime, std::move(task)); }
    const ProjectPaths& paths() { return app->state().paths; }
    stdfs::path tools_dir() { return managed_tools_dir(paths()); }

    // Without a digest the checksum reply matches the archive; a test passes another digest to
    // provoke a mismatch. The reply has the form of a sha256sum line: the hash, a space, then an
    // asterisk and the file name.
    void serve_archive(const std::string& zip_bytes, std::optional<std::string> digest = std::nullopt) {
        server.on("GET", kArchive, bytes_reply(zip_bytes, "application/zip"));
        server.on("GET", std::string(kArchive) + ".sha256",
                  TestReply::text(200, digest.value_or(sha256_hex(zip_bytes)) +
                                           " *ffmpeg-release-essentials.zip\n"));
    }
    // The entry for ffmpeg uses backslashes and upper case and the one for ffprobe does not, so an
    // install from this archive works only if both spellings are accepted.
    std::string good_archive() {
        return make_zip(box, {{"ffmpeg-7.1-essentials_build/README.txt", "readme"},
                              {"ffmpeg-7.1-essentials_build\\BIN\\FFMPEG.EXE", kGoodTool},
                              {"ffmpeg-7.1-essentials_build/bin/ffprobe.exe", kGoodTool}});
    }
    // Leftovers of an install in the data folder.
    std::vector<std::string> temporary_entries() {
        std::vector<std::string> out;
        // Only names directly in the data folder are looked at. The tests expect none after an
        // install, whether it succeeded or failed.
        for (const auto& e : stdfs::directory_iterator(paths().data_dir)) {
            const std::string name = e.path().filename().string();
            if (name.find("ffmpeg") != std::string::npos) out.push_back(name);
        }
        return out;
    }

    static constexpr const char* kArchive = "/ffmpeg/ffmpeg-release-essentials.zip";
    // Members are destroyed from the last to the first: the runtime stops before the handle goes,
    // and the handle finishes its queued work while the sandbox folder still exists.
    HttpsServer server;
    testing::Sandbox box;
    std::unique_ptr<testing::RecordingApp> app;
    std::unique_ptr<Runtime> runtime;
};

TEST_F(FfmpegTools, ProbeWithStandInTools) {
    // The tools that end by themselves get a limit far beyond any load; only the one that never
    // ends meets a short one.
    struct Case {
        std::string script;
        bool ok;
        // A script that exits with 1 still has its size reported, while an empty file gives
        // neither success nor a size.
        bool has_size;
        std::chrono::milliseconds limit = std::chrono::seconds(60);
    };
    const Case cases[] = {
        {kGoodTool, true, true},
        {"#!/bin/sh\necho 'ffmpeg version 7'\nexit 1\n", false, true},
        {"", false, false},
        // Input is /dev/null: a tool that reads its input to the end finishes at once.
        {"#!/bin/sh\ncat > /dev/null\nexit 0\n", true, true},
        // One that never ends is stopped at the limit.
        {"#!/bin/sh\nwhile :; do read line; sleep 0.05; done\n", false, true, 300ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        write_tool(tools_dir() / "ffmpeg.exe", c.script);
        const auto start = std::chrono::steady_clock::now();
        ToolProbe probe = run(probe_tool_version(*app, "ffmpeg", FfmpegBuild::Windows, c.limit));
        // This bound catches a tool that hangs. If the script with cat waited for input it would
        // run into its limit of 60 s, and the endless one must be stopped soon after 300 ms.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        EXPECT_EQ(probe.ok, c.ok);
        EXPECT_EQ(probe.size.has_value(), c.has_size);
        if (c.has_size) {
            // The size is that of the file on disk, which here is the length of the script.
            EXPECT_EQ(*probe.size, c.script.size());
        }
    }
    // Nothing anywhere: the managed path does not exist.
    ToolProbe missing = run(probe_tool_version(*app, "ffprobe", FfmpegBuild::Windows));
    EXPECT_FALSE(missing.ok);
    EXPECT_FALSE(missing.size);
}

// The working folder (usually the home folder) is no place to take the Windows FFmpeg from: not
// the bare name there, nor through an empty or relative PATH entry. The same file in an absolute
// PATH folder is found and run.
TEST_F(FfmpegTools, TheWorkingFolderIsNeverSearchedForTheWindowsTools) {
    const stdfs::path work = box.path("work");
    const stdfs::path outside = box.path("outside-bin");
    stdfs::create_directories(outside);
    const stdfs::path ran = box.path("ran");
    // The script leaves a file behind when it runs, so the test sees an actual run and not only
    // the reported result. It uses nothing but shell built-ins, because PATH holds no system
    // folders in these cases.
    const std::string marking_tool = "#!/bin/sh\necho ran > '" + ran.string() + "'\nexit 0\n";
    struct Case {
        const char* name;
        std::string file; // the stand-in FFmpeg, under the working folder unless absolute
        std::string path; // PATH
        bool found;
    };
    // In the first five cases the file lies under the working folder and must not be found. In the
    // last one a relative entry comes first, which must be skipped without giving up on the
    // absolute entry after it.
    const Case cases[] = {
        {"the bare name in the working folder", "ffmpeg", outside.string(), false},
        {"a trailing empty entry", "ffmpeg.exe", outside.string() + ":", false},
        {"a leading empty entry", "ffmpeg.exe", ":" + outside.string(), false},
        {"a relative entry", "bin/ffmpeg.exe", "bin:" + outside.string(), false},
        {"the entry '.'", "ffmpeg.exe", ".", false},
        {"an absolute entry after a relative one", (outside / "ffmpeg.exe").string(),
         "bin:" + outside.string(), true},
    };
    // The working folder belongs to the whole process, so it is noted here and put back in each
    // round before the results are checked.
    const stdfs::path before = stdfs::current_path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both folders and the mark are cleared each time; otherwise a tool or a mark from an
        // earlier case could decide a later one.
        stdfs::remove_all(work);
        stdfs::remove_all(outside);
        stdfs::create_directories(work);
        stdfs::create_directories(outside);
        stdfs::remove(ran);
        const stdfs::path file = stdfs::path(c.file).is_absolute() ? stdfs::path(c.file) : work / c.file;
        write_tool(file, marking_tool);
        box.set_env("PATH", c.path);
        stdfs::current_path(work);
        // The lookup and the probe both have to happen while the process stands in the work
        // folder, since relative entries are resolved against it.
        const FfmpegToolStatus status = tool_status(paths(), "ffmpeg", FfmpegBuild::Windows);
        ToolProbe probe = run(probe_tool_version(*app, "ffmpeg", FfmpegBuild::Windows, 60s));
        stdfs::current_path(before);
        EXPECT_EQ(status.exists, c.found) << status.path;
        // A tool that is not found is reported with the managed source and exists set to false.
        EXPECT_EQ(status.source, c.found ? ToolSource::Path : ToolSource::Managed);
        EXPECT_EQ(probe.ok, c.found);
        EXPECT_EQ(stdfs::exists(ran), c.found);
        if (c.found) {
            EXPECT_EQ(status.path, file.string());
        }
    }
}

TEST_F(FfmpegTools, PathPreparationAndInstallNote) {
    platform::ProcessSpec child;
    prepend_ffmpeg_to_path(child, paths());
    EXPECT_TRUE(child.env_set.empty()); // no managed folder yet
    stdfs::create_directories(tools_dir());
    // Once the folder exists it is put in front of the PATH the test process has, and the result
    // is set for the child alone.
    prepend_ffmpeg_to_path(child, paths());
    ASSERT_EQ(child.env_set.size(), 1u);
    EXPECT_EQ(child.env_set[0],
              (std::pair<std::string, std::string>{"PATH", tools_dir().string() + ":/usr/bin:/bin"}));
    // The test process's own PATH must stay as it was.
    EXPECT_EQ(std::string(std::getenv("PATH")), "/usr/bin:/bin");
    // The child sees it.
    child.program = "/bin/sh";
    child.args = {"-c", "echo \"$PATH\""};
    child.stdout_mode = platform::OutputMode::Pipe;
    platform::RunOptions capture;
    capture.capture_bytes = 4096;
    auto r = run(platform::run_process(child, capture));
    ASSERT_TRUE(r.ok());
    // echo ends its output with a newline, yet the expected text has none: the captured output
    // comes back without it.
    EXPECT_EQ(r->stdout_text, tools_dir().string() + ":/usr/bin:/bin");

    const std::string dir = tools_dir().string();
    write_tool(box.path("elsewhere/ffprobe.exe"), kGoodTool);
    // From here on PATH leads only to a folder with ffprobe.exe, so the two tools resolve
    // differently: ffmpeg to the managed path and ffprobe to this folder.
    box.set_env("PATH", box.path("elsewhere").string());
    // The flags say whether ffmpeg and ffprobe work, in that order. The note trusts them: the
    // managed folder is still empty here, and with both true it is called available all the same.
    EXPECT_EQ(ffmpeg_install_note(paths(), true, true), "Available for renderer encoding at " + dir);
    EXPECT_EQ(ffmpeg_install_note(paths(), false, true),
              "ffmpeg is missing. Download all will install it to " + dir + "/ffmpeg.exe");
    // A tool found elsewhere that failed is named where it was found.
    EXPECT_EQ(ffmpeg_install_note(paths(), true, false),
              "ffprobe is missing. Download all will install it to " +
                  box.path("elsewhere/ffprobe.exe").string());
    EXPECT_EQ(ffmpeg_install_note(paths(), false, false),
              "ffmpeg and ffprobe are missing. Download all will install them to " + dir);
}

// The parser takes the first run of exactly 64 hexadecimal digits it can split off and returns it
// in lower case. White space, '=' and '*' end a piece, so "name=" in front of the hash and "*x"
// behind it do no harm.
TEST(FfmpegChecksumText, FirstSixtyFourDigitPieceWins) {
    const std::string hex(64, 'a');
    const std::string upper(64, 'B');
    struct Case {
        std::string text;
        std::optional<std::string> hash;
    };
    const Case cases[] = {
        {hex + " *ffmpeg-release-essentials.zip\n", hex},
        {"SHA256 (f.zip) = " + upper, std::string(64, 'b')},
        {"name=" + hex + "*x", hex},
        {"\xE3\x80\x80" + hex + "\xE3\x80\x80", hex}, // ideographic space is white space
        {std::string(63, 'a') + " file", std::nullopt},
        {std::string(64, 'g'), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_ffmpeg_sha256(c.text);
        if (c.hash) {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(*r, *c.hash);
        } else {
            ASSERT_FALSE(r.ok());
            // The error is a fixed message that does not repeat the text that was read.
            EXPECT_EQ(r.error(), AppError::binary("FFmpeg SHA-256 manifest did not contain a valid hash"));
        }
    }
}

// A tool is accepted under its bare name or as one top folder, then bin, then the name, with case
// and the kind of slash ignored. So "bin/ffmpeg.exe" and "top/xbin/ffmpeg.exe" are not matches. Of
// two matches the first in the archive is taken, and a match with no content is an error of its
// own.
TEST_F(FfmpegTools, ArchiveEntriesAreFoundByTheirFixedNamesOnly) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> entries;
        std::optional<std::string> content; // extracted, or none: the error
        std::string error;
    };
    const Case cases[] = {
        {{{"top\\BIN\\FFMPEG.EXE", "upper"}}, "upper", ""},
        {{{"ffmpeg.exe", "top level"}}, "top level", ""},
        {{{"a/bin/ffmpeg.exe", "first"}, {"b/bin/ffmpeg.exe", "second"}}, "first", ""},
        {{{"bin/ffmpeg.exe", "no top folder"}},
         std::nullopt,
         "ffmpeg.exe was not found in the FFmpeg archive"},
        {{{"top/xbin/ffmpeg.exe", "x"}}, std::nullopt, "ffmpeg.exe was not found in the FFmpeg archive"},
        {{{"top/bin/ffmpeg.exe", ""}}, std::nullopt, "ffmpeg.exe in FFmpeg archive has an invalid size"},
    };
    const auto dest = box.path("out.exe");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries[0].first);
        const std::string bytes = make_zip(box, c.entries);
        int err = 0;
        // This opens the file that make_zip has just left in the sandbox.
        zip_t* z = zip_open(box.path("built.zip").c_str(), ZIP_RDONLY, &err);
        ASSERT_NE(z, nullptr);
        // The previous case's output is removed, so a file read below must come from this
        // extraction.
        stdfs::remove(dest);
        Status s = extract_zip_tool(z, "ffmpeg.exe", dest);
        // The archive was only read, so it is closed without writing; it is no longer needed
        // whichever way the extraction went.
        zip_discard(z);
        if (c.content) {
            ASSERT_TRUE(s.ok()) << s.error().display();
            EXPECT_EQ(testing::read_file(dest), *c.content);
        } else {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error(), AppError::binary(c.error));
        }
    }
    // Not an archive at all.
    testing::write_file(box.path("not.zip"), "plain text");
    Status bad = install_ffmpeg_from_zip(box.path("not.zip"), box.path("staging"), tools_dir());
    ASSERT_FALSE(bad.ok());
    // A file that libzip cannot open gives the Zip kind, unlike the Binary errors above for
    // archives that open but lack a usable tool.
    EXPECT_EQ(bad.error().kind(), AppError::Kind::Zip);
}

TEST_F(FfmpegTools, EnsureInstallsBothToolsAndCleansUp) {
    const std::string archive = good_archive();
    serve_archive(archive);
    // Only ffprobe is missing: both are replaced.
    write_tool(tools_dir() / "ffmpeg.exe", kGoodTool + "# old\n");
    Status s = run(ensure_ffmpeg_tools(*app));
    ASSERT_TRUE(s.ok()) << s.error().display();
    // The exact comparison shows that the working ffmpeg was replaced too: its old script ended in
    // an extra "# old" line.
    EXPECT_EQ(testing::read_file(tools_dir() / "ffmpeg.exe"), kGoodTool);
    EXPECT_EQ(testing::read_file(tools_dir() / "ffprobe.exe"), kGoodTool);
    EXPECT_TRUE(temporary_entries().empty());

    platform::ProcessSpec installed;
    installed.program = tools_dir() / "ffmpeg.exe";
    installed.args = {"-version"};
    // Linux runs a script only with its execute bit set, so an exit code of 0 shows that the
    // install gave the extracted file that permission.
    auto ran = run(platform::run_process(installed));
    ASSERT_TRUE(ran.ok());
    EXPECT_EQ(ran->status.code, 0);

    auto logs = app->log_messages();
    // The size is checked first because the index below subtracts 2, which would wrap around on a
    // shorter list.
    ASSERT_GE(logs.size(), 2u);
    EXPECT_EQ(logs[logs.size() - 2], "Downloading FFmpeg and FFprobe");
    // The size logged is that of the downloaded archive, in units of 1048576 bytes with two
    // decimals: 1572864 bytes would read 1.50 MiB.
    EXPECT_EQ(logs.back(), fmt::format("FFmpeg and FFprobe installed at {} ({:.2f} MiB)",
                                       tools_dir().string(), archive.size() / 1048576.0));
    // The progress record still shows the download step after the install has ended;
    // ensure_ffmpeg_tools does not clear it.
    EXPECT_EQ(app->state().runtime.lock()->benchmark,
              (BenchmarkProgress{"download", 25.0, "Downloading FFmpeg and FFprobe"}));
    EXPECT_EQ(app->event_names().back(), "app:state");

    // Both present and working: no request at all.
    const auto before = server.request_count();
    // The events of the first install are dropped, so that the empty list below speaks for the
    // second call alone.
    app->clear();
    ASSERT_TRUE(run(ensure_ffmpeg_tools(*app)).ok());
    EXPECT_EQ(server.request_count(), before);
    EXPECT_TRUE(app->event_names().empty());
}

TEST_F(FfmpegTools, RefusedArchivesLeaveNothingBehind) {
    const std::string archive = good_archive();
    struct Case {
        std::function<void()> serve;
        AppError error;
    };
    // This is 256 MiB written out in bytes, as it appears in the message.
    const std::string limit = "268435456";
    // The cases fail at different stages: checksum, size limit, empty body, unreadable manifest,
    // and an archive without ffprobe. In the size and empty cases the manifest is well formed, so
    // the error can come only from the body.
    const Case cases[] = {
        {[&] { serve_archive(archive, std::string(64, 'c')); },
         AppError::binary("FFmpeg archive checksum mismatch")},
        {[&] {
             // One byte past the limit is the smallest body that has to be refused. It is
             // streamed, so the test need not build a string of that size.
             server.on("GET", kArchive, TestReply::streamed(StreamedBody::of(kFfmpegArchiveLimit + 1)));
             server.on("GET", std::string(kArchive) + ".sha256", TestReply::text(200, std::string(64, 'a')));
         },
         AppError::binary("FFmpeg archive is larger than the " + limit + " byte safety limit")},
        {[&] {
             server.on("GET", kArchive, TestReply::text(200, ""));
             server.on("GET", std::string(kArchive) + ".sha256", TestReply::text(200, std::string(64, 'a')));
         },
         AppError::binary("FFmpeg archive download was empty")},
        {[&] {
             server.on("GET", kArchive, TestReply::text(200, "x"));
             server.on("GET", std::string(kArchive) + ".sha256", TestReply::text(200, "no hash here"));
         },
         AppError::binary("FFmpeg SHA-256 manifest did not contain a valid hash")},
        {[&] {
             // The checksum matches and ffmpeg.exe is present, so the failure comes only when the
             // second tool is looked up.
             const std::string broken = make_zip(box, {{"top/bin/ffmpeg.exe", kGoodTool}});
             serve_archive(broken);
         },
         AppError::binary("ffprobe.exe was not found in the FFmpeg archive")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message());
        // Both routes are set again for each case, so no case depends on the replies of the one
        // before.
        c.serve();
        Status s = run(ensure_ffmpeg_tools(*app));
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), c.error);
        // The same handle goes through all the cases. Each refusal has to clear its temporary
        // files, and no ffprobe may have reached the managed folder.
        EXPECT_TRUE(temporary_entries().empty());
        EXPECT_FALSE(stdfs::exists(tools_dir() / "ffprobe.exe"));
    }
}

TEST_F(FfmpegTools, ToolsThatStillFailAreAProcessErrorAndConcurrentEnsuresInstallOnce) {
    // The archive and its checksum are in order and both files can be installed. Only running
    // ffprobe fails, so the error must come from the probe after the install.
    const std::string failing =
        make_zip(box, {{"top/bin/ffmpeg.exe", kGoodTool}, {"top/bin/ffprobe.exe", "#!/bin/sh\nexit 1\n"}});
    serve_archive(failing);
    Status s = run(ensure_ffmpeg_tools(*app));
    ASSERT_FALSE(s.ok());
    // The tool is there and says why it fails, rather than being called missing.
    EXPECT_EQ(s.error(), AppError::process("ffprobe at " + (tools_dir() / "ffprobe.exe").string() +
                                           " does not run: exit code: 1"));

    // The folder is emptied so that both calls below start with the tools missing.
    stdfs::remove_all(tools_dir());
    serve_archive(good_archive());
    // Only the archive itself is counted. The request for its checksum has a longer path and does
    // not match.
    const auto archive_requests = [&] {
        std::size_t n = 0;
        for (const auto& r : server.requests())
            n += r.path == kArchive;
        return n;
    };
    const auto before = archive_requests();
    using namespace boost::asio::experimental::awaitable_operators;
    // The && operator runs both coroutines at the same time and waits for both. The lambda object
    // lives until the end of this statement, and run blocks until the coroutine has finished, so
    // its captures stay valid throughout.
    auto [a, b] = run([&]() -> asio::awaitable<std::tuple<Status, Status>> {
        co_return co_await (ensure_ffmpeg_tools(*app) && ensure_ffmpeg_tools(*app));
    }());
    EXPECT_TRUE(a.ok() && b.ok());
    // One download serves both calls: the one that comes second finds working tools and has
    // nothing left to fetch.
    EXPECT_EQ(archive_requests(), before + 1);
}

} // namespace
} // namespace pylo
