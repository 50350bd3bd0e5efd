#include "work/job/render_job.h"

#include "bins/renderer_install.h"
#include "platform/runtime.h"
#include "state/app_handle.h"
#include "state/config_store.h"
#include "state/log.h"
#include "state/managed_state.h"
#include "state/runtime_state.h"
#include "state/snapshot.h"
#include "tools/ffmpeg_install.h"
#include "tools/ffmpeg_probe.h"
#include "tools/render_platform.h"
#include "work/job/job_checks.h"
#include "work/job/output_upload.h"
#include "work/job/side_files.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace pylo {

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using asio::awaitable;

// The job folders in use by a run of this process, so that a second run for the same folder
// waits for the first instead of removing its files.
struct FolderGate {
    std::atomic<bool> released{false};
    detail::Wakeup wakeup;
};

std::mutex g_folders_mutex;
std::map<stdfs::path, std::shared_ptr<FolderGate>> g_folders; // guarded by g_folders_mutex

class FolderClaim {
  public:
    FolderClaim() = default;
    FolderClaim(stdfs::path folder, std::shared_ptr<FolderGate> gate)
        : folder_(std::move(folder)), gate_(std::move(gate)) {}
    FolderClaim(FolderClaim&& other) noexcept = default;
    FolderClaim& operator=(FolderClaim&& other) noexcept {
        release();
        folder_ = std::move(other.folder_);
        gate_ = std::move(other.gate_);
        return *this;
    }
    ~FolderClaim() { release(); }

  private:
    void release() {
        if (!gate_) return;
        {
            std::lock_guard lock(g_folders_mutex);
            auto it = g_folders.find(folder_);
            if (it != g_folders.end() && it->second == gate_) g_folders.erase(it);
        }
        gate_->released.store(true);
        gate_->wakeup.notify();
        gate_.reset();
    }
    stdfs::path folder_;
    std::shared_ptr<FolderGate> gate_;
};

// Claims the folder, first waiting for an earlier run that holds it; "Render cancelled" when the
// job is cancelled meanwhile.
awaitable<Result<FolderClaim>> claim_job_folder(const stdfs::path& folder, const JobCancelReceiver& cancel) {
    using namespace asio::experimental::awaitable_operators;
    while (true) {
        std::shared_ptr<FolderGate> held;
        {
            std::lock_guard lock(g_folders_mutex);
            auto it = g_folders.find(folder);
            if (it == g_folders.end()) {
                auto gate = std::make_shared<FolderGate>();
                g_folders.emplace(folder, gate);
                co_return FolderClaim(folder, gate);
            }
            held = it->second;
        }
        std::function<bool()> ready = [held] { return held->released.load(); };
        auto raced = co_await (held->wakeup.wait_until(ready, std::nullopt) || wait_for_cancel(cancel));
        if (raced.index() == 1) co_return render_cancelled_error();
    }
}

awaitable<Result<stdfs::path>> choose_renderer(AppHandle& app, const AppConfig& config) {
    ManagedState& state = app.state();
    auto local = [&]() -> Result<std::optional<stdfs::path>> {
        if (auto custom = custom_renderer_override(state.paths, config.renderer_override_path)) return custom;
        if (auto installed = find_installed_renderer(state.paths)) {
            PYLO_TRY(remember_renderer_path(app, installed->exe));
            return std::optional<stdfs::path>(installed->exe);
        }
        return std::optional<stdfs::path>{};
    };
    PYLO_CO_TRY_ASSIGN(std::optional<stdfs::path> found, co_await run_blocking(local));
    if (found) co_return *found;
    co_return co_await ensure_renderer_binary(app);
}

awaitable<Status> make_sure_of_ffmpeg(AppHandle& app) {
    Status tools = co_await ensure_ffmpeg_tools(app);
    // The installation reports through the benchmark card; once this step has ended, that card
    // is left to a benchmark's own progress again.
    co_await run_blocking([&app] { (void)clear_benchmark_progress_if(app, ffmpeg_download_progress()); });
    co_return tools;
}

} // namespace

