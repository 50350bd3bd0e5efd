#pragma once
// The beatmap cache: for every beatmap file whose attributes were already derived, where it lies
// and what was derived, keyed by the file's MD5; kept between runs in `beatmap-cache.json`.
//
// The map operations take no lock: the caller holds the lock of the shared cache it works on, or
// works on a private copy. Loading and saving block on the file system.

#include "osu/beatmap_info.h"
#include "base/error.h"
#include "state/paths.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace pylo {

// One cached beatmap. The MD5 is not held here: it is the key in the map.
struct CachedBeatmapEntry {
    std::string osu_path; // display text of the `.osu` file's full path
    std::int64_t beatmap_id = 0;
    std::int64_t beatmap_set_id = 0;
    std::string artist;
    std::string title;
    std::string difficulty_name;
    std::uint8_t key_count = 0;
    std::uint32_t long_note_count = 0;
    std::uint32_t normal_note_count = 0;
    double hp = 0.0;
    double cs = 0.0;
    double od = 0.0;
    double bpm = 0.0;
    std::uint32_t duration_ms = 0;
    // RFC 3339 UTC time at which the entry was built, offset "+00:00"; kept, never read.
    std::string last_verified_at;

    bool operator==(const CachedBeatmapEntry&) const = default;
};

// MD5 text to entry. Entries made by the program are keyed by 32 lower-case hex digits; keys read
// from the file are kept as they stand. Entries are added or replaced, never removed.
using BeatmapCacheMap = std::unordered_map<std::string, CachedBeatmapEntry>;

// What load_beatmap_cache read: the map, and whether the file held something that is not a
// valid cache (then the map is empty, and the next save replaces the file).
struct LoadedBeatmapCache {
    BeatmapCacheMap map;
    bool damaged = false;
};

// Reads the cache file of `paths`. A file whose status cannot be read (above all a missing one)
// gives an empty map; so does content that is not, as a whole, a valid cache (a cut or corrupt
// file, bytes that are not UTF-8, a byte-order mark, an entry with a missing or mistyped
// member), marked damaged for the caller to log. Only a file that exists but cannot be read is
// an Io error.
Result<LoadedBeatmapCache> load_beatmap_cache(const ProjectPaths& paths);

// Writes the whole map to the cache file of `paths`, creating the data folder when missing. The
// file is replaced atomically (a failed or cut write leaves the old file), and saves of the whole
// process are serialised by one lock, so any thread may call it. Io errors.
Status save_beatmap_cache(const ProjectPaths& paths, const BeatmapCacheMap& cache);

// The content rules of the two above. `parse_beatmap_cache` gives none for text that is not a
// valid cache.
std::optional<BeatmapCacheMap> parse_beatmap_cache(std::string_view text);
std::string serialize_beatmap_cache(const BeatmapCacheMap& cache);

// A copy of the entry stored under the MD5 trimmed of Unicode white space with ASCII letters in
// lower case; stored keys are compared exactly.
std::optional<CachedBeatmapEntry> lookup_cached_beatmap(const BeatmapCacheMap& cache, std::string_view md5);

// Stores an entry built from `info` under its normalised MD5 (as lookup_cached_beatmap forms it),
// replacing any entry there, with `verified_at` as its build time. A path that is not UTF-8 is
// not stored at all: its display text would name no file, so the entry could never be used
// (such a beatmap is found by the Songs folder's other routes each time instead).
void insert_cached_beatmap(
    BeatmapCacheMap& cache, const BeatmapInfo& info,
    std::chrono::system_clock::time_point verified_at = std::chrono::system_clock::now());

// The key and entry that insert_cached_beatmap stores for `info`; none for a path that is not
// UTF-8. For building entries on other threads than the one that owns the map.
std::optional<std::pair<std::string, CachedBeatmapEntry>> cached_beatmap_entry(
    const BeatmapInfo& info, std::chrono::system_clock::time_point verified_at);

// The BeatmapInfo of a cached entry; `md5` is taken unchanged.
BeatmapInfo beatmap_info_from_cache_entry(std::string_view md5, const CachedBeatmapEntry& entry);

// The comparison key of a beatmap path: its display text with "/" turned into "\" and ASCII
// letters in lower case. Equal keys name the same beatmap file.
std::string beatmap_path_key(const std::filesystem::path& path);

// RFC 3339 UTC with the offset "+00:00" and as many fraction digits as the sub-second part needs
// exactly: none, 3, 6 or 9 ("2024-05-01T12:00:00.250+00:00").
std::string rfc3339_utc_offset(std::chrono::system_clock::time_point t);

} // namespace pylo
