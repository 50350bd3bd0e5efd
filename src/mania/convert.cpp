#include "mania/convert.h"

namespace pylo::mania::detail {

double slider_duration(const Beatmap& map, const HitObject& h, CurveBuffers& bufs) {
    const Slider& slider = map.sliders[h.slider];
    Curve curve(slider.control_points, slider.expected_dist, bufs);
    double dist = curve.dist();
    const TimingPoint* tp = map.timing_point_at(h.start_time);
    double beat_len = tp != nullptr ? tp->beat_len : TimingPoint::kDefaultBeatLen;
    const DifficultyPoint* dp = map.difficulty_point_at(h.start_time);
    double slider_velocity = dp != nullptr ? dp->slider_velocity : DifficultyPoint::kDefaultSliderVelocity;
    double scoring_dist = 100.0 * map.slider_multiplier * slider_velocity;
    double velocity = scoring_dist / beat_len;
    return static_cast<double>(slider.span_count()) * dist / velocity;
}

Beatmap convert_to_mania(const Beatmap& map, std::uint32_t mods) {
    (void)mods;
    Beatmap out = map;
    out.mode = GameMode::Mania;
    out.is_convert = true;
    out.hit_objects.clear();
    return out;
}

}  // namespace pylo::mania::detail
