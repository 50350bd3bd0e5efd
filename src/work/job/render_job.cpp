/*
 * Carries one accepted job through a fixed sequence in which a step that fails ends the run with
 * its error. Tools are settled first, so a machine that cannot render downloads no inputs. Then
 * the job folder is claimed and prepared, the inputs are fetched into it, and `paths` collects
 * what was written. The renderer's arguments are built from `paths`, and its output is uploaded
 * from the same folder. Locals own the claim and the clean-up, so leaving the coroutine by any
 * return releases them in reverse order.
 */
#include "work/job/render_job.h"

#include "bins/renderer_install.h"
#include "platform/runtime.h"
#include "tools/render_platform.h"
#include "work/job/folder_claim.h"
#include "work/job/job_checks.h"
#include "work/job/output_upload.h"
#include "work/job/side_files.h"

#include <memory>

namespace pylo {

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using asio::awaitable;

// Tries the sources in order: the custom override, then an installed renderer, then a fresh
// installation. The first two only look at this machine and run together in one blocking call; the
// install is awaited only when both came up empty.
awaitable<Result<stdfs::path>> choose_renderer(JobServices services, const AppConfig& config) {
    auto local = [&]() -> Result<std::optional<stdfs::path>> {
        if (auto custom = custom_renderer_override(services.paths(), config.renderer_override_path))
            return custom;
        if (auto installed = find_installed_renderer(services.paths())) {
            // A renderer found on disk is remembered before it is used, and a failure to store its
            // path ends the job. The override returns earlier and is not stored.
            PYLO_TRY(services.remember_renderer_path(installed->exe));
            return std::optional<stdfs::path>(installed->exe);
        }
        // An empty optional means "nothing found" and leads to the install, while an error Result
        // ends the job.
        return std::optional<stdfs::path>{};
    };
    PYLO_CO_TRY_ASSIGN(std::optional<stdfs::path> found, co_await run_blocking(local));
    if (found) co_return *found;
    co_return co_await services.install_renderer();
}

} // namespace

