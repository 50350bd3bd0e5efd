/*
 * Reports how the renderer on disk compares with the build that resolve_renderer_source currently
 * offers, without downloading the executable or changing settings. The lookup runs first, then the
 * disk checks run together in one run_blocking call. The install lock is not taken, so the answer
 * is a snapshot that a concurrent install can outdate.
 */
#include "bins/renderer_update.h"

#include "bins/renderer_files.h"
#include "bins/renderer_install.h"
#include "bins/renderer_source.h"
#include "platform/download.h"
#include "platform/runtime.h"
#include "state/app_handle.h"
#include "state/config_store.h"
#include "state/managed_state.h"
#include "tools/ffmpeg_discovery.h"

namespace pylo {

json::Value to_json(const RendererUpdateInfo& i) {
    return json::Value::object()
        .add("currentVersion", i.current_version)
        .add("latestVersion", i.latest_version)
        .add("updateAvailable", i.update_available)
        .add("installed", i.installed)
        .add("customOverride", i.custom_override)
        .add("releaseUrl", i.release_url)
        .add("assetName", i.asset_name)
        .add("sizeBytes", i.size_bytes)
        .add("installPath", i.install_path);
}

boost::asio::awaitable<Result<RendererUpdateInfo>> check_renderer_update(AppHandle& app) {
    ManagedState& state = app.state();
    const ProjectPaths& paths = state.paths;
    PYLO_CO_TRY_ASSIGN(auto config, co_await run_blocking([&state] { return load_config(state); }));
    // Resolved before the override is considered, so the latest-build fields are filled for a
    // custom renderer too, and a failed lookup fails the whole check.
    PYLO_CO_TRY_ASSIGN(auto source, co_await resolve_renderer_source(app));
    RendererUpdateInfo info;
    info.latest_version = source.manifest.version;
    info.release_url = source.release_url;
    info.asset_name = source.asset_name;
    info.size_bytes = source.manifest.size_bytes;
    co_return co_await run_blocking([&]() -> RendererUpdateInfo {
        if (auto custom = custom_renderer_override(paths, config.renderer_override_path)) {
            info.current_version = "custom";
            info.installed = true;
            info.custom_override = true;
            info.install_path = display_path(*custom);
            return info;
        }
        const auto exe = renderer_exe_path(paths, source.manifest);
        const auto matches = file_matches_sha256(exe, source.manifest.sha256);
        const bool match = matches.ok() && *matches;
        std::error_code ec;
        // This overload of status reports through `ec` instead of throwing; a path that cannot be
        // examined counts as absent.
        const bool exists = std::filesystem::exists(std::filesystem::status(exe, ec)) && !ec;
        if (match)
            info.current_version = source.manifest.version;
        else if (exists) {
            auto local = read_local_renderer_manifest(paths);
            // This version is the local manifest's claim; it is not checked against the
            // executable, whose digest differs from the latest build.
            info.current_version = local ? local->version : "unknown";
        } else
            info.current_version = "not installed";
        // Digests decide, not version texts: a file with another digest is an update even when
        // both versions read the same. With no file the result is false, since that calls for an
        // install.
        info.update_available = exists && !match;
        info.installed = exists;
        info.install_path = display_path(exe);
        return info;
    });
}

} // namespace pylo
