#pragma once
// A generated osu!.db for the benchmarks: entries of the current layout (single-precision star
// ratings, no entry size) shaped like real ones.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace pylo_bench {

class Writer {
  public:
    template <typename T> void put(T v) {
        char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        out_.append(b, sizeof(T));
    }
    void str(const std::string& s) {
        if (s.empty()) return put<std::uint8_t>(0);
        put<std::uint8_t>(0x0b);
        std::size_t n = s.size();
        do {
            std::uint8_t b = n & 0x7F;
            n >>= 7;
            put<std::uint8_t>(n ? b | 0x80 : b);
        } while (n);
        out_ += s;
    }
    std::string& data() { return out_; }

  private:
    std::string out_;
};

// `beatmaps` entries. Compact: a few star ratings per mode and a dozen timing points each (about
// 600 bytes an entry). Otherwise as a long-kept installation's: star ratings of 28 mod
// combinations in the beatmap's own mode and four in the others, and 1 to 100 timing points
// (about 1,650 bytes an entry, 165 MB for 100,000).
inline std::string generated_osu_db(int beatmaps, bool compact = true) {
    Writer w;
    w.put<std::int32_t>(20250107);
    w.put<std::int32_t>(beatmaps / 4);
    w.put<std::uint8_t>(1);
    w.put<std::int64_t>(0);
    w.str("player");
    w.put<std::int32_t>(beatmaps);
    char md5[33];
    for (int i = 0; i < beatmaps; ++i) {
        std::snprintf(md5, sizeof md5, "%032x", i * 2654435761u);
        const std::string folder = std::to_string(100000 + i / 4) + " Some Artist - Some Song Title";
        w.str("Some Artist");
        w.str("");
        w.str("Some Song Title");
        w.str("");
        w.str("Mapper");
        w.str("Difficulty " + std::to_string(i % 4));
        w.str("audio.mp3");
        w.str(md5);
        w.str("Some Artist - Some Song Title (Mapper) [Difficulty " + std::to_string(i % 4) + "].osu");
        w.put<std::uint8_t>(4);
        w.put<std::int16_t>(1500);
        w.put<std::int16_t>(300);
        w.put<std::int16_t>(0);
        w.put<std::int64_t>(0);
        for (int k = 0; k < 4; ++k)
            w.put<float>(8.0f);
        w.put<double>(1.4);
        for (int mode = 0; mode < 4; ++mode) {
            const int pairs = compact ? (mode == 3 ? 12 : 1) : (mode == i % 4 ? 28 : 4);
            w.put<std::int32_t>(pairs);
            for (int k = 0; k < pairs; ++k) {
                w.put<std::uint8_t>(0x08);
                w.put<std::int32_t>(k * 64);
                w.put<std::uint8_t>(0x0c);
                w.put<float>(4.5f);
            }
        }
        w.put<std::int32_t>(180000);
        w.put<std::int32_t>(185000);
        w.put<std::int32_t>(60000);
        const int timing_points = compact ? 12 : 1 + static_cast<int>((i * 37u) % 100);
        w.put<std::int32_t>(timing_points);
        for (int k = 0; k < timing_points; ++k) {
            w.put<double>(400.0);
            w.put<double>(k * 10000.0);
            w.put<std::uint8_t>(1);
        }
        w.put<std::int32_t>(i);
        w.put<std::int32_t>(i / 4);
        w.put<std::int32_t>(0);
        w.put<std::uint32_t>(0x09090909);
        w.put<std::int16_t>(0);
        w.put<float>(0.7f);
        w.put<std::uint8_t>(3);
        w.str("");
        w.str("tag1 tag2 tag3 some longer tag list");
        w.put<std::int16_t>(0);
        w.str("");
        w.put<std::uint8_t>(1);
        w.put<std::int64_t>(0);
        w.put<std::uint8_t>(0);
        w.str(folder);
        w.put<std::int64_t>(0);
        for (int k = 0; k < 5; ++k)
            w.put<std::uint8_t>(0);
        w.put<std::int32_t>(0);
        w.put<std::uint8_t>(0);
    }
    w.put<std::int32_t>(4);
    return std::move(w.data());
}

} // namespace pylo_bench
