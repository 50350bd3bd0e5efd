/*
 * Turns the text of a .osu file into a BeatmapInfo in one pass over its lines. A header line
 * selects the section, and each later line goes to the Parser method for that section until the
 * next header. Parser writes metadata, difficulty, highest BPM and duration straight into the
 * result and keeps the object counts itself, which are turned into note counts after the last
 * line. Missing or unreadable numbers become fallback values, so there is no error to return.
 */
#pragma once
// The first .osu parser, kept as the reference for the fast one: it decodes the whole file first,
// then splits every line into trimmed fields with the plain string operations, as the rules read.
// Tests compare the two on every fixture and on generated beatmaps.

#include "osu/beatmap_info.h"
#include "osu/decimal.h"
#include "osu/utf8.h"

#include <array>
#include <cmath>
#include <limits>

namespace pylo::testing::reference {

enum class Section { Other, Metadata, Difficulty, TimingPoints, HitObjects };

// The match is exact: "metadata" or " Metadata " is Other, and the lines of such a section are
// ignored.
inline Section section_named(std::string_view name) {
    if (name == "Metadata") return Section::Metadata;
    if (name == "Difficulty") return Section::Difficulty;
    if (name == "TimingPoints") return Section::TimingPoints;
    if (name == "HitObjects") return Section::HitObjects;
    return Section::Other;
}

// The first `N` comma-separated fields of a line and how many fields the line has in all.
template <std::size_t N> struct Fields {
    std::array<std::string_view, N> f{};
    std::size_t count = 0;

    // An empty line still has one field, an empty one. `count` stops at N: with N = 6, a line of
    // eight fields gives count 6, and f[5] ends at the sixth comma.
    explicit Fields(std::string_view line) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t comma = line.find(',', start);
            const std::string_view field =
                line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
            if (count < N) f[count] = field;
            ++count;
            if (comma == std::string_view::npos || count == N) break; // later fields are not needed
            start = comma + 1;
        }
    }
    bool has(std::size_t i) const { return i < count && i < N; }
};

inline double read_f64_or_zero(std::string_view v) {
    return parse_decimal_f64(v).value_or(0.0);
}

inline std::uint8_t key_count_from(double cs) {
    // NaN has to be caught first: both comparisons below are false for it, and converting it to an
    // integer is undefined.
    if (std::isnan(cs)) return 0;
    // Examples: 4.5 gives 5, 0.4 rounds to 0 and is raised to 1, and 25 is lowered to 18.
    const double rounded = std::round(cs); // halves away from zero
    if (rounded < 1.0) return 1;
    if (rounded > 18.0) return 18;
    return static_cast<std::uint8_t>(rounded);
}

inline void saturating_increment(std::uint32_t& counter) {
    if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

// Holds a reference to the result, so the BeatmapInfo must outlive the parser.
struct Parser {
    BeatmapInfo& info;
    std::uint32_t objects = 0;
    std::uint32_t long_notes = 0;

    void metadata(std::string_view key, std::string_view value) {
        if (key == "Title")
            info.title = value;
        else if (key == "Artist")
            info.artist = value;
        else if (key == "Version")
            info.version = value;
        else if (key == "BeatmapID")
            info.beatmap_id = parse_decimal_i64(value).value_or(0);
        else if (key == "BeatmapSetID")
            info.beatmap_set_id = parse_decimal_i64(value).value_or(0);
    }

    void difficulty(std::string_view key, std::string_view value) {
        if (key == "HPDrainRate") {
            info.hp = read_f64_or_zero(value);
        } else if (key == "CircleSize") {
            // A value that cannot be read counts as 0.0, and the key count then becomes 1.
            info.cs = read_f64_or_zero(value);
            info.key_count = key_count_from(info.cs);
        } else if (key == "OverallDifficulty") {
            info.od = read_f64_or_zero(value);
        }
    }

    void key_value(std::string_view line, Section section) {
        // Only the first colon separates, so "Title:A: B" keeps "A: B" as its value. A line
        // without a colon is ignored.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        const std::string_view key = trim_unicode_space(line.substr(0, colon));
        const std::string_view value = trim_unicode_space(line.substr(colon + 1));
        if (section == Section::Metadata)
            metadata(key, value);
        else
            difficulty(key, value);
    }

    void timing_point(std::string_view line) {
        const Fields<7> fields(line);
        const double beat_length = fields.has(1) ? read_f64_or_zero(trim_unicode_space(fields.f[1])) : 0.0;
        const bool inherited = fields.has(6) && trim_unicode_space(fields.f[6]) == "0";
        // Written as a negation so that NaN is refused along with zero and negative lengths; a
        // missing beat length is 0.0 and ends here too.
        if (inherited || !(beat_length > 0.0)) return;
        // The beat length is in milliseconds: 500 gives 120 BPM. The highest BPM of the file is
        // kept, not the first or the last.
        const double bpm = 60000.0 / beat_length;
        if (bpm > info.bpm) info.bpm = bpm;
    }

    void hit_object(std::string_view line) {
        // Counted before anything is read, so a line with missing or broken fields is still an
        // object.
        saturating_increment(objects);
        const Fields<6> fields(line);
        const std::uint32_t start =
            fields.has(2) ? parse_decimal_u32(trim_unicode_space(fields.f[2])).value_or(0) : 0;
        std::uint32_t time = start;
        // Handed over without the trim the time gets. If the type is missing or cannot be read,
        // the object counts as a normal note.
        const auto type = fields.has(3) ? parse_decimal_u32(fields.f[3]) : std::nullopt;
        // Bit 7 marks a long note, whatever other bits are set: 128 and 132 both qualify, 1 and 5
        // do not.
        if (type && (*type & 128u) != 0) {
            saturating_increment(long_notes);
            if (fields.has(5)) {
                const std::string_view extras = fields.f[5];
                // The end time stands before the first colon: "1500:0:0:0:" gives 1500. Without a
                // colon the whole field is taken, and if that is no number the start time is used.
                const std::string_view end_text = trim_unicode_space(extras.substr(0, extras.find(':')));
                time = parse_decimal_u32(end_text).value_or(start);
            }
        }
        // Takes the maximum, so the objects need not be in order of time.
        if (time > info.duration_ms) info.duration_ms = time;
    }
};

inline BeatmapInfo reference_parse_osu_bytes(std::string_view bytes, const std::filesystem::path& path,
                                             std::string_view md5) {
    BeatmapInfo info;
    info.md5 = ascii_lowercase(md5);
    info.osu_path = path;

    // Declared outside the loop and before `text`, which may be a view into it and is used until
    // the last line.
    std::string storage;
    const std::string_view text = view_utf8_lossy(bytes, storage);
    Parser parser{info};
    Section section = Section::Other;

    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        // A last line without a line feed ends at the end of the text; `pos` then passes the size
        // and the loop stops.
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        // A CR before the LF is white space too, so the trim drops it.
        line = trim_unicode_space(line);
        if (line.empty() || line.starts_with("//")) continue;
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            // An unknown name selects Other, so the lines below it are not taken for part of the
            // section before.
            section = section_named(line.substr(1, line.size() - 2));
            continue;
        }
        switch (section) {
        case Section::Metadata:
        case Section::Difficulty:
            parser.key_value(line, section);
            break;
        case Section::TimingPoints:
            parser.timing_point(line);
            break;
        case Section::HitObjects:
            parser.hit_object(line);
            break;
        case Section::Other:
            break;
        }
    }

    info.long_note_count = parser.long_notes;
    info.normal_note_count = parser.objects - parser.long_notes; // long notes never exceed the objects
    return info;
}

} // namespace pylo::testing::reference
