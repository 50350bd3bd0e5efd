#include "osu/beatmap_info.h"

#include "osu/decimal.h"
#include "osu/utf8.h"
#include "platform/fs.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace pylo {

// The parser reads the file's bytes as they stand instead of decoding them first: line feeds,
// commas, colons and the ASCII texts it compares never occur inside a UTF-8 sequence nor inside
// the replacement of an invalid one, and a text it keeps (title, artist, version) is decoded on
// its own, which gives the same characters as decoding the whole file. Unicode white space is
// trimmed by `trim_unicode_space`, which looks at a byte above 0x7F only where one stands.
//
// Lines of the long sections ([TimingPoints], [HitObjects], and the sections that are skipped)
// take a fast path that reads the fields it needs in one pass over the line. It accepts only the
// plain form of a line (ASCII digits, commas, a line end of LF or CR LF); anything else (blanks
// around a field, a sign, a comment, a section header, bytes above 0x7F where a field is read)
// goes to the general path, which applies the rules in full to that line.

namespace {

enum class Section { Other, Metadata, Difficulty, TimingPoints, HitObjects };

Section section_named(std::string_view name) {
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

double read_f64_or_zero(std::string_view v) {
    return parse_decimal_f64(v).value_or(0.0);
}

std::uint8_t key_count_from(double cs) {
    if (std::isnan(cs)) return 0;
    const double rounded = std::round(cs); // halves away from zero
    if (rounded < 1.0) return 1;
    if (rounded > 18.0) return 18;
    return static_cast<std::uint8_t>(rounded);
}

void saturating_increment(std::uint32_t& counter) {
    if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

// A text value to keep: the bytes themselves when they are valid UTF-8, else their decoding.
std::string kept_text(std::string_view raw) {
    for (char c : raw)
        if (static_cast<unsigned char>(c) >= 0x80) return decode_utf8_lossy(raw);
    return std::string(raw);
}

bool ascii_digit(char c) {
    return static_cast<unsigned char>(c - '0') < 10;
}

// Where a trimmed line ends at `p`: the end of the text, a line feed, or a CR before either.
bool at_line_end(const char* p, const char* end) {
    return p == end || *p == '\n' || (*p == '\r' && (p + 1 == end || p[1] == '\n'));
}

// The first line feed at or after `p`, or `end`. The rest of a line the fast paths leave is
// mostly short ("0:0:0:0:" of a hit object), where a call of memchr costs more than the search:
// the first bytes are searched eight at a time in place, longer rests by memchr.
const char* find_line_feed(const char* p, const char* end) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    for (int word = 0; word < 4 && end - p >= 8; ++word, p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t x = w ^ (kOnes * '\n');
        // The lowest flagged byte is the first zero byte of x, that is the first line feed.
        const std::uint64_t zero = (x - kOnes) & ~x & kHighs;
        if (zero) return p + (__builtin_ctzll(zero) >> 3);
    }
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    return nl ? static_cast<const char*>(nl) : end;
}

// The start of the line after the one `p` is in.
const char* next_line(const char* p, const char* end) {
    const char* nl = find_line_feed(p, end);
    return nl == end ? end : nl + 1;
}

// Moves `p` to the next comma or the line feed of the line (or the end).
const char* skip_field(const char* p, const char* end) {
    while (p < end && *p != ',' && *p != '\n')
        ++p;
    return p;
}

// Plain decimal digits at `p` (one to ten of them) of a value that fits 32 bits: the position
// after them, or nullptr for any other form (the general path reads that one).
const char* plain_u32(const char* p, const char* end, std::uint32_t& out) {
    const char* start = p;
    std::uint64_t v = 0;
    while (p < end && ascii_digit(*p)) {
        if (p - start == 10) return nullptr;
        v = v * 10 + static_cast<unsigned>(*p - '0');
        ++p;
    }
    if (p == start || v > std::numeric_limits<std::uint32_t>::max()) return nullptr;
    out = static_cast<std::uint32_t>(v);
    return p;
}

class Parser {
  public:
    explicit Parser(BeatmapInfo& info) : info_(info) {}

    void run(std::string_view bytes) {
        const char* p = bytes.data();
        const char* const end = p + bytes.size();
        while (p < end) {
            const char* next = nullptr;
            switch (section_) {
            case Section::HitObjects:
                next = fast_hit_object(p, end);
                break;
            case Section::TimingPoints:
                next = fast_timing_point(p, end);
                break;
            case Section::Other:
                next = fast_skipped_line(p, end);
                break;
            case Section::Metadata:
            case Section::Difficulty:
                break;
            }
            if (next) {
                p = next;
                continue;
            }
            const char* line_end = find_line_feed(p, end);
            line(std::string_view(p, static_cast<std::size_t>(line_end - p)));
            p = line_end == end ? end : line_end + 1;
        }
        info_.long_note_count = long_notes_;
        info_.normal_note_count = objects_ - long_notes_; // long notes never exceed the objects
    }

  private:
    // ---- The general path: one line without its line feed, every rule applied -----------------

    void line(std::string_view raw) {
        // A CR before the LF is white space too, so the trim drops it.
        const std::string_view line = trim_unicode_space(raw);
        if (line.empty() || line.starts_with("//")) return;
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            section_ = section_named(line.substr(1, line.size() - 2));
            return;
        }
        switch (section_) {
        case Section::Metadata:
        case Section::Difficulty:
            key_value(line);
            break;
        case Section::TimingPoints:
            timing_point(line);
            break;
        case Section::HitObjects:
            hit_object(line);
            break;
        case Section::Other:
            break;
        }
    }

    void metadata(std::string_view key, std::string_view value) {
        if (key == "Title")
            info_.title = kept_text(value);
        else if (key == "Artist")
            info_.artist = kept_text(value);
        else if (key == "Version")
            info_.version = kept_text(value);
        else if (key == "BeatmapID")
            info_.beatmap_id = parse_decimal_i64(value).value_or(0);
        else if (key == "BeatmapSetID")
            info_.beatmap_set_id = parse_decimal_i64(value).value_or(0);
    }

    void difficulty(std::string_view key, std::string_view value) {
        if (key == "HPDrainRate") {
            info_.hp = read_f64_or_zero(value);
        } else if (key == "CircleSize") {
            info_.cs = read_f64_or_zero(value);
            info_.key_count = key_count_from(info_.cs);
        } else if (key == "OverallDifficulty") {
            info_.od = read_f64_or_zero(value);
        }
    }

    void key_value(std::string_view line) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        const std::string_view key = trim_unicode_space(line.substr(0, colon));
        const std::string_view value = trim_unicode_space(line.substr(colon + 1));
        if (section_ == Section::Metadata)
            metadata(key, value);
        else
            difficulty(key, value);
    }

