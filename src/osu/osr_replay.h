#pragma once
// Reader of osu!stable replay files (.osr). Only osu!mania replays are accepted; the compressed
// input stream is skipped by position, never decompressed.

#include "base/error.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace pylo {

// The facts of one replay that the Auto Renderer needs. Counts and combo are stored by the game
// as signed 16-bit values, so a stored count above 32767 reads as a negative number.
struct OsrReplay {
    std::string beatmap_md5; // exactly as stored: not trimmed, letter case kept
    std::string player_name;
    std::int64_t max_combo = 0;
    std::int64_t n300 = 0;
    std::int64_t n100 = 0;
    std::int64_t n50 = 0;
    std::int64_t geki = 0; // osu!mania: MAX (320)
    std::int64_t katu = 0; // osu!mania: 200
    std::int64_t miss = 0;
    std::uint32_t mods = 0; // osu!stable mod bits, unchanged

    bool operator==(const OsrReplay&) const = default;
};

// Files above this size are refused before they are read.
inline constexpr std::uint64_t kMaxReplayFileBytes = 8u * 1024 * 1024;

// Reads and parses the replay at `path`. Io errors for the file system, Process errors for the
// content ("only osu!mania replays are supported in Auto Renderer v1" for another game mode).
// Blocks on the file system.
Result<OsrReplay> read_osr_replay(const std::filesystem::path& path);

// The content rules of `read_osr_replay` on bytes already in memory.
Result<OsrReplay> parse_osr_replay(std::string_view data);

} // namespace pylo
