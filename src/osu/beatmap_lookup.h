#pragma once
// Finding a replay's beatmap: by its MD5 in the beatmap cache, then in the osu!.db index, and as
// a fallback by the replay's file name among the Songs folders. No source is trusted blindly:
// every candidate file is hashed again and must match.
//
// A result without a BeatmapInfo means nothing was found; an error means a file that should have
// been readable could not be read or parsed, and ends the lookup at once. The lookups change only
// the cache map they are given (the caller holds its lock for the whole call and saves it); they
// take no lock of their own and block on the file system.

#include "osu/beatmap_cache.h"
#include "osu/beatmap_info.h"
#include "osu/osu_db.h"
#include "osu/osu_stable.h"
#include "base/error.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace pylo {

// The cache first: a hit whose file still has the requested MD5 is the result, the cache
// unchanged. A cached path outside `paths.songs_dir` is not followed. A stale or missing file
// falls through to `index` (or, without one, to the root's osu!.db read once for this call; a
// missing or unreadable osu!.db then means nothing found); a hit there is inserted into `cache`.
Result<std::optional<BeatmapInfo>> find_beatmap_by_md5(const OsuStablePaths& paths, BeatmapCacheMap& cache,
                                                       const OsuDbIndex* index, std::string_view md5);

// The file that an osu!.db entry names below `songs_dir`, resolved through links, when it lies
// inside `songs_dir` and has the requested MD5.
Result<std::optional<BeatmapInfo>> read_indexed_beatmap(const std::filesystem::path& songs_dir,
                                                        std::string_view md5, const OsuDbBeatmapRef& entry);

// Guesses the beatmap's folders from the replay's file name (a folder of Songs whose name, less a
// leading set id, occurs in the name) and hashes their `.osu` files in list order; the first one
// with the requested MD5 is inserted into `cache` and returned. Names whose loose form is 5 bytes
// or shorter are not matched.
Result<std::optional<BeatmapInfo>> find_beatmap_by_replay_name(const OsuStablePaths& paths,
                                                               BeatmapCacheMap& cache, std::string_view md5,
                                                               std::string_view replay_name);

} // namespace pylo
