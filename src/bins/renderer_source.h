#pragma once
// Which renderer build is current and where to fetch it: the service first (with the signed-in
// user's access token), then, after one log line, the renderer's latest GitHub release.
// Read-only: nothing is written, no setting changes.

#include "base/error.h"
#include "records/api_envelope.h"
#include "records/release_records.h"
#include "records/renderer_manifest.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace pylo {

class AppHandle;

// The User-Agent of every provisioning request (it replaces the client's default).
inline constexpr std::string_view kProvisioningUserAgent = "Pylo Desktop Client";
inline constexpr std::string_view kRendererManifestPath = "/client-binaries/renderer/windows/manifest";
inline constexpr std::string_view kRendererDownloadPath = "/client-binaries/renderer/windows/download";
inline constexpr std::string_view kRendererLatestReleasePath = "/repos/kobar/Pylo-Renderer/releases/latest";
inline constexpr std::string_view kRendererReleaseManifestLabel = "Pylo renderer release manifest";

struct RendererDownloadSource {
    std::string release_url;
    std::string download_url;
    std::string asset_name;
    RendererManifest manifest;
    // The access token for the service's own download address; never set for a release.
    std::optional<std::string> token;
};

// The service's three-field reply to the manifest request, judged: `success` false is kind Api
// with the error's message or "renderer manifest request failed"; no `data` is kind Api
// "renderer manifest response had no data". An undecodable body is kind Http.
Result<PyloRendererManifestResponse> read_renderer_manifest_reply(std::string_view body);

// The first asset whose name equals `name` without regard to ASCII case (same length); else
// Binary "Pylo renderer release {tag} is missing asset {name}".
Result<GitHubReleaseAsset> find_renderer_release_asset(const RendererGitHubRelease& release,
                                                       std::string_view name);

// A release's manifest.json (a leading byte-order mark skipped); Binary
// "{label} is not valid JSON: {parser's text}" when it is not the record.
Result<RendererReleaseManifest> parse_release_manifest_json(std::string_view bytes, std::string_view label);

// The Windows build of a release manifest: the first "windows-x64" entry of `assets` (any ASCII
// case), or the flat fields when `assets` is empty. Binary "Pylo renderer release {tag} has no
// Windows renderer asset" / "Pylo renderer release {tag} manifest has no platform assets".
Result<RendererManifest> select_windows_renderer_asset(std::string_view tag,
                                                       const RendererReleaseManifest& release);

// The service source, or after the log line "Pylo renderer API unavailable; falling back to
// GitHub Releases: {error}" the release source; only the release attempt's error is returned.
// Release addresses (the manifest.json asset, the executable) must be https.
boost::asio::awaitable<Result<RendererDownloadSource>> resolve_renderer_source(AppHandle& app);

} // namespace pylo
