// The side files of a render job: sorted pretty JSON under a size cap, the intro card with its
// images, the HUD configuration localised into the job folder (local paths outside it refused)
// and the autoplay mods.

#include "work/job/side_files.h"

#include "job_test_support.h"
#include "platform/runtime.h"
#include "support/descriptor_census.h"
#include "support/https_server.h"
#include "support/recording_app.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <map>
#include <set>

// Runs the side-file writers as the job would and compares the files they leave byte for byte. The
// pure rules (JSON layout, country codes, extensions, path containment) are called directly. The
// writers are coroutines, so a fixture gives them a runtime, a sandboxed job folder and a local
// HTTPS server, then blocks until each one ends. Tests register replies on that server and change
// the job between calls; an address without a reply stands for a failed download. The last fixture
// test instead holds a font copy half done, to look at which descriptors a newly started program
// inherits.
extern char** environ;

namespace pylo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// With one attempt, a download meant to fail is reported at once instead of after a series of
// retries. The ten-minute head limit keeps a slow machine from turning into a failure.
constexpr JobDownloadTimings kNoRetry{
    .max_attempts = 1, .first_retry_delay = 1ms, .max_retry_delay = 1ms, .head_limit = 600000ms};

TEST(SideFileRules, SmallRules) {
    // Sorting goes down through arrays into the objects they hold, while the arrays keep their own
    // order. Keys compare by byte, so "A" comes before "a".
    EXPECT_EQ(
        side_file_json(*json::parse(R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":null},"A":true})")),
        "{\n  \"A\": true,\n  \"a\": {\n    \"c\": null,\n    \"d\": [\n      {\n        \"y\": 2,\n        "
        "\"z\": 1\n      }\n    ]\n  },\n  \"b\": 1\n}");
    // An empty object stays on one line, with no line break between its braces.
    EXPECT_EQ(side_file_json(json::Value::object()), "{}");

    // The code is trimmed and upper-cased, then must be exactly two letters. "ECU" is refused
    // rather than cut to "EC", and blank input gives no code rather than an empty one.
    EXPECT_EQ(normalize_country_code(std::string("ec ")), "EC");
    EXPECT_EQ(normalize_country_code(std::string("ECU")), std::nullopt);
    EXPECT_EQ(normalize_country_code(std::string("e1")), std::nullopt);
    EXPECT_EQ(normalize_country_code(std::string("  ")), std::nullopt);
    EXPECT_EQ(normalize_country_code(std::nullopt), std::nullopt);
    // The code is upper case in the manifest but lower case in the flag's address.
    EXPECT_EQ(country_flag_url("https://f/h40", "EC"), "https://f/h40/ec.png");
    // The order of choice for a flag: the assignment's own address, trimmed, comes first; a blank
    // one counts as absent and gives way to the country code; an invalid code gives no flag at
    // all.
    const auto flag_of = [](std::optional<std::string> code, std::optional<std::string> flag_url) {
        return intro_flag_url("https://f/h40", IntroUserAssignment{.avatar_url = {},
                                                                   .country_code = std::move(code),
                                                                   .flag_url = std::move(flag_url),
                                                                   .team_badge_url = {}});
    };
    EXPECT_EQ(flag_of("ECU", std::nullopt), std::nullopt);
    EXPECT_EQ(flag_of("de", " https://x/f.png "), "https://x/f.png");
    EXPECT_EQ(flag_of("de", " "), "https://f/h40/de.png");

    // The type is matched without regard to case, and a kind of GIF wins over the MIME type. A
    // mimeType of the wrong JSON type still hides mime_type, so the row with 5 falls to the
    // default .png and not to .webp.
    struct Image {
        const char* asset;
        const char* ext;
    } images[] = {
        {R"({"mimeType":"IMAGE/JPEG"})", ".jpg"},
        {R"({"mime_type":"image/jpg"})", ".jpg"},
        {R"({"mimeType":"image/webp"})", ".webp"},
        {R"({"mimeType":"image/gif"})", ".gif"},
        {R"({"mimeType":"image/png","kind":"GIF"})", ".gif"},
        {R"({"mimeType":5,"mime_type":"image/webp"})", ".png"},
        {R"({})", ".png"},
    };
    for (const Image& i : images)
        EXPECT_EQ(image_extension(*json::parse(i.asset)), i.ext) << i.asset;
    // The query is dropped and case ignored, so a.TTF?v=3 gives .ttf. A source that is missing,
    // has no extension or ends in .woff gets .woff2.
    struct Font {
        std::optional<std::string> source;
        const char* ext;
    } fonts[] = {{"https://x/a.TTF?v=3", ".ttf"},
                 {"https://x/a.woff", ".woff2"},
                 {"/f/a.otf", ".otf"},
                 {"a.ttc", ".ttc"},
                 {"a", ".woff2"},
                 {std::nullopt, ".woff2"},
                 {"https://x/a.woff2", ".woff2"}};
    for (const Font& f : fonts)
        EXPECT_EQ(font_extension(f.source), f.ext) << f.source.value_or("none");
}

