#pragma once
// The Songs scan: adds to a cache map every beatmap below the Songs folder that it does not know.

#include "osu/beatmap_cache.h"

#include <cstddef>
#include <filesystem>
#include <thread>

namespace pylo {

// Lists the `.osu` files below `songs_dir` (list_osu_files), skips every file whose path key an
// entry of `cache` already has, hashes and parses the rest and inserts each into `cache`; of files
// with the same content only the first in list order is kept, and a content already cached is not
// parsed again. Returns the number of entries added. Never fails: a file that cannot be hashed or
// parsed is skipped silently and tried again by the next scan. Never replaces an entry.
//
// Blocks for the whole walk: call it from a blocking context (a worker of the runtime's blocking
// pool), never from an io thread, and on a map no other thread uses meanwhile. Hashing and parsing
// are spread over `threads` threads, the calling one among them (0 counts as 1), each holding up
// to eight whole files in memory while it hashes them side by side; the map itself is changed on
// the calling thread only.
std::size_t update_songs_beatmap_cache(const std::filesystem::path& songs_dir, BeatmapCacheMap& cache,
                                       unsigned threads = std::thread::hardware_concurrency());

} // namespace pylo
