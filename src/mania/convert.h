#pragma once
// Conversion of an osu!standard map to osu!mania, as the game generates note patterns from
// circles, sliders and spinners. Internal.

#include <cstdint>

#include "mania/beatmap.h"
#include "mania/curve.h"

namespace pylo::mania::detail {

// The osu!mania map of an osu!standard `map`, for the raw mod bits `mods` (key mods choose the
// key count). The result has is_convert set.
Beatmap convert_to_mania(const Beatmap& map, std::uint32_t mods);

// How long a slider lasts: its path length over its velocity, times its spans.
double slider_duration(const Beatmap& map, const HitObject& h, CurveBuffers& bufs);

}  // namespace pylo::mania::detail
