/*
 * Finds the latest client release on GitHub and checks it against its own manifest before handing
 * it on. The release record lists the assets, the manifest asset names the installer, and that
 * name is looked up in the same list. The first error ends the lookup, so a ClientRelease exists
 * only when both requests, the manifest checks and the size comparison have passed. The installer
 * is not downloaded here, and its SHA-256 is checked for form only.
 */
#include "updates/client_release.h"

#include "platform/http_client.h"
#include "records/address_text.h"
#include "records/api_envelope.h"
#include "records/text.h"

#include <fmt/format.h>

namespace pylo {

namespace {

using boost::asio::awaitable;

// ASCII white space as the release pipeline writes it: the characters that become "-".
bool becomes_dash(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '.'; }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Shared by both requests, so neither goes out without a User-Agent, which GitHub's API requires.
HttpRequest release_request(std::string url, std::string_view accept) {
    HttpRequest request = HttpRequest::get(std::move(url));
    request.with_header("User-Agent", std::string(kReleaseUserAgent)).with_header("Accept", std::string(accept));
    return request;
}

} // namespace

// Works byte by byte and keeps the length: "Pylo Setup 1.2.exe" becomes "pylo-setup-1-2-exe", and
// two blanks in a row give two dashes. Bytes of UTF-8 letters pass through unchanged.
std::string normalize_asset_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (becomes_dash(c))
            out.push_back('-');
        else if (c >= 'A' && c <= 'Z')
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        else
            out.push_back(c);
    }
    return out;
}

// GitHub may put dots where an uploaded file name had blanks, so the manifest's name and the
// listed one can differ. "Pylo Setup.exe" and "Pylo.Setup.exe" both normalise to "pylo-setup-exe"
// and match. Both tests run on one asset before the next is looked at, so the earliest match by
// either test wins.
Result<GitHubReleaseAsset> find_release_asset(const ClientGitHubRelease& release, std::string_view wanted) {
    const std::string wanted_normal = normalize_asset_name(text::trim(wanted));
    for (const GitHubReleaseAsset& asset : release.assets) {
        if (asset.name.size() == wanted.size() && text::iequals_ascii(asset.name, wanted)) return asset;
        if (normalize_asset_name(text::trim(asset.name)) == wanted_normal) return asset;
    }
    return AppError::binary(fmt::format("Pylo Client release {} is missing asset {}", release.tag_name, wanted));
}

Result<ClientManifest> parse_client_manifest_json(std::string_view bytes, std::string_view label) {
    Result<ClientManifest> manifest = decode_client_manifest(bytes);
    if (!manifest.ok()) return AppError::binary(fmt::format("{} is not valid JSON: {}", label, manifest.error().message()));
    return manifest;
}

