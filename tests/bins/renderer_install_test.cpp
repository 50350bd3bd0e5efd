/*
 * Runs the search for, download of and installation of the renderer against a local server that
 * answers for both the service and GitHub. Tests register replies, drive a coroutine to its end
 * with run(), and then compare the files in bin, the requests the server recorded, the log and the
 * events. A signed-in client asks the service first and turns to the GitHub release when that
 * fails; a signed-out one goes to the release without asking. Replies, logs and request counts
 * build up within a test, so the order of its steps matters.
 */
#include "bins/renderer_files.h"
#include "bins/renderer_install.h"
#include "bins/renderer_source.h"
#include "bins/renderer_update.h"
#include "platform/download.h"
#include "platform/process.h"
#include "provision_fixture.h"
#include "tools/ffmpeg_discovery.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <sys/stat.h>

namespace pylo::testing {
namespace {

using RendererInstall = ProvisionTest;

// Tests register new replies under these two paths after serve_from_service, so they have to equal
// the paths the client requests.
const std::string kService = "/api/v1/client-binaries/renderer/windows/manifest";
const std::string kServiceDownload = "/api/v1/client-binaries/renderer/windows/download";

// Takes one installation through three states: freshly installed, unchanged, and altered on disk.
// Each step relies on the files the step before it left in bin.
TEST_F(RendererInstall, InstallsFromTheServiceAndTheInstalledRendererRuns) {
    sign_in();
    const std::string exe = stand_in_renderer(0);
    serve_from_service(exe);
    auto path = run(ensure_renderer_binary(*app));
    ASSERT_TRUE(path.ok()) << path.error().display();
    EXPECT_EQ(*path, bin() / "pylo.exe");
    EXPECT_EQ(read_file(*path), exe);
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // The mask keeps the execute bits of owner, group and others, and all three must be set: 0755
    // & 0111 gives 0111, while 0644 & 0111 gives 0. Without them the script could not be started
    // further down.
    EXPECT_EQ(st.st_mode & 0111, 0111u);
    EXPECT_EQ(read_local_renderer_manifest(app->state().paths), manifest_of(exe));
    EXPECT_EQ(config().renderer_override_path, path->string());
    EXPECT_EQ(bin_entries(), (std::vector<std::string>{"pylo-renderer-manifest.json", "pylo.exe"}));
    // The whole log is compared, so an extra line would fail too. The script is far smaller than
    // 0.005 MiB (about 5,243 bytes), which is why its size is printed as 0.00.
    EXPECT_EQ(log_messages(),
              (std::vector<std::string>{"Downloading Pylo renderer 1.4.0 (0.00 MiB) from GitHub Releases",
                                        "Pylo renderer 1.4.0 installed at " + path->string()}));

    // The token went to the service's two addresses only.
    for (const auto& p : {kService, kServiceDownload}) {
        auto reqs = requests_with_path(p);
        // An ASSERT, because reqs[0] below would read past the end of an empty vector.
        ASSERT_EQ(reqs.size(), 1u) << p;
        EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + access_token);
        EXPECT_EQ(reqs[0].header("User-Agent"), "Pylo Desktop Client");
    }
    EXPECT_EQ(requests_with_path(kService)[0].header("Accept"), "application/json");

    platform::ProcessSpec spec;
    spec.program = *path;
    spec.args = {"--version"};
    auto ran = run(platform::run_process(spec));
    ASSERT_TRUE(ran.ok()) << ran.error().display();
    EXPECT_EQ(ran->status.code, 0);

    // Verified again and found: no request, nothing saved, no event.
    const auto before = server.request_count();
    // Drops the events of the first installation, so that the empty list below speaks for the
    // second call alone.
    app->clear();
    auto again = run(ensure_renderer_binary(*app));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(server.request_count(), before);
    EXPECT_TRUE(app->event_names().empty());

