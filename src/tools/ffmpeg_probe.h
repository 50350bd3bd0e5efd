#pragma once
// Running the FFmpeg tools: a quick health check with "-version", the child environment with
// the managed tools folder first on PATH, and the one-line note on what is present or missing.
// Nothing is cached: every call looks at the file system and the environment again.

#include "platform/process.h"
#include "state/paths.h"
#include "tools/ffmpeg_discovery.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pylo {

// A tool that does not answer "-version" within this is ended (with its process group) and
// counts as failed, so a tool that waits for something can never hang its caller.
inline constexpr std::chrono::milliseconds kToolProbeTimeLimit{10000};

class AppHandle;

struct ToolProbe {
    std::optional<std::uint64_t> size; // of the resolved file; none when unreadable or 0
    bool ok = false;                   // started with "-version" and exited with code 0
    // Why it failed, for people: "exit code: 1", "no answer within 10 seconds", the start
    // failure's text, or the missing Wine's; empty when ok.
    std::string failure;
};

// Resolves the tool by the build's rules (resolve_tool) and runs it with the single argument
// "-version", input from /dev/null and both outputs discarded. A Windows program (a PE image)
// starts through Wine in the state's prefix (created first when needed, outside the time limit:
// prepare_wine); any other file starts natively. Never fails.
boost::asio::awaitable<ToolProbe> probe_tool_version(AppHandle& app, std::string_view tool, FfmpegBuild build,
                                                     std::chrono::milliseconds limit);
// The default limit, as an overload: see run_worker_job (src/work/job/job_task.h) on default
// arguments of coroutines.
inline boost::asio::awaitable<ToolProbe> probe_tool_version(AppHandle& app, std::string_view tool,
                                                            FfmpegBuild build) {
    std::chrono::milliseconds limit{kToolProbeTimeLimit};
    return probe_tool_version(app, tool, build, limit);
}

// When the managed tools folder exists, sets the child's PATH to it followed by the entries of
// our own PATH; otherwise (or when the list cannot be written) leaves the child's environment
// as inherited. Our own environment never changes.
void prepend_ffmpeg_to_path(platform::ProcessSpec& child, const ProjectPaths& paths);

// What the two probe results mean for the user, naming where the tools are or would go.
std::string ffmpeg_install_note(const ProjectPaths& paths, bool ffmpeg_ok, bool ffprobe_ok);

// The same note for the given build, saying why a tool that is there failed ("ffmpeg at {path}
// does not run: {why}") instead of calling it missing; for the system's build a tool found
// nowhere gives kSystemFfmpegMissing.
std::string ffmpeg_tools_note(const ProjectPaths& paths, FfmpegBuild build, const ToolProbe& ffmpeg,
                              const ToolProbe& ffprobe);

inline constexpr std::string_view kSystemFfmpegMissing =
    "FFmpeg is not installed: install the ffmpeg package (Debian and Ubuntu: apt install ffmpeg)";

} // namespace pylo
