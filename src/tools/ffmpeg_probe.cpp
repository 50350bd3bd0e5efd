#include "tools/ffmpeg_probe.h"

#include "platform/folders.h"
#include "platform/path_list.h"
#include "tools/ffmpeg_discovery.h"

#include <fmt/format.h>

#include <sys/stat.h>

namespace pylo {

boost::asio::awaitable<ToolProbe> probe_tool_version(const ProjectPaths& paths, std::string_view tool,
                                                     std::chrono::milliseconds limit) {
    const ResolvedTool resolved = resolve_tool_on_path(paths, tool);
    platform::ProcessSpec spec;
    spec.program = resolved.path;
    spec.args = {"-version"};
    platform::RunOptions options;
    options.time_limit = limit;
    ToolProbe probe;
    auto run = co_await platform::run_process(std::move(spec), std::move(options));
    probe.ok = run.ok() && !run->timed_out && run->status.success();
    struct stat st {};
    if (::stat(resolved.path.c_str(), &st) == 0 && st.st_size > 0)
        probe.size = static_cast<std::uint64_t>(st.st_size);
    co_return probe;
}

void prepend_ffmpeg_to_path(platform::ProcessSpec& child, const ProjectPaths& paths) {
    const auto dir = managed_tools_dir(paths);
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return;
    std::vector<std::string> entries{dir.string()};
    if (auto path = platform::get_env("PATH")) {
        for (auto& e : platform::split_path_list(*path))
            entries.push_back(std::move(e));
    }
    auto joined = platform::join_path_list(entries);
    if (!joined) return;
    for (auto& [name, value] : child.env_set) {
        if (name == "PATH") {
            value = std::move(*joined);
            return;
        }
    }
    child.env_set.emplace_back("PATH", std::move(*joined));
}

std::string ffmpeg_install_note(const ProjectPaths& paths, bool ffmpeg_ok, bool ffprobe_ok) {
    const FfmpegTools tools = collect_ffmpeg_tools(paths);
    if (ffmpeg_ok && ffprobe_ok) return fmt::format("Available for renderer encoding at {}", tools.directory);
    if (!ffmpeg_ok && ffprobe_ok)
        return fmt::format("ffmpeg is missing. Download all will install it to {}", tools.ffmpeg.path);
    if (ffmpeg_ok)
        return fmt::format("ffprobe is missing. Download all will install it to {}", tools.ffprobe.path);
    return fmt::format("ffmpeg and ffprobe are missing. Download all will install them to {}",
                       tools.directory);
}

} // namespace pylo
