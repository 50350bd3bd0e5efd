/*
 * Sets up a client whose downloads come from the local test server and offers it a renderer from
 * two sources, the service and a release listing. Both sources take the executable's bytes and
 * compute size and hash from them, so manifest and download agree unless a test replaces one of
 * the routes. SetUp has to run first, because the other steps use the client it starts. The
 * remaining helpers read back what happened: the requests received and the files in the bin
 * folder.
 */
#include "provision_fixture.h"

#include "auth/token_expiry.h"
#include "platform/download.h"
#include "state/config_store.h"
#include "state/secrets.h"

#include <fmt/format.h>

#include <algorithm>

namespace pylo::testing {

// The marker sits in a shell comment, so two scripts can differ in bytes and hash yet behave
// alike. It must not contain a line break, or its rest would run as a command.
std::string stand_in_renderer(int code, std::string_view marker) {
    return fmt::format("#!/bin/sh\n# {}\necho \"renderer $*\"\nexit {}\n", marker, code);
}

void ProvisionTest::SetUp() {
    // The addresses are changed before start_client, which takes the options over.
    ManagedStateOptions options = client_options();
    options.endpoints.github_api_base_url = server.origin();
    options.endpoints.ffmpeg_archive_url = server.url("/ffmpeg/ffmpeg-release-essentials.zip");
    start_client(std::move(options));
}

void ProvisionTest::sign_in() {
    const auto exp = unix_now_seconds() + 3600;
    access_token = jwt_with_payload(fmt::format(R"({{"sub":"u","exp":{}}})", exp));
    // A failed assertion returns from sign_in alone; the calling test goes on, with the account
    // still unset.
    ASSERT_TRUE(write_secret(app->state().paths, SecretKind::ApiToken, access_token).ok());
    change_config([](AppConfig& c) {
        c.user_id = "u-1";
        c.username = "Alice";
        c.user_role = "USER";
    });
}

std::string ProvisionTest::service_manifest_reply(const std::string& exe, std::string_view version) {
    return fmt::format(
        R"({{"success":true,"data":{{"version":"{}","fileName":"pylo.exe","sizeBytes":{},"sha256":"{}","updatedAt":"2026-12-01T00:00:00Z"}}}})",
        version, exe.size(), sha256_hex(exe));
}

RendererManifest ProvisionTest::manifest_of(const std::string& exe, std::string_view version) {
    // The date is the same literal as in service_manifest_reply, so both describe one build;
    // change them together.
    return RendererManifest{std::string(version), "2026-12-01T00:00:00Z", "windows-x64", "pylo.exe",
                            exe.size(),           sha256_hex(exe)};
}

void ProvisionTest::serve_from_service(const std::string& exe, std::string_view version) {
    server.on("GET", api("/client-binaries/renderer/windows/manifest"),
              TestReply::json(200, service_manifest_reply(exe, version)));
    server.on("GET", api("/client-binaries/renderer/windows/download"),
              bytes_reply(exe, "application/octet-stream"));
}

void ProvisionTest::serve_from_release(const std::string& exe, std::string_view version) {
    // Built before the release listing, which states the manifest's own size. A version 1.2.0 is
    // tagged v1.2.0 there but stays 1.2.0 in the manifest.
    const std::string manifest = fmt::format(
        R"({{"version":"{}","rendererCommit":"abc123","assets":[{{"platform":"windows-x64","assetName":"pylo.exe","sha256":"{}","sizeBytes":{}}}]}})",
        version, sha256_hex(exe), exe.size());
    const std::string release = fmt::format(
        R"({{"tag_name":"v{}","html_url":"https://example.invalid/releases/v{}","assets":[{{"name":"manifest.json","browser_download_url":"{}","size":{}}},{{"name":"pylo.exe","browser_download_url":"{}","size":{}}}]}})",
        version, version, server.url("/gh/manifest.json"), manifest.size(), server.url("/gh/pylo.exe"),
        exe.size());
    server.on("GET", "/repos/kobar/Pylo-Renderer/releases/latest", TestReply::json(200, release));
    server.on("GET", "/gh/manifest.json", bytes_reply(manifest, "application/octet-stream"));
    server.on("GET", "/gh/pylo.exe", bytes_reply(exe, "application/octet-stream"));
}

std::vector<RecordedRequest> ProvisionTest::requests_with_path(std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (const auto& r : server.requests())
        if (r.path == path) out.push_back(r);
    return out;
}

std::vector<std::string> ProvisionTest::bin_entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code a missing folder gives an empty list instead of an exception.
    for (const auto& e : std::filesystem::directory_iterator(bin(), ec))
        names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted to compare reliably.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace pylo::testing
