// The client update against a local server standing in for GitHub: the event sequence, the
// reuse of a verified download, size and digest failures, and the guards around a run.

#include "updates/installer_download.h"

#include "platform/runtime.h"
#include "support/https_server.h"
#include "support/io_thread_file_calls.h"
#include "support/recording_app.h"
#include "support/sandbox.h"
#include "records/text.h"
#include "updates/update_check.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <future>
#include <thread>

namespace pylo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The digest in the form the manifest carries it: 32 raw bytes written as 64 hex digits.
std::string sha256_hex(std::string_view bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    return text::to_hex(std::span<const std::uint8_t>(d, sizeof d));
}

// The two fields the sequence checks compare. Message and byte counts are left out, so tests that
// need them read the recorded events themselves.
struct Phase {
    std::string phase;
    double percent;
};

// Each test publishes a release on the local server, runs the update to its end on the runtime,
// then reads what is left: files in the sandbox, recorded events, log lines, exit requests and
// server requests. The launch callback only records a path, so no installer is ever started.
class ClientUpdateTest : public ::testing::Test {
  protected:
    // The server is already up as a member, so its origin and certificate can go into the options
    // before these are moved into the app. A failed ASSERT here keeps the test body from running
    // without a runtime.
    void SetUp() override {
        ManagedStateOptions options;
        options.endpoints.github_api_base_url = server.origin();
        options.extra_ca_pem = server.ca_pem();
        app = std::make_unique<RecordingApp>(box, std::move(options));
        auto made = Runtime::create(2, 4);
        ASSERT_TRUE(made.ok());
        runtime = std::move(made).value();
        // 3,145,745 bytes: the 17 extra keep the size off a whole MiB, so messages round it to
        // 3.00 MiB while byte counts must stay exact.
        installer_bytes = pattern_bytes(0, 3 * 1024 * 1024 + 17);
    }

    // A release whose manifest announces `size` bytes with `digest`, served with `body`.
    void publish(std::string version, std::uint64_t size, std::string digest, std::optional<std::string> body = {},
                 std::string commit = "feed", std::chrono::milliseconds manifest_delay = 0ms) {
        // Both asset links point back at this server, so the whole run stays local and shows up in
        // its request list. Publishing again replaces these replies, which the tests with several
        // releases depend on.
        server.on("GET", "/repos/kobar/Pylo-Client/releases/latest",
                  TestReply::json(200, R"({"tag_name":"v)" + version + R"(","html_url":"https://example.test/rel",)"
                                       R"("published_at":"2026-12-01T00:00:00Z","assets":[)"
                                       R"({"name":"manifest.json","size":300,"browser_download_url":")" +
                                           server.url("/dl/manifest.json") + R"("},)"
                                       R"({"name":"Pylo Setup.exe","size":)" + std::to_string(size) +
                                           R"(,"browser_download_url":")" + server.url("/dl/setup") + R"("}]})"));
        // The delay holds back only the manifest: the release reply has gone out by then, which
        // leaves a lookup open for as long as a test needs.
        server.on("GET", "/dl/manifest.json",
                  TestReply::text(200, R"({"version":"v)" + version + R"(","clientCommit":")" + commit + R"(","platform":"windows-x64",)"
                                       R"("assetName":"Pylo Setup.exe","sizeBytes":)" + std::to_string(size) +
                                           R"(,"sha256":")" + digest + R"("})")
                      .with_delay(manifest_delay));
        // Without a body the true installer is served. A test passes its own body to make the
        // download disagree with the announced size or digest, which stay as given.
        server.on("GET", "/dl/setup", TestReply::text(200, body.value_or(installer_bytes)).with_header("Content-Type", "application/octet-stream"));
    }

    // Runs one update and blocks until it has its result. starts_windows_installers is set so that
    // the .exe asset gets past the refusal tested further down.
    Status install() {
        return block_on(*runtime, install_client_update(*app, InstallerHandover{
                                                              .launch = [this](const fs::path& p) {
                                                                  // Written without a lock: the tests look at the list
                                                                  // only after install() has returned.
                                                                  launched.push_back(p);
                                                                  return ok();
                                                              },
                                                              .exit_delay = 20ms,
                                                              .starts_windows_installers = true,
                                                          }));
    }

    // Keeps progress events only, in the order they were recorded, as other events can be mixed
    // in. Each one must carry both fields, because the result of find is dereferenced at once.
    std::vector<Phase> phases() const {
        std::vector<Phase> out;
        for (const RecordedEvent& e : app->events())
            if (e.name == "client-update-progress")
                out.push_back({e.payload.find("phase")->as_string(), e.payload.find("percent")->as_double()});
        return out;
    }

    // One string per event, such as "checking 2". The cast drops any fraction, so 84.9 would read
    // as 84.
    std::vector<std::string> percents() const {
        std::vector<std::string> out;
        for (const Phase& p : phases()) out.push_back(p.phase + " " + std::to_string(static_cast<int>(p.percent)));
        return out;
    }

    fs::path updates_dir() const { return app->state().paths.data_dir / "updates"; }
    fs::path installer_path() const { return updates_dir() / "Pylo Setup.exe"; }

    // Members are destroyed in reverse order: the runtime goes before the app its work uses, and
    // the app before the sandbox and the server it was built on.
    HttpsServer server;
    Sandbox box;
    std::unique_ptr<RecordingApp> app;
    std::unique_ptr<Runtime> runtime;
    std::string installer_bytes;
    std::vector<fs::path> launched;
};