    // A changed executable is downloaded again.
    write_file(*path, "tampered");
    // The local manifest still describes the original script, so the eight bytes of "tampered" no
    // longer match it. The call has to notice this from the file itself, since nothing else
    // changed.
    auto repaired = run(ensure_renderer_binary(*app));
    ASSERT_TRUE(repaired.ok());
    EXPECT_EQ(read_file(*path), exe);
    // One download from the first installation and one from the repair; the call in between added
    // none.
    EXPECT_EQ(requests_to(kServiceDownload), 2u);
}

// Two calls that overlap must share one installation. Uncoordinated, each would find bin empty and
// fetch the manifest and the executable for itself, giving two requests per path.
TEST_F(RendererInstall, TwoConcurrentEnsuresDownloadOnce) {
    sign_in();
    const std::string exe = stand_in_renderer(0);
    serve_from_service(exe);
    using namespace boost::asio::experimental::awaitable_operators;
    // The closure is a temporary that lives until run() has returned, so the coroutine can use its
    // captured references the whole time.
    auto [a, b] = run(
        [&]() -> asio::awaitable<std::tuple<Result<std::filesystem::path>, Result<std::filesystem::path>>> {
            // The && operator starts both operations together and waits for both. A failed Result
            // is an ordinary value and not an exception, so it would not cancel the other side.
            co_return co_await (ensure_renderer_binary(*app) && ensure_renderer_binary(*app));
        }());
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(requests_to(kServiceDownload), 1u);
    EXPECT_EQ(requests_to(kService), 1u);
}

// There is no sign_in() here, so the service step ends for want of a token before it sends
// anything, and the release supplies the renderer.
TEST_F(RendererInstall, SignedOutFallsBackToTheReleaseWithOneLogLine) {
    const std::string exe = stand_in_renderer(0, "release build");
    serve_from_release(exe);
    auto path = run(ensure_renderer_binary(*app));
    ASSERT_TRUE(path.ok()) << path.error().display();
    EXPECT_EQ(read_file(*path), exe);
    auto logs = log_messages();
    ASSERT_FALSE(logs.empty());
    // The source is settled before the download begins, so the reason for the fallback is the
    // first line in the log.
    EXPECT_EQ(logs[0],
              "Pylo renderer API unavailable; falling back to GitHub Releases: authentication error: login "
              "required to download renderer");
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const std::string& l) { return l.starts_with("Pylo renderer API"); }),
              1);
    EXPECT_EQ(requests_to(kService), 0u);
    // Covers the API call as well as the asset downloads: no request on the release path may carry
    // an Authorization header.
    for (const auto& r : server.requests())
        EXPECT_FALSE(r.header("Authorization")) << r.path;
    // The API is asked for GitHub's JSON media type, but the manifest is a release asset and is
    // requested as raw bytes.
    EXPECT_EQ(requests_with_path("/repos/kobar/Pylo-Renderer/releases/latest")[0].header("Accept"),
              "application/vnd.github+json");
    EXPECT_EQ(requests_with_path("/gh/manifest.json")[0].header("Accept"), "application/octet-stream");
}

// The service can fail by HTTP status, by a reply that reports failure, or by a manifest that
// breaks a rule. Each leads to the release and leaves its own reason in the log.
TEST_F(RendererInstall, ServiceFailuresFallBackAndReleaseErrorsAreReturned) {
    sign_in();
    const std::string exe = stand_in_renderer(0);
    struct Case {
        TestReply service;
        std::string logged; // after the fixed start of the line
    };
    const Case cases[] = {
        {TestReply::json(503, "{}"),
         "HTTP error: HTTP status 503 Service Unavailable for " + server.url(kService)},
        {TestReply::json(200, R"({"success":false})"), "API error: renderer manifest request failed"},
        {TestReply::json(
             200,
             R"({"success":true,"data":{"version":"1","fileName":"renderer.exe","sizeBytes":3,"sha256":")" +
                 std::string(64, 'a') + R"("}})"),
         "binary error: renderer asset must be pylo.exe for the Windows client"},
    };
    // Registered once and left alone; the loop changes only the service's manifest reply.
    serve_from_release(exe);
    for (const auto& c : cases) {
        server.on("GET", kService, c.service);
        // The log grows over the whole loop, so its length is noted first and only the lines added
        // after it are compared.
        const auto logged_before = log_messages().size();
        auto source = run(resolve_renderer_source(*app));
        ASSERT_TRUE(source.ok()) << source.error().display();
        // A source taken from the release holds no token, so the download that follows has none to
        // send.
        EXPECT_FALSE(source->token);
        EXPECT_EQ(source->release_url, "https://example.invalid/releases/v2.0.0");
        auto logs = log_messages();
        EXPECT_EQ(std::vector<std::string>(logs.begin() + logged_before, logs.end()),
                  std::vector<std::string>{
                      "Pylo renderer API unavailable; falling back to GitHub Releases: " + c.logged});
    }
    // A 401 on this request forces no session refresh.
    server.on("GET", kService, TestReply::json(401, "{}"));
    ASSERT_TRUE(run(resolve_renderer_source(*app)).ok());
    EXPECT_EQ(requests_to("/api/v1/auth/desktop/refresh"), 0u);

    // Both fail: the release's error only.
    server.on("GET", "/repos/kobar/Pylo-Renderer/releases/latest",
              TestReply::json(200, R"({"tag_name":"v9","html_url":"h","assets":[]})"));
    // The service still answers 401 from the step above. The release has an empty asset list, so
    // the search for manifest.json by name is what fails.
    auto none = run(resolve_renderer_source(*app));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), AppError::binary("Pylo renderer release v9 is missing asset manifest.json"));
}

