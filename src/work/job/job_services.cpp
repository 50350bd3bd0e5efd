#include "work/job/job_services.h"

#include "bins/renderer_install.h"
#include "platform/runtime.h"
#include "state/app_handle.h"
#include "state/runtime_state.h"
#include "tools/ffmpeg_install.h"
#include "work/worker/worker_controller.h"

namespace pylo {

namespace {

boost::asio::awaitable<Status> install_ffmpeg_then_clear_card(AppHandle& app) {
    Status tools = co_await ensure_ffmpeg_tools(app);
    // The installation reports through the benchmark card; once this step has ended, that card
    // is left to a benchmark's own progress again.
    co_await run_blocking([&app] { (void)clear_benchmark_progress_if(app, ffmpeg_download_progress()); });
    co_return tools;
}

} // namespace

Status JobServices::emit(std::string_view event, const json::Value& payload) const {
    return app().emit(event, payload);
}

Status JobServices::remember_renderer_path(const std::filesystem::path& exe) const {
    return pylo::remember_renderer_path(app(), exe);
}

boost::asio::awaitable<Result<std::filesystem::path>> JobServices::install_renderer() const {
    return ensure_renderer_binary(app());
}

boost::asio::awaitable<Status> JobServices::make_sure_of_ffmpeg() const {
    return install_ffmpeg_then_clear_card(app());
}

std::shared_ptr<JobFolders> JobServices::job_folders() const {
    return worker_controller(app()).job_folders();
}

} // namespace pylo