// Accepts a name only if it stays a single path component. Comparing with the trimmed text refuses
// padded names and blank ones alike. The cast to unsigned char matters where char is signed: the
// first byte of "é", 0xC3, would be negative there, fall below 0x20 and be taken for a control
// character.
bool is_safe_file_name(std::string_view name) {
    if (name.empty() || text::trim(name) != name) return false;
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
    // A control character makes no file name; a NUL would end the path there, leaving the folder.
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    if (name == "." || name == "..") return false;
    // A drive prefix ("C:setup.exe") would make the name a path relative to that drive.
    const bool drive_letter = (name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z');
    if (name.size() >= 2 && drive_letter && name[1] == ':') return false;
    return true;
}

// Returns the first fault found, so the order sets which message the user sees: a blank asset name
// is reported as absent before the file name check could call it invalid.
Status validate_client_manifest(const ClientGitHubRelease& release, const ClientManifest& manifest) {
    if (manifest.platform != kClientPlatform)
        return AppError::binary(
            fmt::format("client release {} is for unsupported platform {}", release.tag_name, manifest.platform));
    if (text::is_blank(manifest.asset_name)) return AppError::binary("client manifest has no asset name");
    if (!is_safe_file_name(manifest.asset_name))
        return AppError::binary("client manifest has an invalid installer asset name");
    // The ending is compared in lower case, so "Setup.EXE" passes; the manifest keeps its own
    // spelling.
    if (manifest.asset_name.size() <= 3 || !text::ends_with(text::to_lower_ascii(manifest.asset_name), ".exe"))
        return AppError::binary("client installer asset must be a Windows .exe");
    if (manifest.size_bytes == 0) return AppError::binary("client manifest has an empty installer size");
    // A SHA-256 is 32 bytes, so 64 digits. Both letter cases pass and the text is kept as it came,
    // so a comparison with a computed digest has to ignore case.
    if (manifest.sha256.size() != 64 ||
        !std::all_of(manifest.sha256.begin(), manifest.sha256.end(), is_hex_digit))
        return AppError::binary("client manifest has an invalid SHA-256");
    if (text::is_blank(manifest.client_commit)) return AppError::binary("client manifest has no source commit");
    return ok();
}

// The client and the base address are taken by value so that they live in the coroutine's frame
// across both requests.
awaitable<Result<ClientRelease>> fetch_latest_client_release(std::shared_ptr<HttpClient> http,
                                                             std::string github_api_base) {
    HttpRequest lookup = release_request(github_api_base + std::string(kClientReleasePath), "application/vnd.github+json");
    // 8 × 1 MiB = 8 MiB: the release record carries the release notes and an entry for each asset,
    // so it gets more room than the manifest.
    lookup.with_max_body_bytes(kMaxClientManifestBytes * 8);
    PYLO_CO_TRY_ASSIGN(HttpResponse reply, co_await http->async_send(std::move(lookup)));
    // Checked before decoding, so an error reply is reported by its status and not as a malformed
    // release.
    PYLO_CO_TRY(check_status(reply));
    PYLO_CO_TRY_ASSIGN(ClientGitHubRelease release, decode_reply<ClientGitHubRelease>(reply.body));

    PYLO_CO_TRY_ASSIGN(GitHubReleaseAsset manifest_asset, find_release_asset(release, kClientManifestAssetName));
    // Asset addresses come from the release body: only https is fetched.
    if (!text::starts_with(text::to_lower_ascii(manifest_asset.browser_download_url), "https://"))
        co_return AppError::http("client release manifest address must be https: " +
                                 manifest_asset.browser_download_url);
    HttpRequest download = release_request(manifest_asset.browser_download_url, "application/octet-stream");
    download.with_max_body_bytes(kMaxClientManifestBytes);
    PYLO_CO_TRY_ASSIGN(HttpResponse manifest_reply, co_await http->async_send(std::move(download)));
    PYLO_CO_TRY(check_status(manifest_reply));

    PYLO_CO_TRY_ASSIGN(ClientManifest manifest, parse_client_manifest_json(manifest_reply.body, kClientManifestLabel));
    // Has to precede the installer lookup, which searches by the manifest's asset name.
    PYLO_CO_TRY(validate_client_manifest(release, manifest));
    PYLO_CO_TRY_ASSIGN(GitHubReleaseAsset installer, find_release_asset(release, manifest.asset_name));
    // The two sizes come from separate sources, the manifest and GitHub's own record of the
    // upload. An installer replaced by one of another size without a new manifest is caught here,
    // before it is downloaded.
    if (installer.size != manifest.size_bytes)
        co_return AppError::binary(fmt::format("client release asset size mismatch: manifest says {}, GitHub says {}",
                                               manifest.size_bytes, installer.size));
    // Nothing is fetched from this address here, but it is handed to the caller, so it must meet
    // the same https rule as the manifest's. Only the lowered copy is tested; the address keeps
    // its spelling.
    if (!text::starts_with(text::to_lower_ascii(installer.browser_download_url), "https://"))
        co_return AppError::http("client installer address must be https: " +
                                 text::address_for_display(installer.browser_download_url));
    co_return ClientRelease{
        .release_url = release.html_url,
        .installer_asset = std::move(installer),
        .manifest = std::move(manifest),
        .published_at = release.published_at,
    };
}

} // namespace pylo
