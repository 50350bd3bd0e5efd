#pragma once
// Packing a beatmap set folder below Songs into a temporary `.osz` (ZIP) archive for the local
// upload. The folder packed must lie strictly inside the installation's Songs folder, because it
// is sent to the service whole.

#include "base/error.h"
#include "osu/beatmap_info.h"
#include "state/paths.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace pylo {

class AppHandle;

// The folder of temporary archives, directly inside the data folder.
inline constexpr std::string_view kLocalMapsetDirName = "auto-render-local-mapsets";
inline constexpr std::size_t kMaxMapsetFiles = 4096;
inline constexpr std::uint64_t kMaxMapsetContentBytes = 512ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxMapsetArchiveBytes = 512ull * 1024 * 1024;

std::filesystem::path local_mapset_dir(const ProjectPaths& paths);

// Packs the folder that holds `beatmap.osu_path` into a new "{md5}-{uuid}.osz" in the temporary
// folder and returns its path. `songs_dir` is the installation's canonical Songs folder: a
// mapset folder that does not lie strictly inside it is refused (Process "resolved mapset
// directory is outside the Songs folder") before anything is written. Entries: every regular
// file below the folder, sorted by path, named with '/', Deflate at the default level, dated
// 1980-01-01 00:00; links and anything resolving outside the folder are left out. At most 4096
// files, 512 MiB of content and 512 MiB of archive. On every failure no archive is left.
// Blocks the calling thread for the whole packing; contents are streamed, never held whole.
Result<std::filesystem::path> package_local_mapset_osz(const ProjectPaths& paths, const BeatmapInfo& beatmap,
                                                       const std::filesystem::path& songs_dir);
Result<std::filesystem::path> package_local_mapset_osz(AppHandle& app, const BeatmapInfo& beatmap,
                                                       const std::filesystem::path& songs_dir);

// A safe file-name part: the first 96 characters, each kept when an ASCII letter, digit, blank,
// '-', '.' or '_' and turned into '_' otherwise, then trimmed of " ._-"; "mapset" when nothing
// is left.
std::string sanitize_mapset_name(std::string_view text);

// The archive entry name of `file` below `mapset_dir`: its relative components joined with '/'.
// Process errors for a path outside the folder, a blank name or one holding '/' or '\', a
// component that is not a plain name, and an empty relative path.
Result<std::string> validate_mapset_relative_path(const std::filesystem::path& mapset_dir,
                                                  const std::filesystem::path& file);

// Removes archives that an earlier run left in the temporary folder (a crash between packing
// and sending): regular files named "*.osz", and the ZIP writer's own "*.osz.*" siblings.
// Failures are ignored. Blocks on the file system.
void remove_stale_mapset_archives(const ProjectPaths& paths);

// Whether `inner`'s components begin with all of `outer`'s (both taken as they are).
bool path_is_within(const std::filesystem::path& outer, const std::filesystem::path& inner);

} // namespace pylo