// Shared ground for the writers: one job, one folder and one server per test. Assertions about
// files and request counts therefore depend on what earlier steps of the same test did.
class SideFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ManagedStateOptions options;
        // The endpoints go in before the app is built from these options, so that country flags
        // are fetched from the local server.
        options.endpoints = ServiceEndpoints{server.origin(), server.url("/api/v1")};
        options.endpoints.flag_image_base_url = server.url("/h40");
        // The server's certificate comes from its own authority, which the client must be told of
        // before it accepts the connection.
        options.extra_ca_pem = server.ca_pem();
        app = std::make_unique<RecordingApp>(box, std::move(options));
        auto made = Runtime::create(2, 4);
        ASSERT_TRUE(made.ok());
        runtime = std::move(made).value();
        folder = box.path("job");
        fs::create_directories(folder);
        job.id = "job-1";
    }

    // Built afresh for each write, so a test can change the job or its render mode between calls
    // and the next write works from the new values.
    SideFileContext context() {
        return SideFileContext{*app, job, folder, server.url("/api/v1"), budget, cancel.second, kNoRetry};
    }

    Result<std::optional<fs::path>> intro() {
        // The context is a local of the coroutine and so lasts across its suspensions. The
        // captures live in the lambda object instead, which must outlive the coroutine; block_on
        // returning only at the end ensures that.
        auto task = [this]() -> asio::awaitable<Result<std::optional<fs::path>>> {
            SideFileContext c = context();
            co_return co_await write_intro_user(c);
        };
        return block_on(*runtime, task());
    }

    // The document is captured by reference, so the caller has to keep it alive until this
    // returns, also when the call is made on another thread.
    Result<fs::path> hud(const json::Value& doc) {
        auto task = [this, &doc]() -> asio::awaitable<Result<fs::path>> {
            SideFileContext c = context();
            co_return co_await write_hud_config(c, doc);
        };
        return block_on(*runtime, task());
    }

    // Members are destroyed in reverse order: the runtime goes before the app, and the app before
    // the sandbox and server it was set up with.
    HttpsServer server;
    Sandbox box;
    std::unique_ptr<RecordingApp> app;
    std::unique_ptr<Runtime> runtime;
    fs::path folder;
    JobAssignment job;
    TransferBudget budget;
    // The first half is the sender, which a test uses to cancel; the second is the receiver handed
    // to each context.
    std::pair<JobCancelSender, JobCancelReceiver> cancel = make_job_cancel_signal();
};

