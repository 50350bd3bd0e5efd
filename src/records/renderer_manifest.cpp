/*
 * Reads the descriptions of a renderer build, writes the local one, and turns the service's answer
 * into that local form. Text goes through json::from_text to the matching read function, whose
 * table drives json::read_record. Only the release manifest has a byte-order mark removed on the
 * way. The local form goes both ways, so its writer and its table must agree on keys.
 */
#include "records/renderer_manifest.h"

namespace pylo {

namespace {

using json::kRequired;
using json::kOptional;
using json::kNullable;

// Returns a view into the same bytes, not a copy, so the caller's buffer must outlive the result.
// Only one mark is removed.
std::string_view without_bom(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    return bytes;
}

} // namespace

Status read(const json::Value& v, RendererManifest& out) {
    using M = RendererManifest;
    static constexpr std::array fields{
        json::field<&M::version>("version", kRequired),
        json::field<&M::renderer_commit>("rendererCommit", kRequired),
        json::field<&M::platform>("platform", kRequired),
        json::field<&M::asset_name>("assetName", kRequired),
        json::field<&M::size_bytes>("sizeBytes", kRequired),
        json::field<&M::sha256>("sha256", kRequired),
    };
    return json::read_record(v, "RendererManifest", fields, out);
}

Status read(const json::Value& v, RendererManifestAsset& out) {
    using A = RendererManifestAsset;
    // One element of a release manifest's assets. It has neither version nor commit, since those
    // stand once in the enclosing record.
    static constexpr std::array fields{
        json::field<&A::platform>("platform", kRequired),
        json::field<&A::asset_name>("assetName", kRequired),
        json::field<&A::size_bytes>("sizeBytes", kRequired),
        json::field<&A::sha256>("sha256", kRequired),
    };
    return json::read_record(v, "RendererManifestAsset", fields, out);
}

// Both the list and the flat fields may be missing, so a manifest with neither still decodes, and
// choosing a build is left to the caller. For example, ["1.2","abc"] fills version and commit and
// leaves the rest empty.
Status read(const json::Value& v, RendererReleaseManifest& out) {
    using M = RendererReleaseManifest;
    // Everything after the commit has a default, so the array form may stop after it.
    static constexpr std::array fields{
        json::field<&M::version>("version", kRequired),
        json::field<&M::renderer_commit>("rendererCommit", kRequired),
        json::field<&M::assets>("assets", kOptional),
        json::field<&M::platform>("platform", kOptional),
        json::field<&M::asset_name>("assetName", kOptional),
        json::field<&M::size_bytes>("sizeBytes", kOptional),
        json::field<&M::sha256>("sha256", kOptional),
    };
    return json::read_record(v, "RendererReleaseManifest", fields, out);
}

Status read(const json::Value& v, PyloRendererManifestResponse& out) {
    using P = PyloRendererManifestResponse;
    // updated_at comes before the required digest, so the array form cannot drop it by being
    // shorter; it has to hold a null in fourth place.
    static constexpr std::array fields{
        json::field<&P::version>("version", kRequired),
        json::field<&P::file_name>("fileName", kRequired),
        json::field<&P::size_bytes>("sizeBytes", kRequired),
        json::field<&P::updated_at>("updatedAt", kNullable),
        json::field<&P::sha256>("sha256", kRequired),
    };
    return json::read_record(v, "PyloRendererManifestResponse", fields, out);
}

Result<RendererManifest> decode_renderer_manifest(std::string_view bytes) {
    return json::from_text<RendererManifest>(bytes);
}

// Must write all six keys exactly as the RendererManifest table spells them, because
// decode_renderer_manifest requires each one when the file is read back.
std::string encode_renderer_manifest(const RendererManifest& m) {
    return json::to_pretty(json::Value::object()
                               .add("version", m.version)
                               .add("rendererCommit", m.renderer_commit)
                               .add("platform", m.platform)
                               .add("assetName", m.asset_name)
                               .add("sizeBytes", m.size_bytes)
                               .add("sha256", m.sha256));
}

Result<RendererReleaseManifest> decode_renderer_release_manifest(std::string_view bytes) {
    return json::from_text<RendererReleaseManifest>(without_bom(bytes));
}

// The response has no platform member, so a fixed one is filled in. The designated initializers
// must follow the struct's declaration order.
RendererManifest renderer_manifest_from_service(const PyloRendererManifestResponse& response) {
    // value_or replaces only a missing updated_at: none gives "pylo-api-renderer-binary", while ""
    // stays "". The std::string is spelled out because a string_view does not convert to one
    // implicitly.
    return RendererManifest{
        .version = response.version,
        .renderer_commit = response.updated_at.value_or(std::string(kServiceRendererCommit)),
        .platform = "windows-x64",
        .asset_name = response.file_name,
        .size_bytes = response.size_bytes,
        .sha256 = response.sha256,
    };
}

} // namespace pylo