// The full path with nothing to reuse: lookup, download, verification, rename, launch, exit
// request.
TEST_F(ClientUpdateTest, DownloadsVerifiesHandsOverAndAsksToExit) {
    publish("0.1.14", installer_bytes.size(), sha256_hex(installer_bytes));
    fs::create_directories(updates_dir());
    // The download goes to this name first. Old bytes kept in it would spoil the size and digest,
    // so the run has to start the file afresh.
    write_file(updates_dir() / "Pylo Setup.exe.download", "left over from an interrupted run");

    Status done = install();
    ASSERT_TRUE(done.ok()) << done.error().display();

    EXPECT_EQ(read_file(installer_path()), installer_bytes);
    EXPECT_FALSE(fs::exists(updates_dir() / "Pylo Setup.exe.download"));
    // The folder, the left-over's removal and the rename into place: all on the blocking pool.
    EXPECT_EQ(file_changes_on_io_threads(box.root()), std::vector<std::string>{});
    ASSERT_EQ(launched, std::vector<fs::path>{installer_path()});
    EXPECT_EQ(app->exit_requests(), std::vector<int>{0});

    std::vector<Phase> seen = phases();
    // Seven is the least a full run gives: checking, downloading at 5, at least one more
    // downloading event to reach 80, and the four closing phases. The check also guards the
    // indexing below.
    ASSERT_GE(seen.size(), 7u);
    EXPECT_EQ(seen[0].phase, "checking");
    EXPECT_EQ(seen[0].percent, 2);
    EXPECT_EQ(seen[1].phase, "downloading");
    EXPECT_EQ(seen[1].percent, 5);
    // Downloading may report any number of steps, so only their shape is fixed: never falling,
    // never above 80, and ending at exactly 80.
    double last = 5;
    std::size_t i = 2;
    for (; i < seen.size() && seen[i].phase == "downloading"; ++i) {
        EXPECT_GE(seen[i].percent, last);
        EXPECT_LE(seen[i].percent, 80);
        last = seen[i].percent;
    }
    EXPECT_EQ(last, 80);
    std::vector<std::string> tail;
    // Everything after the first other phase lands here, so a late downloading event would break
    // the comparison too.
    for (; i < seen.size(); ++i) tail.push_back(seen[i].phase + " " + std::to_string(static_cast<int>(seen[i].percent)));
    EXPECT_EQ(tail, (std::vector<std::string>{"verifying 84", "ready 92", "launching 96", "closing 100"}));

    // Collected again as whole events, since Phase has dropped the message and byte counts.
    std::vector<RecordedEvent> progress;
    for (const RecordedEvent& e : app->events())
        if (e.name == "client-update-progress") progress.push_back(e);
    // Index 1 is the first downloading event, sent before any byte has come: 0 downloaded, with
    // the total already known from the release.
    EXPECT_EQ(json::to_compact(progress[1].payload),
              R"({"phase":"downloading","percent":5.0,"message":"Descargando instalador 0 B / 3.00 MiB...",)"
              R"("downloadedBytes":0,"totalBytes":)" + std::to_string(installer_bytes.size()) + "}");
    std::vector<std::string> log = app->log_messages();
    EXPECT_NE(std::find(log.begin(), log.end(), "Downloading Pylo Desktop Client 0.1.14 installer (3.00 MiB) from GitHub Releases"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "Starting Pylo Desktop Client 0.1.14 installer. The app will close to finish updating."), log.end());
}

