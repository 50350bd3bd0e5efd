#include "osu/songs_scan.h"

#include "osu/beatmap_files.h"
#include "osu/md5_file.h"
#include "records/text.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace pylo {

namespace {

namespace stdfs = std::filesystem;

// What the workers learn of one file. `info` is absent when the file could not be hashed, when
// its content was cached before the scan, or when it could not be parsed.
struct FileOutcome {
    std::string md5;
    std::optional<BeatmapInfo> info;
};

// Runs `work(i)` for every i below `count` on up to `threads` threads, the calling thread among
// them; returns when all are done. `work` must be safe to run concurrently for different i.
template <typename Work> void parallel_for(std::size_t count, unsigned threads, Work work) {
    std::atomic<std::size_t> next{0};
    auto drain = [&] {
        for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
             i = next.fetch_add(1, std::memory_order_relaxed))
            work(i);
    };
    const std::size_t wanted = std::min<std::size_t>(std::max(threads, 1u), count);
    std::vector<std::jthread> helpers;
    helpers.reserve(wanted > 0 ? wanted - 1 : 0);
    for (std::size_t t = 1; t < wanted; ++t) {
        try {
            helpers.emplace_back(drain);
        } catch (const std::system_error&) {
            break; // no more threads to be had: the ones running share the rest
        }
    }
    drain();
    // The helpers join as they go out of scope.
}

} // namespace

std::size_t update_songs_beatmap_cache(const stdfs::path& songs_dir, BeatmapCacheMap& cache,
                                       unsigned threads) {
    std::unordered_set<std::string> known_paths;
    known_paths.reserve(cache.size());
    for (const auto& [md5, entry] : cache)
        known_paths.insert(beatmap_path_key(stdfs::path(entry.osu_path)));

    std::vector<stdfs::path> files = list_osu_files(songs_dir);
    // A path that is not UTF-8 cannot be cached (its display text names no file): such files
    // are passed over here rather than hashed for nothing.
    std::erase_if(files, [&](const stdfs::path& file) {
        return !text::is_valid_utf8(file.native()) || known_paths.contains(beatmap_path_key(file));
    });

    // The workers only read `cache`; nothing writes it until they are done.
    std::vector<FileOutcome> outcomes(files.size());
    parallel_for(files.size(), threads, [&](std::size_t i) {
        Result<std::string> md5 = md5_file_hex(files[i]);
        if (!md5.ok()) return;
        FileOutcome& outcome = outcomes[i];
        outcome.md5 = std::move(md5).value();
        if (lookup_cached_beatmap(cache, outcome.md5)) return;
        Result<BeatmapInfo> info = parse_osu_file(files[i], outcome.md5);
        if (info.ok()) outcome.info = std::move(info).value();
    });

    // In list order, so that of equal contents the first listed file is the one cached.
    std::size_t added = 0;
    for (FileOutcome& outcome : outcomes) {
        if (!outcome.info || lookup_cached_beatmap(cache, outcome.md5)) continue;
        insert_cached_beatmap(cache, *outcome.info);
        ++added;
    }
    return added;
}

} // namespace pylo
