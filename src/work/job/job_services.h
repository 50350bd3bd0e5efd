#pragma once
// What a render job may touch besides the shared task services: the `job:progress` event of the
// web user interface, and the renderer's and FFmpeg's provisioning (which may install them).
// Everything else a job does goes to the service through the worker's socket writer and the
// HTTP client, and to its own job folder.

#include "records/json.h"
#include "work/task_services.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

namespace pylo {

class JobFolders;

class JobServices : public TaskServices {
  public:
    using TaskServices::TaskServices;

    // Sends one event to the web user interface (AppHandle::emit). Never blocks; a failure to
    // send is returned.
    Status emit(std::string_view event, const json::Value& payload) const;

    // Stores the renderer's path in `rendererOverridePath` when it differs, then sends a
    // snapshot (remember_renderer_path). Blocking (the settings' store).
    Status remember_renderer_path(const std::filesystem::path& exe) const;

    // Installs and verifies the renderer (ensure_renderer_binary: on the network, reports its
    // progress and logs).
    boost::asio::awaitable<Result<std::filesystem::path>> install_renderer() const;

    // Installs FFmpeg and FFprobe when one is missing (ensure_ffmpeg_tools: on the network,
    // reports through the benchmark card); the card is cleared of that report afterwards,
    // whatever the outcome, so that a benchmark's own progress stays.
    boost::asio::awaitable<Status> make_sure_of_ffmpeg() const;

    // The claims on job folders of this state's worker, shared by its jobs (see folder_claim.h).
    std::shared_ptr<JobFolders> job_folders() const;
};

// Passed by value like TaskServices (see there).
static_assert(std::is_trivially_destructible_v<JobServices>);

} // namespace pylo
