#pragma once
// Where FFmpeg and FFprobe are. The Windows build (for a Windows renderer, which runs through
// Wine beside it): the program's own copy in bin/ffmpeg first, then the folders of PATH with the
// extensions of PATHEXT. The system's build (for a native renderer): `ffmpeg`/`ffprobe` in
// bin/ffmpeg first, then on PATH (Debian's ffmpeg package). Both search PATH as every program
// search does (platform::find_on_path): absolute entries only, never the working folder. Only
// examines the file system; starts nothing.

#include "records/json.h"
#include "state/paths.h"

#include <filesystem>
#include <string>

namespace pylo {

enum class ToolSource : unsigned char { Managed, Path };
std::string_view tool_source_text(ToolSource s); // "managed" / "path"

enum class FfmpegBuild : unsigned char { Windows, System };
std::string_view ffmpeg_build_text(FfmpegBuild b); // "windows" / "system"

struct FfmpegToolStatus {
    std::string path;
    std::string directory;
    bool exists = false;
    ToolSource source = ToolSource::Managed;
};

struct FfmpegTools {
    std::string directory;
    FfmpegToolStatus ffmpeg;
    FfmpegToolStatus ffprobe;
    FfmpegBuild build = FfmpegBuild::Windows;
};

// "ffmpeg" -> "ffmpeg.exe"; a name already ending in .exe (any case) is kept as it is.
std::string tool_exe_name(std::string_view tool);
std::filesystem::path managed_tools_dir(const ProjectPaths& paths);

struct ResolvedTool {
    std::filesystem::path path;
    ToolSource source;
};
// The Windows build's rules.
ResolvedTool resolve_tool_on_path(const ProjectPaths& paths, std::string_view tool);
// The given build's rules; the system's build falls back to the managed path like the Windows
// one when the tool is found nowhere.
ResolvedTool resolve_tool(const ProjectPaths& paths, std::string_view tool, FfmpegBuild build);
FfmpegToolStatus tool_status(const ProjectPaths& paths, std::string_view tool,
                             FfmpegBuild build = FfmpegBuild::Windows);
FfmpegTools collect_ffmpeg_tools(const ProjectPaths& paths, FfmpegBuild build = FfmpegBuild::Windows);

json::Value to_json(const FfmpegToolStatus& s);
json::Value to_json(const FfmpegTools& t);

// A path's text with bytes that are not UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& p);

// A path's display text with every '/' replaced by '\', for comparing paths that do not
// resolve on disk.
std::string normalize_path_text(const std::filesystem::path& path);

} // namespace pylo