awaitable<Result<RenderJobOutcome>> run_render_job(AppHandle& app, const JobAssignment& job,
                                                   const WorkerSocketWriter& writer, std::string worker_token,
                                                   const JobCancelReceiver& cancel,
                                                   RenderJobTimings timings) {
    // 1. The assignment.
    PYLO_CO_TRY(validate_job_assignment(job));
    // 2., 3. The renderer, FFmpeg and FFprobe. What the renderer needs to start here is checked
    // before anything is downloaded for it.
    ManagedState& state = app.state();
    PYLO_CO_TRY_ASSIGN(AppConfig settings, co_await run_blocking([&state] { return load_config(state); }));
    PYLO_CO_TRY(co_await run_blocking([&] {
        return check_renderer_can_start(state.paths,
                                        renderer_platform_for_setting(state.paths, settings.renderer_override_path));
    }));
    Result<stdfs::path> renderer = co_await choose_renderer(app, settings);
    if (!renderer.ok()) co_return renderer.error();
    // Through Wine, one server serves the tool checks and the render.
    Result<RendererLaunch> launch = co_await RendererLaunch::prepare(app, *renderer);
    if (!launch.ok()) co_return launch.error();
    Status tools = co_await make_sure_of_ffmpeg(app);
    if (!tools.ok()) co_return tools.error();
    // 4. The API base.
    PYLO_CO_TRY_ASSIGN(AppConfig config, co_await run_blocking([&state] { return load_config(state); }));
    const std::string api_base = config.api_url;

    // 5., 6. The job folder, after any earlier run that uses it has ended.
    PYLO_CO_TRY_ASSIGN(stdfs::path base, job_base_dir(timings.temp_dir));
    const JobFolderLayout layout = job_folder_layout(base, job);
    Result<FolderClaim> claim = co_await claim_job_folder(layout.folder, cancel);
    if (!claim.ok()) co_return claim.error();
    auto prepare = [&] { return prepare_job_folder(layout); };
    Result<TempPathCleanup> cleanup = co_await run_blocking(prepare);
    if (!cleanup.ok()) co_return cleanup.error();
    TransferBudget budget;
    JobInputPaths paths;

    // 7. Milestone 0.
    PYLO_CO_TRY(emit_worker_progress(writer, job, 0, "Descargando archivos...", "input_download"));

    SideFileContext side{app, job, layout.folder, api_base, budget, cancel, timings.downloads};
    // 8. Intro.
    if (job.render_intro_enabled != false) {
        Result<std::optional<stdfs::path>> intro = co_await write_intro_user(side);
        if (!intro.ok()) co_return intro.error();
        paths.intro_user_path = *intro;
    }
    // 9. Inputs of the render mode.
    auto fetch = [&](const std::string& url, const stdfs::path& to,
                     std::uint64_t limit) -> awaitable<Result<std::uint64_t>> {
        co_return co_await download_job_input(app, url, to, api_base, limit, budget, cancel,
                                              timings.downloads);
    };
    if (job.render_mode == WorkerRenderMode::Autoplay) {
        Result<std::uint64_t> got = co_await fetch(*job.mapset_url, layout.mapset, kMapsetInputLimit);
        if (!got.ok()) co_return got.error();
        paths.mapset_path = layout.mapset;
    } else {
        Result<std::uint64_t> got = co_await fetch(*job.replay_url, layout.replay, kReplayInputLimit);
        if (!got.ok()) co_return got.error();
        paths.replay_path = layout.replay;
        if (job.mapset_url) {
            got = co_await fetch(*job.mapset_url, layout.mapset, kMapsetInputLimit);
            if (!got.ok()) co_return got.error();
            paths.mapset_path = layout.mapset;
        } else {
            got = co_await fetch(*job.beatmap_url, layout.beatmap, kBeatmapInputLimit);
            if (!got.ok()) co_return got.error();
            paths.beatmap_path = layout.beatmap;
        }
    }
    // 10. Skin.
    if (job.skin_url) {
        Result<std::uint64_t> got = co_await fetch(*job.skin_url, layout.skin, kSkinInputLimit);
        if (!got.ok()) co_return got.error();
        paths.skin_path = layout.skin;
    }
    // 11. HUD.
    if (job.hud_config) {
        Result<stdfs::path> hud = co_await write_hud_config(side, *job.hud_config);
        if (!hud.ok()) co_return hud.error();
        paths.hud_config_path = *hud;
    }
    // 12. Autoplay mods.
    if (job.render_mode == WorkerRenderMode::Autoplay) {
        Result<stdfs::path> mods = co_await write_autoplay_mods(job, layout.autoplay_mods);
        if (!mods.ok()) co_return mods.error();
        paths.autoplay_mods_path = *mods;
    }
    // 13. Milestone 5.
    PYLO_CO_TRY(emit_worker_progress(writer, job, 5, "Preparando render...", "input_download"));

    // 14. The renderer.
    std::optional<stdfs::path> report_path;
    if (job.render_mode == WorkerRenderMode::Replay) report_path = layout.render_report;
    Result<std::uint64_t> render_ms =
        co_await run_renderer_process(*renderer, job, paths, layout.output, layout.folder, report_path, app,
                                      writer, cancel, timings.renderer);
    co_await launch->finish();
    if (!render_ms.ok()) co_return render_ms.error();

    // 15. The integrity report.
    RenderJobOutcome outcome;
    outcome.render_ms = *render_ms;
    if (report_path) outcome.replay_integrity = co_await read_replay_integrity_report(app, job, *report_path);

    // 16. The upload.
    Result<std::uint64_t> uploaded = co_await upload_render_output(
        app, job, layout.output, api_base, std::move(worker_token), writer, cancel, timings.upload_limit);
    if (!uploaded.ok()) co_return uploaded.error();
    outcome.output_bytes = *uploaded;
    co_return outcome;
}

} // namespace pylo
