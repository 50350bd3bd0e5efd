/*
 * Supplies the tests with input files whose bytes are known exactly. Bytes appends values to one
 * string and returns itself, so a chain of calls reads in the order of the file. build_replay and
 * build_osu_db turn small specs into whole files, with defaults for the fields a test does not
 * care about. Counts and lengths in a spec are written as given, even negative ones, which is how
 * tests get damaged files.
 */
#pragma once
// Builders of binary osu! files byte by byte, and access to the real files in the fixtures.

#include "base/error.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace pylo {
// Readable failures in assertions on errors.
inline void PrintTo(const AppError& e, std::ostream* os) {
    *os << e.debug();
}
} // namespace pylo

namespace pylo::testing {

// The root of the fixtures is fixed by a macro at compile time. `relative` must not start with a
// slash, since joining an absolute path discards what stands before it.
inline std::filesystem::path osu_fixture(std::string_view relative) {
    return std::filesystem::path(PYLO_FIXTURES_DIR) / "osu" / relative;
}

// Little-endian writer with the osu! string encoding.
class Bytes {
  public:
    Bytes& u8(std::uint8_t v) { return raw(&v, 1); }
    Bytes& i16(std::int16_t v) { return raw(&v, 2); }
    Bytes& u16(std::uint16_t v) { return raw(&v, 2); }
    Bytes& i32(std::int32_t v) { return raw(&v, 4); }
    Bytes& u32(std::uint32_t v) { return raw(&v, 4); }
    Bytes& i64(std::int64_t v) { return raw(&v, 8); }
    Bytes& f32(float v) { return raw(&v, 4); }
    Bytes& f64(double v) { return raw(&v, 8); }
    Bytes& bytes(std::string_view s) { return raw(s.data(), s.size()); }
    Bytes& zeros(std::size_t n) {
        data_.append(n, '\0');
        return *this;
    }
    // Marker 0x0b, ULEB128 length, bytes; the empty text as the single marker 0x00.
    Bytes& str(std::string_view s) {
        if (s.empty()) return u8(0x00);
        u8(0x0b);
        std::uint64_t n = s.size();
        // Seven bits go out per round, lowest first, and the top bit says that more follow. A
        // length of 300 gives 0xAC (44 with the top bit set), then 0x02.
        do {
            std::uint8_t b = n & 0x7F;
            n >>= 7;
            if (n) b |= 0x80;
            u8(b);
        } while (n);
        return bytes(s);
    }
    const std::string& data() const { return data_; }
    std::size_t size() const { return data_.size(); }

  private:
    // Copies the value as it lies in memory, so the byte order written is that of the machine
    // running the tests.
    Bytes& raw(const void* p, std::size_t n) {
        data_.append(static_cast<const char*>(p), n);
        return *this;
    }
    std::string data_;
};

// The fields of a replay file, defaults making a valid osu!mania replay.
struct ReplaySpec {
    std::uint8_t mode = 3;
    std::string beatmap_md5 = "570c730970513ca195c38f89e21d893f";
    std::string player = "Player";
    std::int16_t n300 = 10, n100 = 2, n50 = 1, geki = 20, katu = 3, miss = 4;
    std::int16_t max_combo = 33;
    std::uint32_t mods = 0;
    std::string life_bar = "0|1,";
    std::int32_t replay_length = 5; // bytes of compressed data written when positive
    // When false, the file ends right after the compressed data.
    bool online_id = true;
};

inline Bytes build_replay(const ReplaySpec& s) {
    Bytes b;
    b.u8(s.mode).i32(20210520).str(s.beatmap_md5).str(s.player).str("0123456789abcdef0123456789abcdef");
    b.i16(s.n300).i16(s.n100).i16(s.n50).i16(s.geki).i16(s.katu).i16(s.miss);
    b.i32(123456).i16(s.max_combo).u8(0).u32(s.mods).str(s.life_bar).i64(637000000000000000);
    b.i32(s.replay_length);
    // A zero or negative length is still written in the field above but has no data after it, and
    // the cast to an unsigned size is not reached with a negative value.
    if (s.replay_length > 0) b.bytes(std::string(static_cast<std::size_t>(s.replay_length), 'x'));
    if (s.online_id) b.i64(987654321);
    return b;
}

struct DbEntrySpec {
    std::string md5;
    std::string osu_file;
    std::string folder;
    std::int32_t star_ratings_per_mode = 2;
    std::int32_t timing_points = 3;
};

// One osu!.db entry in the layout of `version`.
inline void append_db_entry(Bytes& b, std::int32_t version, const DbEntrySpec& e) {
    // The entry is built in a buffer of its own because from 20160408 to 20191105 its size comes
    // before it, and that is known only at the end.
    Bytes body;
    body.str("Artist").str("").str("Title").str("").str("Mapper").str("Hard").str("audio.mp3");
    body.str(e.md5).str(e.osu_file);
    body.u8(4).i16(100).i16(20).i16(0).i64(1);
    body.f32(8).f32(4).f32(8).f32(8).f64(1.4);
    if (version >= 20140609) {
        for (int mode = 0; mode < 4; ++mode) {
            body.i32(e.star_ratings_per_mode);
            for (int i = 0; i < e.star_ratings_per_mode; ++i) {
                // Each pair takes 14 bytes with a double, or 10 with a float from 20250107 on, and
                // the second marker changes with the type.
                body.u8(0x08).i32(i * 64).u8(version >= 20250107 ? 0x0c : 0x0d);
                if (version >= 20250107)
                    body.f32(3.5f);
                else
                    body.f64(3.5);
            }
        }
    }
    body.i32(1000).i32(2000).i32(300).i32(e.timing_points);
    for (int i = 0; i < e.timing_points; ++i)
        body.f64(500).f64(i * 1000.0).u8(1);
    body.i32(1).i32(2).i32(0).u32(0x09090909).i16(0).f32(0.7f).u8(3);
    body.str("source").str("tags").i16(0).str("").u8(1).i64(0).u8(0);
    body.str(e.folder).i64(0).u8(0).u8(0).u8(0).u8(0).u8(0);
    if (version < 20140609) body.i16(0);
    body.i32(0).u8(0);
    // Goes into `b` and not into `body`, so the size does not count its own four bytes.
    if (version >= 20160408 && version < 20191106) b.i32(static_cast<std::int32_t>(body.size()));
    b.bytes(body.data());
}

inline Bytes build_osu_db(std::int32_t version, const std::vector<DbEntrySpec>& entries) {
    Bytes b;
    b.i32(version).i32(7).u8(1).i64(0).str("player").i32(static_cast<std::int32_t>(entries.size()));
    for (const auto& e : entries)
        append_db_entry(b, version, e);
    b.i32(4); // user permissions
    return b;
}

} // namespace pylo::testing
