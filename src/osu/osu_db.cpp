#include "osu/osu_db.h"

#include "osu/byte_reader.h"
#include "osu/utf8.h"
#include "platform/fs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pylo {

namespace stdfs = std::filesystem;

namespace {

constexpr ByteFormatTexts kOsuDbTexts{
    .unexpected_end = "unexpected end of osu!.db",
    .invalid_marker = "osu!.db string marker is invalid",
    .length_too_large = "osu!.db string length is too large",
};

constexpr std::uint32_t kMaxBeatmaps = 500'000;
constexpr std::uint32_t kMaxStarRatings = 10'000;
constexpr std::uint32_t kMaxTimingPoints = 100'000;
// No entry of any layout is shorter: 13 one-byte strings and over 100 bytes of fixed fields.
constexpr std::size_t kMinEntryBytes = 100;

// Layout switches by database version. The per-entry size field exists only from 20160408 up
// to (not including) 20191106: older files have none, and reading one there misparses every
// entry.
constexpr std::int32_t kEntrySizeFrom = 20160408;
constexpr std::int32_t kEntrySizeUntil = 20191106;
constexpr std::int32_t kStarRatingsFrom = 20140609;
constexpr std::uint32_t kSingleStarRatingsFrom = 20250107;

struct Layout {
    bool entry_size;
    bool star_ratings;
    std::size_t star_pair_bytes; // marker, int mod combination, marker, rating
    bool trailing_short;

