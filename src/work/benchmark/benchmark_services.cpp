/*
 * Narrows the application handle to the calls a benchmark makes, so that its steps need not take
 * the whole handle. Members that wait return an awaitable which the caller must await to get the
 * result or error; progress and the last result are set by plain calls with no status to check.
 * Saving the card name is the one member that does more than forward: it changes the stored
 * settings on the blocking pool.
 */
#include "work/benchmark/benchmark_services.h"

#include "auth/session.h"
#include "bins/renderer_source.h"
#include "platform/runtime.h"
#include "state/app_handle.h"
#include "state/config_store.h"
#include "state/history.h"
#include "state/managed_state.h"
#include "state/runtime_state.h"
#include "work/worker/server_slots.h"

namespace pylo {

// The members hand back the awaitable of the call they stand for: none is a coroutine of its
// own, so none keeps a pointer to these services across a wait.

boost::asio::awaitable<Result<std::optional<std::string>>> BenchmarkServices::fresh_session() const {
    return ensure_fresh_session(app());
}

boost::asio::awaitable<Result<HttpResponse>>
BenchmarkServices::check_api_response(HttpResponse response) const {
    // The qualifier is needed: inside the class the bare name finds this member, not the free
    // function.
    return pylo::check_api_response(app(), std::move(response));
}

boost::asio::awaitable<Result<std::int64_t>> BenchmarkServices::server_slots() const {
    return fetch_server_slots(app());
}

void BenchmarkServices::set_progress(BenchmarkProgress progress) const {
    set_benchmark_progress(app(), std::move(progress));
}

void BenchmarkServices::set_last_result(BenchmarkResult result) const {
    set_last_benchmark(app(), std::move(result));
}

boost::asio::awaitable<Status> BenchmarkServices::save_server_gpu(std::string gpu_name) const {
    // The state pointer and the name are captured by value because the work may run after this
    // member has returned; the application state must outlive it.
    auto save = [state = &app().state(), gpu_name = std::move(gpu_name)]() -> Status {
        auto saved = modify_config(*state, [&](AppConfig& c) {
            c.server_gpu = gpu_name;
            return ok();
        });
        // The value modify_config gives on success is dropped; the caller learns only of success
        // or the error.
        if (!saved.ok()) return std::move(saved).error();
        return ok();
    };
    return run_blocking(std::move(save));
}

boost::asio::awaitable<Status> BenchmarkServices::add_history(HistoryEntry entry) const {
    return add_history_entry_async(app(), std::move(entry));
}

boost::asio::awaitable<Result<RendererDownloadSource>> BenchmarkServices::renderer_source() const {
    return resolve_renderer_source(app());
}

boost::asio::awaitable<ToolProbe> BenchmarkServices::probe_tool(std::string_view tool,
                                                                FfmpegBuild build) const {
    return probe_tool_version(app(), tool, build);
}

} // namespace pylo
