#pragma once
// The decoded form of an `.osu` beatmap as the osu!mania calculator needs it: the difficulty
// values, the hit objects (sorted by start time), and the control points and slider paths that
// converting an osu!standard map to osu!mania relies on. Metadata, colours, events and storyboard
// are not kept.
//
// A Beatmap is a plain value: it owns all its data, is safe to copy and to move between threads,
// and is never modified by the calculation functions.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pylo::mania {

// The game mode of a beatmap; the numbers are those of the `Mode:` line.
enum class GameMode : std::uint8_t { Osu = 0, Taiko = 1, Catch = 2, Mania = 3 };

// "Osu", "Taiko", "Catch" or "Mania", as the calculator's error texts name the modes.
std::string_view game_mode_name(GameMode mode);

struct Pos {
    float x = 0.0f;
    float y = 0.0f;

    friend bool operator==(const Pos&, const Pos&) = default;
};

enum class SplineType : std::uint8_t { Catmull, BSpline, Linear, PerfectCurve };

// A segment type of a slider path. `degree` 0 means "none" (a plain Bézier segment).
struct PathType {
    SplineType kind = SplineType::Catmull;
    int degree = 0;

    friend bool operator==(const PathType&, const PathType&) = default;
};

// One control point of a slider path, relative to the slider's head. A point that carries a type
// starts a new segment.
struct PathControlPoint {
    Pos pos;
    std::optional<PathType> path_type;
};

struct Slider {
    // The pixel length given in the file, when it is positive.
    std::optional<double> expected_dist;
    // Repeats after the first span: the file's slide count minus one (never negative).
    std::uint32_t repeats = 0;
    std::vector<PathControlPoint> control_points;
    // Hit sound of every node (head, each repeat, tail): repeats + 2 entries.
    std::vector<std::uint8_t> node_sounds;

    std::uint32_t span_count() const { return repeats + 1; }
};

enum class HitObjectKind : std::uint8_t { Circle, Slider, Spinner, Hold };

struct HitObject {
    Pos pos;
    double start_time = 0.0;
    // Length of a spinner or hold note (end minus start, never negative); 0 for the others.
    double duration = 0.0;
    // Index into Beatmap::sliders when kind is Slider.
    std::uint32_t slider = 0;
    HitObjectKind kind = HitObjectKind::Circle;
    // The hit sound bits of the object (normal 1, whistle 2, finish 4, clap 8).
    std::uint8_t sound = 0;

    bool is_circle() const { return kind == HitObjectKind::Circle; }
    bool is_hold() const { return kind == HitObjectKind::Hold; }
};

struct TimingPoint {
    static constexpr double kDefaultBeatLen = 1000.0;

    double time = 0.0;
    double beat_len = kDefaultBeatLen; // kept within 6 .. 60,000 ms
};

struct DifficultyPoint {
    static constexpr double kDefaultSliderVelocity = 1.0;

    double time = 0.0;
    double slider_velocity = kDefaultSliderVelocity;
    double bpm_multiplier = 1.0;
    bool generate_ticks = true;
};

struct EffectPoint {
    double time = 0.0;
    bool kiai = false;
};

struct BreakPeriod {
    double start_time = 0.0;
    double end_time = 0.0; // not before start_time
};

struct Beatmap {
    int version = 14; // the "osu file format v.." number
    GameMode mode = GameMode::Osu;
    // True for a map produced by converting another mode's map (never for a decoded file).
    bool is_convert = false;

    // Difficulty values are 32-bit floats, as the game stores them.
    float hp = 5.0f;
    float cs = 5.0f; // osu!mania: the key count
    float od = 5.0f;
    float ar = 5.0f;
    float stack_leniency = 0.7f;
    double slider_multiplier = 1.4;
    double slider_tick_rate = 1.0;

    // Sorted by start time: stably, and for osu!mania maps then in the game's legacy order.
    std::vector<HitObject> hit_objects;
    std::vector<Slider> sliders;
    std::vector<TimingPoint> timing_points;         // sorted by time, unique times
    std::vector<DifficultyPoint> difficulty_points; // sorted by time, unique times
    std::vector<EffectPoint> effect_points;         // sorted by time, unique times
    std::vector<BreakPeriod> breaks;

    // The timing point in effect at `time` (the first one before any), or null if there is none.
    const TimingPoint* timing_point_at(double time) const;
    // The difficulty point in effect at `time`, or null before the first one.
    const DifficultyPoint* difficulty_point_at(double time) const;
    // The effect point in effect at `time`, or null before the first one.
    const EffectPoint* effect_point_at(double time) const;
    // The summed length of all breaks.
    double total_break_time() const;
};

} // namespace pylo::mania