TEST_F(SideFilesTest, IntroManifestCases) {
    server.on("GET", "/h40/ec.png", TestReply::text(200, "flag-ec"));
    server.on("GET", "/img/flag.jpg", TestReply::text(200, "flag-own"));
    server.on("GET", "/img/avatar.jpg", TestReply::text(200, "avatar"));
    // This address has no extension, so the saved badge must fall back to .png.
    server.on("GET", "/img/badge", TestReply::text(200, "badge"));

    // REPLAY, a country code only.
    job.intro_user = IntroUserAssignment{.avatar_url = {},
                                         .country_code = "ec ",
                                         .flag_url = {},
                                         .team_badge_url = {}};
    Result<std::optional<fs::path>> written = intro();
    ASSERT_TRUE(written.ok()) << written.error().display();
    ASSERT_EQ(*written, folder / "intro-user.json");
    // The manifest names the image relative to the job folder, and "ec " has been normalised both
    // here and in the address fetched.
    EXPECT_EQ(read_text(folder / "intro-user.json"),
              "{\n  \"country_code\": \"EC\",\n  \"flag_path\": \"intro-flag.png\"\n}");
    EXPECT_EQ(read_text(folder / "intro-flag.png"), "flag-ec");

    // REPLAY, a flag address and a three-letter code; the avatar keeps its extension.
    job.intro_user = IntroUserAssignment{.avatar_url = server.url("/img/avatar.jpg"),
                                         .country_code = "ECU",
                                         .flag_url = server.url("/img/flag.jpg"),
                                         .team_badge_url = {}};
    written = intro();
    ASSERT_TRUE(written.ok()) << written.error().display();
    // The invalid code is left out of the manifest without costing the user the flag that has its
    // own address.
    EXPECT_EQ(read_text(folder / "intro-user.json"),
              "{\n  \"avatar_path\": \"intro-avatar.jpg\",\n  \"flag_path\": \"intro-flag.jpg\"\n}");

    // AUTOPLAY: no avatar, EC, the EC flag, the team badge.
    job.render_mode = WorkerRenderMode::Autoplay;
    // The avatar is served and would download, so its absence from the manifest shows that the
    // mode leaves it out. The code DE is overridden: no German flag is registered here.
    job.intro_user = IntroUserAssignment{.avatar_url = server.url("/img/avatar.jpg"),
                                         .country_code = "DE",
                                         .flag_url = {},
                                         .team_badge_url = server.url("/img/badge")};
    written = intro();
    ASSERT_TRUE(written.ok()) << written.error().display();
    EXPECT_EQ(read_text(folder / "intro-user.json"),
              "{\n  \"country_code\": \"EC\",\n  \"flag_path\": \"intro-flag.png\",\n  \"team_badge_path\": "
              "\"intro-team-badge.png\"\n}");

    // Every image fails: the country code alone; with none either, no file at all.
    job.render_mode = WorkerRenderMode::Replay;
    // The manifest of the previous case goes first, so what is read below can only come from this
    // write.
    fs::remove(folder / "intro-user.json");
    // A flag address that fails is not replaced by the country's flag: /h40/ec.png is still
    // served, yet the manifest gets no flag_path.
    job.intro_user = IntroUserAssignment{.avatar_url = server.url("/missing.png"),
                                         .country_code = "ec",
                                         .flag_url = server.url("/missing.png"),
                                         .team_badge_url = {}};
    written = intro();
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(read_text(folder / "intro-user.json"), "{\n  \"country_code\": \"EC\"\n}");
    fs::remove(folder / "intro-user.json");
    job.intro_user = IntroUserAssignment{.avatar_url = server.url("/missing.png"),
                                         .country_code = {},
                                         .flag_url = {},
                                         .team_badge_url = {}};
    written = intro();
    ASSERT_TRUE(written.ok());
    // Having nothing to show is a success without a path, not an error, so a broken image cannot
    // fail the job.
    EXPECT_EQ(*written, std::nullopt);
    EXPECT_FALSE(fs::exists(folder / "intro-user.json"));

    // Intro switched off: nothing fetched, nothing written.
    const std::size_t requests = server.request_count();
    job.render_intro_enabled = false;
    // This country code fetched a flag in the first case, so an unchanged request count is due to
    // the switch alone.
    job.intro_user = IntroUserAssignment{.avatar_url = {},
                                         .country_code = "ec",
                                         .flag_url = {},
                                         .team_badge_url = {}};
    written = intro();
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, std::nullopt);
    EXPECT_EQ(server.request_count(), requests);
}

// A failed image is tolerated, but a cancellation must not be mistaken for one: it comes back as
// an error even though the flag could be served.
TEST_F(SideFilesTest, IntroCancelFailsTheJob) {
    server.on("GET", "/h40/ec.png", TestReply::text(200, "flag-ec"));
    job.intro_user = IntroUserAssignment{.avatar_url = {},
                                         .country_code = "ec",
                                         .flag_url = {},
                                         .team_badge_url = {}};
    cancel.first.cancel();
    Result<std::optional<fs::path>> written = intro();
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().display(), "process error: Render cancelled");
}

