#pragma once
// The latest published client release and the installer that belongs to it. Client releases
// are GitHub releases of the client's repository; each carries a "manifest.json" asset naming
// the Windows installer asset, its size, SHA-256, version and source commit.

#include "base/error.h"
#include "records/release_records.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pylo {

class HttpClient;

inline constexpr std::string_view kClientReleasePath = "/repos/kobar/Pylo-Client/releases/latest";
inline constexpr std::string_view kClientManifestAssetName = "manifest.json";
inline constexpr std::string_view kClientManifestLabel = "Pylo Client release manifest";
inline constexpr std::string_view kClientPlatform = "windows-x64";
inline constexpr std::string_view kReleaseUserAgent = "Pylo Desktop Client";
// The manifest is a few hundred bytes; anything near this is not one.
inline constexpr std::uint64_t kMaxClientManifestBytes = 1024 * 1024;

struct ClientRelease {
    std::string release_url;
    GitHubReleaseAsset installer_asset;
    ClientManifest manifest;
    std::optional<std::string> published_at;
};

// Looks the latest release up under `github_api_base` (scheme and host, no trailing path),
// downloads and validates its manifest and picks the installer asset. Two requests, no state.
// Errors: kind Http for transport, status and decoding failures of either request; kind Binary
// for a missing asset, a manifest that does not decode or validate, and a size disagreement.
boost::asio::awaitable<Result<ClientRelease>> fetch_latest_client_release(std::shared_ptr<HttpClient> http,
                                                                          std::string github_api_base);

// The first asset whose name equals `wanted` ignoring ASCII case, or whose trimmed name
// normalises to the same text; kind Binary when none does.
Result<GitHubReleaseAsset> find_release_asset(const ClientGitHubRelease& release, std::string_view wanted);

// Blanks and dots become "-", A-Z become a-z; nothing else changes.
std::string normalize_asset_name(std::string_view name);

// One leading byte-order mark is dropped; any decoding fault is kind Binary
// "{label} is not valid JSON: {e}".
Result<ClientManifest> parse_client_manifest_json(std::string_view bytes, std::string_view label);

Status validate_client_manifest(const ClientGitHubRelease& release, const ClientManifest& manifest);

// A plain file name: not blank nor padded, no "/" or "\", not "." or "..", no drive prefix.
bool is_safe_file_name(std::string_view name);

} // namespace pylo
