/*
 * Produces a RendererDownloadSource from one of two origins. resolve_renderer_source awaits
 * service_source and, on any error from it, release_source. The service path gets its manifest in
 * one request; the release path goes from the release record to its manifest.json, then to the
 * Windows entry in that, then back to the release for the matching executable. Both send their
 * requests through provisioning_get and fetch, and both validate the manifest before filling in
 * the source, so install code receives a manifest that has passed the rules.
 */
#include "bins/renderer_source.h"

#include "auth/api.h"
#include "auth/session.h"
#include "bins/renderer_files.h"
#include "platform/http_client.h"
#include "platform/runtime.h"
#include "records/address_text.h"
#include "records/text.h"
#include "state/app_handle.h"
#include "state/config_store.h"
#include "state/log.h"
#include "state/managed_state.h"

#include <fmt/format.h>

namespace pylo {

namespace {

using boost::asio::awaitable;

bool is_https(std::string_view url) {
    return url.size() > 8 && text::iequals_ascii(url.substr(0, 8), "https://");
}

Status require_https(std::string_view url) {
    if (is_https(url)) return ok();
    return AppError::binary(
        fmt::format("renderer release asset address must use https: {}", text::address_for_display(url)));
}

HttpRequest provisioning_get(std::string url, std::string_view accept) {
    auto request =
        HttpRequest::get(std::move(url)).with_header("User-Agent", std::string(kProvisioningUserAgent));
    // An empty `accept` means this function adds no Accept header.
    if (!accept.empty()) request.with_header("Accept", std::string(accept));
    return request;
}

// GET with the status judged by the HTTP client's rule; the body as received.
awaitable<Result<HttpResponse>> fetch(const HttpClient& client, HttpRequest request) {
    // Transport errors and statuses refused by check_status both come back as the error, so
    // callers go on to decode only a body whose status was accepted.
    PYLO_CO_TRY_ASSIGN(auto response, co_await client.async_send(std::move(request)));
    PYLO_CO_TRY(check_status(response));
    co_return response;
}

awaitable<Result<RendererDownloadSource>> service_source(AppHandle& app) {
    ManagedState& state = app.state();
    PYLO_CO_TRY_ASSIGN(auto token, co_await ensure_fresh_session(app));
    // Being signed out is a normal result of ensure_fresh_session, not an error from it. Turning
    // it into one here makes resolve_renderer_source move on to the release, so a renderer can be
    // found without a login.
    if (!token) co_return AppError::auth("login required to download renderer");
    PYLO_CO_TRY_ASSIGN(auto config, co_await run_blocking([&state] { return load_config(state); }));
    const std::string manifest_url = service_url(config.api_url, kRendererManifestPath);
    const std::string download_url = service_url(config.api_url, kRendererDownloadPath);
    auto request = provisioning_get(manifest_url, "application/json");
    request.with_bearer(*token);
    // Judged by status alone: this request never forces a session refresh.
    PYLO_CO_TRY_ASSIGN(auto response, co_await fetch(*state.http_client, std::move(request)));
    PYLO_CO_TRY_ASSIGN(auto data, read_renderer_manifest_reply(response.body));
    RendererManifest manifest = renderer_manifest_from_service(data);
    // A manifest that breaks a rule also counts as a service failure and leads to the release
    // attempt.
    PYLO_CO_TRY(validate_renderer_manifest(manifest));
    RendererDownloadSource source;
    // The service path has no separate release page, so the download address fills both fields.
    source.release_url = download_url;
    source.download_url = download_url;
    // Copied before the next statement moves the manifest away; swapping the two would read a
    // moved-from string.
    source.asset_name = manifest.asset_name;
    source.manifest = std::move(manifest);
    source.token = std::move(*token);
    co_return source;
}

// Each step depends on the one before: the release lists the assets, manifest.json names the
// executable with its size and digest, and that name finds the asset to download.
awaitable<Result<RendererDownloadSource>> release_source(AppHandle& app) {
    ManagedState& state = app.state();
    const HttpClient& client = *state.http_client;
    const std::string latest = service_url(state.endpoints.github_api_base_url, kRendererLatestReleasePath);
    PYLO_CO_TRY_ASSIGN(auto reply,
                       co_await fetch(client, provisioning_get(latest, "application/vnd.github+json")));
    PYLO_CO_TRY_ASSIGN(auto release, decode_reply<RendererGitHubRelease>(reply.body));
    PYLO_CO_TRY_ASSIGN(auto manifest_asset, find_renderer_release_asset(release, "manifest.json"));
    // Checked before the request is sent. The digest that the executable is later compared with
    // comes from this file, so its own transport matters as much as the executable's.
    PYLO_CO_TRY(require_https(manifest_asset.browser_download_url));
    PYLO_CO_TRY_ASSIGN(auto manifest_reply,
                       co_await fetch(client, provisioning_get(manifest_asset.browser_download_url,
                                                               "application/octet-stream")));
    PYLO_CO_TRY_ASSIGN(auto release_manifest,
                       parse_release_manifest_json(manifest_reply.body, kRendererReleaseManifestLabel));
    PYLO_CO_TRY_ASSIGN(auto manifest, select_windows_renderer_asset(release.tag_name, release_manifest));
    // Comes before the name and size are used: past this point the asset name is `pylo.exe` in
    // some letter case and the size is not 0.
    PYLO_CO_TRY(validate_renderer_release_manifest(release.tag_name, manifest));
    PYLO_CO_TRY_ASSIGN(auto exe_asset, find_renderer_release_asset(release, manifest.asset_name));
    // The two sizes come from separate records and must be equal. A manifest saying 1000 against a
    // release saying 1001 stops here, before any of the executable is fetched.
    if (exe_asset.size != manifest.size_bytes)
        co_return AppError::binary(
            fmt::format("renderer release asset size mismatch: manifest says {}, GitHub says {}",
                        manifest.size_bytes, exe_asset.size));
    PYLO_CO_TRY(require_https(exe_asset.browser_download_url));
    RendererDownloadSource source;
    source.release_url = release.html_url;
    source.download_url = exe_asset.browser_download_url;
    // Takes the release's spelling, which may differ in letter case from manifest.asset_name; the
    // installed file is named after the manifest's spelling.
    source.asset_name = exe_asset.name;
    source.manifest = std::move(manifest);
    co_return source;
}

} // namespace

Result<PyloRendererManifestResponse> read_renderer_manifest_reply(std::string_view body) {
    PYLO_TRY_ASSIGN(auto envelope, decode_reply<ApiStatusResponse<PyloRendererManifestResponse>>(body));
    // `success` is judged before `data`, so a refusal stays an error even if the reply also
    // carries data.
    if (!envelope.success)
        return AppError::api(envelope.error ? envelope.error->message
                                            : std::string("renderer manifest request failed"));
    if (!envelope.data) return AppError::api("renderer manifest response had no data");
    return std::move(*envelope.data);
}

Result<GitHubReleaseAsset> find_renderer_release_asset(const RendererGitHubRelease& release,
                                                       std::string_view name) {
    for (const auto& asset : release.assets)
        if (asset.name.size() == name.size() && text::iequals_ascii(asset.name, name)) return asset;
    return AppError::binary(
        fmt::format("Pylo renderer release {} is missing asset {}", release.tag_name, name));
}

Result<RendererReleaseManifest> parse_release_manifest_json(std::string_view bytes, std::string_view label) {
    auto decoded = decode_renderer_release_manifest(bytes);
    if (!decoded.ok())
        return AppError::binary(fmt::format("{} is not valid JSON: {}", label, decoded.error().message()));
    return std::move(decoded).value();
}

Result<RendererManifest> select_windows_renderer_asset(std::string_view tag,
                                                       const RendererReleaseManifest& release) {
    RendererManifest out;
    out.version = release.version;
    out.renderer_commit = release.renderer_commit;
    // The list and the flat fields are never mixed. Once `assets` has an entry, the flat fields
    // are ignored, so a list holding only other platforms is an error even if the flat `platform`
    // is `windows-x64`.
    if (!release.assets.empty()) {
        for (const auto& asset : release.assets) {
            if (asset.platform.size() == kRendererPlatform.size() &&
                text::iequals_ascii(asset.platform, kRendererPlatform)) {
                out.platform = asset.platform;
                out.asset_name = asset.asset_name;
                out.sha256 = asset.sha256;
                out.size_bytes = asset.size_bytes;
                return out;
            }
        }
        return AppError::binary(fmt::format("Pylo renderer release {} has no Windows renderer asset", tag));
    }
    // `platform` alone decides whether the flat form is present.
    if (!release.platform)
        return AppError::binary(fmt::format("Pylo renderer release {} manifest has no platform assets", tag));
    out.platform = *release.platform;
    // Missing flat fields become empty or 0 instead of failing here, and validation rejects them
    // afterwards: a manifest lacking just `size_bytes` gets 0 and is reported as having an empty
    // binary size.
    out.asset_name = release.asset_name.value_or("");
    out.sha256 = release.sha256.value_or("");
    out.size_bytes = release.size_bytes.value_or(0);
    return out;
}

awaitable<Result<RendererDownloadSource>> resolve_renderer_source(AppHandle& app) {
    auto from_service = co_await service_source(app);
    // A usable service answer ends the search, so GitHub is contacted only after a failure.
    if (from_service.ok()) co_return std::move(from_service).value();
    const std::string line = fmt::format("Pylo renderer API unavailable; falling back to GitHub Releases: {}",
                                         from_service.error().display());
    push_log(app, line);
    co_return co_await release_source(app);
}

} // namespace pylo
