/*
 * Builds a Beatmap from text lines handed over one at a time. add_line looks first for a version,
 * then for a known section header, and from then on sends lines to the parser of the section in
 * force. Those parsers write into map_, except that timing lines wait in the pending fields until
 * a line with another time, or the end, flushes them as a group. Slider lines pass their path text
 * through convert_path and convert_points, which share the builder's scratch buffers. finish comes
 * last: it flushes, clamps and sorts, then moves the map out.
 */
#include "mania/decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "mania/legacy_sort.h"
#include "mania/number_text.h"

namespace pylo::mania::detail {

namespace {

// Bound handed to the number parsers for positions and slider lengths. It is 2^17, so whole
// numbers up to it are exact in a float and fit the int32 casts below.
constexpr double kMaxCoordinate = 131072.0;

// A fixed ASCII set rather than std::isspace, so the result depends on no locale and the bytes of
// multi-byte UTF-8 characters are not taken for blanks.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Cuts at the first "//" and then removes the blanks left in front of it: "CircleSize:4 // x"
// gives "CircleSize:4". Without a comment the text comes back untouched, trailing blanks included.
std::string_view trim_comment(std::string_view s) {
    std::size_t i = s.find("//");
    if (i == std::string_view::npos) return s;
    s = s.substr(0, i);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The pieces of a text between separators, like a lazy split: "a,,b" gives "a", "", "b".
class Pieces {
  public:
    Pieces(std::string_view s, char sep) : rest_(s), sep_(sep) {}

    // The first call yields a piece even for an empty text, which is why callers may dereference
    // it unchecked. A trailing separator yields one last empty piece: "a," gives "a", then "",
    // then nullopt.
    std::optional<std::string_view> next() {
        if (done_) return std::nullopt;
        std::size_t i = rest_.find(sep_);
        if (i == std::string_view::npos) {
            done_ = true;
            return rest_;
        }
        std::string_view piece = rest_.substr(0, i);
        rest_.remove_prefix(i + 1);
        return piece;
    }

  private:
    std::string_view rest_;
    char sep_;
    bool done_ = false;
};

// Both members are views into the parsed line, so they must not outlive it.
struct KeyValue {
    std::string_view key;
    std::string_view value;
};

// "Key: value" with both sides trimmed; the value ends at a second ':' if there is one.
KeyValue key_value(std::string_view line) {
    Pieces pieces(line, ':');
    KeyValue kv;
    // A line without ':' becomes all key, and the value stays empty.
    kv.key = trim(*pieces.next());
    if (auto v = pieces.next()) kv.value = trim(*v);
    return kv;
}

// Decides by the first character alone; an empty text or an unknown letter means Catmull. Only 'B'
// may carry a degree: "B3" gives degree 3, while "B" and "B0" both give 0.
PathType path_type_from(std::string_view s) {
    if (s.empty()) return {SplineType::Catmull, 0};
    switch (s.front()) {
    case 'B': {
        std::optional<std::int32_t> degree = parse_i32(s.substr(1));
        if (degree && *degree > 0) return {SplineType::BSpline, *degree};
        return {SplineType::BSpline, 0};
    }
    case 'L':
        return {SplineType::Linear, 0};
    case 'P':
        return {SplineType::PerfectCurve, 0};
    default:
        return {SplineType::Catmull, 0};
    }
}

// Reads "x:y" and returns the position relative to the slider's start, with no path type yet.
// Fractions are cut toward zero before subtracting: "100.7:-3.2" with a start of (50, 10) becomes
// (100, -3) and then (50, -13).
std::optional<PathControlPoint> read_point(std::string_view value, Pos start_pos) {
    Pieces pieces(value, ':');
    std::optional<std::string_view> xs = pieces.next();
    std::optional<std::string_view> ys = pieces.next();
    if (!xs || !ys) return std::nullopt;
    std::optional<double> x = parse_f64(*xs, kMaxCoordinate);
    std::optional<double> y = parse_f64(*ys, kMaxCoordinate);
    if (!x || !y) return std::nullopt;
    Pos pos{static_cast<float>(static_cast<std::int32_t>(*x)),
            static_cast<float>(static_cast<std::int32_t>(*y))};
    return PathControlPoint{Pos{pos.x - start_pos.x, pos.y - start_pos.y}, std::nullopt};
}

// Compares the two halves of a cross product, which are equal when the three points lie on one
// line: (0,0), (1,1), (2,2) gives 2 - 2 = 0. Coordinates are whole numbers here, so the tolerance
// amounts to a test for equality.
bool is_linear(Pos p0, Pos p1, Pos p2) {
    float a = (p1.y - p0.y) * (p2.x - p0.x);
    float b = (p1.x - p0.x) * (p2.y - p0.y);
    return std::fabs(a - b) <= std::numeric_limits<float>::epsilon();
}

// The tolerance is absolute and tiny, about 2.2e-16. For times of one millisecond and more it
// therefore holds only for identical values.
bool almost_equal(double a, double b) {
    return std::fabs(a - b) <= std::numeric_limits<double>::epsilon();
}

constexpr std::uint8_t kHitSoundNormal = 1;

} // namespace

BeatmapBuilder::BeatmapBuilder() {
    map_.hit_objects.reserve(512);
    map_.timing_points.reserve(1);
}

void BeatmapBuilder::expect_bytes(std::size_t bytes) {
    // A hit object line takes 20 to 40 bytes; growing the array step by step would cost more
    // than the memory this may leave unused.
    constexpr std::size_t kMaxReserve = 1 << 20;
    // A 48000-byte file reserves room for 2000 objects. The cap matters because the size is only a
    // hint and may be as large as SIZE_MAX.
    map_.hit_objects.reserve(std::min(bytes / 24, kMaxReserve));
}

// Matches the name exactly, including case and with no blanks around the brackets. out is written
// only on a match; callers pass section_ itself and rely on it keeping its value otherwise.
bool BeatmapBuilder::section_from_line(std::string_view line, Section& out) {
    if (line.size() < 2 || line.front() != '[' || line.back() != ']') return false;
    std::string_view name = line.substr(1, line.size() - 2);
    static constexpr std::pair<std::string_view, Section> kSections[] = {
        {"General", Section::General},     {"Editor", Section::Editor},
        {"Metadata", Section::Metadata},   {"Difficulty", Section::Difficulty},
        {"Events", Section::Events},       {"TimingPoints", Section::TimingPoints},
        {"Colours", Section::Colours},     {"HitObjects", Section::HitObjects},
        {"Variables", Section::Variables}, {"CatchTheBeat", Section::CatchTheBeat},
        {"Mania", Section::Mania},
    };
    for (const auto& [text, section] : kSections) {
        if (name == text) {
            out = section;
            return true;
        }
    }
    return false;
}

void BeatmapBuilder::add_line(std::string_view line) {
    if (line.empty() || line.substr(0, 2) == "//") return;

    switch (phase_) {
    case Phase::Version: {
        constexpr std::string_view kPrefix = "osu file format v";
        // Advances before the check, so only one line is ever tried as the version line, whether
        // or not it turns out to be one.
        phase_ = Phase::FirstSection;
        if (line.substr(0, kPrefix.size()) == kPrefix) {
            // The prefix ends in 'v', so rfind cannot miss; "osu file format v14" yields 14.
            std::size_t v = line.rfind('v');
            if (std::optional<std::int32_t> version = parse_i32(line.substr(v + 1))) {
                map_.version = *version;
                return;
            }
        }
        // No usable version line: the latest format, and this line may already be a section.
        [[fallthrough]];
    }
    case Phase::FirstSection:
        if (section_from_line(line, section_)) phase_ = Phase::Sections;
        return;
    case Phase::Sections:
        // A header with an unknown name does not end the current section: it goes on to dispatch
        // like any other line.
        if (section_from_line(line, section_)) return;
        dispatch(line);
        return;
    }
}

void BeatmapBuilder::dispatch(std::string_view line) {
    switch (section_) {
    case Section::General:
        parse_general(line);
        break;
    case Section::Difficulty:
        parse_difficulty(line);
        break;
    case Section::Events:
        parse_event(line);
        break;
    case Section::TimingPoints:
        (void)parse_timing_point(line);
        break;
    case Section::HitObjects:
        (void)parse_hit_object(line);
        break;
    default:
        break; // nothing the calculator uses
    }
}

void BeatmapBuilder::parse_general(std::string_view line) {
    // The comment has to go before the split, or its text would end up in the value.
    KeyValue kv = key_value(trim_comment(line));
    if (kv.key == "StackLeniency") {
        if (auto v = parse_f32(kv.value)) map_.stack_leniency = *v;
    } else if (kv.key == "Mode") {
        // Compared as text, so only these exact digits are accepted; any other value leaves the
        // mode as it was.
        if (kv.value == "0")
            map_.mode = GameMode::Osu;
        else if (kv.value == "1")
            map_.mode = GameMode::Taiko;
        else if (kv.value == "2")
            map_.mode = GameMode::Catch;
        else if (kv.value == "3")
            map_.mode = GameMode::Mania;
    }
}

void BeatmapBuilder::parse_difficulty(std::string_view line) {
    KeyValue kv = key_value(trim_comment(line));
    if (kv.key == "HPDrainRate") {
        if (auto v = parse_f32(kv.value)) map_.hp = *v;
    } else if (kv.key == "CircleSize") {
        if (auto v = parse_f32(kv.value)) map_.cs = *v;
    } else if (kv.key == "OverallDifficulty") {
        if (auto v = parse_f32(kv.value)) {
            map_.od = *v;
            if (!has_approach_rate_) map_.ar = *v;
        }
    } else if (kv.key == "ApproachRate") {
        if (auto v = parse_f32(kv.value)) {
            map_.ar = *v;
            has_approach_rate_ = true;
        }
    } else if (kv.key == "SliderMultiplier") {
        if (auto v = parse_f64(kv.value)) map_.slider_multiplier = *v;
    } else if (kv.key == "SliderTickRate") {
        if (auto v = parse_f64(kv.value)) map_.slider_tick_rate = *v;
    }
}

void BeatmapBuilder::parse_event(std::string_view line) {
    Pieces pieces(trim_comment(line), ',');
    std::string_view type = *pieces.next();
    // Breaks are the only events kept, and they may be written as a number or as a word.
    if (type != "2" && type != "Break") return;
    std::optional<std::string_view> start_text = pieces.next();
    std::optional<std::string_view> end_text = pieces.next();
    if (!start_text || !end_text) return;
    std::optional<double> start = parse_f64(*start_text);
    std::optional<double> end = parse_f64(*end_text);
    if (!start || !end) return;
    // An end before the start gives a break of zero length: 5000 and 4000 are stored as 5000 to
    // 5000.
    map_.breaks.push_back(BreakPeriod{*start, std::max(*start, *end)});
}

// The pending points of all three kinds belong to one time. Whichever add_pending method first
// sees another time flushes the old group, then records the new time so that the calls after it
// for the same line do not flush again.
void BeatmapBuilder::add_pending_timing(double time, const TimingPoint& point, bool timing_change) {
    if (!almost_equal(time, pending_time_)) flush_pending_points();
    // An uninherited point at a time keeps the first of its kind; an inherited one the last.
    if (!timing_change || !has_pending_timing_) {
        pending_timing_ = point;
        has_pending_timing_ = true;
    }
    pending_time_ = time;
}

void BeatmapBuilder::add_pending_difficulty(double time, const DifficultyPoint& point, bool timing_change) {
    if (!almost_equal(time, pending_time_)) flush_pending_points();
    // Same rule as for timing points. An inherited line thus overrides the velocity of an
    // uninherited line at the same time, whichever of the two comes first in the file.
    if (!timing_change || !has_pending_difficulty_) {
        pending_difficulty_ = point;
        has_pending_difficulty_ = true;
    }
    pending_time_ = time;
}

void BeatmapBuilder::add_pending_effect(double time, const EffectPoint& point, bool timing_change) {
    if (!almost_equal(time, pending_time_)) flush_pending_points();
    if (!timing_change || !has_pending_effect_) {
        pending_effect_ = point;
        has_pending_effect_ = true;
    }
    pending_time_ = time;
}

namespace {

// Needs points sorted by time and keeps them so, with one point per time: an equal time is
// overwritten. Lines in time order simply append; a line out of order is inserted at its place.
template <typename Point> void insert_or_replace(std::vector<Point>& points, const Point& point) {
    auto it = std::lower_bound(points.begin(), points.end(), point.time,
                               [](const Point& p, double t) { return p.time < t; });
    if (it != points.end() && it->time == point.time) {
        *it = point;
    } else {
        points.insert(it, point);
    }
}

} // namespace

// Moves the pending group into the map and clears its flags, so a second call in a row does
// nothing. Timing points are stored unconditionally, the other two kinds only when they change
// something.
void BeatmapBuilder::flush_pending_points() {
    if (has_pending_timing_) {
        insert_or_replace(map_.timing_points, pending_timing_);
        has_pending_timing_ = false;
    }
    if (has_pending_difficulty_) {
        has_pending_difficulty_ = false;
        // The lookup has to precede the insertion, since it supplies the state the new point is
        // compared with. When there is none, a default point takes its place, so a first point
        // equal to the defaults is dropped.
        const DifficultyPoint* existing = map_.difficulty_point_at(pending_difficulty_.time);
        DifficultyPoint fallback;
        if (existing == nullptr) existing = &fallback;
        bool redundant = pending_difficulty_.generate_ticks == existing->generate_ticks &&
                         almost_equal(pending_difficulty_.slider_velocity, existing->slider_velocity);
        if (!redundant) insert_or_replace(map_.difficulty_points, pending_difficulty_);
    }
    if (has_pending_effect_) {
        has_pending_effect_ = false;
        const EffectPoint* existing = map_.effect_point_at(pending_effect_.time);
        // No earlier effect point counts as kiai off, so the list holds only the switches between
        // on and off.
        bool kiai_before = existing != nullptr && existing->kiai;
        if (pending_effect_.kiai != kiai_before) insert_or_replace(map_.effect_points, pending_effect_);
    }
}

// Returns false for a line it rejects. Every check that can reject comes before the first
// add_pending call, so such a line leaves the pending group untouched.
bool BeatmapBuilder::parse_timing_point(std::string_view raw) {
    Pieces pieces(trim_comment(raw), ',');
    std::optional<std::string_view> time_text = pieces.next();
    std::optional<std::string_view> beat_text = pieces.next();
    if (!time_text || !beat_text) return false;

    std::optional<double> time = parse_f64(*time_text);
    if (!time) return false;
    // The beat length may be NaN (an inherited point without ticks), but not beyond the limits.
    std::optional<double> beat_len = parse_float_raw<double>(trim(*beat_text));
    // Both comparisons are false for NaN, which is how it gets through. Rewriting them as a test
    // for being inside the range would reject it.
    if (!beat_len || *beat_len < -kMaxParseValue || *beat_len > kMaxParseValue) return false;

    // A negative beat length is a percentage in disguise: -50 gives 100 / 50 = 2.0, double speed,
    // and -200 gives 0.5.
    double speed_multiplier = *beat_len < 0.0 ? 100.0 / -*beat_len : 1.0;

    if (std::optional<std::string_view> numerator = pieces.next()) {
        std::optional<std::int32_t> n = parse_i32(*numerator);
        if (!n || *n < 1) return false;
    }
    (void)pieces.next(); // sample set
    (void)pieces.next(); // custom sample bank
    (void)pieces.next(); // sample volume

    // A line too short to have this field counts as uninherited, but a field that is present and
    // empty counts as inherited.
    bool timing_change = true;
    if (std::optional<std::string_view> uninherited = pieces.next()) {
        timing_change = !uninherited->empty() && uninherited->front() == '1';
    }
    bool kiai = false;
    if (std::optional<std::string_view> effects = pieces.next()) {
        std::optional<std::int32_t> flags = parse_i32(*effects);
        if (!flags) return false;
        // Only the lowest bit matters: flags of 9 turn kiai on, flags of 8 do not.
        kiai = (*flags & 1) != 0;
    }

    if (timing_change) {
        if (std::isnan(*beat_len)) return false;
        // In milliseconds per beat, the range corresponds to 10000 down to 1 beats per minute.
        TimingPoint timing{*time, std::clamp(*beat_len, 6.0, 60000.0)};
        add_pending_timing(*time, timing, timing_change);
    }

    DifficultyPoint difficulty;
    difficulty.time = *time;
    difficulty.slider_velocity =
        std::isnan(speed_multiplier) ? speed_multiplier : std::clamp(speed_multiplier, 0.1, 10.0);
    if (*beat_len < 0.0) {
        // Narrowing to float first gives the multiplier single precision. It runs opposite to the
        // velocity: -50 gives 0.5 here and 2.0 there, and -5 is raised to 10 and gives 0.1.
        double b = static_cast<double>(static_cast<float>(-*beat_len));
        difficulty.bpm_multiplier = std::clamp(b, 10.0, 10000.0) / 100.0;
    } else {
        difficulty.bpm_multiplier = 1.0;
    }
    difficulty.generate_ticks = !std::isnan(*beat_len);
    add_pending_difficulty(*time, difficulty, timing_change);
    add_pending_effect(*time, EffectPoint{*time, kiai}, timing_change);
    pending_time_ = *time;
    return true;
}

// Missing trailing fields are fine; only a field among the first four that is present but not a
// number fails. A file name in the fifth field clears the normal bit, so with "0:0:0:0:a.wav" a
// sound of 5 becomes 4.
bool BeatmapBuilder::parse_custom_sound(std::string_view bank_info, std::uint8_t& sound) {
    if (bank_info.empty()) return true;
    Pieces pieces(bank_info, ':');
    for (int i = 0; i < 4; ++i) { // normal bank, additional bank, custom sample bank, volume
        std::optional<std::string_view> piece = pieces.next();
        if (!piece) return true;
        if (!parse_i32(*piece)) return false;
    }
    std::optional<std::string_view> filename = pieces.next();
    if (filename && !filename->empty()) sound &= static_cast<std::uint8_t>(~kHitSoundNormal);
    return true;
}

// The object is appended only at the very end, so a line rejected halfway adds nothing to the map.
bool BeatmapBuilder::parse_hit_object(std::string_view raw) {
    Pieces pieces(trim_comment(raw), ',');
    std::optional<std::string_view> xs = pieces.next();
    std::optional<std::string_view> ys = pieces.next();
    std::optional<std::string_view> ts = pieces.next();
    std::optional<std::string_view> kind_text = pieces.next();
    std::optional<std::string_view> sound_text = pieces.next();
    if (!xs || !ys || !ts || !kind_text || !sound_text) return false;

    std::optional<float> x = parse_f32(*xs, static_cast<float>(kMaxCoordinate));
    std::optional<float> y = parse_f32(*ys, static_cast<float>(kMaxCoordinate));
    if (!x || !y) return false;
    HitObject h;
    h.pos = Pos{static_cast<float>(static_cast<std::int32_t>(*x)),
                static_cast<float>(static_cast<std::int32_t>(*y))};

    std::optional<double> start_time = parse_f64(*ts);
    std::optional<std::int32_t> type = parse_i32(*kind_text);
    std::optional<std::uint8_t> sound = parse_u8(*sound_text);
    if (!start_time || !type || !sound) return false;
    h.start_time = *start_time;
    h.sound = *sound;

    // The type is a set of bits, tested in the order circle, slider, spinner, hold, and the first
    // match wins. Other bits are ignored: 5 is a circle and 6 a slider.
    constexpr std::int32_t kCircle = 1, kSlider = 1 << 1, kSpinner = 1 << 3, kHold = 1 << 7;
    if ((*type & kCircle) != 0) {
        if (!parse_custom_sound(pieces.next().value_or(""), h.sound)) return false;
        h.kind = HitObjectKind::Circle;
    } else if ((*type & kSlider) != 0) {
        std::optional<std::string_view> point_str = pieces.next();
        std::optional<std::string_view> repeat_text = pieces.next();
        if (!point_str || !repeat_text) return false;
        std::optional<std::int32_t> repeats = parse_i32(*repeat_text);
        // The limit also bounds the node sounds allocated below to 9001 entries.
        if (!repeats || *repeats > 9000) return false;
        Slider slider;
        // The text counts passes over the path, the field counts the passes after the first: 3
        // becomes 2, and zero or less becomes 0.
        slider.repeats = static_cast<std::uint32_t>(std::max(0, *repeats - 1));
        if (std::optional<std::string_view> len_text = pieces.next()) {
            std::optional<double> len = parse_f64(*len_text, kMaxCoordinate);
            if (!len) return false;
            double l = std::max(*len, 0.0);
            // A zero or negative length counts as not declared, and expected_dist is then left
            // unset.
            if (std::fabs(l) >= std::numeric_limits<double>::epsilon()) slider.expected_dist = l;
        }
        std::optional<std::string_view> node_sounds_text = pieces.next();
        (void)pieces.next(); // node banks
        if (!parse_custom_sound(pieces.next().value_or(""), h.sound)) return false;

        // One sound each for the head, every repeat and the tail: 3 passes make 2 repeats and 4
        // nodes. This must follow parse_custom_sound, which may change the h.sound used as the
        // filler.
        slider.node_sounds.assign(slider.repeats + 2, h.sound);
        if (node_sounds_text) {
            Pieces node_pieces(*node_sounds_text, '|');
            for (std::uint8_t& node : slider.node_sounds) {
                std::optional<std::string_view> piece = node_pieces.next();
                // Nodes beyond the end of the list keep the object's own sound, whereas an entry
                // that does not parse becomes 0.
                if (!piece) break;
                node = parse_u8(*piece).value_or(0);
            }
        }

        // convert_path only appends, and a rejected line may have left points behind, so the
        // buffer must be emptied here.
        curve_points_.clear();
        if (!convert_path(*point_str, h.pos)) return false;
        slider.control_points = curve_points_;
        h.kind = HitObjectKind::Slider;
        // The index is taken before the push and refers to the entry about to be added. finish
        // reorders the hit objects but not the sliders, so these indices stay valid.
        h.slider = static_cast<std::uint32_t>(map_.sliders.size());
        map_.sliders.push_back(std::move(slider));
    } else if ((*type & kSpinner) != 0) {
        std::optional<std::string_view> end_text = pieces.next();
        if (!end_text) return false;
        std::optional<double> end_time = parse_f64(*end_text);
        if (!end_time) return false;
        if (!parse_custom_sound(pieces.next().value_or(""), h.sound)) return false;
        h.kind = HitObjectKind::Spinner;
        // An end before the start gives a duration of 0 instead of a negative one.
        h.duration = std::max(*end_time - h.start_time, 0.0);
    } else if ((*type & kHold) != 0) {
        double end_time = h.start_time;
        std::optional<std::string_view> extra = pieces.next();
        // The end time and the sample fields share one field: "1500:0:0:0:0:" with a start of 1000
        // gives a duration of 500. If the field is absent or empty the duration is 0; without a
        // colon the line is rejected.
        if (extra && !extra->empty()) {
            std::size_t colon = extra->find(':');
            if (colon == std::string_view::npos) return false;
            if (!parse_custom_sound(extra->substr(colon + 1), h.sound)) return false;
            std::optional<double> end = parse_f64(extra->substr(0, colon));
            if (!end) return false;
            end_time = std::max(*end, h.start_time);
        }
        h.kind = HitObjectKind::Hold;
        h.duration = end_time - h.start_time;
    } else {
        return false;
    }

    map_.hit_objects.push_back(h);
    return true;
}

// Splits the text at '|' and starts a new segment at each later piece that begins with a letter.
// "B|1:1|L|2:2|3:3" becomes the calls (0, 2) and (2, 5). An empty piece after the first rejects
// the whole path. The pieces are views into the line, valid only during this call.
bool BeatmapBuilder::convert_path(std::string_view point_str, Pos offset) {
    point_split_.clear();
    Pieces pieces(point_str, '|');
    while (std::optional<std::string_view> piece = pieces.next())
        point_split_.push_back(*piece);

    std::size_t n = point_split_.size();
    std::size_t start_idx = 0;
    std::size_t end_idx = 0;
    bool first = true;
    while (++end_idx < n) {
        std::string_view piece = point_split_[end_idx];
        if (piece.empty()) return false;
        char c = piece.front();
        bool is_letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!is_letter) continue;
        // The piece after the letter is the next segment's first point, which also serves as this
        // segment's end point if it exists.
        if (!convert_points(start_idx, end_idx, end_idx + 1 < n, first, offset)) return false;
        start_idx = end_idx;
        first = false;
    }
    if (end_idx > start_idx) return convert_points(start_idx, end_idx, false, first, offset);
    return true;
}

// Converts the pieces from first_idx, which holds the type, up to but not including end_idx, and
// appends the result to curve_points_. The borrowed end point helps to settle the type but is not
// appended, because the next segment adds it as its own first point.
bool BeatmapBuilder::convert_points(std::size_t first_idx, std::size_t end_idx, bool has_end_point,
                                    bool first, Pos offset) {
    PathType path_type = path_type_from(point_split_[first_idx]);

    vertices_.clear();
    // The slider's head is not in the text. Points are relative to it, so it is the default point
    // at the origin.
    if (first) vertices_.push_back(PathControlPoint{});
    for (std::size_t i = first_idx + 1; i < end_idx; ++i) {
        std::optional<PathControlPoint> p = read_point(point_split_[i], offset);
        if (!p) return false;
        vertices_.push_back(*p);
    }
    std::size_t end_point_len = has_end_point ? 1 : 0;
    if (has_end_point) {
        std::optional<PathControlPoint> p = read_point(point_split_[end_idx + 1], offset);
        if (!p) return false;
        vertices_.push_back(*p);
    }

    if (path_type.kind == SplineType::PerfectCurve) {
        // A circle arc needs exactly three points that are not on one line. Three points in a line
        // become a linear segment, and any other count a B-spline without a degree.
        if (vertices_.size() == 3) {
            if (is_linear(vertices_[0].pos, vertices_[1].pos, vertices_[2].pos)) {
                path_type = PathType{SplineType::Linear, 0};
            }
        } else {
            path_type = PathType{SplineType::BSpline, 0};
        }
    }

    // Happens when the path ends in a bare letter, as in "B|1:1|L".
    if (vertices_.empty()) return false;
    vertices_[0].path_type = path_type;

    // Repeated points mark segment boundaries: the point before a duplicate starts a new segment
    // of the same type, and the duplicate itself is dropped.
    std::size_t start = 0;
    std::size_t end = 0;
    while (++end < vertices_.size() - end_point_len) {
        if (vertices_[end].pos != vertices_[end - 1].pos) continue;
        // A Catmull segment splits only where its second point repeats its first; later repeats
        // stay in as points.
        if (path_type.kind == SplineType::Catmull && end > 1) continue;
        // A repeat at the segment's last point does not split, since nothing would follow it.
        if (end == vertices_.size() - end_point_len - 1) continue;
        // Points 0, 1, 2, 2, 3 of type B are stored as 0, 1, 2, 3, with the type set on 0 and on
        // 2.
        vertices_[end - 1].path_type = path_type;
        curve_points_.insert(curve_points_.end(), vertices_.begin() + static_cast<std::ptrdiff_t>(start),
                             vertices_.begin() + static_cast<std::ptrdiff_t>(end));
        start = end + 1;
    }
    if (end > start) {
        curve_points_.insert(curve_points_.end(), vertices_.begin() + static_cast<std::ptrdiff_t>(start),
                             vertices_.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return true;
}

// Callable only on an rvalue, because the map is moved out and the builder is spent afterwards.
// The flush is needed since the last group of timing lines has no later line to trigger it.
Beatmap BeatmapBuilder::finish() && {
    flush_pending_points();

    // Clamping waits until the whole text is read, since the range of the circle size depends on
    // the mode: 18 stays 18 in mania and becomes 10 elsewhere.
    map_.hp = std::clamp(map_.hp, 0.0f, 10.0f);
    // osu!mania uses the circle size for the key count, hence its own range.
    map_.cs =
        map_.mode == GameMode::Mania ? std::clamp(map_.cs, 1.0f, 18.0f) : std::clamp(map_.cs, 0.0f, 10.0f);
    map_.od = std::clamp(map_.od, 0.0f, 10.0f);
    map_.ar = std::clamp(map_.ar, 0.0f, 10.0f);
    map_.slider_multiplier = std::clamp(map_.slider_multiplier, 0.4, 3.6);
    map_.slider_tick_rate = std::clamp(map_.slider_tick_rate, 0.5, 8.0);

    // Keep this order: legacy_sort is given objects already arranged by start time.
    sort_by_start_time(map_.hit_objects);
    if (map_.mode == GameMode::Mania) legacy_sort(map_.hit_objects);
    return std::move(map_);
}

} // namespace pylo::mania::detail
