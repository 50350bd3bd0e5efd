/*
 * Builds the osu!mania notes for one hit object at a time. Timing, distance, kiai and hit sounds
 * are first turned into pattern flags; these, the key count and the conversion difficulty then
 * choose how many notes are placed and where, mostly avoiding columns that are already taken. The
 * random source in the Generator is shared by all objects of a map, so the number and order of
 * draws are part of the result: an extra, missing or moved draw shifts what later objects get. The
 * generator classes keep references to the caller's data and are meant to live for a single
 * object.
 */
#include "mania/convert_patterns.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "mania/convert.h"

namespace pylo::mania::detail {

using namespace pattern_type;

namespace {

constexpr std::uint8_t kSoundWhistle = 2;
constexpr std::uint8_t kSoundFinish = 4;
constexpr std::uint8_t kSoundClap = 8;

// All the bits in flags must be set, not just one of them.
bool contains(std::uint16_t type, std::uint16_t flags) {
    return (type & flags) == flags;
}

// Float to integer as the reference converts: truncating toward zero, saturating, NaN to 0.
template <typename Int, typename Float> Int saturating_cast(Float v) {
    // NaN is the one value that differs from itself. The limits are tested before the cast because
    // casting an out-of-range float to an integer is undefined; for an 8-bit unsigned result, 300
    // becomes 255 and -3 becomes 0.
    if (!(v == v)) return 0;
    if (v <= static_cast<Float>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
    if (v >= static_cast<Float>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
    return static_cast<Int>(v);
}

std::uint8_t column_of(const HitObject& h, int total_columns) {
    return static_cast<std::uint8_t>(mania_column(h.pos.x, static_cast<float>(total_columns)));
}

bool valid_in(std::uint8_t column, std::initializer_list<const Pattern*> patterns) {
    // An empty list accepts any column, which the slider's generate_random_notes relies on when it
    // passes no patterns.
    for (const Pattern* p : patterns) {
        if (p->has(column)) return false;
    }
    return true;
}

} // namespace

std::int32_t OsuRandom::next_int_range(std::int32_t min, std::int32_t max) {
    // The result is cut toward zero, so a draw of 0.5 in the range 1 to 4 gives 2.5 and then 2;
    // the upper bound is reached only by a draw of 1.
    return saturating_cast<std::int32_t>(static_cast<double>(min) +
                                         next_double() * static_cast<double>(max - min));
}

std::uint8_t Generator::column(bool allow_special) const {
    if (allow_special && total_columns == 8) {
        // With 8 keys the width is divided among seven columns and shifted up by one, which leaves
        // column 0 free: x = 0 gives 1, and x = 256 gives 3 + 1 = 4.
        constexpr float kLocalXDivisor = 512.0f / 7.0f;
        auto c = saturating_cast<std::uint8_t>(std::floor(hit_object.pos.x / kLocalXDivisor));
        return static_cast<std::uint8_t>(std::clamp<std::uint8_t>(c, 0, 6) + 1);
    }
    return column_of(hit_object, total_columns);
}

int Generator::random_note_count(double p2, double p3, double p4, double p5, double p6) {
    // One draw settles the count, tested from the most notes down, so each probability means "at
    // least this many". With p2 = 0.78 and p3 = 0.42, a draw from 0.58 up gives three notes, one
    // from 0.22 up gives two, and a lower one gives a single note.
    double val = random.next_double();
    if (val >= 1.0 - p6) return 6;
    if (val >= 1.0 - p5) return 5;
    if (val >= 1.0 - p4) return 4;
    if (val >= 1.0 - p3) return 3;
    return val >= 1.0 - p2 ? 2 : 1;
}

double Generator::conversion_difficulty() const {
    const std::vector<HitObject>& objects = original.hit_objects;
    double last = objects.empty() ? 0.0 : objects.back().start_time;
    double first = objects.empty() ? 0.0 : objects.front().start_time;

    // Drain time in seconds.
    int drain_time = saturating_cast<int>((last - first - original.total_break_time()) / 1000.0);
    // Whole seconds are used, so a map with less than a second of drain time comes out as 0. The
    // replacement avoids a division by zero and makes the object density count for almost nothing.
    if (drain_time == 0) drain_time = 10000;

    // With HP 5, AR 9, 600 objects and 120 seconds, the first term is (5 + 7) / 1.5 = 8 and the
    // second 600 / 120 * 9 = 45; 53 / 38 * 5 / 1.15 is then about 6.06, which lies in the "above
    // 4" band of the generators.
    double difficulty = 0.0;
    difficulty += static_cast<double>(original.hp + std::clamp(original.ar, 4.0f, 7.0f)) / 1.5;
    difficulty += static_cast<double>(objects.size()) / static_cast<double>(drain_time) * 9.0;
    difficulty /= 38.0;
    difficulty *= 5.0;
    difficulty /= 1.15;
    return std::fmin(difficulty, 12.0);
}

HitObject Generator::note(std::uint8_t column, double start, double end) const {
    // Rounding up lets column_of() find the same column again from the position. Column 3 of 7
    // starts at 219.43: 220 maps back to 3, whereas 219 would map to 2.
    float pos = std::ceil(static_cast<float>(column) * (512.0f / static_cast<float>(total_columns)));
    HitObject h;
    h.pos = Pos{pos, pos};
    h.start_time = start;
    // Equal times leave a plain circle with duration 0; any other end makes a hold note.
    if (end != start) {
        h.kind = HitObjectKind::Hold;
        h.duration = end - start;
    }
    return h;
}

// ---------------------------------------------------------------------------------------------
// Circles

namespace {

// Places the notes of one circle. The constructor fixes the pattern flags from the gap to the
// previous object, and generate() then builds the pattern from them and updates the stair
// direction. The previous pattern is held by reference, so the caller must not replace it before
// generate() has returned.
class CircleGenerator {
  public:
    CircleGenerator(Generator& g, std::uint8_t sample, const PrevValues& prev, double density)
        : g_(g), sample_(sample), prev_pattern_(prev.pattern), stair_type_(prev.stair) {
        const HitObject& h = g.hit_object;
        const TimingPoint* tp = g.original.timing_point_at(h.start_time);
        double beat_len = tp != nullptr ? tp->beat_len : TimingPoint::kDefaultBeatLen;

        Pos d{h.pos.x - prev.pos.x, h.pos.y - prev.pos.y};
        auto pos_separation = static_cast<float>(std::sqrt(static_cast<double>(d.x * d.x + d.y * d.y)));
        double time_separation = h.start_time - prev.time;

        // The bands run from the shortest gap to the longest and the first match wins. A gap of
        // 130 ms at a distance of 50 fails all the tests that need a small distance, so the
        // density decides; at a distance of 10 it would become a cycle.
        std::uint16_t t = 0;
        if (time_separation <= 80.0) { // more than 187 BPM
            t |= kForceNotStack | kKeepSingle;
        } else if (time_separation <= 95.0) { // more than 157 BPM
            // Only this band takes over the stair direction left by earlier circles, so stairs
            // arise for gaps above 80 and up to 95 ms.
            t |= kForceNotStack | kKeepSingle | prev.stair;
        } else if (time_separation <= 105.0) { // more than 140 BPM
            t |= kForceNotStack | kLowProbability;
        } else if (time_separation <= 125.0) { // more than 120 BPM
            t |= kForceNotStack;
        } else if (time_separation <= 135.0 && pos_separation < 20.0f) { // more than 111 BPM stream
            t |= kCycle | kKeepSingle;
        } else if (time_separation <= 150.0 && pos_separation < 20.0f) { // more than 100 BPM stream
            t |= kForceStack | kLowProbability;
        } else if (pos_separation < 20.0f && density >= beat_len / 2.5) { // low density stream
            t |= kReverse | kLowProbability;
        } else if (density < beat_len / 2.5) {
            // high density
        } else {
            const EffectPoint* ep = g.original.effect_point_at(h.start_time);
            bool kiai = ep != nullptr && ep->kiai;
            // Outside kiai time the lower set of note probabilities is chosen later on.
            if (!kiai) t |= kLowProbability;
        }

        // Finish takes precedence over clap, except with 8 keys, where mirroring is ruled out and
        // a clap alongside the finish still gives a gathered pattern. A single-note pattern gets
        // neither flag.
        if (!contains(t, kKeepSingle)) {
            if ((sample & kSoundFinish) != 0 && g.total_columns != 8) {
                t |= kMirror;
            } else if ((sample & kSoundClap) != 0) {
                t |= kGathered;
            }
        }
        convert_type_ = t;
    }

    Pattern generate(std::uint16_t& stair_type) {
        Pattern pattern = generate_core();
        // A stair turns round when a note lands in the outermost column. The tests read this
        // circle's fixed flags, so the new direction takes effect from a later circle: with 7
        // keys, a rising stair that puts a note in column 6 hands back the falling direction.
        for (const HitObject& obj : pattern.objects) {
            int col = column_of(obj, g_.total_columns);
            if (contains(convert_type_, kStair) && col == g_.total_columns - 1) stair_type_ = kReverseStair;
            if (contains(convert_type_, kReverseStair) && col == g_.random_start()) stair_type_ = kStair;
        }
        stair_type = stair_type_;
        return pattern;
    }

  private:
    void add_note(Pattern& p, std::uint8_t column) const {
        p.add(g_.note(column, g_.hit_object.start_time, g_.hit_object.start_time), column);
    }
    Pattern single(std::uint8_t column) const {
        Pattern p;
        add_note(p, column);
        return p;
    }

    Pattern generate_core() {
        const int total = g_.total_columns;
        // With one key there is no choice to make, so no random number is drawn.
        if (total == 1) return single(0);

        // The column is worked out from the note's position, and from the last note added when the
        // previous pattern has several. An empty pattern counts as column 0.
        std::uint8_t last_column =
            prev_pattern_.objects.empty() ? 0 : column_of(prev_pattern_.objects.back(), total);
        auto random_start = static_cast<std::uint8_t>(g_.random_start());
        const auto total8 = static_cast<std::uint8_t>(total);

        // The previous columns are mirrored within the stage: with 7 keys and a random start of 0,
        // column 1 becomes 0 + 7 - 1 - 1 = 5.
        if (contains(convert_type_, kReverse) && !prev_pattern_.objects.empty()) {
            Pattern p;
            for (std::uint8_t i = random_start; i < total8; ++i) {
                if (prev_pattern_.has(i))
                    add_note(p, static_cast<std::uint8_t>(random_start + total8 - i - 1));
            }
            return p;
        }

        // The centre is excluded because it mirrors onto itself: with 7 keys, 7 - 3 - 1 is 3
        // again. When a condition fails, the single-note flag set together with the cycle leads to
        // one freely placed note further down.
        if (contains(convert_type_, kCycle) && prev_pattern_.objects.size() == 1 &&
            // Converting to 7K+1: do not overload the special key.
            (total != 8 || last_column != 0) &&
            // The last column was not the centre one.
            (total % 2 == 0 || last_column != total8 / 2)) {
            // Cycle backwards, like Reverse for a single object.
            return single(static_cast<std::uint8_t>(random_start + total8 - last_column - 1));
        }

        if (contains(convert_type_, kForceStack) && !prev_pattern_.objects.empty()) {
            // Stack on the columns the previous pattern filled.
            Pattern p;
            for (std::uint8_t i = random_start; i < total8; ++i) {
                if (prev_pattern_.has(i)) add_note(p, i);
            }
            return p;
        }

        // Stairs need exactly one previous note to step from; otherwise the single-note rule below
        // takes over.
        if (prev_pattern_.objects.size() == 1) {
            if (contains(convert_type_, kStair)) {
                // The next column, back to the start after the last.
                auto target = static_cast<std::uint8_t>(last_column + 1);
                if (target == total8) target = random_start;
                return single(target);
            }
            if (contains(convert_type_, kReverseStair)) {
                // The previous column, back to the end before the first.
                auto target = static_cast<std::int8_t>(static_cast<std::int8_t>(last_column) - 1);
                if (target == static_cast<std::int8_t>(static_cast<std::int8_t>(random_start) - 1)) {
                    target = static_cast<std::int8_t>(total - 1);
                }
                return single(static_cast<std::uint8_t>(target));
            }
        }

        // This returns before a note count is drawn, so such circles use fewer random numbers than
        // the patterns below.
        if (contains(convert_type_, kKeepSingle)) return generate_random_notes(1);

        // The limits are strict: a difficulty of exactly 4.0 falls into the band above 2.0. At 2.0
        // or less the probabilities are all 0, which means one note unless a clap raises the count
        // to two.
        double conversion_diff = g_.conversion_difficulty();
        bool low = contains(convert_type_, kLowProbability);
        if (contains(convert_type_, kMirror)) {
            if (conversion_diff > 6.5) return generate_random_pattern_with_mirrored(0.12, 0.38, 0.12);
            if (conversion_diff > 4.0) return generate_random_pattern_with_mirrored(0.12, 0.17, 0.0);
            return generate_random_pattern_with_mirrored(0.12, 0.0, 0.0);
        }
        if (conversion_diff > 6.5) {
            return low ? generate_random_pattern(0.78, 0.42, 0.0, 0.0)
                       : generate_random_pattern(1.0, 0.62, 0.0, 0.0);
        }
        if (conversion_diff > 4.0) {
            return low ? generate_random_pattern(0.35, 0.08, 0.0, 0.0)
                       : generate_random_pattern(0.52, 0.15, 0.0, 0.0);
        }
        if (conversion_diff > 2.0) {
            return low ? generate_random_pattern(0.18, 0.0, 0.0, 0.0)
                       : generate_random_pattern(0.45, 0.0, 0.0, 0.0);
        }
        return generate_random_pattern(0.0, 0.0, 0.0, 0.0);
    }

    Pattern generate_random_notes(int note_count) {
        Pattern p;
        bool allow_stacking = !contains(convert_type_, kForceNotStack);
        if (!allow_stacking) {
            // Columns used by the previous pattern are off limits here, so the count is held to
            // what is left: with 7 keys, a random start of 0 and 5 columns taken, at most 2 notes
            // fit. If nothing is left, the loop does not run and the pattern stays empty.
            note_count =
                std::min(g_.total_columns - g_.random_start() - prev_pattern_.column_count(), note_count);
        }
        std::uint8_t next_column = g_.column(true);
        for (int i = 0; i < note_count; ++i) {
            // The pattern being built is in the list in both cases, so each note sees the columns
            // taken by those before it. The previous pattern is added only when stacking is
            // forbidden.
            next_column = allow_stacking ? find_available_column(next_column, g_.total_columns, true, {&p})
                                         : find_available_column(next_column, g_.total_columns, true,
                                                                 {&p, &prev_pattern_});
            add_note(p, next_column);
        }
        return p;
    }

    std::uint8_t next_column(std::uint8_t last) {
        // A gathered pattern moves one column to the right, going back to the random start after
        // the last, and draws no random number; the other patterns draw a new column.
        if (contains(convert_type_, kGathered)) {
            last = static_cast<std::uint8_t>(last + 1);
            if (last == static_cast<std::uint8_t>(g_.total_columns))
                last = static_cast<std::uint8_t>(g_.random_start());
            return last;
        }
        return g_.random_column();
    }

    bool has_special_column() const { return (sample_ & kSoundClap) != 0 && (sample_ & kSoundFinish) != 0; }

    Pattern generate_random_pattern(double p2, double p3, double p4, double p5) {
        Pattern p = generate_random_notes(random_note_count(p2, p3, p4, p5));
        // Clap together with finish adds a note in column 0, which the random columns leave out
        // when they start above 0.
        if (g_.random_start() > 0 && has_special_column()) add_note(p, 0);
        return p;
    }

    int random_note_count(double p2, double p3, double p4, double p5) {
        // With few keys the chances of chords are capped or removed. At 4 keys, 0.78 and 0.42
        // become 0.23 and 0.04.
        switch (g_.total_columns) {
        case 2:
            p2 = 0.0;
            p3 = 0.0;
            p4 = 0.0;
            p5 = 0.0;
            break;
        case 3:
            p2 = std::fmin(p2, 0.1);
            p3 = 0.0;
            p4 = 0.0;
            p5 = 0.0;
            break;
        case 4:
            p2 = std::fmin(p2, 0.23);
            p3 = std::fmin(p3, 0.04);
            p4 = 0.0;
            p5 = 0.0;
            break;
        case 5:
            p3 = std::fmin(p3, 0.15);
            p4 = std::fmin(p4, 0.03);
            p5 = 0.0;
            break;
        default:
            break;
        }
        // This comes after the caps, so a clap gives at least two notes whatever the key count.
        if ((sample_ & kSoundClap) != 0) p2 = 1.0;
        return g_.random_note_count(p2, p3, p4, p5);
    }

    Pattern generate_random_pattern_with_mirrored(double centre_probability, double p2, double p3) {
        if (contains(convert_type_, kForceNotStack)) {
            // When stacking is forbidden, an ordinary pattern with raised chances takes the place
            // of the mirrored one. For p2 = 0.38 and p3 = 0.12 they become 0.69, 0.38, 0.25 and
            // 0.12.
            return generate_random_pattern(1.0 / 2.0 + p2 / 2.0, p2, (p2 + p3) / 2.0, p3);
        }
        Pattern p;
        bool add_to_centre = false;
        int note_count = random_note_count_mirrored(centre_probability, p2, p3, add_to_centre);

        const int total = g_.total_columns;
        // Notes are drawn in the left half and copied to the right. With 7 keys the limit is 3, so
        // columns 0 to 2 are drawn, column 1 is mirrored to 5, and the centre column 3 is left for
        // the extra note.
        int column_limit = total % 2 == 0 ? total / 2 : (total - 1) / 2;
        std::uint8_t next = g_.random_column(g_.random_start(), column_limit);
        for (int i = 0; i < note_count; ++i) {
            next = find_available_column(next, column_limit, false, {&p});
            add_note(p, next); // the note
            add_note(p, static_cast<std::uint8_t>(static_cast<std::uint8_t>(g_.random_start() + total) -
                                                  next - 1)); // its mirror
        }
        if (add_to_centre) add_note(p, static_cast<std::uint8_t>(static_cast<std::uint8_t>(total) / 2));
        if (g_.random_start() > 0 && has_special_column()) add_note(p, 0);
        return p;
    }

    int random_note_count_mirrored(double centre_probability, double p2, double p3, bool& add_to_centre) {
        switch (g_.total_columns) {
        case 2:
            centre_probability = 0.0;
            p2 = 0.0;
            p3 = 0.0;
            break;
        case 3:
            centre_probability = std::fmin(centre_probability, 0.03);
            p2 = 0.0;
            p3 = 0.0;
            break;
        case 4:
            centre_probability = 0.0;
            // osu!stable compares with an inverse probability; doubling that is not halving the
            // probability, so convert there and back.
            p2 = 1.0 - std::fmax((1.0 - p2) * 2.0, 0.8);
            p3 = 0.0;
            break;
        case 5:
            centre_probability = std::fmin(centre_probability, 0.03);
            p3 = 0.0;
            break;
        case 6:
            centre_probability = 0.0;
            p2 = 1.0 - std::fmax((1.0 - p2) * 2.0, 0.05);
            p3 = 1.0 - std::fmax((1.0 - p3) * 2.0, 0.85);
            break;
        default:
            break;
        }
        // osu!stable's values could exceed 1 (below 0% chance).
        p2 = std::clamp(p2, 0.0, 1.0);
        p3 = std::clamp(p3, 0.0, 1.0);

        // The centre value is drawn before the note count, and also for even key counts that have
        // no centre column. Skipping or moving this draw would shift the random sequence.
        double centre_val = g_.random.next_double();
        int note_count = g_.random_note_count(p2, p3);
        // A centre note needs an odd key count and fewer than three mirrored pairs.
        add_to_centre = g_.total_columns % 2 != 0 && note_count != 3 && centre_val > 1.0 - centre_probability;
        return note_count;
    }

    // `initial` if free in all `patterns`, else the next free one: by next_column() when
    // `use_next_column`, else at random within [random start, upper).
    std::uint8_t find_available_column(std::uint8_t initial, int upper, bool use_next_column,
                                       std::initializer_list<const Pattern*> patterns) {
        int lower = g_.random_start();
        // A free starting column is returned without a draw and without checking that it lies
        // between the bounds.
        if (valid_in(initial, patterns)) return initial;
        // Without any free column the search would never end.
        bool any = false;
        for (int c = lower; c < upper && !any; ++c)
            any = valid_in(static_cast<std::uint8_t>(c), patterns);
        if (!any) return initial;
        // The scan above found a free column in the range, so repeated tries can end. A gathered
        // pattern walks there step by step, while the others keep drawing.
        do {
            initial = use_next_column ? next_column(initial) : g_.random_column(lower, upper);
        } while (!valid_in(initial, patterns));
        return initial;
    }

    Generator& g_;
    std::uint8_t sample_;
    // Refers to the caller's pattern, which must outlive this object.
    const Pattern& prev_pattern_;
    // Starts as the direction carried over from earlier circles and changes only at the edges of
    // the stage.
    std::uint16_t stair_type_;
    std::uint16_t convert_type_ = 0;
};

} // namespace

Pattern generate_circle(Generator& g, std::uint8_t sample, const PrevValues& prev, double density,
                        std::uint16_t& stair_type) {
    CircleGenerator generator(g, sample, prev, density);
    return generator.generate(stair_type);
}

// ---------------------------------------------------------------------------------------------
// Spinners and hold notes

Pattern generate_end_time(Generator& g, double end_time, std::uint8_t sample, const Pattern& prev_pattern) {
    // The previous columns are avoided only while at least one column is free; with all of them
    // taken, stacking is allowed.
    bool force_not_stack = prev_pattern.column_count() != g.total_columns;
    double start = g.hit_object.start_time;
    // Anything shorter than 100 ms becomes a plain note at the start time.
    bool hold = end_time - start >= 100.0;

    auto find_available_column = [&](std::uint8_t initial, int lower) {
        auto valid = [&](std::uint8_t c) { return !force_not_stack || !prev_pattern.has(c); };
        if (valid(initial)) return initial;
        bool any = false;
        for (int c = lower; c < g.total_columns && !any; ++c)
            any = valid(static_cast<std::uint8_t>(c));
        if (!any) return initial;
        do {
            initial = g.random_column(lower, g.total_columns);
        } while (!valid(initial));
        return initial;
    };
    auto random_column = [&](int lower) {
        return find_available_column(g.random_column(lower, g.total_columns), lower);
    };

    std::uint8_t column = 0;
    if (g.total_columns == 8) {
        // With 8 keys, a finish sound on an object shorter than a second goes to column 0 and uses
        // no random number. Otherwise the column is drawn from the random start upward.
        if (!((sample & kSoundFinish) != 0 && end_time - start < 1000.0))
            column = random_column(g.random_start());
    } else {
        // For the other key counts the draw covers the whole stage.
        column = random_column(0);
    }
    Pattern p;
    p.add(g.note(column, start, hold ? end_time : start), column);
    return p;
}

// ---------------------------------------------------------------------------------------------
// Sliders

namespace {

// Places the notes of one slider. The constructor works out the end time and the segment length in
// whole milliseconds; generate_core() picks a style from the span count, the segment length and
// the conversion difficulty, and generate() splits the outcome by end time. The previous pattern
// and the slider's node sounds are held by reference and must outlive the object.
class SliderGenerator {
  public:
    SliderGenerator(Generator& g, std::uint8_t sample, const Pattern& prev_pattern, const Slider& slider)
        : g_(g), sample_(sample), prev_pattern_(prev_pattern), node_sounds_(slider.node_sounds) {
        const HitObject& h = g.hit_object;
        const TimingPoint* tp = g.original.timing_point_at(h.start_time);
        double timing_beat_len = tp != nullptr ? tp->beat_len : TimingPoint::kDefaultBeatLen;
        const DifficultyPoint* dp = g.original.difficulty_point_at(h.start_time);
        double slider_velocity =
            dp != nullptr ? dp->slider_velocity : DifficultyPoint::kDefaultSliderVelocity;
        const EffectPoint* ep = g.original.effect_point_at(h.start_time);
        convert_type_ = ep != nullptr && ep->kiai ? 0 : kLowProbability;

        // The beat length as osu!stable keeps it: scaled by a 32-bit slider velocity.
        double sv_as_beat_len = -100.0 / slider_velocity;
        double bpm_multiplier = 1.0;
        // A slider velocity of 2 gives -50 and so a multiplier of 0.5, turning a beat length of
        // 500 into 250. The clamp keeps the multiplier between 0.1 and 100.
        if (sv_as_beat_len < 0.0) {
            bpm_multiplier =
                static_cast<double>(std::clamp(static_cast<float>(-sv_as_beat_len), 10.0f, 10000.0f)) / 100.0;
        }
        double beat_len = timing_beat_len * bpm_multiplier;

        span_count_ = static_cast<int>(slider.repeats + 1);
        start_time_ = saturating_cast<int>(std::nearbyint(h.start_time));
        // Without a length in the file the slider ends where it starts. A length of 140 with beat
        // length 500, two spans and multiplier 1.4 lasts 140 * 500 * 2 * 0.01 / 1.4 = 1000 ms.
        double dist = slider.expected_dist.value_or(0.0);
        // osu!stable's own end time.
        end_time_ = saturating_cast<int>(
            std::floor(static_cast<double>(start_time_) + dist * beat_len * static_cast<double>(span_count_) *
                                                              0.01 / g.original.slider_multiplier));
        // Integer division drops the remainder: 1000 ms over three spans gives 333, so the last
        // node lies 1 ms before the end time.
        segment_duration_ = (end_time_ - start_time_) / span_count_;
    }

    int segment_duration() const { return segment_duration_; }

    std::vector<Pattern> generate() {
        Pattern original = generate_core();
        std::vector<Pattern> out;
        // A lone note is returned as the only part, whenever it ends, so it becomes the previous
        // pattern for the next object.
        if (original.objects.size() == 1) {
            out.push_back(std::move(original));
            return out;
        }
        // Notes that end before the slider, then those that end with it (the latter shape what
        // comes next).
        Pattern intermediate;
        Pattern at_end;
        for (const HitObject& obj : original.objects) {
            std::uint8_t col = column_of(obj, g_.total_columns);
            double end = obj.start_time + (obj.is_hold() ? obj.duration : 0.0);
            // Ends are rounded to whole milliseconds before comparing, as end_time_ is an integer.
            if (end_time_ != saturating_cast<int>(std::nearbyint(end))) {
                intermediate.add(obj, col);
            } else {
                at_end.add(obj, col);
            }
        }
        // Both parts are returned even when empty, and in this order, because the caller keeps the
        // last one as the previous pattern. If no note ends with the slider, the next object sees
        // an empty pattern.
        out.push_back(std::move(intermediate));
        out.push_back(std::move(at_end));
        return out;
    }

  private:
    void add_note(Pattern& p, std::uint8_t column, int start, int end) const {
        p.add(g_.note(column, static_cast<double>(start), static_cast<double>(end)), column);
    }

    Pattern generate_core() {
        double conversion_diff = g_.conversion_difficulty();
        const int total = g_.total_columns;
        bool low = contains(convert_type_, kLowProbability);

        if (total == 1) {
            Pattern p;
            add_note(p, 0, start_time_, end_time_);
            return p;
        }
        // Sliders with repeats are sorted by segment length, shortest first, so each test can
        // assume that the earlier ones failed. Segments of 150 ms give a stair; segments of 180 ms
        // give pairs of notes if the difficulty is above 3 and otherwise go on to the tests below.
        if (span_count_ > 1) {
            if (segment_duration_ <= 90) return generate_random_hold_notes(start_time_, 1);
            if (segment_duration_ <= 120) {
                // The flag has to be set before the call, since generate_random_notes() reads it
                // when it picks its first column.
                convert_type_ |= kForceNotStack;
                return generate_random_notes(start_time_, span_count_ + 1);
            }
            if (segment_duration_ <= 160) return generate_stair(start_time_);
            if (segment_duration_ <= 200 && conversion_diff > 3.0)
                return generate_random_multiple_notes(start_time_);
            if (end_time_ - start_time_ >= 4000) return generate_n_random_notes(start_time_, 0.23, 0.0, 0.0);
            // Tiled holds each want their own column, so the span count must be small enough: with
            // 7 keys and a random start of 0, at most 5 spans.
            if (segment_duration_ > 400 && span_count_ < total - 1 - g_.random_start()) {
                return generate_tiled_hold_notes(start_time_);
            }
            return generate_hold_and_normal_notes(start_time_, conversion_diff);
        }
        if (segment_duration_ <= 110) {
            // Stacking is forbidden only if the previous pattern left a column free; otherwise the
            // flag is cleared.
            if (prev_pattern_.column_count() < total) {
                convert_type_ |= kForceNotStack;
            } else {
                convert_type_ &= static_cast<std::uint16_t>(~kForceNotStack);
            }
            // From 80 ms up there is one note at the head and one at the tail; shorter sliders get
            // just the head.
            return generate_random_notes(start_time_, segment_duration_ >= 80 ? 2 : 1);
        }
        if (conversion_diff > 6.5) {
            return low ? generate_n_random_notes(start_time_, 0.78, 0.3, 0.0)
                       : generate_n_random_notes(start_time_, 0.85, 0.36, 0.03);
        }
        if (conversion_diff > 4.0) {
            return low ? generate_n_random_notes(start_time_, 0.43, 0.08, 0.0)
                       : generate_n_random_notes(start_time_, 0.56, 0.18, 0.0);
        }
        if (conversion_diff > 2.5) {
            return low ? generate_n_random_notes(start_time_, 0.3, 0.0, 0.0)
                       : generate_n_random_notes(start_time_, 0.37, 0.08, 0.0);
        }
        return low ? generate_n_random_notes(start_time_, 0.17, 0.0, 0.0)
                   : generate_n_random_notes(start_time_, 0.27, 0.0, 0.0);
    }

    // Hold notes from `start_time` to the end, in columns free of this and the previous pattern
    // first, then of this one only.
    Pattern generate_random_hold_notes(int start_time, int note_count) {
        Pattern p;
        // With 7 keys, a random start of 0 and 5 columns used before, 2 are usable. Of three
        // notes, two go to those columns in the first loop and the third may share a column with
        // the previous pattern in the second.
        int usable_columns = g_.total_columns - g_.random_start() - prev_pattern_.column_count();
        std::uint8_t next = g_.random_column();
        for (int i = 0; i < std::min(usable_columns, note_count); ++i) {
            next = find_available_column(next, nullptr, {&p, &prev_pattern_});
            add_note(p, next, start_time, end_time_);
        }
        // A separate loop: the random draws must come in this order.
        for (int i = 0; i < std::max(note_count - usable_columns, 0); ++i) {
            next = find_available_column(next, nullptr, {&p});
            add_note(p, next, start_time, end_time_);
        }
        return p;
    }

    // One note per node, never twice in a row in the same column.
    Pattern generate_random_notes(int start_time, int note_count) {
        std::uint8_t next = g_.column(true);
        // Only the first note has to avoid the previous pattern; the later ones just differ from
        // their predecessor.
        if (contains(convert_type_, kForceNotStack) && prev_pattern_.column_count() < g_.total_columns) {
            next = find_available_column(next, nullptr, {&prev_pattern_});
        }
        std::uint8_t last = next;
        Pattern p;
        for (int i = 0; i < note_count; ++i) {
            add_note(p, next, start_time, start_time);
            // The check holds a copy of the column, so updating last below does not affect it.
            int last_column = last;
            auto not_last = [last_column](int c) { return c != last_column; };
            // The starting column is the one just used, so the check rejects it and a new one is
            // drawn. This also happens after the final note, where the result goes unused but the
            // draw still advances the random sequence.
            next = find_available_column(next, not_last, {});
            last = next;
            start_time += segment_duration_;
        }
        return p;
    }

    // One note per node, walking across the columns and back.
    Pattern generate_stair(int start_time) {
        int column = g_.column(true);
        // A single draw fixes the direction for the whole slider. From column 5 of 7 a rising walk
        // gives 5, 6, 5, 4.
        bool increasing = g_.random.next_double() > 0.5;
        Pattern p;
        // The bound is inclusive because a slider with n spans has n + 1 nodes, counting head and
        // tail.
        for (int i = 0; i <= span_count_; ++i) {
            add_note(p, static_cast<std::uint8_t>(column), start_time, start_time);
            start_time += segment_duration_;
            // At the borders of the stage, turn around.
            if (increasing) {
                if (column >= g_.total_columns - 1) {
                    increasing = false;
                    --column;
                } else {
                    ++column;
                }
            } else if (column <= g_.random_start()) {
                increasing = true;
                ++column;
            } else {
                --column;
            }
        }
        return p;
    }

    // Two notes per node (one in 2K), an interval apart.
    Pattern generate_random_multiple_notes(int start_time) {
        const int total = g_.total_columns;
        bool legacy = total >= 4 && total <= 8;
        // The upper bound is one lower for 4 to 8 keys, to match the extra 1 added when wrapping
        // below. With 7 keys an interval of 6 would wrap back to the first note's column, and the
        // range stops at 5.
        int interval = g_.random.next_int_range(1, total - (legacy ? 1 : 0));
        int next = g_.column(true);
        int random_start = g_.random_start();
        bool not_2k = total > 2;
        Pattern p;
        for (int i = 0; i <= span_count_; ++i) {
            add_note(p, static_cast<std::uint8_t>(next), start_time, start_time);
            next += interval;
            // With 7 keys, a random start of 0, column 5 and interval 3, the sum 8 wraps to 8 - 7
            // + 1 = 2.
            if (next >= total - random_start) next = next - total - random_start + (legacy ? 1 : 0);
            next += random_start;
            // In 2K, avoid many doubles in a row.
            if (not_2k) add_note(p, static_cast<std::uint8_t>(next), start_time, start_time);
            // The next node starts from a fresh random column, so it may repeat one that was just
            // used.
            next = g_.random_column();
            start_time += segment_duration_;
        }
        return p;
    }

    Pattern generate_n_random_notes(int start_time, double p2, double p3, double p4) {
        // These caps differ from the ones for circles: 4 keys allow up to 0.3 for two notes here,
        // against 0.23 there.
        switch (g_.total_columns) {
        case 2:
            p2 = 0.0;
            p3 = 0.0;
            p4 = 0.0;
            break;
        case 3:
            p2 = std::fmin(p2, 0.1);
            p3 = 0.0;
            p4 = 0.0;
            break;
        case 4:
            p2 = std::fmin(p2, 0.3);
            p3 = std::fmin(p3, 0.04);
            p4 = 0.0;
            break;
        case 5:
            p2 = std::fmin(p2, 0.34);
            p3 = std::fmin(p3, 0.1);
            p4 = std::fmin(p4, 0.03);
            break;
        default:
            break;
        }
        auto is_double_sample = [](std::uint8_t s) { return (s & (kSoundClap | kSoundFinish)) != 0; };
        // A clap or finish on the slider or on its head forces at least two notes, overriding the
        // caps above, but not when the low probability flag is set.
        bool can_generate_two_notes = !contains(convert_type_, kLowProbability) &&
                                      (is_double_sample(sample_) || is_double_sample(sample_at(start_time_)));
        if (can_generate_two_notes) p2 = 1.0;
        // The note count is an argument, so it is drawn before the first column is.
        return generate_random_hold_notes(start_time, g_.random_note_count(p2, p3, p4));
    }

    // Hold notes starting one node apart, all ending together.
    Pattern generate_tiled_hold_notes(int start_time) {
        // No more holds than there are columns.
        auto column_repeat = static_cast<std::size_t>(std::min(span_count_, g_.total_columns));
        // Integer rounding: not necessarily the slider's end time.
        int end_time = start_time + segment_duration_ * span_count_;
        std::uint8_t next = g_.column(true);
        if (contains(convert_type_, kForceNotStack) && prev_pattern_.column_count() < g_.total_columns) {
            next = find_available_column(next, nullptr, {&prev_pattern_});
        }
        Pattern p;
        for (std::size_t i = 0; i < column_repeat; ++i) {
            next = find_available_column(next, nullptr, {&p});
            add_note(p, next, start_time, end_time);
            // Each hold starts one segment later while the end stays fixed: three spans of 500 ms
            // give holds of 1500, 1000 and 500 ms.
            start_time += segment_duration_;
        }
        return p;
    }

    // A hold note over the whole slider with notes beside it at each node.
    Pattern generate_hold_and_normal_notes(int start_time, double conversion_diff) {
        Pattern p;
        std::uint8_t hold_column = g_.column(true);
        if (contains(convert_type_, kForceNotStack) && prev_pattern_.column_count() < g_.total_columns) {
            hold_column = find_available_column(hold_column, nullptr, {&prev_pattern_});
        }
        add_note(p, hold_column, start_time, end_time_);

        // The column for the side notes is drawn before their count, and even when no side note
        // follows.
        std::uint8_t next = g_.random_column();
        int note_count = 0;
        // The count is at least 1 whenever it is drawn, even with probabilities of 0, so a
        // difficulty above 2.5 puts a note beside the hold. At 2.5 or less nothing is drawn and
        // the hold stands alone.
        if (conversion_diff > 6.5) {
            note_count = g_.random_note_count(0.63, 0.0);
        } else if (conversion_diff > 4.0) {
            note_count = g_.random_note_count(g_.total_columns < 6 ? 0.12 : 0.45, 0.0);
        } else if (conversion_diff > 2.5) {
            note_count = g_.random_note_count(g_.total_columns < 6 ? 0.0 : 0.24, 0.0);
        }
        // One column is reserved for the hold note.
        note_count = std::min(note_count, g_.total_columns - 1);

        std::uint8_t sample = sample_at(start_time);
        // If the head has no whistle, finish or clap, the first node gets just the hold and the
        // side notes begin at the next node.
        bool ignore_head = (sample & (kSoundWhistle | kSoundFinish | kSoundClap)) == 0;

        Pattern row;
        const int hold = hold_column;
        auto not_hold = [hold](int c) { return c != hold; };
        for (int i = 0; i <= span_count_; ++i) {
            if (!(ignore_head && start_time == start_time_)) {
                for (int k = 0; k < note_count; ++k) {
                    next = find_available_column(next, not_hold, {&row});
                    add_note(row, next, start_time, start_time);
                }
            }
            p.append(row);
            start_time += segment_duration_;
        }
        return p;
    }

    // The hit sound of the node at `time`, or the slider's own.
    std::uint8_t sample_at(int time) const {
        // With a start of 1000 and segments of 500, the time 2000 gives node 2. A segment length
        // of 0 would divide by zero, so it maps to the head.
        std::size_t idx =
            segment_duration_ == 0 ? 0 : static_cast<std::size_t>((time - start_time_) / segment_duration_);
        return idx < node_sounds_.size() ? node_sounds_[idx] : sample_;
    }

    std::uint8_t find_available_column(std::uint8_t initial, const std::function<bool(int)>& validation,
                                       std::initializer_list<const Pattern*> patterns) {
        int lower = g_.random_start();
        int upper = g_.total_columns;
        auto valid = [&](int c) {
            // A null validation accepts any column, leaving the patterns as the only limit.
            if (validation && !validation(c)) return false;
            return valid_in(static_cast<std::uint8_t>(c), patterns);
        };
        // No random number is used when the starting column is already acceptable.
        if (valid(initial)) return initial;
        bool any = false;
        for (int c = lower; c < upper && !any; ++c)
            any = valid(c);
        if (!any) return initial; // the search would never end
        do {
            initial = g_.random_column(lower, upper);
        } while (!valid(initial));
        return initial;
    }

    Generator& g_;
    std::uint8_t sample_;
    const Pattern& prev_pattern_;
    // Refers to the slider's own list, which may be shorter than the node count; sample_at() then
    // falls back to the slider's sound.
    const std::vector<std::uint8_t>& node_sounds_;
    // Set by the constructor, but generate_core() can still change the stacking flag before it
    // places notes.
    std::uint16_t convert_type_ = 0;
    int span_count_ = 1;
    int start_time_ = 0;
    int end_time_ = 0;
    // Length of one span in whole milliseconds; 0 for a slider without length.
    int segment_duration_ = 0;
};

} // namespace

SliderPatterns generate_slider(Generator& g, std::uint8_t sample, const Pattern& prev_pattern,
                               const Slider& slider) {
    SliderGenerator generator(g, sample, prev_pattern, slider);
    SliderPatterns out;
    // The caller uses this to feed the node times into its density, so it must be the same
    // rounded-down value that the notes were placed with.
    out.segment_duration = generator.segment_duration();
    out.patterns = generator.generate();
    return out;
}

} // namespace pylo::mania::detail
