#pragma once
// Descriptions of one build of the external renderer: as the service serves it, as the
// renderer's GitHub release lists it, and in the one form the client validates, downloads
// against and keeps in `bin/pylo-renderer-manifest.json`. Decoding checks types only; the
// acceptance rules (platform, file name, size, digest, commit) are the provisioning code's.

#include "records/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pylo {

struct RendererManifest {
    std::string version;
    std::string renderer_commit;
    std::string platform;
    std::string asset_name;
    std::uint64_t size_bytes = 0;
    std::string sha256;
    bool operator==(const RendererManifest&) const = default;
};

struct RendererManifestAsset {
    std::string platform;
    std::string asset_name;
    std::uint64_t size_bytes = 0;
    std::string sha256;
    bool operator==(const RendererManifestAsset&) const = default;
};

// Either per-platform builds in `assets` or, when that is empty, one build in the flat fields.
struct RendererReleaseManifest {
    std::string version;
    std::string renderer_commit;
    std::vector<RendererManifestAsset> assets; // absent: empty; null is not accepted
    std::optional<std::string> platform;
    std::optional<std::string> asset_name;
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::string> sha256;
    bool operator==(const RendererReleaseManifest&) const = default;
};

// The `data` of the service's renderer manifest reply.
struct PyloRendererManifestResponse {
    std::string version;
    std::string file_name;
    std::uint64_t size_bytes = 0;
    std::optional<std::string> updated_at;
    std::string sha256;
    bool operator==(const PyloRendererManifestResponse&) const = default;
};

// The commit given to a service build that carries no update mark.
inline constexpr std::string_view kServiceRendererCommit = "pylo-api-renderer-binary";

Status read(const json::Value& v, RendererManifest& out);
Status read(const json::Value& v, RendererManifestAsset& out);
Status read(const json::Value& v, RendererReleaseManifest& out);
Status read(const json::Value& v, PyloRendererManifestResponse& out);

// The local file's bytes, exactly as stored (a byte-order mark makes it undecodable).
Result<RendererManifest> decode_renderer_manifest(std::string_view bytes);
// The local file's text: pretty JSON, two-space indent, no line break after the closing brace.
std::string encode_renderer_manifest(const RendererManifest& manifest);

// A release's "manifest.json" as downloaded; one leading UTF-8 byte-order mark is removed first.
Result<RendererReleaseManifest> decode_renderer_release_manifest(std::string_view bytes);

// The service's description in the client's form: `updatedAt` becomes the commit (an empty one
// included), the platform is "windows-x64".
RendererManifest renderer_manifest_from_service(const PyloRendererManifestResponse& response);

} // namespace pylo
