#pragma once
// Reader of osu!stable's beatmap database `osu!.db` and the index built from it: beatmap MD5 to
// the `.osu` file name and its folder below Songs. The watcher's loop owns the index (one task
// at a time) and replaces it whole on refresh; these functions hold no locks.

#include "osu/osu_stable.h"
#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pylo {

// One state of a file: equal fingerprints mean the file is taken as unchanged.
struct FileFingerprint {
    std::uint64_t size = 0;
    // Last-write time as the file system reports it, in nanoseconds of the standard library's
    // file clock; only ever compared for equality.
    std::optional<std::int64_t> modified;

    bool operator==(const FileFingerprint&) const = default;
};

struct OsuDbBeatmapRef {
    std::string osu_file_name;
    std::string folder_name; // below Songs, as stored

    bool operator==(const OsuDbBeatmapRef&) const = default;
};

struct OsuDbIndex {
    FileFingerprint fingerprint; // taken just before the file was read
    // Key: the beatmap MD5 trimmed, ASCII letters in lower case.
    std::unordered_map<std::string, OsuDbBeatmapRef> beatmaps;
};

// Files larger than this have no fingerprint and count as absent.
inline constexpr std::uint64_t kMaxOsuDbFileBytes = 256u * 1024 * 1024;

// None for a missing path, a folder, an empty file or one above 256 MiB. Links are followed.
Result<std::optional<FileFingerprint>> file_fingerprint(const std::filesystem::path& path);

// Reads the whole file and parses it; the index carries `fingerprint`. Io errors for reading,
// Process errors for the content (an index is built only from a file that parses completely).
// Blocks the calling thread for the read and the parse.
Result<OsuDbIndex> read_osu_db(const std::filesystem::path& path, const FileFingerprint& fingerprint);

// The content rules of `read_osu_db` on bytes already in memory.
Result<OsuDbIndex> parse_osu_db(std::string_view data, const FileFingerprint& fingerprint);

// The root's osu!.db; none when it has no fingerprint.
Result<std::optional<OsuDbIndex>> load_osu_db_index(const OsuStablePaths& paths);

// Brings `index` up to date with the root's osu!.db: re-read when the fingerprint changed,
// dropped when the file has gone. True when the index changed. On error `index` is unchanged.
Result<bool> refresh_osu_db_index(const OsuStablePaths& paths, std::optional<OsuDbIndex>& index);

} // namespace pylo