// Without a session the release is the source, so its own checks decide the result. The renderer
// manifest stays the same and only GitHub's description of the assets changes.
TEST_F(RendererInstall, ReleaseChecksSizesAndHttps) {
    const std::string exe = stand_in_renderer(0);
    serve_from_release(exe);
    // Builds the API reply around a given size and address for the executable; doubled braces are
    // literal braces to fmt. The size of 1 for manifest.json is not its real length, yet the last
    // case succeeds, so that value is not compared.
    auto release = [&](std::uint64_t size, const std::string& url) {
        return fmt::format(
            R"({{"tag_name":"v2","html_url":"h","assets":[{{"name":"manifest.json","browser_download_url":"{}","size":1}},{{"name":"PYLO.exe","browser_download_url":"{}","size":{}}}]}})",
            server.url("/gh/manifest.json"), url, size);
    };
    // GitHub reports ten bytes more than the manifest does, and the two must agree before the
    // source is accepted.
    server.on("GET", "/repos/kobar/Pylo-Renderer/releases/latest",
              TestReply::json(200, release(exe.size() + 10, server.url("/gh/pylo.exe"))));
    auto mismatch = run(resolve_renderer_source(*app));
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error(), AppError::binary(fmt::format(
                                    "renderer release asset size mismatch: manifest says {}, GitHub says {}",
                                    exe.size(), exe.size() + 10)));

    // The size is right this time, which leaves the http scheme as the only reason to refuse. The
    // message quotes the address as GitHub gave it.
    const std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/gh/pylo.exe";
    server.on("GET", "/repos/kobar/Pylo-Renderer/releases/latest",
              TestReply::json(200, release(exe.size(), plain)));
    auto insecure = run(resolve_renderer_source(*app));
    ASSERT_FALSE(insecure.ok());
    EXPECT_EQ(insecure.error(), AppError::binary("renderer release asset address must use https: " + plain));

    server.on("GET", "/repos/kobar/Pylo-Renderer/releases/latest",
              TestReply::json(200, release(exe.size(), server.url("/gh/pylo.exe"))));
    auto fine = run(resolve_renderer_source(*app));
    ASSERT_TRUE(fine.ok()) << fine.error().display();
    // The asset is found without regard to case. The source keeps GitHub's spelling, while the
    // manifest keeps its own.
    EXPECT_EQ(fine->asset_name, "PYLO.exe");
    EXPECT_EQ(fine->manifest.asset_name, "pylo.exe");
}

