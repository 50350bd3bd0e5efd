/*
 * Converts an osu!standard map into an osu!mania one. A seed and a key count come from the
 * difficulty values first; then each hit object, in order, goes to the generator for its kind, and
 * the notes are gathered and sorted at the end. The random generator, the running density and the
 * previous pattern carry over between objects, so a change in object order or in the number of
 * random draws changes the notes that follow.
 */
#include "mania/convert.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "mania/convert_patterns.h"
#include "mania/legacy_sort.h"
#include "mania/mods.h"

namespace pylo::mania::detail {

std::size_t mania_column(float x, float total_columns) {
    float divisor = 512.0f / total_columns;
    // With 7 keys a column is 73.14 wide, so x = 256 gives 3; x = 512 would give 7 and is capped
    // at 6, and a negative x ends up as 0.
    float column = std::fmin(std::floor(x / divisor), total_columns - 1.0f);
    return column > 0.0f ? static_cast<std::size_t>(column) : 0;
}

double slider_duration(const Beatmap& map, const HitObject& h, CurveBuffers& bufs) {
    const Slider& slider = map.sliders[h.slider];
    Curve curve(slider.control_points, slider.expected_dist, bufs);
    double dist = curve.dist();
    const TimingPoint* tp = map.timing_point_at(h.start_time);
    double beat_len = tp != nullptr ? tp->beat_len : TimingPoint::kDefaultBeatLen;
    const DifficultyPoint* dp = map.difficulty_point_at(h.start_time);
    double slider_velocity = dp != nullptr ? dp->slider_velocity : DifficultyPoint::kDefaultSliderVelocity;
    // A length of 280 at multiplier 1.4, velocity 1 and beat length 500 gives 140 / 500 = 0.28 per
    // millisecond, thus 1000 ms for each span.
    double scoring_dist = 100.0 * map.slider_multiplier * slider_velocity;
    double velocity = scoring_dist / beat_len;
    return static_cast<double>(slider.span_count()) * dist / velocity;
}

namespace {

// The key count of the converted map: a key mod's, else from the share of sliders and spinners,
// the circle size and the overall difficulty, as osu!stable chooses it.
float target_columns(const Beatmap& map, std::uint32_t mods) {
    if (std::optional<float> keys = mania_keys(mods)) return *keys;

    float rounded_cs = std::nearbyint(map.cs);
    float rounded_od = std::nearbyint(map.od);
    if (!map.hit_objects.empty()) {
        std::size_t slider_or_spinner = 0;
        for (const HitObject& h : map.hit_objects) {
            if (h.kind == HitObjectKind::Slider || h.kind == HitObjectKind::Spinner) ++slider_or_spinner;
        }
        // osu!stable appears to divide floats here, but actually divides doubles.
        double percent = static_cast<double>(slider_or_spinner) / static_cast<double>(map.hit_objects.size());
        // The tests depend on their order: with a share of 0.25, an overall difficulty of 6 gives
        // 7 keys and one of 5 gives 6, whatever the circle size.
        if (percent < 0.2) return 7.0f;
        if (percent < 0.3 || rounded_cs >= 5.0f) return rounded_od > 5.0f ? 7.0f : 6.0f;
        if (percent > 0.6) return rounded_od > 4.0f ? 5.0f : 4.0f;
    }
    // An empty map gets here too. An overall difficulty of 8 becomes 9 and is cut to 7; 2 becomes
    // 3 and is raised to 4.
    int columns = static_cast<int>(rounded_od) + 1;
    return static_cast<float>(std::max(std::min(columns, 7), 4));
}

// The mean gap of the last seven note times (kept at its old value until there are two).
class Density {
  public:
    double value() const { return density_; }

    void add(double time) {
        end_ = (end_ + 1) % kCapacity;
        times_[end_] = time;
        if (len_ < kCapacity) ++len_;
        if (len_ >= 2) {
            // Once the ring is full, the slot after the newest holds the oldest time; before that
            // it is slot 0. The span is divided by the count of times, so 0, 100 and 200 give 200
            // / 3 = 66.7.
            std::size_t first = len_ == kCapacity ? (end_ + 1) % kCapacity : 0;
            density_ = (times_[end_] - times_[first]) / static_cast<double>(len_);
        }
    }