TEST_F(SideFilesTest, HudVersionFourIsLocalisedIntoTheJobFolder) {
    server.on("GET", "/assets/cursor", TestReply::text(200, "cursor-bytes"));
    server.on("GET", "/assets/outside", TestReply::text(200, "outside-bytes"));
    server.on("GET", "/fonts/Main.TTF", TestReply::text(200, "font-bytes"));
    const fs::path existing = folder / "kept.png";
    std::ofstream(existing) << "kept";
    const fs::path inside_font = folder / "own.otf";
    std::ofstream(inside_font) << "own-font";
    // The file exists and is readable, so only its place outside the job folder can be the reason
    // for refusing it.
    const fs::path foreign = box.path("private/secret.png");
    fs::create_directories(foreign.parent_path());
    std::ofstream(foreign) << "secret";

    // Assets by index: 0 names a local file that is absent, so its address is used; 1 carries its
    // bytes inline; 2 has a usable local file, which wins over the address; 3 has only a foreign
    // path and is dropped; 4 has a foreign path but also an address to fall back on; 5 is no
    // object and passes through; 6 has no address, so its path stays although the file is absent.
    // Doubled braces are literal ones for fmt.
    json::Value doc = *json::parse(fmt::format(
        R"({{"version": 4, "zeta": {{"b": 1, "a": 2}},
            "assets": [
              {{"id": "Cursor One!", "url": "{cursor}", "path": "{folder}/absent.png", "mimeType": "image/jpeg"}},
              {{"url": "data:image/png;base64,YWJj", "kind": "GIF"}},
              {{"url": "{cursor}", "path": "{existing}"}},
              {{"path": "{foreign}"}},
              {{"url": "{outside}", "path": "{foreign}"}},
              7,
              {{"path": "{folder}/only-path.png"}}
            ],
            "fonts": [
              {{"id": "main", "url": "{font}?v=3"}},
              {{"normalPath": "{inside_font}", "normalUrl": "https://x/ignored.ttf", "boldPath": "{foreign}"}},
              "not a font"
            ]}})",
        fmt::arg("cursor", server.url("/assets/cursor")), fmt::arg("outside", server.url("/assets/outside")),
        fmt::arg("font", server.url("/fonts/Main.TTF")), fmt::arg("folder", folder.string()),
        fmt::arg("existing", existing.string()), fmt::arg("foreign", foreign.string()),
        fmt::arg("inside_font", inside_font.string())));

    Result<fs::path> written = hud(doc);
    ASSERT_TRUE(written.ok()) << written.error().display();
    ASSERT_EQ(*written, folder / "hud-config.json");
    const fs::path assets = folder / "hud-assets";
    const fs::path fonts = folder / "hud-fonts";
    // File names carry the index from the input, so asset 4 keeps its 4 although asset 3 is gone.
    // The id is reduced to file-name characters, "Cursor One!" to "Cursor_One", and a missing id
    // becomes "asset-1" or "font-1". Assets keep their web address beside the path, but the inline
    // data address is removed. Fonts lose their addresses, and the foreign boldPath disappears.
    json::Value expected = *json::parse(fmt::format(
        R"({{"assets": [
              {{"id": "Cursor One!", "mimeType": "image/jpeg", "path": "{a0}", "url": "{cursor}"}},
              {{"kind": "GIF", "path": "{a1}"}},
              {{"path": "{existing}", "url": "{cursor}"}},
              {{"path": "{a4}", "url": "{outside}"}},
              7,
              {{"path": "{folder}/only-path.png"}}
            ],
            "fonts": [
              {{"id": "main", "path": "{f0}"}},
              {{"normalPath": "{f1}"}},
              "not a font"
            ],
            "version": 4, "zeta": {{"a": 2, "b": 1}}}})",
        fmt::arg("a0", (assets / "hud-0-Cursor_One.jpg").string()),
        fmt::arg("a1", (assets / "hud-1-asset-1.gif").string()),
        fmt::arg("a4", (assets / "hud-4-asset-4.png").string()),
        fmt::arg("cursor", server.url("/assets/cursor")), fmt::arg("outside", server.url("/assets/outside")),
        fmt::arg("existing", existing.string()), fmt::arg("folder", folder.string()),
        fmt::arg("f0", (fonts / "hud-font-0-main-path.ttf").string()),
        fmt::arg("f1", (fonts / "hud-font-1-font-1-normalPath.otf").string())));
    // Both sides go through the same serialiser, so the key order in the text above does not
    // matter.
    EXPECT_EQ(read_text(*written), side_file_json(expected));
    EXPECT_EQ(read_text(assets / "hud-0-Cursor_One.jpg"), "cursor-bytes");
    EXPECT_EQ(read_text(assets / "hud-1-asset-1.gif"), "abc");
    EXPECT_EQ(read_text(assets / "hud-4-asset-4.png"), "outside-bytes");
    EXPECT_EQ(read_text(fonts / "hud-font-0-main-path.ttf"), "font-bytes");
    // Unlike an asset already in the job folder, which stays where it is, a local font is copied
    // into hud-fonts.
    EXPECT_EQ(read_text(fonts / "hud-font-1-font-1-normalPath.otf"), "own-font");
    // Nothing of the foreign file reached the job folder.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) {
            EXPECT_NE(read_text(entry.path()), "secret") << entry.path();
        }
}

