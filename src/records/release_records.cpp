/*
 * Decodes GitHub release replies and the client's release manifest from text into structs. Each
 * decode function passes its bytes to json::from_text, and the read functions describe the
 * accepted keys as tables for json::read_record. The two release forms have separate structs and
 * tables but share the asset record.
 */
#include "records/release_records.h"

namespace pylo {

namespace {
using json::kRequired;
using json::kNullable;
} // namespace

Status read(const json::Value& v, GitHubReleaseAsset& out) {
    using A = GitHubReleaseAsset;
    // These keys keep GitHub's snake case, unlike the camel case of the manifest below, and must
    // match the reply exactly.
    static constexpr std::array fields{
        json::field<&A::name>("name", kRequired),
        json::field<&A::size>("size", kRequired),
        json::field<&A::browser_download_url>("browser_download_url", kRequired),
    };
    return json::read_record(v, "GitHubReleaseAsset", fields, out);
}

Status read(const json::Value& v, RendererGitHubRelease& out) {
    using R = RendererGitHubRelease;
    static constexpr std::array fields{
        json::field<&R::tag_name>("tag_name", kRequired),
        json::field<&R::html_url>("html_url", kRequired),
        json::field<&R::assets>("assets", kRequired),
    };
    return json::read_record(v, "GitHubRelease", fields, out);
}

Status read(const json::Value& v, ClientGitHubRelease& out) {
    using R = ClientGitHubRelease;
    // A null published_at leaves the optional empty. The entry sits third, so in array form this
    // table expects the assets fourth, where the renderer's table expects them third.
    static constexpr std::array fields{
        json::field<&R::tag_name>("tag_name", kRequired),
        json::field<&R::html_url>("html_url", kRequired),
        json::field<&R::published_at>("published_at", kNullable),
        json::field<&R::assets>("assets", kRequired),
    };
    return json::read_record(v, "GitHubRelease", fields, out);
}

Status read(const json::Value& v, ClientManifest& out) {
    using M = ClientManifest;
    // All six keys are required, so a manifest lacking one is refused whole. The table holds no
    // rules about values, such as the digest's length.
    static constexpr std::array fields{
        json::field<&M::version>("version", kRequired),
        json::field<&M::client_commit>("clientCommit", kRequired),
        json::field<&M::platform>("platform", kRequired),
        json::field<&M::asset_name>("assetName", kRequired),
        json::field<&M::size_bytes>("sizeBytes", kRequired),
        json::field<&M::sha256>("sha256", kRequired),
    };
    return json::read_record(v, "ClientManifest", fields, out);
}

Result<RendererGitHubRelease> decode_renderer_github_release(std::string_view body) {
    return json::from_text<RendererGitHubRelease>(body);
}

Result<ClientGitHubRelease> decode_client_github_release(std::string_view body) {
    return json::from_text<ClientGitHubRelease>(body);
}

Result<ClientManifest> decode_client_manifest(std::string_view bytes) {
    // The mark is three bytes, so remove_prefix cannot run past the end once the test matches.
    // Only the local view moves; the caller's bytes stay as they were.
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    return json::from_text<ClientManifest>(bytes);
}

} // namespace pylo
