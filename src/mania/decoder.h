#pragma once
// Line-by-line construction of a Beatmap from `.osu` text. Internal to the decoder: the public
// entry points are decode_beatmap and decode_beatmap_file (calculator.h).
//
// Follows the game's reading rules: the format version comes from the first non-blank line,
// lines before the first known section are ignored, a line that does not parse is skipped
// without failing the whole file, and "//" starts a comment.

#include <string>
#include <string_view>
#include <vector>

#include "mania/beatmap.h"

namespace pylo::mania::detail {

class BeatmapBuilder {
  public:
    BeatmapBuilder();

    // Prepares for about `bytes` of file content (a hint; lines may be any number).
    void expect_bytes(std::size_t bytes);

    // One line of UTF-8 text without its line feed.
    void add_line(std::string_view line);

    // Flushes pending control points, applies the value ranges and sorts the hit objects.
    Beatmap finish() &&;

  private:
    enum class Phase { Version, FirstSection, Sections };
    enum class Section {
        General,
        Editor,
        Metadata,
        Difficulty,
        Events,
        TimingPoints,
        Colours,
        HitObjects,
        Variables,
        CatchTheBeat,
        Mania,
    };

    static bool section_from_line(std::string_view line, Section& out);
    void dispatch(std::string_view line);
    void parse_general(std::string_view line);
    void parse_difficulty(std::string_view line);
    void parse_event(std::string_view line);
    bool parse_timing_point(std::string_view line);
    bool parse_hit_object(std::string_view line);
    bool parse_custom_sound(std::string_view bank_info, std::uint8_t& sound);
    bool convert_path(std::string_view point_str, Pos offset);
    bool convert_points(std::size_t first_idx, std::size_t end_idx, bool has_end_point, bool first,
                        Pos offset);

    void add_pending_timing(double time, const TimingPoint& point, bool timing_change);
    void add_pending_difficulty(double time, const DifficultyPoint& point, bool timing_change);
    void add_pending_effect(double time, const EffectPoint& point, bool timing_change);
    void flush_pending_points();

    Beatmap map_;
    Phase phase_ = Phase::Version;
    Section section_ = Section::General;
    bool has_approach_rate_ = false;

    double pending_time_ = 0.0;
    bool has_pending_timing_ = false;
    bool has_pending_difficulty_ = false;
    bool has_pending_effect_ = false;
    TimingPoint pending_timing_;
    DifficultyPoint pending_difficulty_;
    EffectPoint pending_effect_;

    // Scratch buffers reused for every slider line.
    std::vector<std::string_view> point_split_;
    std::vector<PathControlPoint> vertices_;
    std::vector<PathControlPoint> curve_points_;
};

// Feeds raw file bytes to a BeatmapBuilder: detects a byte-order mark (UTF-8, UTF-16 LE/BE) in
// the first bytes, converts UTF-16 to UTF-8, splits lines at '\n' and drops trailing blanks
// (so CRLF and LF both work). Chunks may be split anywhere, even inside a line or a character.
class LineSplitter {
  public:
    explicit LineSplitter(BeatmapBuilder& builder) : builder_(builder) {}

    void feed(std::string_view chunk);
    void finish();

  private:
    enum class Encoding { Unknown, Utf8, Utf16Le, Utf16Be };

    void feed_utf8(std::string_view bytes);
    void feed_utf16(std::string_view bytes);
    void append_code_point(char32_t cp);
    void emit(std::string_view line);

    BeatmapBuilder& builder_;
    Encoding encoding_ = Encoding::Unknown;
    std::string bom_probe_; // first bytes until the encoding is known
    std::string partial_;   // an unfinished line
    char pending_byte_ = 0; // UTF-16: first byte of a code unit
    bool has_pending_byte_ = false;
    char16_t high_surrogate_ = 0;
};

} // namespace pylo::mania::detail
