/*
 * Walks the bytes front to back with one ByteReader, so an entry is found only by stepping over
 * everything before it, and one wrong width shifts all that follows. The version, read first,
 * decides which optional parts the entries have. A failed step returns its error at once and drops
 * the map built so far. The views handed out by the reader are decoded into owned strings before
 * they are stored.
 */
#pragma once
// The first osu!.db reader, kept as the reference for the one that reads the file in pieces into
// one block of texts: it reads the whole file, then copies every kept text into a map of owned
// strings. Tests compare the two on every fixture and on generated databases.

#include "osu/byte_reader.h"
#include "osu/utf8.h"
#include "platform/fs.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

namespace pylo::testing::reference {

// Key to (file name, folder name).
using OsuDbMap = std::unordered_map<std::string, std::pair<std::string, std::string>>;

inline constexpr ByteFormatTexts kOsuDbTexts{
    .unexpected_end = "unexpected end of osu!.db",
    .invalid_marker = "osu!.db string marker is invalid",
    .length_too_large = "osu!.db string length is too large",
};

// The count is read unsigned, so a stored -1 arrives as 4294967295 and fails the same check as a
// count that is too high. A count equal to `max` passes.
inline Result<std::uint32_t> bounded_count(ByteReader& in, std::uint32_t max, std::string_view error) {
    PYLO_TRY_ASSIGN(const std::uint32_t n, in.u32());
    if (n > max) return AppError::process(std::string(error));
    return n;
}

inline Result<OsuDbMap> parse_osu_db(std::string_view data) {
    ByteReader in(data, kOsuDbTexts);
    PYLO_TRY_ASSIGN(const std::int32_t version, in.i32());
    PYLO_TRY(in.skip(4 + 1 + 8));
    PYLO_TRY(in.skip_string());
    PYLO_TRY_ASSIGN(const std::uint32_t count, bounded_count(in, 500'000, "osu!.db beatmap count is invalid"));
    const bool entry_size = version >= 20160408 && version < 20191106;
    const bool star_ratings = version >= 20140609;
    // A pair is a marker byte, a 4-byte integer, a second marker byte and the rating: 1 + 4 + 1 +
    // 8 = 14 bytes with a double, 10 with a float.
    const std::size_t star_pair_bytes = static_cast<std::uint32_t>(version) >= 20250107 ? 10 : 14;
    const bool trailing_short = version < 20140609;
    OsuDbMap map;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (entry_size) PYLO_TRY(in.skip(4));
        for (int k = 0; k < 7; ++k)
            PYLO_TRY(in.skip_string());
        PYLO_TRY_ASSIGN(const std::string_view md5, in.string_bytes());
        PYLO_TRY_ASSIGN(const std::string_view osu_file_name, in.string_bytes());
        PYLO_TRY(in.skip(1 + 3 * 2 + 8 + 4 * 4 + 8));
        if (star_ratings) {
            for (int mode = 0; mode < 4; ++mode) {
                PYLO_TRY_ASSIGN(const std::uint32_t pairs,
                                bounded_count(in, 10'000, "osu!.db star rating count is invalid"));
                PYLO_TRY(in.skip(pairs * star_pair_bytes));
            }
        }
        PYLO_TRY(in.skip(3 * 4));
        PYLO_TRY_ASSIGN(const std::uint32_t timing_points,
                        bounded_count(in, 100'000, "osu!.db timing point count is invalid"));
        PYLO_TRY(in.skip(timing_points * std::size_t{17}));
        PYLO_TRY(in.skip(3 * 4 + 4 + 2 + 4 + 1));
        PYLO_TRY(in.skip_string());
        PYLO_TRY(in.skip_string());
        PYLO_TRY(in.skip(2));
        PYLO_TRY(in.skip_string());
        PYLO_TRY(in.skip(1 + 8 + 1));
        PYLO_TRY_ASSIGN(const std::string_view folder_name, in.string_bytes());
        PYLO_TRY(in.skip(8 + 5));
        if (trailing_short) PYLO_TRY(in.skip(2));
        PYLO_TRY(in.skip(4 + 1));
        std::string storage;
        std::string key = normalize_md5_key(view_utf8_lossy(md5, storage));
        // The skip comes after the last field of the entry has been consumed, so the reader
        // already stands at the start of the next one.
        if (key.empty()) continue;
        // When two entries share a key, the later one replaces the names of the earlier.
        map.insert_or_assign(std::move(key),
                             std::pair(decode_utf8_lossy(osu_file_name), decode_utf8_lossy(folder_name)));
    }
    return map;
}

inline Result<OsuDbMap> read_osu_db(const std::filesystem::path& path) {
    PYLO_TRY_ASSIGN(const std::string data, fs::read_file(path));
    return parse_osu_db(data);
}

} // namespace pylo::testing::reference
