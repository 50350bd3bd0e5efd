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
#include <memory>
#include <utility>
#include <vector>

namespace pylo {

// One state of a file: equal fingerprints mean the file is taken as unchanged.
struct FileFingerprint {
    std::uint64_t size = 0;
    // Last-write time as the file system reports it, in nanoseconds of the standard library's
    // file clock; only ever compared for equality.
    std::optional<std::int64_t> modified;

    bool operator==(const FileFingerprint&) const = default;
};

// Views into the texts of the index that holds them: valid while that index lives (moving the
// index keeps them valid).
struct OsuDbBeatmapRef {
    std::string_view osu_file_name;
    std::string_view folder_name; // below Songs, as stored

    bool operator==(const OsuDbBeatmapRef&) const = default;
};

// Beatmap MD5 to its entry. The texts of all entries live in a few large blocks owned by the map
// and the lookup table is one array, so that building and dropping an index of 100,000 entries
// costs a handful of allocations rather than several per entry.
class OsuDbBeatmaps {
  public:
    using value_type = std::pair<std::string_view, OsuDbBeatmapRef>;
    using const_iterator = std::vector<value_type>::const_iterator;

    OsuDbBeatmaps() = default;
    OsuDbBeatmaps(OsuDbBeatmaps&& other) noexcept;
    OsuDbBeatmaps& operator=(OsuDbBeatmaps&& other) noexcept;
    OsuDbBeatmaps(const OsuDbBeatmaps& other);
    OsuDbBeatmaps& operator=(const OsuDbBeatmaps& other);
    ~OsuDbBeatmaps() = default;

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // Entries in the order their keys were first added.
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    // end() when absent; `key` as the index keeps it (see OsuDbIndex).
    const_iterator find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != end(); }
    // Throws std::out_of_range when absent.
    const OsuDbBeatmapRef& at(std::string_view key) const;

    // Room for `n` entries without growing the table.
    void reserve(std::size_t n);
    // Copies the three texts; an entry of the same key is replaced.
    void insert_or_assign(std::string_view key, std::string_view osu_file_name, std::string_view folder_name);

  private:
    std::string_view keep(std::string_view text);
    std::size_t slot_of(std::string_view key) const;
    void grow_table(std::size_t min_entries);

    std::vector<value_type> entries_;
    // Open addressing over entries_: 0 is a free slot, i + 1 the entry at i.
    std::vector<std::uint32_t> slots_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* block_next_ = nullptr;
    std::size_t block_left_ = 0;
};

struct OsuDbIndex {
    FileFingerprint fingerprint; // taken just before the file was read
    // Key: the beatmap MD5 trimmed, ASCII letters in lower case.
    OsuDbBeatmaps beatmaps;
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