TEST_F(ClientUpdateTest, ReusesAVerifiedInstallerWithoutDownloading) {
    std::string digest = sha256_hex(installer_bytes);
    // An upper-case digest must match as well, so the comparison cannot depend on letter case. The
    // cast to unsigned char is needed because toupper is undefined for negative values.
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    publish("0.1.14", installer_bytes.size(), digest);
    fs::create_directories(updates_dir());
    // The file already stands at its final path with the announced size and digest, which is what
    // allows the download to be skipped.
    write_file(installer_path(), installer_bytes);

    ASSERT_TRUE(install().ok());
    // The reuse path has its own sequence: verifying is reported at 88 instead of 84, with no
    // downloading or ready phase.
    EXPECT_EQ(percents(), (std::vector<std::string>{"checking 2", "verifying 88", "launching 96", "closing 100"}));
    // The release and its manifest are still fetched, as they supply the digest to verify against.
    // Only the installer itself must not be requested.
    for (const RecordedRequest& r : server.requests()) EXPECT_NE(r.path, "/dl/setup");
    std::vector<std::string> log = app->log_messages();
    EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("Downloading"); }));
}

TEST_F(ClientUpdateTest, AStaleInstallerIsReplacedOnlyAfterTheNewOneVerifies) {
    publish("0.1.14", installer_bytes.size(), sha256_hex(installer_bytes));
    fs::create_directories(updates_dir());
    // These 18 bytes cannot pass for the announced 3,145,745, so the file is not reused and the
    // new download has to take over the same path.
    write_file(installer_path(), "an older installer");
    ASSERT_TRUE(install().ok());
    EXPECT_EQ(read_file(installer_path()), installer_bytes);
}

TEST_F(ClientUpdateTest, SizeAndDigestMismatchesLeaveNoPartialFile) {
    // The error is a prefix of the expected text. The oversized case stops after "got ", leaving
    // open how many bytes are counted before the run gives up; the short case names its exact
    // 3,145,744.
    struct Case {
        std::string body;
        std::string digest;
        std::string error;
    } cases[] = {
        {installer_bytes + "x", sha256_hex(installer_bytes),
         "binary error: client installer size mismatch: expected " + std::to_string(installer_bytes.size()) +
             " bytes, got "},
        {installer_bytes.substr(1), sha256_hex(installer_bytes),
         "binary error: client installer size mismatch: expected " + std::to_string(installer_bytes.size()) +
             " bytes, got " + std::to_string(installer_bytes.size() - 1) + " bytes"},
        {installer_bytes, std::string(64, 'a'), "binary error: client installer checksum mismatch after download"},
    };
    // The bodies are one byte too long, one byte short, and right in size with a wrong digest, so
    // only the last gets as far as the checksum. Running them in one fixture also shows that a
    // failed run lets the next one start.
    for (const Case& c : cases) {
        publish("0.1.14", installer_bytes.size(), c.digest, c.body);
        Status done = install();
        ASSERT_FALSE(done.ok());
        EXPECT_TRUE(done.error().display().starts_with(c.error)) << done.error().display();
        EXPECT_FALSE(fs::exists(updates_dir() / "Pylo Setup.exe.download"));
        EXPECT_FALSE(fs::exists(installer_path()));
        // Removing the rejected download is a file change too, and must stay off the io threads.
        EXPECT_EQ(file_changes_on_io_threads(box.root()), std::vector<std::string>{});
        EXPECT_TRUE(launched.empty());
        EXPECT_TRUE(app->exit_requests().empty());
    }
}

TEST_F(ClientUpdateTest, AlreadyUpToDate) {
    // The same version built from this build's commit (any commit when the build has none).
    const std::string commit = build_source_commit().empty() ? "feed" : std::string(build_source_commit());
    publish("0.1.13", installer_bytes.size(), sha256_hex(installer_bytes), std::nullopt, commit);
    Status done = install();
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().display(), "binary error: Pylo Desktop Client is already up to date (0.1.13)");
    // One event precedes the error. Being up to date ends the run as an error at 100 percent, with
    // null byte counts because no download began.
    ASSERT_EQ(app->events().size(), 2u);
    EXPECT_EQ(json::to_compact(app->events()[1].payload),
              R"({"phase":"error","percent":100.0,"message":"Pylo Desktop Client ya esta actualizado (0.1.13).",)"
              R"("downloadedBytes":null,"totalBytes":null})");
}