    void timing_point(std::string_view line) {
        const Fields<7> fields(line);
        const double beat_length = fields.has(1) ? read_f64_or_zero(trim_unicode_space(fields.f[1])) : 0.0;
        const bool inherited = fields.has(6) && trim_unicode_space(fields.f[6]) == "0";
        if (inherited || !(beat_length > 0.0)) return;
        const double bpm = 60000.0 / beat_length;
        if (bpm > info_.bpm) info_.bpm = bpm;
    }

    void hit_object(std::string_view line) {
        const Fields<6> fields(line);
        const std::uint32_t start =
            fields.has(2) ? parse_decimal_u32(trim_unicode_space(fields.f[2])).value_or(0) : 0;
        std::uint32_t time = start;
        const auto type = fields.has(3) ? parse_decimal_u32(fields.f[3]) : std::nullopt;
        const bool is_long = type && (*type & 128u) != 0;
        if (is_long && fields.has(5)) {
            const std::string_view extras = fields.f[5];
            const std::string_view end_text = trim_unicode_space(extras.substr(0, extras.find(':')));
            time = parse_decimal_u32(end_text).value_or(start);
        }
        count_object(is_long, time);
    }

    void count_object(bool is_long, std::uint32_t time) {
        saturating_increment(objects_);
        if (is_long) saturating_increment(long_notes_);
        if (time > info_.duration_ms) info_.duration_ms = time;
    }