// Installs version 1.0.0 first, then lets several downloads of 2.0.0 fail. After each bad body the
// old executable, the old manifest and the list of files in bin must be the same as before.
TEST_F(RendererInstall, BadDownloadsLeaveBinUntouched) {
    sign_in();
    const std::string old_exe = stand_in_renderer(0, "old");
    serve_from_service(old_exe, "1.0.0");
    ASSERT_TRUE(run(ensure_renderer_binary(*app)).ok());
    const std::string manifest_before = read_file(local_renderer_manifest_path(app->state().paths));

    const std::string exe = stand_in_renderer(0, "new");
    struct Case {
        TestReply download;
        std::string error;
    };
    // The bodies are one byte short, one byte short but sent in chunks, and of the right length
    // with wrong content. A chunked reply has no Content-Length, so the size must come from
    // counting the received bytes. The third body passes the size check and only the checksum can
    // reject it.
    const Case cases[] = {
        {TestReply{200, {}, exe.substr(0, exe.size() - 1), "application/octet-stream"},
         fmt::format("renderer size mismatch: expected {} bytes, got {} bytes", exe.size(), exe.size() - 1)},
        {TestReply::streamed(StreamedBody::of(exe.size() - 1).chunked()),
         fmt::format("renderer size mismatch: expected {} bytes, got {} bytes", exe.size(), exe.size() - 1)},
        {TestReply{200, {}, std::string(exe.size(), 'x'), "application/octet-stream"},
         "renderer checksum mismatch after download"},
    };
    // Only the manifest is replaced here. Its checksum differs from the installed file, so a
    // download becomes necessary.
    server.on("GET", kService, TestReply::json(200, service_manifest_reply(exe, "2.0.0")));
    for (const auto& c : cases) {
        server.on("GET", kServiceDownload, c.download);
        auto r = run(download_and_install_renderer(*app));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), AppError::binary(c.error));
        EXPECT_EQ(read_file(bin() / "pylo.exe"), old_exe);
        EXPECT_EQ(read_file(local_renderer_manifest_path(app->state().paths)), manifest_before);
        // The listing must be exact, so a partly written file left behind in bin would be noticed.
        EXPECT_EQ(bin_entries(), (std::vector<std::string>{"pylo-renderer-manifest.json", "pylo.exe"}));
    }
    // An error status is reported as Http and not as a size mismatch, although the six bytes of
    // "broken" would not fit the manifest either.
    server.on("GET", kServiceDownload, TestReply::text(500, "broken"));
    auto failed = run(download_and_install_renderer(*app));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Http);
}

// The installation succeeds, so the redirect is followed, but the token is sent to the first
// address only.
TEST_F(RendererInstall, TheTokenNeverFollowsARedirect) {
    sign_in();
    const std::string exe = stand_in_renderer(0);
    serve_from_service(exe);
    server.on("GET", kServiceDownload, TestReply::redirect(server.localhost_url("/cdn/pylo.exe")));
    server.on("GET", "/cdn/pylo.exe", TestReply{200, {}, exe, "application/octet-stream"});
    ASSERT_TRUE(run(ensure_renderer_binary(*app)).ok());
    EXPECT_EQ(requests_with_path(kServiceDownload)[0].header("Authorization"), "Bearer " + access_token);
    auto cdn = requests_with_path("/cdn/pylo.exe");
    ASSERT_EQ(cdn.size(), 1u);
    EXPECT_FALSE(cdn[0].header("Authorization"));
}

TEST_F(RendererInstall, CustomRendererAndCurrentInstallNeedNoDownload) {
    sign_in();
    const std::string exe = stand_in_renderer(0);
    serve_from_service(exe);
    write_file(box.path("my-renderer.exe"), "mine");
    // The spaces around the path must be trimmed, otherwise the file would not be found and the
    // managed installation would start.
    change_config(
        [&](AppConfig& c) { c.renderer_override_path = "  " + box.path("my-renderer.exe").string() + " "; });
    // Both functions have the same signature and must return the custom path before they ask any
    // server, which the request count of zero confirms.
    for (auto* op : {&ensure_renderer_binary, &download_and_install_renderer}) {
        auto r = run(op(*app));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, box.path("my-renderer.exe"));
    }
    EXPECT_EQ(server.request_count(), 0u);

    // The managed path in the setting is no custom renderer; a current install is only
    // re-described, never downloaded again.
    change_config([&](AppConfig& c) { c.renderer_override_path = (bin() / "pylo.exe").string(); });
    // The file is put in place without a local manifest, so only comparing it with the service's
    // manifest can show that it is current. The missing manifest is then written.
    write_file(bin() / "pylo.exe", exe);
    app->clear();
    const auto logged_before = log_messages().size();
    auto updated = run(download_and_install_renderer(*app));
    ASSERT_TRUE(updated.ok()) << updated.error().display();
    EXPECT_EQ(requests_to(kServiceDownload), 0u);
    EXPECT_EQ(read_local_renderer_manifest(app->state().paths), manifest_of(exe));
    EXPECT_EQ(log_messages().size(), logged_before);
    EXPECT_TRUE(app->event_names().empty()); // the setting already held the path
}

