#pragma once
// The pieces of the osu!standard to osu!mania conversion: the game's random generator, note
// patterns and the three pattern generators (for circles, sliders, and spinners). Internal.
//
// Column arithmetic follows the game's 8-bit column numbers: where those would wrap, these do too.

#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "mania/beatmap.h"

namespace pylo::mania::detail {

// osu!'s xorshift generator: the same seed gives the game's sequence.
class OsuRandom {
  public:
    explicit OsuRandom(std::int32_t seed) : x_(static_cast<std::uint32_t>(seed)) {}

    std::uint32_t next_unsigned() {
        std::uint32_t t = x_ ^ (x_ << 11);
        x_ = y_;
        y_ = z_;
        z_ = w_;
        w_ = w_ ^ (w_ >> 19) ^ t ^ (t >> 8);
        return w_;
    }
    std::int32_t next_int() { return static_cast<std::int32_t>(next_unsigned() & 0x7FFFFFFFu); }
    // In [0, 1).
    double next_double() { return (1.0 / 2147483648.0) * static_cast<double>(next_int()); }
    // In [min, max).
    std::int32_t next_int_range(std::int32_t min, std::int32_t max);

    std::uint32_t x() const { return x_; }
    std::uint32_t y() const { return y_; }
    std::uint32_t z() const { return z_; }
    std::uint32_t w() const { return w_; }

  private:
    std::uint32_t x_;
    std::uint32_t y_ = 842502087u;
    std::uint32_t z_ = 3579807591u;
    std::uint32_t w_ = 273326509u;
};

namespace pattern_type {
inline constexpr std::uint16_t kForceStack = 1 << 0;
inline constexpr std::uint16_t kForceNotStack = 1 << 1;
inline constexpr std::uint16_t kKeepSingle = 1 << 2;
inline constexpr std::uint16_t kLowProbability = 1 << 3;
inline constexpr std::uint16_t kGathered = 1 << 7;
inline constexpr std::uint16_t kMirror = 1 << 8;
inline constexpr std::uint16_t kReverse = 1 << 9;
inline constexpr std::uint16_t kCycle = 1 << 10;
inline constexpr std::uint16_t kStair = 1 << 11;
inline constexpr std::uint16_t kReverseStair = 1 << 12;
} // namespace pattern_type

// Notes generated together, with the set of columns they occupy.
struct Pattern {
    std::vector<HitObject> objects;
    std::uint16_t columns = 0;

    void add(const HitObject& h, std::uint8_t column) {
        objects.push_back(h);
        columns |= static_cast<std::uint16_t>(1u << (column & 15));
    }
    bool has(std::uint8_t column) const { return (columns & (1u << (column & 15))) != 0; }
    int column_count() const { return std::popcount(columns); }
    void append(Pattern& other) {
        objects.insert(objects.end(), other.objects.begin(), other.objects.end());
        other.objects.clear();
        columns |= other.columns;
        other.columns = 0;
    }
};

// What the previous original object left behind.
struct PrevValues {
    double time = 0.0;
    Pos pos;
    Pattern pattern;
    std::uint16_t stair = pattern_type::kStair;
};

// State and helpers shared by the generators for one original object.
struct Generator {
    const HitObject& hit_object;
    int total_columns;
    OsuRandom& random;
    const Beatmap& original;

    // 8K keeps column 0 as a special key.
    int random_start() const { return total_columns == 8 ? 1 : 0; }
    std::uint8_t column(bool allow_special) const;
    int random_note_count(double p2, double p3, double p4 = 0.0, double p5 = 0.0, double p6 = 0.0);
    double conversion_difficulty() const;
    std::uint8_t random_column(int lower, int upper) {
        return static_cast<std::uint8_t>(random.next_int_range(lower, upper));
    }
    std::uint8_t random_column() { return random_column(random_start(), total_columns); }
    // A note (or a hold note from `start` to `end`) in `column`.
    HitObject note(std::uint8_t column, double start, double end) const;
};

// Circles. `stair_type` afterwards is the stair direction for the next object.
Pattern generate_circle(Generator& g, std::uint8_t sample, const PrevValues& prev, double density,
                        std::uint16_t& stair_type);

// Sliders: one pattern, or the notes not ending with the slider followed by those that do.
struct SliderPatterns {
    std::vector<Pattern> patterns;
    int segment_duration = 0;
};
SliderPatterns generate_slider(Generator& g, std::uint8_t sample, const Pattern& prev_pattern,
                               const Slider& slider);

// Spinners and hold notes ending at `end_time`.
Pattern generate_end_time(Generator& g, double end_time, std::uint8_t sample, const Pattern& prev_pattern);

} // namespace pylo::mania::detail
