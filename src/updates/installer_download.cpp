/*
 * Carries a client update from release lookup to exit request. install_client_update takes the
 * process-wide running flag, finds the latest release, compares versions and works out where the
 * installer belongs. A file already there with the right digest is reused; otherwise
 * download_installer streams the body through InstallerSink into a temporary file, checks size and
 * digest, and renames it into place. The final path therefore receives a download only after both
 * checks. The closing order matters: verify, move, launch, wait, then ask to exit.
 */
#include "updates/installer_download.h"

#include "platform/windows_programs.h"

#include "platform/download.h"
#include "platform/fs.h"
#include "platform/http_client.h"
#include "platform/runtime.h"
#include "platform/sha256.h"
#include "records/text.h"
#include "state/app_handle.h"
#include "state/install_leftovers.h"
#include "state/log.h"
#include "state/managed_state.h"
#include "updates/client_release.h"
#include "updates/installer_handover.h"
#include "updates/update_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

namespace pylo {

namespace {

namespace stdfs = std::filesystem;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

// Fixed points of the progress scale, which must keep rising so that progress never steps back. A
// fresh download passes 2, 5 to 80, 84, 92, 96 and 100; a reused installer goes 2, 88, 96, 100.
// The "error" events carry 100 as well.
constexpr double kCheckingPercent = 2;
constexpr double kDownloadStartPercent = 5;
// Added to the start value: 5 + 75 = 80 at the last byte, which stays below the 84 of verifying.
constexpr double kDownloadShare = 75;
constexpr double kVerifyingPercent = 84;
constexpr double kReusedPercent = 88;
constexpr double kReadyPercent = 92;
constexpr double kLaunchingPercent = 96;
constexpr double kDonePercent = 100;
constexpr auto kEventInterval = std::chrono::milliseconds(250);

// One update at a time: two runs would share the installer and its temporary file.
std::atomic<bool> g_update_running{false};

class RunningFlag {
public:
    // The exchange sets the flag and returns its old value in one step, so of two simultaneous
    // callers just one sees false. held_ remembers that this object was the one to set it.
    bool acquire() { return held_ = !g_update_running.exchange(true); }
    // A refused call destroys its RunningFlag too, and without the held_ test it would unlock the
    // update still under way.
    ~RunningFlag() {
        if (held_) g_update_running.store(false);
    }

private:
    bool held_ = false;
};

Status io_failure(std::string_view what, const stdfs::path& path, int err) {
    return AppError::io(fmt::format("{} {}: {} (os error {})", what, path.string(), std::strerror(err), err));
}

// Hex digests may differ in letter case, so "AB12" matches "ab12"; a text of another length does
// not match.
bool same_digest(std::string_view actual, std::string_view expected) {
    return actual.size() == expected.size() && text::iequals_ascii(actual, expected);
}

// Streams the installer into the temporary file, hashing and reporting as the pieces arrive.
// Runs on the transfer's thread; the owner reads its results once the request has returned.
class InstallerSink final : public BodySink {
public:
    InstallerSink(AppHandle& app, stdfs::path temp, std::uint64_t expected) : app_(app), temp_(std::move(temp)), expected_(expected) {}

    Status open(const HttpResponse& head) override {
        // A missing or shorter announced length falls back to the manifest size, so the share
        // cannot pass 1. With 100 bytes expected and no length, 50 received bytes give 5 + 75 *
        // 0.5 = 42.5 percent.
        divisor_ = head.content_length && *head.content_length >= expected_ ? *head.content_length : expected_;
        emit_client_update_progress(app_, "downloading", kDownloadStartPercent,
                                    fmt::format("Descargando instalador 0 B / {}...", format_mib(expected_)),
                                    std::uint64_t{0}, expected_);
        if (const int err = file_.open(temp_); err != 0) return io_failure("failed to create", temp_, err);
        // Set back by twice the event interval, so the first piece is reported at once.
        last_event_ = Clock::now() - std::chrono::milliseconds(500);
        return ok();
    }

