#include "osu/beatmap_lookup.h"

#include "osu/beatmap_files.h"
#include "osu/md5_file.h"
#include "osu/utf8.h"
#include "platform/runtime.h"
#include "records/text.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace pylo {

namespace {

namespace stdfs = std::filesystem;

// Names shorter than this in their loose form match too much to be worth hashing for.
constexpr std::size_t kMinMatchBytes = 6;

bool is_file(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::is_regular_file(p, ec); // follows links
}

bool is_folder(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::is_directory(p, ec); // follows links
}

// Component-wise prefix test: "/Songs" does not contain "/Songs2".
bool lies_inside(const stdfs::path& child, const stdfs::path& root) {
    auto c = child.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++c) {
        if (c == child.end() || *c != *r) return false;
    }
    return true;
}

// A cached path is followed only when, as written, it is absolute, has no ".." segment and lies
// inside the Songs folder. The cache file is outside input to this lookup, and the beatmap's
// folder is later packed and uploaded whole. The test is on the path as written, not resolved,
// so that folders linked into Songs from elsewhere keep working.
bool cached_path_is_inside_songs(const stdfs::path& osu_path, const stdfs::path& songs_dir) {
    if (!osu_path.is_absolute()) return false;
    if (std::any_of(osu_path.begin(), osu_path.end(), [](const stdfs::path& part) { return part == ".."; }))
        return false;
    return lies_inside(osu_path.lexically_normal(), songs_dir.lexically_normal());
}

Result<std::optional<BeatmapInfo>> find_in_index(const OsuStablePaths& paths, BeatmapCacheMap& cache,
                                                 const OsuDbIndex& index, std::string_view md5) {
    const auto it = index.beatmaps.find(normalize_md5_key(md5));
    if (it == index.beatmaps.end()) return std::optional<BeatmapInfo>();
    PYLO_TRY_ASSIGN(std::optional<BeatmapInfo> found, read_indexed_beatmap(paths.songs_dir, md5, it->second));
    if (found) insert_cached_beatmap(cache, *found);
    return found;
}

// Leading white space and ASCII digits in any mix, as in "123456 Artist - Title".
std::string_view without_set_id(std::string_view name) {
    for (;;) {
        const std::string_view trimmed = trim_unicode_space(name);
        const std::size_t digits = std::min(trimmed.find_first_not_of("0123456789"), trimmed.size());
        // trim_unicode_space also trims the end, which the loose form drops anyway.
        if (digits == 0 && trimmed.size() == name.size()) return name;
        name = trimmed.substr(digits);
    }
}

} // namespace

Result<std::optional<BeatmapInfo>> find_beatmap_by_md5(const OsuStablePaths& paths, BeatmapCacheMap& cache,
                                                       const OsuDbIndex* index, std::string_view md5) {
    if (const std::optional<CachedBeatmapEntry> entry = lookup_cached_beatmap(cache, md5)) {
        const stdfs::path osu_path(entry->osu_path);
        if (cached_path_is_inside_songs(osu_path, paths.songs_dir) && is_file(osu_path)) {
            PYLO_TRY_ASSIGN(const std::string computed, md5_file_hex(osu_path));
            if (md5_matches(computed, md5)) return beatmap_info_from_cache_entry(computed, *entry);
            // Edited or replaced since it was cached: the entry stays until a hit replaces it.
        }
    }

    if (index) return find_in_index(paths, cache, *index, md5);

    // Without an index of the caller's, osu!.db is read for this lookup alone; any failure there
    // only means that it cannot help.
    Result<std::optional<OsuDbIndex>> loaded = load_osu_db_index(paths);
    if (!loaded.ok() || !loaded->has_value()) return std::optional<BeatmapInfo>();
    return find_in_index(paths, cache, **loaded, md5);
}

Result<std::optional<BeatmapInfo>> read_indexed_beatmap(const stdfs::path& songs_dir, std::string_view md5,
                                                        const OsuDbBeatmapRef& entry) {
    const stdfs::path candidate = songs_dir / entry.folder_name / entry.osu_file_name;
    std::error_code ec;
    const stdfs::path resolved = stdfs::canonical(candidate, ec);
    if (ec) return std::optional<BeatmapInfo>();
    const stdfs::path songs = stdfs::canonical(songs_dir, ec);
    if (ec) return std::optional<BeatmapInfo>();
    // A folder or file name from osu!.db that climbs out of Songs is never read.
    if (!lies_inside(resolved, songs) || !is_file(resolved)) return std::optional<BeatmapInfo>();

    PYLO_TRY_ASSIGN(const std::string computed, md5_file_hex(resolved));
    if (!md5_matches(computed, md5)) return std::optional<BeatmapInfo>();
    PYLO_TRY_ASSIGN(BeatmapInfo info, parse_osu_file(resolved, computed));
    return std::optional<BeatmapInfo>(std::move(info));
}

Result<std::optional<BeatmapInfo>> find_beatmap_by_replay_name(const OsuStablePaths& paths,
                                                               BeatmapCacheMap& cache, std::string_view md5,
                                                               std::string_view replay_name) {
    expect_off_io_thread("find_beatmap_by_replay_name");
    const std::string needle = normalize_match_text(replay_name);
    if (needle.size() < kMinMatchBytes) return std::optional<BeatmapInfo>();

    std::vector<stdfs::path> candidates;
    std::error_code ec;
    stdfs::directory_iterator it(paths.songs_dir, ec);
    if (ec) return std::optional<BeatmapInfo>();
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        const stdfs::path& folder = it->path();
        const std::string name = folder.filename().native();
        if (!text::is_valid_utf8(name) || !is_folder(folder)) continue;
        const std::string folder_text = normalize_match_text(without_set_id(name));
        if (folder_text.size() < kMinMatchBytes) continue;
        if (needle.find(folder_text) != std::string::npos) candidates.push_back(folder);
    }
    std::sort(candidates.begin(), candidates.end());

    for (const stdfs::path& candidate : candidates) {
        for (const stdfs::path& file : list_osu_files(candidate)) {
            Result<std::string> computed = md5_file_hex(file);
            if (!computed.ok() || !md5_matches(*computed, md5)) continue;
            PYLO_TRY_ASSIGN(BeatmapInfo info, parse_osu_file(file, *computed));
            insert_cached_beatmap(cache, info);
            return std::optional<BeatmapInfo>(std::move(info));
        }
    }
    return std::optional<BeatmapInfo>();
}

} // namespace pylo