    explicit Layout(std::int32_t version)
        : entry_size(version >= kEntrySizeFrom && version < kEntrySizeUntil),
          star_ratings(version >= kStarRatingsFrom),
          star_pair_bytes(static_cast<std::uint32_t>(version) >= kSingleStarRatingsFrom ? 1 + 4 + 1 + 4
                                                                                        : 1 + 4 + 1 + 8),
          trailing_short(version < kStarRatingsFrom) {}
};

// A count field tested as unsigned, so a negative value is out of range too.
Result<std::uint32_t> bounded_count(ByteReader& in, std::uint32_t max, std::string_view error) {
    PYLO_TRY_ASSIGN(const std::uint32_t n, in.u32());
    if (n > max) return AppError::process(std::string(error));
    return n;
}

// One entry; the three strings the index keeps come back as views into the data.
struct EntryRefs {
    std::string_view md5, osu_file_name, folder_name;
};

Result<EntryRefs> read_entry(ByteReader& in, const Layout& layout) {
    EntryRefs refs;
    if (layout.entry_size) PYLO_TRY(in.skip(4));
    for (int i = 0; i < 7; ++i)
        PYLO_TRY(in.skip_string()); // artist .. audio file name
    PYLO_TRY_ASSIGN(refs.md5, in.string_bytes());
    PYLO_TRY_ASSIGN(refs.osu_file_name, in.string_bytes());
    // ranked status, 3 object counts, modification time, AR/CS/HP/OD, slider velocity
    PYLO_TRY(in.skip(1 + 3 * 2 + 8 + 4 * 4 + 8));
    if (layout.star_ratings) {
        for (int mode = 0; mode < 4; ++mode) {
            PYLO_TRY_ASSIGN(const std::uint32_t pairs,
                            bounded_count(in, kMaxStarRatings, "osu!.db star rating count is invalid"));
            PYLO_TRY(in.skip(pairs * layout.star_pair_bytes));
        }
    }
    PYLO_TRY(in.skip(3 * 4)); // drain time, total time, audio preview time
    PYLO_TRY_ASSIGN(const std::uint32_t timing_points,
                    bounded_count(in, kMaxTimingPoints, "osu!.db timing point count is invalid"));
    PYLO_TRY(in.skip(timing_points * std::size_t{17}));
    // beatmap id, set id, thread id, grades, local offset, stack leniency, game mode
    PYLO_TRY(in.skip(3 * 4 + 4 + 2 + 4 + 1));
    PYLO_TRY(in.skip_string());   // song source
    PYLO_TRY(in.skip_string());   // song tags
    PYLO_TRY(in.skip(2));         // online offset
    PYLO_TRY(in.skip_string());   // title font
    PYLO_TRY(in.skip(1 + 8 + 1)); // unplayed, last played, is osz2
    PYLO_TRY_ASSIGN(refs.folder_name, in.string_bytes());
    PYLO_TRY(in.skip(8 + 5)); // last online check, five flags
    if (layout.trailing_short) PYLO_TRY(in.skip(2));
    PYLO_TRY(in.skip(4 + 1)); // last modification time, mania scroll speed
    return refs;
}

// A key as the index keeps it needs no decoding, trimming or case change when it is what
// osu!stable writes: 32 lower-case hexadecimal digits.
bool is_plain_md5_key(std::string_view s) {
    if (s.size() != 32) return false;
    for (const char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

void add_entry(OsuDbBeatmaps& beatmaps, const EntryRefs& refs) {
    std::string key_storage;
    std::string_view key = refs.md5;
    if (!is_plain_md5_key(key)) {
        std::string decoded;
        key_storage = normalize_md5_key(view_utf8_lossy(refs.md5, decoded));
        key = key_storage;
        if (key.empty()) return;
    }
    std::string file_storage, folder_storage;
    // A later entry with the same MD5 replaces the earlier one.
    beatmaps.insert_or_assign(key, view_utf8_lossy(refs.osu_file_name, file_storage),
                              view_utf8_lossy(refs.folder_name, folder_storage));
}

// Room for the whole file, taken from the system directly and given back whole: large pages
// where the system gives them, so that filling a buffer of 100 MB and more costs a few hundred page
// faults rather than tens of thousands, and no byte is copied on the way in.
class FileBytes {
  public:
    FileBytes() = default;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes() {
        if (data_) ::munmap(data_, capacity_);
    }

    // Room for at least `wanted` bytes, keeping the ones read; false when none can be had.
    bool reserve(std::size_t wanted) {
        if (wanted <= capacity_) return true;
        const std::size_t rounded = (wanted + kHugePage - 1) / kHugePage * kHugePage;
        void* grown = data_ ? ::mremap(data_, capacity_, rounded, MREMAP_MAYMOVE)
                            : ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (grown == MAP_FAILED) return false;
        ::madvise(grown, rounded, MADV_HUGEPAGE); // advice only: small pages work the same
        data_ = static_cast<char*>(grown);
        capacity_ = rounded;
        return true;
    }

    char* data() { return data_; }
    std::size_t capacity() const { return capacity_; }

  private:
    static constexpr std::size_t kHugePage = 2 * 1024 * 1024;
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
};

constexpr std::size_t kTextBlockBytes = 1024 * 1024;

} // namespace

OsuDbBeatmaps::OsuDbBeatmaps(OsuDbBeatmaps&& other) noexcept
    : entries_(std::move(other.entries_)), slots_(std::move(other.slots_)), blocks_(std::move(other.blocks_)),
      block_next_(std::exchange(other.block_next_, nullptr)), block_left_(std::exchange(other.block_left_, 0)) {
    other.entries_.clear();
    other.slots_.clear();
    other.blocks_.clear();
}

OsuDbBeatmaps& OsuDbBeatmaps::operator=(OsuDbBeatmaps&& other) noexcept {
    if (this != &other) {
        OsuDbBeatmaps taken(std::move(other));
        std::swap(entries_, taken.entries_);
        std::swap(slots_, taken.slots_);
        std::swap(blocks_, taken.blocks_);
        std::swap(block_next_, taken.block_next_);
        std::swap(block_left_, taken.block_left_);
    }
    return *this;
}

OsuDbBeatmaps::OsuDbBeatmaps(const OsuDbBeatmaps& other) {
    reserve(other.size());
    for (const auto& [key, ref] : other.entries_)
        insert_or_assign(key, ref.osu_file_name, ref.folder_name);
}

OsuDbBeatmaps& OsuDbBeatmaps::operator=(const OsuDbBeatmaps& other) {
    if (this != &other) *this = OsuDbBeatmaps(other);
    return *this;
}

std::size_t OsuDbBeatmaps::slot_of(std::string_view key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = std::hash<std::string_view>{}(key) & mask;
    while (slots_[i] != 0 && entries_[slots_[i] - 1].first != key)
        i = (i + 1) & mask;
    return i;
}

OsuDbBeatmaps::const_iterator OsuDbBeatmaps::find(std::string_view key) const {
    if (slots_.empty()) return end();
    const std::uint32_t slot = slots_[slot_of(key)];
    return slot == 0 ? end() : begin() + (slot - 1);
}

const OsuDbBeatmapRef& OsuDbBeatmaps::at(std::string_view key) const {
    const const_iterator it = find(key);
    if (it == end()) throw std::out_of_range("no osu!.db entry of that MD5");
    return it->second;
}

void OsuDbBeatmaps::reserve(std::size_t n) {
    entries_.reserve(n);
    grow_table(n);
}

// The table stays at most half full.
void OsuDbBeatmaps::grow_table(std::size_t min_entries) {
    std::size_t wanted = 16;
    while (wanted < 2 * min_entries)
        wanted *= 2;
    if (slots_.size() >= wanted) return;
    slots_.assign(wanted, 0);
    for (std::size_t i = 0; i < entries_.size(); ++i)
        slots_[slot_of(entries_[i].first)] = static_cast<std::uint32_t>(i + 1);
}

std::string_view OsuDbBeatmaps::keep(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > block_left_) {
        // A text of a quarter block or more gets a block of its own; the current one stays open.
        if (text.size() >= kTextBlockBytes / 4) {
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
            std::memcpy(blocks_.back().get(), text.data(), text.size());
            return {blocks_.back().get(), text.size()};
        }
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(kTextBlockBytes));
        block_next_ = blocks_.back().get();
        block_left_ = kTextBlockBytes;
    }
    std::memcpy(block_next_, text.data(), text.size());
    const std::string_view kept(block_next_, text.size());
    block_next_ += text.size();
    block_left_ -= text.size();
    return kept;
}

