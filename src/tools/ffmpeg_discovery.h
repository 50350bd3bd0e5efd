#pragma once
// Where FFmpeg and FFprobe are: the program's own copy in bin/ffmpeg first, then the folders
// of PATH with the extensions of PATHEXT. Only examines the file system; starts nothing.

#include "records/json.h"
#include "state/paths.h"

#include <filesystem>
#include <string>

namespace pylo {

enum class ToolSource : unsigned char { Managed, Path };
std::string_view tool_source_text(ToolSource s); // "managed" / "path"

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
};

// "ffmpeg" -> "ffmpeg.exe"; a name already ending in .exe (any case) is kept as it is.
std::string tool_exe_name(std::string_view tool);
std::filesystem::path managed_tools_dir(const ProjectPaths& paths);

struct ResolvedTool {
    std::filesystem::path path;
    ToolSource source;
};
ResolvedTool resolve_tool_on_path(const ProjectPaths& paths, std::string_view tool);
FfmpegToolStatus tool_status(const ProjectPaths& paths, std::string_view tool);
FfmpegTools collect_ffmpeg_tools(const ProjectPaths& paths);

json::Value to_json(const FfmpegToolStatus& s);
json::Value to_json(const FfmpegTools& t);

// A path's text with bytes that are not UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& p);

} // namespace pylo