    // ---- Fast paths: the start of the next line, or nullptr to take the general path ---------
    //
    // Each begins on a line whose first byte is an ASCII digit (a minus sign for a timing point),
    // so that trimming leaves the line's start alone and the line is neither empty, a comment
    // nor a section header.

    // A hit object: start time (field 3) and type (field 4) as plain digits, and for a long note
    // the end time before the first ":" of field 6 as plain digits or empty.
    const char* fast_hit_object(const char* p, const char* end) {
        if (!ascii_digit(*p)) return nullptr;
        const char* q = p;
        for (int field = 0; field < 2; ++field) { // x and y are not read
            q = skip_field(q, end);
            if (q == end || *q == '\n') { // no start time: a normal note at 0
                count_object(false, 0);
                return q == end ? end : q + 1;
            }
            ++q;
        }
        std::uint32_t start = 0;
        q = plain_u32(q, end, start);
        if (!q) return nullptr;
        if (q == end || *q != ',') {
            if (!at_line_end(q, end)) return nullptr;
            count_object(false, start);
            return next_line(q, end);
        }
        std::uint32_t type = 0;
        q = plain_u32(q + 1, end, type);
        if (!q) return nullptr;
        const bool is_long = (type & 128u) != 0;
        if (q == end || *q != ',') {
            if (!at_line_end(q, end)) return nullptr;
            count_object(is_long, start);
            return next_line(q, end);
        }
        if (!is_long) {
            count_object(false, start);
            return next_line(q, end);
        }
        q = skip_field(q + 1, end); // the hit sound
        if (q == end || *q == '\n') {
            count_object(true, start);
            return q == end ? end : q + 1;
        }
        ++q;
        std::uint32_t time = start; // an empty end time
        if (q < end && ascii_digit(*q)) {
            q = plain_u32(q, end, time);
            if (!q) return nullptr;
            if (!(q < end && (*q == ':' || *q == ',')) && !at_line_end(q, end)) return nullptr;
        } else if (!(q < end && (*q == ':' || *q == ',')) && !at_line_end(q, end)) {
            return nullptr;
        }
        count_object(true, time);
        return next_line(q, end);
    }

    // An inherited timing point: field 7 is the single digit 0. Every other point (uninherited,
    // or with fewer than seven fields) is rare and takes the general path.
    const char* fast_timing_point(const char* p, const char* end) {
        if (!ascii_digit(*p) && *p != '-') return nullptr;
        const char* q = p;
        for (int field = 0; field < 6; ++field) {
            q = skip_field(q, end);
            if (q == end || *q == '\n') return nullptr;
            ++q;
        }
        if (q < end && *q == '0' && ((q + 1 < end && q[1] == ',') || at_line_end(q + 1, end)))
            return next_line(q + 1, end);
        return nullptr;
    }

    // A line of a section that is not read: only a section header matters, which a line whose
    // first byte is printable ASCII other than "[" cannot be.
    const char* fast_skipped_line(const char* p, const char* end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c >= 0x7F || c == '[') return nullptr;
        return next_line(p, end);
    }

    BeatmapInfo& info_;
    Section section_ = Section::Other;
    std::uint32_t objects_ = 0;
    std::uint32_t long_notes_ = 0;
};

} // namespace

BeatmapInfo parse_osu_bytes(std::string_view bytes, const std::filesystem::path& path, std::string_view md5) {
    BeatmapInfo info;
    info.md5 = ascii_lowercase(md5);
    info.osu_path = path;
    Parser(info).run(bytes);
    return info;
}

Result<BeatmapInfo> parse_osu_file(const std::filesystem::path& path, std::string_view md5) {
    PYLO_TRY_ASSIGN(const std::string bytes, fs::read_file(path));
    return parse_osu_bytes(bytes, path, md5);
}

} // namespace pylo
