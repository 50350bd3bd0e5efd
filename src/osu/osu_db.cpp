#include "osu/osu_db.h"

#include "osu/byte_reader.h"
#include "osu/utf8.h"
#include "platform/fs.h"

#include <algorithm>
#include <system_error>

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

} // namespace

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
        std::string storage;
        std::string key = normalize_md5_key(view_utf8_lossy(refs.md5, storage));
        if (key.empty()) continue;
        // A later entry with the same MD5 replaces the earlier one.
        index.beatmaps.insert_or_assign(std::move(key), OsuDbBeatmapRef{decode_utf8_lossy(refs.osu_file_name),
                                                                        decode_utf8_lossy(refs.folder_name)});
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

Result<OsuDbIndex> read_osu_db(const stdfs::path& path, const FileFingerprint& fingerprint) {
    PYLO_TRY_ASSIGN(const std::string data, fs::read_file(path));
    return parse_osu_db(data, fingerprint);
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