void OsuDbBeatmaps::insert_or_assign(std::string_view key, std::string_view osu_file_name,
                                     std::string_view folder_name) {
    if (2 * (entries_.size() + 1) > slots_.size()) grow_table(std::max<std::size_t>(entries_.size() + 1, 2 * entries_.size()));
    const std::size_t i = slot_of(key);
    const OsuDbBeatmapRef ref{keep(osu_file_name), keep(folder_name)};
    if (slots_[i] != 0) {
        entries_[slots_[i] - 1].second = ref;
        return;
    }
    entries_.emplace_back(keep(key), ref);
    slots_[i] = static_cast<std::uint32_t>(entries_.size());
}

Result<OsuDbIndex> parse_osu_db(std::string_view data, const FileFingerprint& fingerprint) {
    ByteReader in(data, kOsuDbTexts);
    PYLO_TRY_ASSIGN(const std::int32_t version, in.i32());
    PYLO_TRY(in.skip(4 + 1 + 8)); // folder count, account unlocked, unlock date
    PYLO_TRY(in.skip_string());   // player name
    PYLO_TRY_ASSIGN(const std::uint32_t count,
                    bounded_count(in, kMaxBeatmaps, "osu!.db beatmap count is invalid"));

    const Layout layout(version);
    OsuDbIndex index;
    index.fingerprint = fingerprint;
    // Room for N entries, but never more than the rest of the data could hold, so that a short
    // file announcing many entries costs nothing.
    index.beatmaps.reserve(std::min<std::size_t>(count, in.remaining() / kMinEntryBytes));
    for (std::uint32_t i = 0; i < count; ++i) {
        PYLO_TRY_ASSIGN(const EntryRefs refs, read_entry(in, layout));
        add_entry(index.beatmaps, refs);
    }
    // Whatever follows the last entry is not needed.
    return index;
}

Result<std::optional<FileFingerprint>> file_fingerprint(const stdfs::path& path) {
    std::error_code ec;
    const stdfs::file_status status = stdfs::status(path, ec); // follows links
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return std::optional<FileFingerprint>();
        return fs::io_error(ec);
    }
    if (status.type() == stdfs::file_type::not_found || stdfs::is_directory(status))
        return std::optional<FileFingerprint>();
    const std::uintmax_t size = stdfs::file_size(path, ec);
    if (ec) {
        // Removed between the two queries.
        if (ec == std::errc::no_such_file_or_directory) return std::optional<FileFingerprint>();
        return fs::io_error(ec);
    }
    if (size == 0 || size > kMaxOsuDbFileBytes) return std::optional<FileFingerprint>();
    const stdfs::file_time_type modified = stdfs::last_write_time(path, ec);
    if (ec) return fs::io_error(ec);
    return std::optional<FileFingerprint>(FileFingerprint{
        .size = size,
        .modified = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count(),
    });
}

// The whole file is read straight into room of its own size (one read, unless the file grows
// meanwhile), parsed there, and the room given back; only the texts the index keeps are copied.
Result<OsuDbIndex> read_osu_db(const stdfs::path& path, const FileFingerprint& fingerprint) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fs::io_error_errno(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fs::io_error_errno(errno);
    if (S_ISDIR(st.st_mode)) return fs::io_error_errno(EISDIR);

    FileBytes bytes;
    std::size_t size = 0;
    // One byte more than the size stated, so that the end of the file is seen by the second read.
    if (!bytes.reserve(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1))
        return fs::io_error_errno(ENOMEM);
    for (;;) {
        if (size == bytes.capacity() && !bytes.reserve(2 * bytes.capacity())) // the file grew
            return fs::io_error_errno(ENOMEM);
        const ssize_t n = ::read(fd, bytes.data() + size, bytes.capacity() - size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fs::io_error_errno(errno);
        }
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    return parse_osu_db(std::string_view(bytes.data(), size), fingerprint);
}

Result<std::optional<OsuDbIndex>> load_osu_db_index(const OsuStablePaths& paths) {
    const stdfs::path path = paths.root / "osu!.db";
    PYLO_TRY_ASSIGN(const std::optional<FileFingerprint> fingerprint, file_fingerprint(path));
    if (!fingerprint) return std::optional<OsuDbIndex>();
    PYLO_TRY_ASSIGN(OsuDbIndex index, read_osu_db(path, *fingerprint));
    return std::optional<OsuDbIndex>(std::move(index));
}

Result<bool> refresh_osu_db_index(const OsuStablePaths& paths, std::optional<OsuDbIndex>& index) {
    const stdfs::path path = paths.root / "osu!.db";
    PYLO_TRY_ASSIGN(const std::optional<FileFingerprint> fingerprint, file_fingerprint(path));
    if (!fingerprint) {
        const bool had_index = index.has_value();
        index.reset();
        return had_index;
    }
    if (index && index->fingerprint == *fingerprint) return false;
    PYLO_TRY_ASSIGN(OsuDbIndex fresh, read_osu_db(path, *fingerprint));
    index = std::move(fresh);
    return true;
}

} // namespace pylo