TEST_F(SideFilesTest, OtherHudDocumentsAreWrittenSortedAndUnchanged) {
    // Only an object whose version is the integer 4 is localised. The number 4.0, the string "4",
    // version 3 and a top-level array are all written as they came, addresses included.
    for (const char* text : {R"({"version": 3, "assets": [{"url": "https://x/a.png"}], "b": 1})",
                             R"({"version": 4.0, "assets": [{"url": "https://x/a.png"}]})",
                             R"({"version": "4", "fonts": [{"url": "https://x/a.ttf"}]})", R"([1, 2])"}) {
        json::Value doc = *json::parse(text);
        Result<fs::path> written = hud(doc);
        ASSERT_TRUE(written.ok()) << written.error().display();
        EXPECT_EQ(read_text(*written), side_file_json(doc)) << text;
    }
    EXPECT_FALSE(fs::exists(folder / "hud-assets"));
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SideFilesTest, HudFailuresAndSizeCaps) {
    // Unlike an intro image, a HUD asset that cannot be fetched fails the write, and no
    // configuration is left that would point to a missing file.
    json::Value failing =
        *json::parse(fmt::format(R"({{"version": 4, "assets": [{{"url": "{}"}}]}})", server.url("/gone")));
    Result<fs::path> written = hud(failing);
    ASSERT_FALSE(written.ok());
    EXPECT_FALSE(fs::exists(folder / "hud-config.json"));

    json::Value big = json::Value::object();
    // The cap applies to the whole serialised file, not to the value. Braces, line breaks, indent,
    // key and quotes add 16 bytes around the blob, hence the limit plus 16 in the message.
    big.add("blob", std::string(kHudConfigLimit, 'x'));
    written = hud(big);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().display(),
              fmt::format("invalid input: HUD config exceeds allowed size ({} > 33554432 bytes)",
                          kHudConfigLimit + 16));

    job.render_mode = WorkerRenderMode::Autoplay;
    // Without mods the file is still written, as an empty object.
    Result<fs::path> mods = block_on(*runtime, write_autoplay_mods(job, folder / "autoplay-mods.json"));
    ASSERT_TRUE(mods.ok());
    EXPECT_EQ(read_text(folder / "autoplay-mods.json"), "{}");
    // The keys are sorted, but the mods keep the order they were given in. The second write
    // replaces the first file.
    job.autoplay_mods = *json::parse(R"({"mods": ["HD", "DT"], "acronym": "HDDT"})");
    mods = block_on(*runtime, write_autoplay_mods(job, folder / "autoplay-mods.json"));
    ASSERT_TRUE(mods.ok());
    EXPECT_EQ(read_text(folder / "autoplay-mods.json"),
              "{\n  \"acronym\": \"HDDT\",\n  \"mods\": [\n    \"HD\",\n    \"DT\"\n  ]\n}");
}

