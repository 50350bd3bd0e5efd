/*
 * Reads an osu!mania replay by walking its fields in file order. read_osr_replay checks the size,
 * loads the whole file and passes the bytes to parse_osr_replay, which stops at the first field
 * that fails. The reader keeps one position, so an unneeded field must still be skipped at its
 * exact width or all later ones are misread.
 */
#include "osu/osr_replay.h"

#include "osu/byte_reader.h"
#include "osu/utf8.h"
#include "platform/fs.h"

#include <string>

namespace pylo {

namespace {

constexpr ByteFormatTexts kReplayTexts{
    .unexpected_end = "unexpected end of replay data",
    .invalid_marker = "replay string marker is invalid",
    .length_too_large = "replay string length is too large",
};

constexpr std::uint8_t kManiaMode = 3;

} // namespace

Result<OsrReplay> parse_osr_replay(std::string_view data) {
    ByteReader in(data, kReplayTexts);
    // The mode comes first so that a replay of another mode is recognised even when damaged.
    PYLO_TRY_ASSIGN(const std::uint8_t mode, in.u8());
    if (mode != kManiaMode)
        return AppError::process("only osu!mania replays are supported in Auto Renderer v1")
            .with_code(AppError::Code::NotMania);

    OsrReplay r;
    PYLO_TRY(in.skip(4)); // game version
    PYLO_TRY_ASSIGN(r.beatmap_md5, in.string());
    PYLO_TRY_ASSIGN(r.player_name, in.string());
    PYLO_TRY(in.skip_string()); // replay MD5
    // Held at the width of the file, then widened below with the sign kept.
    PYLO_TRY_ASSIGN(const std::int16_t n300, in.i16());
    PYLO_TRY_ASSIGN(const std::int16_t n100, in.i16());
    PYLO_TRY_ASSIGN(const std::int16_t n50, in.i16());
    PYLO_TRY_ASSIGN(const std::int16_t geki, in.i16());
    PYLO_TRY_ASSIGN(const std::int16_t katu, in.i16());
    PYLO_TRY_ASSIGN(const std::int16_t miss, in.i16());
    PYLO_TRY(in.skip(4)); // total score
    PYLO_TRY_ASSIGN(const std::int16_t max_combo, in.i16());
    PYLO_TRY(in.skip(1)); // perfect
    PYLO_TRY_ASSIGN(r.mods, in.u32());
    PYLO_TRY(in.skip_string()); // life bar graph
    PYLO_TRY(in.skip(8));       // time stamp
    PYLO_TRY_ASSIGN(const std::int32_t replay_length, in.i32());
    // The test keeps a negative length from turning into a huge size_t in the cast; zero or less
    // skips nothing.
    if (replay_length > 0) PYLO_TRY(in.skip(static_cast<std::size_t>(replay_length)));
    // Nothing after the compressed data (the online score id) is needed.

    r.n300 = n300;
    r.n100 = n100;
    r.n50 = n50;
    r.geki = geki;
    r.katu = katu;
    r.miss = miss;
    r.max_combo = max_combo;
    // Trimming serves this test only: a hash of nothing but blanks counts as missing, while any
    // other is returned as stored.
    if (trim_unicode_space(r.beatmap_md5).empty()) return AppError::process("replay beatmap hash is missing");
    return r;
}

Result<OsrReplay> read_osr_replay(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return fs::io_error(ec);
    if (size == 0) return AppError::process("replay file is empty");
    // A file of exactly the limit is still accepted. The division makes the message say 8 MiB.
    if (size > kMaxReplayFileBytes)
        return AppError::process("replay file exceeds " +
                                 std::to_string(kMaxReplayFileBytes / (1024 * 1024)) + " MiB safety limit");
    PYLO_TRY_ASSIGN(const std::string data, fs::read_file(path));
    return parse_osr_replay(data);
}

} // namespace pylo
