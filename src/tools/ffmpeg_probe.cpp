/*
 * Starts a tool once with "-version" to see whether it works, and words the results for the user.
 * A probe resolves the path by build, sends a PE image through Wine and gives its hold on the Wine
 * host back before it reports. The note functions start nothing: they look the tools up on disk
 * again and combine that with the probe results passed in. The PATH helper stands apart and edits
 * only the child's spec.
 */
#include "tools/ffmpeg_probe.h"

#include "platform/folders.h"
#include "platform/path_list.h"
#include "platform/windows_programs.h"
#include "state/app_handle.h"
#include "state/managed_state.h"
#include "tools/ffmpeg_discovery.h"
#include "tools/render_platform.h"

#include "platform/runtime.h"

#include <fmt/format.h>

#include <sys/stat.h>

namespace pylo {

namespace {

// The order of the tests matters: `run` has an outcome only when it is ok, and a time-out is named
// before the exit status, so a child ended by the limit is reported as late. The limit is rounded
// up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, and 1 ms gives 1 instead of 0. An
// empty text means success.
std::string probe_failure(const Result<platform::RunOutcome>& run, std::chrono::milliseconds limit) {
    if (!run.ok()) return run.error().message();
    if (run->timed_out) return fmt::format("no answer within {} seconds", (limit.count() + 999) / 1000);
    if (!run->status.success()) return run->status.display();
    return {};
}

} // namespace

boost::asio::awaitable<ToolProbe> probe_tool_version(AppHandle& app, std::string_view tool, FfmpegBuild build,
                                             std::chrono::milliseconds limit) {
    ManagedState& state = app.state();
    const ResolvedTool resolved = resolve_tool(state.paths, tool, build);
    const bool windows = co_await run_blocking([&] { return platform::is_windows_program(resolved.path); });
    platform::ProcessSpec spec;
    spec.program = resolved.path;
    spec.args = {"-version"};
    ToolProbe probe;
    std::optional<platform::WineCommands> wine;
    // Stays empty for a native tool; only the Wine branch fills it.
    platform::WineHost::Hold hold;
    if (windows) {
        wine = co_await run_blocking([] { return platform::find_wine(); });
        if (!wine) {
            probe.failure = "Wine is not installed (Debian: apt install wine)";
            co_return probe;
        }
        Status prefix = co_await prepare_wine(app, *wine);
        if (!prefix.ok()) {
            probe.failure = prefix.error().message();
            co_return probe;
        }
        // Taken once the prefix is ready and before the child starts. From here to the release
        // there is no early return: a failed start stays in `run` and is judged afterwards, so the
        // hold is given back in that case too.
        hold = co_await state.wine().hold(*wine);
        state.wine().wrap(spec, *wine, {});
    }
    platform::RunOptions options;
    options.time_limit = limit;
    auto run = co_await platform::run_process(std::move(spec), std::move(options));
    if (windows) co_await state.wine().release(std::move(hold));
    probe.ok = run.ok() && !run->timed_out && run->status.success();
    if (!probe.ok) probe.failure = probe_failure(run, limit);
    // Measured whether or not the tool ran, so a broken file still shows its size.
    probe.size = co_await run_blocking([&]() -> std::optional<std::uint64_t> {
        struct stat st {};
        if (::stat(resolved.path.c_str(), &st) == 0 && st.st_size > 0) return static_cast<std::uint64_t>(st.st_size);
        return std::nullopt;
    });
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
    // The managed folder comes first, so its tools win over others of the same name further along
    // the list. When joining fails, the function returns before `env_set` is touched.
    auto joined = platform::join_path_list(entries);
    if (!joined) return;
    // An existing PATH entry is overwritten, so the child never gets two. The new list is built
    // from this process's PATH, which means that a PATH set in the spec earlier is replaced and
    // not extended.
    for (auto& [name, value] : child.env_set) {
        if (name == "PATH") {
            value = std::move(*joined);
            return;
        }
    }
    child.env_set.emplace_back("PATH", std::move(*joined));
}

// Goes by the two flags alone and does not check whether the files exist, so a tool that is there
// but fails is called missing here. ffmpeg_tools_note handles that case before it falls back to
// this one.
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

std::string ffmpeg_tools_note(const ProjectPaths& paths, FfmpegBuild build, const ToolProbe& ffmpeg,
                              const ToolProbe& ffprobe) {
    const FfmpegTools tools = collect_ffmpeg_tools(paths, build);
    if (ffmpeg.ok && ffprobe.ok) {
        if (build == FfmpegBuild::System)
            return fmt::format("Available for renderer encoding at {}", tools.ffmpeg.directory);
        return fmt::format("Available for renderer encoding at {}", tools.directory);
    }
    const std::pair<const FfmpegToolStatus*, const ToolProbe*> both[] = {{&tools.ffmpeg, &ffmpeg},
                                                                         {&tools.ffprobe, &ffprobe}};
    const char* names[] = {"ffmpeg", "ffprobe"};
    // The first failed tool that exists decides the note. With ffmpeg present but ending in "exit
    // code: 1" and ffprobe absent, the note speaks of ffmpeg only.
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& [status, probe] = both[i];
        if (!probe->ok && status->exists)
            return fmt::format("{} at {} does not run: {}", names[i], status->path, probe->failure);
    }
    // Reached only when each tool that failed is also absent from disk.
    if (build == FfmpegBuild::System) return std::string(kSystemFfmpegMissing);
    return ffmpeg_install_note(paths, ffmpeg.ok, ffprobe.ok);
}

} // namespace pylo