// On Linux the published Windows installer is refused before anything is downloaded, and the
// program keeps running.
TEST_F(ClientUpdateTest, TheLinuxBuildRefusesAWindowsInstallerBeforeDownloading) {
    publish("0.1.14", installer_bytes.size(), sha256_hex(installer_bytes));
    bool launched_any = false;
    // starts_windows_installers keeps its default here. That is the difference from install(),
    // under which the same release goes through.
    Status done = block_on(*runtime, install_client_update(*app, InstallerHandover{
        .launch = [&](const fs::path&) -> Status {
            launched_any = true;
            return ok();
        },
        .exit_delay = 1ms,
    }));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), AppError::binary(std::string(kWindowsInstallerRefused)));
    EXPECT_FALSE(launched_any);
    EXPECT_TRUE(app->exit_requests().empty());
    // Finding no request for the installer shows that the refusal came before the download, not
    // after it.
    for (const RecordedRequest& r : server.requests())
        EXPECT_NE(r.path, "/dl/setup");
    EXPECT_FALSE(fs::exists(installer_path()));
    EXPECT_EQ(app->events().back().payload.find("phase")->as_string(), "error");
    EXPECT_EQ(app->events().back().payload.find("message")->as_string(),
              std::string(kWindowsInstallerRefusedProgress));
    // Letter case does not matter, but the name must end in the extension with its dot:
    // "setup.exe.sig" ends in something else and "exe" has no dot.
    for (const char* name : {"setup.exe", "SETUP.MSI", "Pylo Setup.Exe"})
        EXPECT_TRUE(is_windows_installer_name(name)) << name;
    for (const char* name : {"pylo.tar.gz", "setup.exe.sig", "exe"})
        EXPECT_FALSE(is_windows_installer_name(name)) << name;
}

TEST_F(ClientUpdateTest, AFailedHandOverIsReportedAndKeepsTheInstaller) {
    publish("0.1.14", installer_bytes.size(), sha256_hex(installer_bytes));
    // Everything up to the launch succeeds, so the error returned must be the callback's own.
    Status done = block_on(*runtime, install_client_update(*app, InstallerHandover{
        .launch = [](const fs::path&) -> Status { return AppError::process("failed to start client installer: nope"); },
        .exit_delay = 1ms,
        .starts_windows_installers = true,
    }));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().display(), "process error: failed to start client installer: nope");
    // The last progress event (snapshots asked for on io threads may come after it).
    const auto events = app->events();
    // Searched from the back, so the first match is the latest progress event.
    const auto last = std::find_if(events.rbegin(), events.rend(),
                                   [](const auto& e) { return e.name == kClientUpdateProgressEvent; });
    ASSERT_NE(last, events.rend());
    ASSERT_NE(last->payload.find("message"), nullptr);
    EXPECT_EQ(last->payload.find("message")->as_string(),
              "No se pudo iniciar el instalador: process error: failed to start client installer: nope");
    // The verified file stays, so a later run can reuse it without downloading. Exit is requested
    // only after a launch that worked; otherwise the user would lose the program with no installer
    // running.
    EXPECT_TRUE(fs::exists(installer_path()));
    EXPECT_TRUE(app->exit_requests().empty());
}

TEST_F(ClientUpdateTest, ASecondRunWhileOneRunsIsRefused) {
    publish("0.1.14", installer_bytes.size(), sha256_hex(installer_bytes));
    // The first run's download waits until the second run has its answer, however long a loaded
    // machine takes to ask (bounded, should the second run download too).
    std::promise<void> second_answered;
    std::shared_future<void> answered = second_answered.get_future().share();
    // The future is captured by value, so the handler holds its own copy of the shared state.
    server.on("GET", "/dl/setup", [&, answered](const RecordedRequest&) {
        (void)answered.wait_for(60s);
        return TestReply::text(200, installer_bytes);
    });
    std::thread first([&] { EXPECT_TRUE(install().ok()); });
    // The third request is the installer, after the release and the manifest. Once it arrives, the
    // first run is inside its download and stays there.
    ASSERT_TRUE(server.wait_for_requests(3, 60s));
    Status second = install();
    // Must come before the join: the first run cannot finish until its download is let go, and
    // would otherwise sit out the 60 seconds.
    second_answered.set_value();
    first.join();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().display(), "binary error: a client update is already running");
    EXPECT_EQ(read_file(installer_path()), installer_bytes);
}

TEST_F(ClientUpdateTest, CheckReportsTheReleaseAndOversizedManifestsAreRefused) {
    publish("0.1.14", installer_bytes.size(), sha256_hex(installer_bytes));
    Result<ClientUpdateInfo> info = block_on(*runtime, check_client_update(app->state()));
    ASSERT_TRUE(info.ok()) << info.error().display();
    EXPECT_TRUE(info->update_available);
    EXPECT_EQ(info->asset_name, "Pylo Setup.exe");
    EXPECT_EQ(info->published_at, std::optional<std::string>("2026-12-01T00:00:00Z"));
    // A plain check reports through its result alone. Progress events belong to an install.
    EXPECT_TRUE(app->events().empty());

    // One byte over the limit, while the release still announces 300 bytes for the manifest, so
    // the limit has to hold for what is actually received.
    server.on("GET", "/dl/manifest.json", TestReply::streamed(StreamedBody::of(kMaxClientManifestBytes + 1)));
    Result<ClientUpdateInfo> refused = block_on(*runtime, check_client_update(app->state()));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Http);
}

