#include "osu/songs_scan.h"

#include "osu/beatmap_files.h"
#include "osu/md5_lanes.h"
#include "platform/runtime.h"
#include "records/text.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pylo {

namespace {

namespace stdfs = std::filesystem;

// What the workers learn of one file. `entry` is absent when the file could not be read or hashed,
// or when its content was cached before the scan.
struct FileOutcome {
    std::string md5;
    // The cache's key and entry for the file, built on the worker that read it.
    std::optional<std::pair<std::string, CachedBeatmapEntry>> entry;
};

// One thread's buffer for whole files, kept across the files it reads so that reading a file
// neither allocates nor zero-fills once the buffer has grown to the largest file so far.
class FileBuffer {
  public:
    // Reads the whole regular file at `path`; false when it cannot be opened or read, or is not
    // a regular file (the walk lists only those, but one may be swapped for a FIFO meanwhile:
    // opening without blocking and checking what was opened keeps the scan from hanging on it).
    // The bytes are valid until the next read.
    bool read(const stdfs::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return false;
        struct stat st {};
        bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        size_ = 0;
        // One byte more than the size stated, so that the end of the file is seen in one read.
        if (ok) reserve(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1);
        while (ok) {
            if (size_ == capacity_) reserve(capacity_ * 2); // the file grew meanwhile
            const ssize_t n = ::read(fd, data_.get() + size_, capacity_ - size_);
            if (n < 0) {
                ok = errno == EINTR;
                continue;
            }
            if (n == 0) break;
            size_ += static_cast<std::size_t>(n);
        }
        ::close(fd);
        return ok;
    }
    std::string_view bytes() const { return {data_.get(), size_}; }

  private:
    void reserve(std::size_t wanted) {
        if (wanted <= capacity_) return;
        auto grown = std::make_unique_for_overwrite<char[]>(wanted);
        if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
        data_ = std::move(grown);
        capacity_ = wanted;
    }

    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

// Runs `drain(next)` on up to `threads` threads, the calling thread among them; each takes the
// indices of its work from `next` until they pass `count`. Returns when all are done.
template <typename Drain> void on_threads(std::size_t count, unsigned threads, Drain drain) {
    std::atomic<std::size_t> next{0};
    auto run = [&] { drain(next); };
    const std::size_t wanted = std::min<std::size_t>(std::max(threads, 1u), count);
    std::vector<std::jthread> helpers;
    helpers.reserve(wanted > 0 ? wanted - 1 : 0);
    for (std::size_t t = 1; t < wanted; ++t) {
        try {
            helpers.emplace_back(run);
        } catch (const std::system_error&) {
            break; // no more threads to be had: the ones running share the rest
        }
    }
    run();
    // The helpers join as they go out of scope.
}

} // namespace

std::size_t update_songs_beatmap_cache(const stdfs::path& songs_dir, BeatmapCacheMap& cache,
                                       unsigned threads) {
    expect_off_io_thread("update_songs_beatmap_cache");
    std::unordered_set<std::string> known_paths;
    known_paths.reserve(cache.size());
    for (const auto& [md5, entry] : cache)
        known_paths.insert(beatmap_path_key(stdfs::path(entry.osu_path)));

    std::vector<stdfs::path> files = list_osu_files(songs_dir, threads);
    // A path that is not UTF-8 cannot be cached (its display text names no file): such files
    // are passed over here rather than hashed for nothing.
    std::erase_if(files, [&](const stdfs::path& file) {
        return !text::is_valid_utf8(file.native()) ||
               (!known_paths.empty() && known_paths.contains(beatmap_path_key(file)));
    });

    // The workers only read `cache`; nothing writes it until they are done. Each file is read
    // once: its MD5 and its parse come from the same bytes, so that they also agree when the file
    // changes during the scan. A worker hashes as many files at once as the MD5 lanes take, each
    // lane with a buffer of its own, and parses a file as soon as its digest is done.
    std::vector<FileOutcome> outcomes(files.size());
    const std::size_t count = files.size();
    on_threads(count, threads, [&](std::atomic<std::size_t>& next) {
        Md5Lanes lanes;
        std::array<FileBuffer, Md5Lanes::kLanes> buffers;
        std::array<std::size_t, Md5Lanes::kLanes> file_of{};
        bool more = true;
        for (;;) {
            for (std::size_t lane = 0; lane < Md5Lanes::kLanes && more; ++lane) {
                while (!lanes.busy(lane)) {
                    const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
                    if (i >= count) {
                        more = false;
                        break;
                    }
                    if (!buffers[lane].read(files[i])) continue; // skipped; the next file
                    file_of[lane] = i;
                    lanes.start(lane, buffers[lane].bytes());
                }
            }
            const unsigned done = lanes.run();
            if (done == 0) break; // no lane busy: nothing is left
            for (std::size_t lane = 0; lane < Md5Lanes::kLanes; ++lane) {
                if (!(done & (1u << lane))) continue;
                FileOutcome& outcome = outcomes[file_of[lane]];
                outcome.md5 = lanes.take(lane);
                if (outcome.md5.empty() || lookup_cached_beatmap(cache, outcome.md5)) continue;
                outcome.entry = cached_beatmap_entry(
                    parse_osu_bytes(buffers[lane].bytes(), files[file_of[lane]], outcome.md5),
                    std::chrono::system_clock::now());
            }
        }
    });

    // In list order, so that of equal contents the first listed file is the one cached.
    std::size_t added = 0;
    cache.reserve(cache.size() + count);
    for (FileOutcome& outcome : outcomes) {
        if (!outcome.entry) continue;
        if (cache.try_emplace(std::move(outcome.entry->first), std::move(outcome.entry->second)).second) ++added;
    }
    return added;
}

} // namespace pylo