  private:
    static constexpr std::size_t kCapacity = 7;
    std::array<double, kCapacity> times_{};
    std::size_t end_ = kCapacity - 1;
    std::size_t len_ = 0;
    double density_ = static_cast<double>(std::numeric_limits<std::int32_t>::max());
};

} // namespace

Beatmap convert_to_mania(const Beatmap& map, std::uint32_t mods, ConvertTrace* trace) {
    // HP 5, CS 4, OD 8 and AR 9 give 9 * 20 + 329 + 9 = 518. This needs the map's own circle size,
    // not the key count set below.
    const std::int32_t seed = static_cast<std::int32_t>(std::nearbyint(map.hp + map.cs)) * 20 +
                              static_cast<std::int32_t>(map.od * 41.2f) +
                              static_cast<std::int32_t>(std::nearbyint(map.ar));
    OsuRandom random(seed);

    // The generators read the original objects, with the new key count already in place.
    Beatmap original = map;
    original.cs = target_columns(map, mods);
    const int total_columns = static_cast<int>(original.cs);

    Density density;
    PrevValues last;
    std::vector<HitObject> converted;
    converted.reserve(map.hit_objects.size() * 2);

    for (const HitObject& obj : original.hit_objects) {
        std::size_t first_new = converted.size();
        Generator g{obj, total_columns, random, original};
        switch (obj.kind) {
        case HitObjectKind::Circle: {
            density.add(obj.start_time);
            // The previous values are read through a const reference during generation, so the new
            // stair direction comes back in a local and is stored afterwards.
            std::uint16_t stair = last.stair;
            Pattern pattern = generate_circle(g, obj.sound, last, density.value(), stair);
            last.stair = stair;
            last.time = obj.start_time;
            last.pos = obj.pos;
            converted.insert(converted.end(), pattern.objects.begin(), pattern.objects.end());
            last.pattern = std::move(pattern);
            break;
        }
        case HitObjectKind::Slider: {
            const Slider& slider = original.sliders[obj.slider];
            SliderPatterns result = generate_slider(g, obj.sound, last.pattern, slider);
            for (std::uint32_t i = 0; i <= slider.repeats + 1; ++i) {
                double time =
                    obj.start_time + static_cast<double>(result.segment_duration) * static_cast<double>(i);
                last.time = time;
                last.pos = obj.pos;
                density.add(time);
            }
            // The last part stays behind as the previous pattern, so when a slider is split in
            // two, the next object reacts to the notes that end with it.
            for (Pattern& pattern : result.patterns) {
                converted.insert(converted.end(), pattern.objects.begin(), pattern.objects.end());
                last.pattern = std::move(pattern);
            }
            break;
        }
        case HitObjectKind::Spinner:
        case HitObjectKind::Hold: {
            double end_time = obj.start_time + obj.duration;
            Pattern pattern = generate_end_time(g, end_time, obj.sound, last.pattern);
            last.time = end_time;
            last.pos = Pos{256.0f, 192.0f};
            density.add(end_time);
            // The pattern of a spinner does not shape the next one.
            converted.insert(converted.end(), pattern.objects.begin(), pattern.objects.end());
            break;
        }
        }
        if (trace != nullptr) {
            ConvertTrace::Mapping m;
            m.start_time = obj.start_time;
            m.objects.assign(converted.begin() + static_cast<std::ptrdiff_t>(first_new), converted.end());
            m.x = random.x();
            m.y = random.y();
            m.z = random.z();
            m.w = random.w();
            trace->mappings.push_back(std::move(m));
        }
    }

    Beatmap out = std::move(original);
    out.hit_objects = std::move(converted);
    // The new objects are plain notes and holds, so nothing indexes the sliders any more.
    out.sliders.clear();
    sort_by_start_time(out.hit_objects);
    legacy_sort(out.hit_objects);
    out.mode = GameMode::Mania;
    out.is_convert = true;
    return out;
}

} // namespace pylo::mania::detail
