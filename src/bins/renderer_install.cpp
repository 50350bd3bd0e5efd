/*
 * Chooses the renderer executable to run and installs one when none qualifies. Both coroutine
 * entry points take the same lock and hold it to their end; ensure_renderer_binary first tries the
 * override and the installed copy, while download_and_install_renderer goes straight to
 * install_unlocked. An install resolves a source, compares digests, downloads if they differ, then
 * records the result in the local manifest and in the settings, in that order. File and settings
 * work is passed to run_blocking, with the coroutine awaiting each step.
 */
#include "bins/renderer_install.h"

#include "bins/renderer_files.h"
#include "bins/renderer_source.h"
#include "platform/download.h"
#include "platform/fs.h"
#include "platform/runtime.h"
#include "records/app_config.h"
#include "records/text.h"
#include "state/app_handle.h"
#include "state/config_store.h"
#include "state/install_leftovers.h"
#include "state/log.h"
#include "state/managed_state.h"
#include "state/snapshot.h"
#include "tools/ffmpeg_discovery.h"

#include <fmt/format.h>

namespace pylo {

namespace {

using boost::asio::awaitable;
namespace stdfs = std::filesystem;

// A function-local static is built on the first call, and C++ makes that initialisation
// thread-safe, so callers share one mutex.
AsyncMutex& renderer_install_lock() {
    static AsyncMutex lock;
    return lock;
}

// Every kind except DigestMismatch is worded as a size problem, so a further check added to the
// spec in install_unlocked would need its own branch here.
AppError describe_renderer_download(const DownloadProblem& p) {
    if (p.kind == DownloadProblem::Kind::DigestMismatch)
        return AppError::binary("renderer checksum mismatch after download");
    // The only other checks of this download are the exact size.
    return AppError::binary(
        fmt::format("renderer size mismatch: expected {} bytes, got {} bytes", p.value, p.received));
}

// The lambda holds references, which stay valid because this coroutine and the caller awaiting it
// are suspended until the work is done.
awaitable<Status> remember(AppHandle& app, const stdfs::path& exe) {
    co_return co_await run_blocking([&app, &exe] { return remember_renderer_path(app, exe); });
}

// Takes no lock itself: both callers already hold renderer_install_lock when they await it.
awaitable<Result<stdfs::path>> install_unlocked(AppHandle& app) {
    ManagedState& state = app.state();
    const ProjectPaths& paths = state.paths;
    PYLO_CO_TRY_ASSIGN(auto config, co_await run_blocking([&state] { return load_config(state); }));
    // ensure_renderer_binary has made this check already, but download_and_install_renderer has
    // not, and a custom renderer must win there too.
    if (auto custom = co_await run_blocking(
            [&] { return custom_renderer_override(paths, config.renderer_override_path); }))
        co_return *custom;
    PYLO_CO_TRY_ASSIGN(auto source, co_await resolve_renderer_source(app));
    const stdfs::path exe = renderer_exe_path(paths, source.manifest);
    const auto matches =
        co_await run_blocking([&] { return file_matches_sha256(exe, source.manifest.sha256); });
    // A failed hash is not returned as an error; it counts as no match, so an executable that
    // cannot be read leads to a download.
    if (matches.ok() && *matches) {
        // The executable can be current while the local manifest is absent or outdated. Rewriting
        // it lets the next find_installed_renderer succeed without asking for a source.
        PYLO_CO_TRY(
            co_await run_blocking([&] { return write_local_renderer_manifest(paths, source.manifest); }));
        PYLO_CO_TRY(co_await remember(app, exe));
        co_return exe;
    }
    // 1048576 is 1024 * 1024, so 52428800 bytes are logged as 50.00 MiB.
    push_log(app, fmt::format("Downloading Pylo renderer {} ({:.2f} MiB) from GitHub Releases",
                              source.manifest.version,
                              static_cast<double>(source.manifest.size_bytes) / 1048576.0));
    // Runs under the install lock, so no other install started through this file's entry points is
    // in progress in this process.
    co_await run_blocking([&paths] { remove_stale_renderer_leftovers(paths); });
    PYLO_CO_TRY(co_await run_blocking([&] { return fs::create_dir_all(managed_renderer_dir(paths)); }));
    DownloadSpec spec;
    spec.request =
        HttpRequest::get(source.download_url).with_header("User-Agent", std::string(kProvisioningUserAgent));
    // The client sends a bearer token to the request's own origin only, never after a redirect
    // elsewhere; a release source carries none.
    if (source.token) spec.request.with_bearer(*source.token);
    spec.target = exe;
    spec.expected_size = source.manifest.size_bytes;
    spec.expected_sha256 = source.manifest.sha256;
    spec.mode = 0755;
    spec.describe = describe_renderer_download;
    PYLO_CO_TRY(co_await download_verified(*state.http_client, std::move(spec)));
    // Must follow the download. Written earlier, a failed download would leave the new digest
    // beside the old executable, and find_installed_renderer would then reject a renderer that
    // still works.
    PYLO_CO_TRY(co_await run_blocking([&] { return write_local_renderer_manifest(paths, source.manifest); }));
    PYLO_CO_TRY(co_await remember(app, exe));
    push_log(app,
             fmt::format("Pylo renderer {} installed at {}", source.manifest.version, display_path(exe)));
    co_return exe;
}

} // namespace

std::optional<InstalledRenderer> find_installed_renderer(const ProjectPaths& paths) {
    auto manifest = read_local_renderer_manifest(paths);
    // The stored record is validated before its name and digest are used, so a record that decodes
    // but breaks a rule costs no hashing.
    if (!manifest || !validate_renderer_manifest(*manifest).ok()) return std::nullopt;
    stdfs::path exe = renderer_exe_path(paths, *manifest);
    auto matches = file_matches_sha256(exe, manifest->sha256);
    if (!matches.ok() || !*matches) return std::nullopt;
    return InstalledRenderer{std::move(*manifest), std::move(exe)};
}

Status remember_renderer_path(AppHandle& app, const stdfs::path& exe) {
    ManagedState& state = app.state();
    PYLO_TRY_ASSIGN(auto config, load_config(state));
    const std::string text = display_path(exe);
    // The managed path goes into the same field that custom_renderer_override is given. An
    // unchanged path returns here, with no save and no state event.
    if (config.renderer_override_path == text) return ok();
    PYLO_TRY(modify_config(state, [&text](AppConfig& c) {
        c.renderer_override_path = text;
        return ok();
    }));
    emit_app_state(app);
    return ok();
}

awaitable<Result<stdfs::path>> download_and_install_renderer(AppHandle& app) {
    auto guard = co_await renderer_install_lock().lock();
    co_return co_await install_unlocked(app);
}

awaitable<Result<stdfs::path>> ensure_renderer_binary(AppHandle& app) {
    ManagedState& state = app.state();
    const ProjectPaths& paths = state.paths;
    // Taken before the checks, not just before the download: an answer worked out earlier could be
    // out of date once the wait for the lock ends.
    auto guard = co_await renderer_install_lock().lock();
    PYLO_CO_TRY_ASSIGN(auto config, co_await run_blocking([&state] { return load_config(state); }));
    if (auto custom = co_await run_blocking(
            [&] { return custom_renderer_override(paths, config.renderer_override_path); }))
        co_return *custom;
    if (auto installed = co_await run_blocking([&paths] { return find_installed_renderer(paths); })) {
        PYLO_CO_TRY(co_await remember(app, installed->exe));
        co_return installed->exe;
    }
    // Calls the unlocked form because `guard` is still held; download_and_install_renderer would
    // wait for the lock this coroutine owns.
    co_return co_await install_unlocked(app);
}

} // namespace pylo