// One lookup per run: callers that come while it runs share it, a later page gets the kept
// answer (a failure too, until a success), and only the user's own "Check again" looks again.
TEST_F(ClientUpdateTest, TheRunKeepsOneAnswer) {
    // Holds the kept answer across the calls below, so the order of the steps matters: failure,
    // shared success, kept success, fresh lookup.
    ClientUpdateCheck check;
    const auto answer = [&](UpdateLookup lookup) { return block_on(*runtime, check.answer(app->state(), lookup)); };
    server.on("GET", "/repos/kobar/Pylo-Client/releases/latest", TestReply::text(503, "busy"));
    // Kept with nothing kept yet still does a lookup, and its failure becomes the kept answer.
    ASSERT_FALSE(answer(UpdateLookup::Kept).ok());
    EXPECT_EQ(check.release_page(), std::nullopt);
    const std::size_t failed = server.request_count();
    ASSERT_FALSE(answer(UpdateLookup::Kept).ok());
    EXPECT_EQ(server.request_count(), failed) << "a later page is answered with the kept failure";

    // The second caller shares the lookup if it comes while the first waits for its manifest:
    // a wait far beyond the start of a thread on a loaded machine.
    publish("0.1.14", installer_bytes.size(), sha256_hex(installer_bytes), std::nullopt, "feed", 3s);
    // Counts are compared with this mark, so the requests of the failed lookup do not matter.
    const std::size_t before = server.request_count();
    // Both ask for Fresh, yet the one that arrives during the other's lookup must join it and not
    // start a second.
    auto first = std::async(std::launch::async, answer, UpdateLookup::Fresh);
    auto second = std::async(std::launch::async, answer, UpdateLookup::Fresh);
    for (auto* pending : {&first, &second}) {
        Result<ClientUpdateInfo> info = pending->get();
        ASSERT_TRUE(info.ok()) << info.error().display();
        EXPECT_EQ(info->latest_version, "0.1.14");
    }
    EXPECT_EQ(server.request_count() - before, 2u); // the release and its manifest, once
    EXPECT_EQ(check.release_page(), std::optional<std::string>("https://example.test/rel"));

    // The server now offers 0.1.15, so an answer of 0.1.14 can only be the kept one. The unchanged
    // request count confirms it.
    publish("0.1.15", installer_bytes.size(), sha256_hex(installer_bytes));
    Result<ClientUpdateInfo> later = answer(UpdateLookup::Kept);
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(later->latest_version, "0.1.14");
    EXPECT_EQ(server.request_count() - before, 2u);

    Result<ClientUpdateInfo> again = answer(UpdateLookup::Fresh);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->latest_version, "0.1.15");
    // The fresh answer has replaced the kept one. Its two requests bring the count to 4, and this
    // call adds none.
    EXPECT_EQ(answer(UpdateLookup::Kept)->latest_version, "0.1.15");
    EXPECT_EQ(server.request_count() - before, 4u);
}

// A failure kept for its while only: a page made after it looks again.
TEST_F(ClientUpdateTest, AKeptFailureIsLookedAtAgainAfterItsWhile) {
    // Failures are kept for 300 ms here, short enough for the test to wait out.
    ClientUpdateCheck check(300ms);
    const auto answer = [&](UpdateLookup lookup) { return block_on(*runtime, check.answer(app->state(), lookup)); };
    server.on("GET", "/repos/kobar/Pylo-Client/releases/latest", TestReply::text(503, "busy"));
    ASSERT_FALSE(answer(UpdateLookup::Kept).ok());
    publish("0.1.14", installer_bytes.size(), sha256_hex(installer_bytes));
    const auto until = std::chrono::steady_clock::now() + 30s;
    // Asks for Kept throughout, so a success can only come from the failure having expired. The
    // first tries may still get the old failure, hence a retry every 50 ms for up to 30 seconds.
    Result<ClientUpdateInfo> info = answer(UpdateLookup::Kept);
    while (!info.ok() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        info = answer(UpdateLookup::Kept);
    }
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->latest_version, "0.1.14");
}

} // namespace
} // namespace pylo::testing
