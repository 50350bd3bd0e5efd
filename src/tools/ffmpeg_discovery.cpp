/*
 * Works out which file stands for each FFmpeg tool and reports it as a status record or as JSON. A
 * resolver picks the managed copy first, then a match on PATH, and otherwise names the managed
 * location. The status functions build on that answer and check separately whether a file is
 * there. No result is cached, so each call sees the disk as it is at that moment.
 */
#include "tools/ffmpeg_discovery.h"

#include "platform/folders.h"
#include "platform/process.h"
#include "platform/windows_programs.h"
#include "records/text.h"

#include <algorithm>

namespace pylo {

std::string_view tool_source_text(ToolSource s) { return s == ToolSource::Managed ? "managed" : "path"; }

std::string_view ffmpeg_build_text(FfmpegBuild b) { return b == FfmpegBuild::Windows ? "windows" : "system"; }

std::string tool_exe_name(std::string_view tool) {
    // The length is tested first because size() - 4 would wrap around for a shorter name and make
    // substr throw.
    if (tool.size() >= 4 && text::iequals_ascii(tool.substr(tool.size() - 4), ".exe")) return std::string(tool);
    return std::string(tool) + ".exe";
}

std::filesystem::path managed_tools_dir(const ProjectPaths& paths) { return paths.bin_dir / "ffmpeg"; }

std::string display_path(const std::filesystem::path& p) { return text::to_valid_utf8(p.native()); }

std::string normalize_path_text(const std::filesystem::path& path) {
    std::string text = display_path(path);
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

namespace {

bool is_file_at(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec); // follows links; errors count as "no file"
}

// An extension needs a dot after the first character of the last path component: "ffmpeg.exe" has
// one, while "ffmpeg" and ".ffmpeg" have none.
bool has_extension(std::string_view name) {
    std::string file = std::filesystem::path(name).filename().string();
    if (file == "." || file == "..") return false;
    std::size_t dot = file.rfind('.');
    return dot != std::string::npos && dot != 0;
}

// Lists the file names to look for, in order of preference. With PATHEXT ".COM;.EXE", "ffmpeg"
// gives "ffmpeg.COM", "ffmpeg.EXE" and "ffmpeg.exe"; the last is added even without PATHEXT. The
// spelling matters where file names are case-sensitive. A name that has an extension is the only
// candidate.
std::vector<std::string> candidates(std::string_view tool) {
    if (has_extension(tool)) return {std::string(tool)};
    std::vector<std::string> out;
    if (auto pathext = platform::get_env("PATHEXT")) {
        std::string ext = text::to_valid_utf8(*pathext);
        std::size_t start = 0;
        while (start <= ext.size()) {
            std::size_t end = ext.find(';', start);
            // The last piece has no ';' after it, so it ends at size(); start then becomes size()
            // + 1, which ends the loop.
            if (end == std::string::npos) end = ext.size();
            std::string_view piece = text::trim(std::string_view(ext).substr(start, end - start));
            if (!piece.empty()) out.push_back(std::string(tool) + std::string(piece));
            start = end + 1;
        }
    }
    out.push_back(std::string(tool) + ".exe");
    return out;
}

} // namespace

ResolvedTool resolve_tool_on_path(const ProjectPaths& paths, std::string_view tool) {
    std::filesystem::path managed = managed_tools_dir(paths) / tool_exe_name(tool);
    if (is_regular_file(managed)) return {managed, ToolSource::Managed};
    // Nothing is taken from the working folder (usually the home folder), whose files anyone who
    // can put one there chooses: neither the bare name there nor an empty or relative PATH entry.
    // The Windows names are data for the one search of PATH all programs go through.
    const std::filesystem::path as_path{std::string(tool)};
    if (as_path.is_absolute() && is_file_at(as_path)) return {as_path, ToolSource::Path};
    if (platform::get_env("PATH")) {
        if (auto found = platform::find_on_path(candidates(tool), platform::PathMatch::AnyFile))
            return {std::move(*found), ToolSource::Path};
    }
    // Nothing was found, so this names the place where an installed copy would be. Callers must
    // not take a returned path as proof that the file exists.
    return {managed, ToolSource::Managed};
}

ResolvedTool resolve_tool(const ProjectPaths& paths, std::string_view tool, FfmpegBuild build) {
    if (build == FfmpegBuild::Windows) return resolve_tool_on_path(paths, tool);
    // The system build's managed copy has the bare name, without ".exe", so both builds can share
    // the folder without taking each other's files.
    std::filesystem::path managed = managed_tools_dir(paths) / std::string(tool);
    if (is_file_at(managed)) return {managed, ToolSource::Managed};
    if (auto found = platform::find_program_on_path(tool)) return {std::move(*found), ToolSource::Path};
    return {managed, ToolSource::Managed};
}

FfmpegToolStatus tool_status(const ProjectPaths& paths, std::string_view tool, FfmpegBuild build) {
    ResolvedTool resolved = resolve_tool(paths, tool, build);
    FfmpegToolStatus status;
    std::filesystem::path parent = resolved.path.parent_path();
    // An empty path or a bare root has no useful parent folder, so the managed folder is reported
    // instead.
    bool no_parent = resolved.path.empty() || resolved.path == resolved.path.root_path();
    status.directory = display_path(no_parent ? managed_tools_dir(paths) : parent);
    status.path = display_path(resolved.path);
    // Checked here because the resolver's fallback path may name a missing file.
    status.exists = is_file_at(resolved.path);
    status.source = resolved.source;
    return status;
}

FfmpegTools collect_ffmpeg_tools(const ProjectPaths& paths, FfmpegBuild build) {
    FfmpegTools tools;
    tools.directory = display_path(managed_tools_dir(paths));
    tools.ffmpeg = tool_status(paths, "ffmpeg", build);
    tools.ffprobe = tool_status(paths, "ffprobe", build);
    tools.build = build;
    return tools;
}

json::Value to_json(const FfmpegToolStatus& s) {
    return json::Value::object()
        .add("path", s.path)
        .add("directory", s.directory)
        .add("exists", s.exists)
        .add("source", tool_source_text(s.source));
}

json::Value to_json(const FfmpegTools& t) {
    return json::Value::object()
        .add("directory", t.directory)
        .add("ffmpeg", to_json(t.ffmpeg))
        .add("ffprobe", to_json(t.ffprobe))
        .add("build", ffmpeg_build_text(t.build));
}

} // namespace pylo