// Compares the complete update report for each state of bin and of the setting, with 3.0.0 as the
// latest version throughout.
TEST_F(RendererInstall, UpdateInfoCases) {
    sign_in();
    const std::string exe = stand_in_renderer(0, "latest");
    serve_from_service(exe, "3.0.0");
    const auto exe_path = bin() / "pylo.exe";
    const std::string download = server.url(kServiceDownload);
    struct Case {
        std::function<void()> setup;
        RendererUpdateInfo expected;
    };
    // Fills in what the cases share. An empty install argument stands for the managed path, and
    // the custom case passes its own.
    auto info = [&](std::string current, bool update, bool installed, bool custom = false,
                    std::string install = "") -> RendererUpdateInfo {
        return {std::move(current), "3.0.0",    update,
                installed,          custom,     download,
                "pylo.exe",         exe.size(), install.empty() ? exe_path.string() : install};
    };
    // The case with a folder in place of the executable needs remove_all. Neither call fails when
    // there is nothing to remove.
    auto clear_bin = [&] {
        std::filesystem::remove_all(exe_path);
        std::filesystem::remove(local_renderer_manifest_path(app->state().paths));
    };
    // The setups run in this order and some build on the one before: the second writes the current
    // file into the bin the first emptied. A matching file counts as 3.0.0 even without a local
    // manifest; a different one takes its version from that manifest, or is "unknown" without it.
    // A missing file offers no update.
    const Case cases[] = {
        {[&] { clear_bin(); }, info("not installed", false, false)},
        {[&] { write_file(exe_path, exe); }, info("3.0.0", false, true)},
        {[&] {
             write_file(exe_path, "older");
             ASSERT_TRUE(
                 write_local_renderer_manifest(app->state().paths, manifest_of("older", "2.9.0")).ok());
         },
         info("2.9.0", true, true)},
        {[&] {
             clear_bin();
             write_file(exe_path, "older");
         },
         info("unknown", true, true)},
        {[&] {
             clear_bin();
             // A folder at the executable's path still counts as installed, but its version cannot
             // be told, so an update is offered.
             std::filesystem::create_directories(exe_path);
         },
         info("unknown", true, true)},
        {[&] {
             clear_bin();
             write_file(box.path("custom.exe"), "c");
             change_config([&](AppConfig& c) { c.renderer_override_path = box.path("custom.exe").string(); });
         },
         info("custom", false, true, true, box.path("custom.exe").string())},
    };
    for (const auto& c : cases) {
        c.setup();
        auto r = run(check_renderer_update(*app));
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(*r, c.expected) << json::to_compact(to_json(*r));
    }
    // Compared as text, which also fixes the spelling and the order of the keys.
    EXPECT_EQ(
        json::to_compact(to_json(info("3.0.0", false, true))),
        fmt::format(
            R"({{"currentVersion":"3.0.0","latestVersion":"3.0.0","updateAvailable":false,"installed":true,)"
            R"("customOverride":false,"releaseUrl":"{}","assetName":"pylo.exe","sizeBytes":{},"installPath":"{}"}})",
            download, exe.size(), exe_path.string()));
    EXPECT_EQ(requests_to(kServiceDownload), 0u);

    // Without the service and the release the check fails, custom renderer or not.
    server.on("GET", kService, TestReply::json(503, "{}"));
    // The custom path from the last case is still set, so the latest version is looked up even
    // when no update would be offered.
    auto failed = run(check_renderer_update(*app));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Http);
}

} // namespace
} // namespace pylo::testing