// A program started on another thread inherits each descriptor not marked close-on-exec. Both the
// source and the destination of the copy must therefore carry that mark from the moment they are
// open.
TEST_F(SideFilesTest, AProgramStartedDuringTheFontCopyHoldsNeitherFile) {
    // What this test program got from whoever started it is no descriptor of ours.
    const std::set<int> not_ours = inheritable_now();

    // The copy is held part-way: its destination is a FIFO that this test drains only after
    // the census, so both of the copy's files are open meanwhile.
    const std::string source_bytes(1 << 20, 'f');
    // One MiB is far more than a pipe holds by default, so the copy blocks on writing until the
    // test reads.
    std::ofstream(folder / "own.ttf", std::ios::binary) << source_bytes;
    fs::create_directories(folder / "hud-fonts");
    // This must be exactly the name the writer gives the first font without an id; otherwise the
    // copy would create an ordinary file and never wait.
    const fs::path destination = folder / "hud-fonts" / "hud-font-0-font-0-path.ttf";
    ASSERT_EQ(::mkfifo(destination.c_str(), 0600), 0);
    // Without O_NONBLOCK this open would wait for a writer that has not started yet. O_CLOEXEC
    // keeps the test's own end out of the census.
    const int reader = ::open(destination.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    json::Value doc = *json::parse(
        fmt::format(R"({{"version": 4, "fonts": [{{"path": "{}"}}]}})", (folder / "own.ttf").string()));
    // The call returns only when the copy has ended, so it needs its own thread while this one
    // takes the census and drains the FIFO.
    std::future<Result<fs::path>> written = std::async(std::launch::async, [&] { return hud(doc); });
    pollfd ready{reader, POLLIN, 0};
    const auto started = std::chrono::steady_clock::now() + 30s;
    // Readable data proves the copy is under way. The loop also ends if the write returns early,
    // whose error is then shown, or at the deadline, which is what "started" holds.
    while (::poll(&ready, 1, 50) == 0 && written.wait_for(0s) != std::future_status::ready &&
           std::chrono::steady_clock::now() < started) {
    }
    ASSERT_TRUE(ready.revents & POLLIN) << "the copy did not begin: "
                                        << (written.wait_for(0s) == std::future_status::ready
                                                ? written.get().error().display()
                                                : std::string("still waiting"));

    // A program started the way a library starts one: no descriptor closed for it.
    const std::map<int, std::string> held = descriptors_of_a_started_program();

    // The copy goes on to its end once the FIFO is read.
    ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);
    std::string copied;
    char buffer[1 << 16];
    // A read of zero means that the writer has closed its end. An interrupted read is tried again;
    // other errors stop the loop.
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) != 0;)
        if (n > 0) copied.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR) break;
    ::close(reader);
    Result<fs::path> result = written.get();
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(copied.size(), source_bytes.size());

    // Descriptors that were inheritable before the copy are left out by number. The rest are
    // listed with their targets, so a failure names the leaked file.
    std::vector<std::string> ours;
    for (const auto& [fd, target] : held)
        if (!not_ours.contains(fd)) ours.push_back(std::to_string(fd) + " -> " + target);
    EXPECT_EQ(ours, std::vector<std::string>{});
}

TEST(SideFileRules, PathsInsideTheJobFolder) {
    Sandbox box;
    const fs::path folder = box.path("job");
    fs::create_directories(folder);
    // The link leads from inside the job folder back to the sandbox around it, so a purely textual
    // check would be fooled by link/secret.
    fs::create_symlink(box.path("."), folder / "link");
    // None of these files exists: a path is judged by where it would lie, with ".." resolved
    // first. The folder does not count as inside itself.
    EXPECT_TRUE(path_lies_inside(folder / "a.png", folder));
    EXPECT_TRUE(path_lies_inside(folder / "sub/../a.png", folder));
    EXPECT_FALSE(path_lies_inside(folder / "../a.png", folder));
    EXPECT_FALSE(path_lies_inside(folder, folder));
    EXPECT_FALSE(path_lies_inside(folder / "link/secret", folder));
    EXPECT_FALSE(path_lies_inside("/etc/passwd", folder));
    // Comparison is by whole path components: "job-other" begins with the text "job" but is a
    // sibling folder.
    EXPECT_FALSE(path_lies_inside(box.path("job-other/a"), folder));
}

} // namespace
} // namespace pylo::testing
