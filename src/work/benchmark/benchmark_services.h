#pragma once
// What the benchmark and its download plan may touch besides the shared task services: the
// session, the service's free slots, the benchmark's records in the runtime state, the one
// setting it stores (serverGpu), the history, and read-only queries of the renderer and the
// FFmpeg tools. The provisioning steps (BenchmarkSteps) install tools for other subsystems and
// are handed the whole AppHandle by the benchmark's entry instead.

#include "auth/api.h"
#include "platform/http_message.h"
#include "records/history_entry.h"
#include "records/runtime_records.h"
#include "tools/ffmpeg_probe.h"
#include "work/task_services.h"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

namespace pylo {

struct RendererDownloadSource;

class BenchmarkServices : public TaskServices {
  public:
    using TaskServices::TaskServices;

    // The access token to present, or none without a session (ensure_fresh_session: may renew
    // the session, waiting on the network and on the session-refresh lock).
    boost::asio::awaitable<Result<std::optional<std::string>>> fresh_session() const;

    // The session's judgement of a reply of the service's own origin (check_api_response: a 401
    // renews the session and fails).
    boost::asio::awaitable<Result<HttpResponse>> check_api_response(HttpResponse response) const;

    // The service's free public renderer slots (fetch_server_slots: on the network).
    boost::asio::awaitable<Result<std::int64_t>> server_slots() const;

    // The benchmark's progress and its last result in the runtime state, each followed by a
    // snapshot. Never block.
    void set_progress(BenchmarkProgress progress) const;
    void set_last_result(BenchmarkResult result) const;

    // Stores the measured card as `serverGpu`, every other setting untouched (file work on the
    // blocking pool). Errors: the store's.
    boost::asio::awaitable<Status> save_server_gpu(std::string gpu_name) const;

    // One history entry in front (file work on the blocking pool). Errors: the history's.
    boost::asio::awaitable<Status> add_history(HistoryEntry entry) const;

    // Where the renderer would come from (resolve_renderer_source: on the network).
    boost::asio::awaitable<Result<RendererDownloadSource>> renderer_source() const;

    // One FFmpeg tool's version and size (probe_tool_version: runs the tool, bounded in time).
    boost::asio::awaitable<ToolProbe> probe_tool(std::string_view tool, FfmpegBuild build) const;
};

// Passed by value like TaskServices (see there).
static_assert(std::is_trivially_destructible_v<BenchmarkServices>);

} // namespace pylo
