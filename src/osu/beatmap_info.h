#pragma once
// Parser of osu!stable beatmap files (.osu) into the attributes the Auto Renderer filters on and
// submits. Lenient by design: apart from a file that cannot be read, every missing or malformed
// value takes its default, so any readable file yields a BeatmapInfo.

#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace pylo {

struct BeatmapInfo {
    std::string md5; // as passed in, ASCII letters in lower case (not trimmed)
    std::string artist;
    std::string title;
    std::string version; // the difficulty name
    std::filesystem::path osu_path;
    std::int64_t beatmap_id = 0;
    std::int64_t beatmap_set_id = 0;
    double hp = 0.0;
    double cs = 0.0;
    double od = 0.0;
    double bpm = 0.0; // highest BPM of the uninherited timing points
    std::uint32_t long_note_count = 0;
    std::uint32_t normal_note_count = 0;
    std::uint32_t duration_ms = 0; // latest time of any hit object
    std::uint8_t key_count = 0;    // osu!mania key count from CircleSize; 0 without CircleSize

    bool operator==(const BeatmapInfo&) const = default;
};

// Reads the file at `path` whole and parses it; `md5` is the caller's verified digest of it.
// The only error is an Io error when the file cannot be read. Blocks on the file system.
Result<BeatmapInfo> parse_osu_file(const std::filesystem::path& path, std::string_view md5);

// The parsing rules of `parse_osu_file` on the file's bytes.
BeatmapInfo parse_osu_bytes(std::string_view bytes, const std::filesystem::path& path, std::string_view md5);

} // namespace pylo