    Status write(std::string_view piece) override {
        // Counted before the check, so the error includes the refused piece: with 100 expected and
        // 90 received, a piece of 20 fails with "got 110 bytes".
        received_ += piece.size();
        // More than the manifest announced can never verify: stop before writing on.
        if (received_ > expected_) return size_mismatch();
        sha_.update(piece);
        if (const int err = file_.write(piece); err != 0) return io_failure("failed to write", temp_, err);
        // The divisor is 0 when the manifest gives size 0 and the response announces no length or
        // 0; an empty piece would then divide 0 by 0.
        const double percent =
            divisor_ == 0 ? kDownloadStartPercent
                          : kDownloadStartPercent +
                                kDownloadShare * std::min(1.0, static_cast<double>(received_) / static_cast<double>(divisor_));
        // Truncated, so 42.5 and 42.9 count as the same step and a run of small pieces does not
        // send an event for each one.
        const auto whole = static_cast<std::uint64_t>(percent);
        const Clock::time_point now = Clock::now();
        if (whole != last_whole_ || now - last_event_ >= kEventInterval) {
            emit_client_update_progress(app_, "downloading", percent,
                                        fmt::format("Descargando instalador {} / {}...", format_mib(received_),
                                                    format_mib(expected_)),
                                        received_, expected_);
            last_whole_ = whole;
            last_event_ = now;
        }
        return ok();
    }

    // A failure that shows up on closing means the file may be incomplete, so it is returned like
    // a failed write.
    Status close() override {
        if (const int err = file_.close(); err != 0) return io_failure("failed to flush", temp_, err);
        return ok();
    }

    // Only closes the file. Removing it is left to the TemporaryInstaller in download_installer.
    void abort() noexcept override { (void)file_.close(); }

    Status size_mismatch() const {
        return AppError::binary(fmt::format("client installer size mismatch: expected {} bytes, got {} bytes",
                                            expected_, received_));
    }
    std::uint64_t received() const { return received_; }
    std::string digest() { return sha_.hex(); }

private:
    AppHandle& app_;
    stdfs::path temp_;
    std::uint64_t expected_;
    std::uint64_t divisor_ = 0;
    std::uint64_t received_ = 0;
    std::uint64_t last_whole_ = 0;
    Clock::time_point last_event_{};
    fs::OutputFile file_;
    Sha256 sha_;
};

// "setup.exe" becomes "setup.exe.download" in the same folder, so move_into_place renames within
// one directory. An empty name or one that is not valid UTF-8 takes the fallback name instead.
stdfs::path temporary_path(const stdfs::path& installer) {
    const std::string name = installer.filename().string();
    if (name.empty() || !text::is_valid_utf8(name)) return installer.parent_path() / (std::string(kFallbackInstallerName) + ".download");
    return installer.parent_path() / (name + ".download");
}

// The error_code overload reports failure without throwing, which matters because a destructor
// calls this.
void remove_quietly(const stdfs::path& path) {
    std::error_code ec;
    stdfs::remove(path, ec);
}

// The temporary file of a download under way: removed on every way out but the rename into place
// (keep()). The owner removes it through run_blocking (remove()); a guard that goes with its task
// still holding the file (the task dropped) hands the removal to the blocking pool when it goes on
// an io thread, and removes it at once on any other (the runtime's own end).
class TemporaryInstaller {
  public:
    TemporaryInstaller(boost::asio::thread_pool::executor_type pool, stdfs::path path)
        : pool_(std::move(pool)), path_(std::move(path)) {}
    ~TemporaryInstaller() {
        if (path_.empty()) return;
        if (!Runtime::on_io_thread()) {
            remove_quietly(path_);
            return;
        }
        // The path moves into the posted task because the guard no longer exists when the task
        // runs.
        boost::asio::post(pool_, [path = std::move(path_)] { remove_quietly(path); });
    }
    TemporaryInstaller(const TemporaryInstaller&) = delete;
    TemporaryInstaller& operator=(const TemporaryInstaller&) = delete;

    void keep() { path_.clear(); }
    awaitable<void> remove() {
        // Taken out before the suspension, so the destructor finds an empty path and does not
        // remove the file again. The local lives in the coroutine frame, which keeps the reference
        // in the lambda valid until the removal is done.
        stdfs::path path = std::exchange(path_, {});
        co_await run_blocking([&path] { remove_quietly(path); });
    }