// `job`, `writer` and `cancel` are references held across every suspension, so the caller must
// keep them alive until the coroutine has finished.
awaitable<Result<RenderJobOutcome>> run_render_job(JobServices services, const JobAssignment& job,
                                                   const WorkerSocketWriter& writer, std::string worker_token,
                                                   const JobCancelReceiver& cancel,
                                                   RenderJobTimings timings) {
    // 1. The assignment.
    PYLO_CO_TRY(validate_job_assignment(job));
    // 2., 3. The renderer, FFmpeg and FFprobe. What the renderer needs to start here is checked
    // before anything is downloaded for it.
    PYLO_CO_TRY_ASSIGN(AppConfig settings, co_await services.load_settings());
    PYLO_CO_TRY(co_await run_blocking([&] {
        // The string view points into `settings`, which stays in this frame while the blocking
        // call is awaited.
        return check_renderer_can_start(services.paths(), std::string_view(settings.renderer_override_path));
    }));
    PYLO_CO_TRY_ASSIGN(stdfs::path renderer, co_await choose_renderer(services, settings));
    // Through Wine, one server serves both tool checks, and is given back before the downloads
    // (the renderer's start takes its own).
    {
        PYLO_CO_TRY_ASSIGN(RendererLaunch tools_launch, co_await services.prepare_renderer_launch(renderer));
        // The status is kept rather than returned at once, so that finish() also runs when FFmpeg
        // could not be provided. Only then does its error leave the function.
        Status tools = co_await services.make_sure_of_ffmpeg();
        co_await tools_launch.finish();
        PYLO_CO_TRY(std::move(tools));
    }
    // 4. The API base.
    PYLO_CO_TRY_ASSIGN(AppConfig config, co_await services.load_settings());
    // Taken from a second load, made after the tool steps. This one copy serves the downloads, the
    // side files and the upload, so they all judge addresses against the same base.
    const std::string api_base = config.api_url;

    // 5., 6. The job folder, after any earlier run that uses it has ended.
    PYLO_CO_TRY_ASSIGN(stdfs::path base, job_base_dir(timings.temp_dir));
    const JobFolderLayout layout = job_folder_layout(base, job);
    // The claim is declared before the clean-up, so that the folder is gone before the next run
    // for it may start.
    const std::shared_ptr<JobFolders> folders = services.job_folders();
    PYLO_CO_TRY_ASSIGN(FolderClaim claim, co_await claim_job_folder(folders, layout.folder, cancel));
    auto prepare = [&] { return prepare_job_folder(layout); };
    PYLO_CO_TRY_ASSIGN(TempPathCleanup cleanup, co_await run_blocking(prepare));
    // The same budget object goes to every `fetch` and to the side files through `side`, rather
    // than a new one for each transfer.
    TransferBudget budget;
    JobInputPaths paths;

    // 7. Milestone 0.
    PYLO_CO_TRY(emit_worker_progress(writer, job, 0, "Descargando archivos...", "input_download"));

    SideFileContext side{services, job, layout.folder, api_base, budget, cancel, timings.downloads};
    // 8. Intro.
    if (job.render_intro_enabled != false) {
        // Only an explicit false skips this file. An unset option counts as on, which matches
        // build_renderer_args, where `--no-intro` also needs an explicit false.
        PYLO_CO_TRY_ASSIGN(paths.intro_user_path, co_await write_intro_user(side));
    }
    // 9. Inputs of the render mode.
    auto fetch = [&](const std::string& url, const stdfs::path& to,
                     std::uint64_t limit) -> awaitable<Result<std::uint64_t>> {
        // This lambda is itself a coroutine and reaches its captures by reference, so each call
        // must be awaited while this frame is alive, as the calls below are.
        co_return co_await download_job_input(services, url, to, api_base, limit, budget, cancel,
                                              timings.downloads);
    };
    if (job.render_mode == WorkerRenderMode::Autoplay) {
        // The address is dereferenced without a test, so the job must have passed
        // validate_job_assignment in step 1. The same holds for the replay and beatmap addresses
        // below.
        PYLO_CO_TRY(co_await fetch(*job.mapset_url, layout.mapset, kMapsetInputLimit));
        // A path is filled in only after its download succeeded. build_renderer_args turns a
        // filled path into an option, so setting it earlier could name a file that is not there.
        paths.mapset_path = layout.mapset;
    } else {
        PYLO_CO_TRY(co_await fetch(*job.replay_url, layout.replay, kReplayInputLimit));
        paths.replay_path = layout.replay;
        // A replay needs one map source. The mapset wins when the job names it, and the beatmap
        // address is read only without one.
        if (job.mapset_url) {
            PYLO_CO_TRY(co_await fetch(*job.mapset_url, layout.mapset, kMapsetInputLimit));
            paths.mapset_path = layout.mapset;
        } else {
            PYLO_CO_TRY(co_await fetch(*job.beatmap_url, layout.beatmap, kBeatmapInputLimit));
            paths.beatmap_path = layout.beatmap;
        }
    }
    // 10. Skin.
    if (job.skin_url) {
        PYLO_CO_TRY(co_await fetch(*job.skin_url, layout.skin, kSkinInputLimit));
        paths.skin_path = layout.skin;
    }
    // 11. HUD.
    if (job.hud_config) {
        PYLO_CO_TRY_ASSIGN(paths.hud_config_path, co_await write_hud_config(side, *job.hud_config));
    }
    // 12. Autoplay mods.
    if (job.render_mode == WorkerRenderMode::Autoplay) {
        PYLO_CO_TRY_ASSIGN(paths.autoplay_mods_path, co_await write_autoplay_mods(job, layout.autoplay_mods));
    }
    // 13. Milestone 5.
    PYLO_CO_TRY(emit_worker_progress(writer, job, 5, "Preparando render...", "input_download"));

    // 14. The renderer.
    std::optional<stdfs::path> report_path;
    // This optional decides two things: whether the renderer gets `--report-out`, and whether a
    // report is read afterwards. Autoplay leaves it empty and skips both.
    if (job.render_mode == WorkerRenderMode::Replay) report_path = layout.render_report;
    Result<std::uint64_t> render_ms =
        co_await run_renderer_process(renderer, job, paths, layout.output, layout.folder, report_path,
                                      services, writer, cancel, timings.renderer);
    RenderJobOutcome outcome;
    // A failed, cancelled or timed-out render leaves here, before the report is read or anything
    // is uploaded.
    PYLO_CO_TRY_ASSIGN(outcome.render_ms, std::move(render_ms));

    // 15. The integrity report.
    if (report_path)
        outcome.replay_integrity = co_await read_replay_integrity_report(services, job, *report_path);

    // 16. The upload.
    PYLO_CO_TRY_ASSIGN(outcome.output_bytes,
                       co_await upload_render_output(services, job, layout.output, api_base,
                                                     std::move(worker_token), writer, cancel,
                                                     timings.upload_limit));
    co_return outcome;
}

} // namespace pylo
