#pragma once
// Releases as the GitHub REST API describes them, and the manifest every client release
// carries. GitHub's release object has two forms here, one per consumer: the renderer's
// provisioning reads three keys, the client's self-update four (with `published_at`). Both
// call themselves "GitHubRelease" in decoding failures.

#include "records/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pylo {

struct GitHubReleaseAsset {
    std::string name;
    std::uint64_t size = 0;
    std::string browser_download_url;
    bool operator==(const GitHubReleaseAsset&) const = default;
};

// The renderer's form: `published_at` is not part of it and is skipped like any other key.
struct RendererGitHubRelease {
    std::string tag_name;
    std::string html_url;
    std::vector<GitHubReleaseAsset> assets;
    bool operator==(const RendererGitHubRelease&) const = default;
};

// The client's form.
struct ClientGitHubRelease {
    std::string tag_name;
    std::string html_url;
    std::optional<std::string> published_at; // as sent, never parsed
    std::vector<GitHubReleaseAsset> assets;
    bool operator==(const ClientGitHubRelease&) const = default;
};

struct ClientManifest {
    std::string version;
    std::string client_commit;
    std::string platform;
    std::string asset_name;
    std::uint64_t size_bytes = 0;
    std::string sha256;
    bool operator==(const ClientManifest&) const = default;
};

Status read(const json::Value& v, GitHubReleaseAsset& out);
Status read(const json::Value& v, RendererGitHubRelease& out);
Status read(const json::Value& v, ClientGitHubRelease& out);
Status read(const json::Value& v, ClientManifest& out);

// A release reply body: one JSON value, white space after it only.
Result<RendererGitHubRelease> decode_renderer_github_release(std::string_view body);
Result<ClientGitHubRelease> decode_client_github_release(std::string_view body);

// The downloaded "manifest.json": one leading UTF-8 byte-order mark is removed, then the rest
// is one JSON value.
Result<ClientManifest> decode_client_manifest(std::string_view bytes);

} // namespace pylo