  private:
    boost::asio::thread_pool::executor_type pool_;
    stdfs::path path_;
};

// Makes the installer's folder and clears what earlier runs left there. Blocking.
Status prepare_installer_folder(AppHandle& app, const stdfs::path& installer, const stdfs::path& temp) {
    const stdfs::path parent = installer.parent_path();
    std::error_code ec;
    stdfs::create_directories(parent, ec);
    if (ec) return io_failure("failed to create", parent, ec.value());
    remove_stale_installer_leftovers(app.state().paths);
    // symlink_status looks at a link itself, so even a dangling link at the temporary path is
    // removed here and not followed when the sink opens its file.
    if (stdfs::symlink_status(temp, ec).type() != stdfs::file_type::not_found && !ec) {
        if (!stdfs::remove(temp, ec) || ec) return io_failure("failed to remove", temp, ec.value());
    }
    return ok();
}

// Puts the verified temporary file in the installer's place. Blocking.
Status move_into_place(const stdfs::path& temp, const stdfs::path& installer) {
    std::error_code ec;
    // Runs once the new file is verified, so a failed download leaves whatever lay at the
    // installer path untouched.
    if (stdfs::symlink_status(installer, ec).type() != stdfs::file_type::not_found && !ec) {
        if (!stdfs::remove(installer, ec) || ec) return io_failure("failed to remove", installer, ec.value());
    }
    stdfs::rename(temp, installer, ec);
    if (ec) return io_failure("failed to rename", temp, ec.value());
    return ok();
}

// Sends the request into the sink and checks what came; the caller owns the temporary file.
awaitable<Status> fetch_and_verify(AppHandle& app, const ClientRelease& release,
                                   const std::shared_ptr<InstallerSink>& sink) {
    const std::uint64_t size = release.manifest.size_bytes;
    HttpRequest request = HttpRequest::get(release.installer_asset.browser_download_url);
    request.with_header("User-Agent", std::string(kReleaseUserAgent)).with_sink(sink);
    PYLO_CO_TRY_ASSIGN(HttpResponse response, co_await app.state().http_client->async_send(std::move(request)));
    PYLO_CO_TRY(check_status(response));

    emit_client_update_progress(app, "verifying", kVerifyingPercent, "Verificando tamano y checksum del instalador...",
                                sink->received(), size);
    // Catches a transfer that ended short, since write has already refused one that ran long.
    // Tested before the digest so that a truncated file is reported with both byte counts.
    if (sink->received() != size) co_return sink->size_mismatch();
    if (!same_digest(sink->digest(), release.manifest.sha256))
        co_return AppError::binary("client installer checksum mismatch after download");
    co_return ok();
}

// Downloads and verifies the installer into place. The temporary file never outlives a failure.
// Every file operation (tens of MiB to remove, folders to make) runs on the blocking pool.
awaitable<Status> download_installer(AppHandle& app, const ClientRelease& release,
                                     const stdfs::path& installer) {
    const std::uint64_t size = release.manifest.size_bytes;
    if (installer.parent_path().empty())
        co_return AppError::binary("client installer path has no parent directory");
    const stdfs::path temp = temporary_path(installer);
    PYLO_CO_TRY(co_await run_blocking([&] { return prepare_installer_folder(app, installer, temp); }));

    const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    // Created after the folder is prepared and before the sink can create the file, so each later
    // way out is covered.
    TemporaryInstaller guard(detail::blocking_executor_for(ex), temp);
    auto sink = std::make_shared<InstallerSink>(app, temp, size);
    Status fetched = co_await fetch_and_verify(app, release, sink);
    if (fetched.ok()) fetched = co_await run_blocking([&] { return move_into_place(temp, installer); });
    // The removal is awaited before the error goes back, so a retry begun afterwards does not race
    // with it over the same path.
    if (!fetched.ok()) {
        co_await guard.remove();
        co_return fetched;
    }
    // The file has been renamed by now. Without this the destructor would still remove whatever
    // lies at the temporary path, which could belong to a later run.
    guard.keep();
    emit_client_update_progress(app, "ready", kReadyPercent, "Instalador descargado y verificado.", size, size);
    co_return ok();
}

} // namespace

json::Value to_json(const ClientUpdateProgress& p) {
    json::Value out = json::Value::object();
    out.add("phase", p.phase)
        .add("percent", p.percent)
        .add("message", p.message)
        .add("downloadedBytes", p.downloaded_bytes)
        .add("totalBytes", p.total_bytes);
    return out;
}

void emit_client_update_progress(AppHandle& app, std::string_view phase, double percent, std::string message,
                                 std::optional<std::uint64_t> downloaded, std::optional<std::uint64_t> total) {
    if (!(percent >= 0)) percent = 0; // NaN too
    if (percent > 100) percent = 100;
    ClientUpdateProgress progress{std::string(phase), percent, std::move(message), downloaded, total};
    (void)app.emit(kClientUpdateProgressEvent, to_json(progress));
}

std::string format_mib(std::uint64_t bytes) {
    return fmt::format("{:.2f} MiB", static_cast<double>(bytes) / 1048576.0);
}

bool is_windows_installer_name(std::string_view asset_name) {
    const auto ends_with = [&](std::string_view suffix) {
        // The length is tested first because the subtraction is unsigned: for the two-character
        // name "ab", 2 - 4 would wrap around to a huge offset.
        return asset_name.size() >= suffix.size() &&
               text::iequals_ascii(asset_name.substr(asset_name.size() - suffix.size()), suffix);
    };
    return ends_with(".exe") || ends_with(".msi");
}

Result<stdfs::path> client_installer_path(const ProjectPaths& paths, std::string_view asset_name) {
    // Must come before the join: appending an absolute path replaces the left side, so "/x/a.exe"
    // would drop the data folder altogether.
    if (!is_safe_file_name(asset_name)) return AppError::binary("client installer asset name is not safe");
    return paths.data_dir / "updates" / stdfs::path(std::string(asset_name));
}

awaitable<Status> install_client_update(AppHandle& app) {
    co_return co_await install_client_update(app, InstallerHandover{.launch = &launch_client_installer});
}

// The handover is taken by value so that the coroutine frame owns it across suspensions, while app
// is a reference and must outlive the run. launch must be set, because calling an empty
// std::function throws.
awaitable<Status> install_client_update(AppHandle& app, InstallerHandover handover) {
    // Acquired before the first event, so a refused call sends no progress into the running one.
    // It lives in the coroutine frame and is held until the exit has been requested.
    RunningFlag running;
    if (!running.acquire()) co_return AppError::binary("a client update is already running");

    emit_client_update_progress(app, "checking", kCheckingPercent, "Buscando la ultima release del cliente...");
    ManagedState& state = app.state();
    PYLO_CO_TRY_ASSIGN(ClientRelease release,
                       co_await fetch_latest_client_release(state.http_client, state.endpoints.github_api_base_url));
    const std::string current(current_client_version());
    const std::string latest = strip_version_prefix(release.manifest.version);
    // False covers an equal or older release as well as an unchanged commit. The run then ends as
    // an error, without touching the installer folder.
    if (!compare_versions(current, latest, text::trim(release.manifest.client_commit))) {
        emit_client_update_progress(app, "error", kDonePercent,
                                    fmt::format("Pylo Desktop Client ya esta actualizado ({}).", current));
        co_return AppError::binary(fmt::format("Pylo Desktop Client is already up to date ({})", current));
    }
    PYLO_CO_TRY_ASSIGN(stdfs::path installer, client_installer_path(state.paths, release.manifest.asset_name));
    // An explicit setting in the handover wins over the platform's answer. The test stands before
    // the digest check, so even an installer already on disk is refused.
    if (is_windows_installer_name(release.manifest.asset_name) &&
        !handover.starts_windows_installers.value_or(platform::starts_windows_installers())) {
        emit_client_update_progress(app, "error", kDonePercent, std::string(kWindowsInstallerRefusedProgress));
        co_return AppError::binary(std::string(kWindowsInstallerRefused));
    }
    const std::uint64_t size = release.manifest.size_bytes;

    const std::string expected_sha = release.manifest.sha256;
    // Hashing reads the file's content, hence the blocking pool. An error here does not end the
    // update: like a wrong digest, it leads to a fresh download.
    Result<bool> reusable = co_await run_blocking([&] { return file_matches_sha256(installer, expected_sha); });
    if (reusable.ok() && *reusable) {
        emit_client_update_progress(app, "verifying", kReusedPercent, "Instalador ya descargado. Verificando checksum...",
                                    size, size);
    } else {
        push_log(app, fmt::format("Downloading Pylo Desktop Client {} installer ({}) from GitHub Releases", latest,
                                  format_mib(size)));
        PYLO_CO_TRY(co_await download_installer(app, release, installer));
    }

    emit_client_update_progress(app, "launching", kLaunchingPercent, "Preparando el instalador del cliente...", size,
                                size);
    push_log(app, fmt::format("Starting Pylo Desktop Client {} installer. The app will close to finish updating.", latest));
    // On failure no exit is requested, and the verified installer stays on disk, so the next
    // attempt can skip the download.
    if (Status launched = handover.launch(installer); !launched.ok()) {
        emit_client_update_progress(app, "error", kDonePercent,
                                    "No se pudo iniciar el instalador: " + launched.error().display());
        co_return launched;
    }
    emit_client_update_progress(app, "closing", kDonePercent,
                                "Instalador iniciado. Pylo se cerrara para terminar la instalacion.", size, size);
    // The default hand-over script is already waiting for this process, for about 45 seconds at
    // most, so the delay has to stay well below that.
    co_await sleep_for(handover.exit_delay);
    (void)app.request_exit(0);
    co_return ok();
}

} // namespace pylo
