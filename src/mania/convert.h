#pragma once
// Conversion of an osu!standard map to osu!mania, as the game generates note patterns from
// circles, sliders and spinners with its seeded random generator. Internal.

#include <cstdint>
#include <vector>

#include "mania/beatmap.h"
#include "mania/curve.h"

namespace pylo::mania::detail {

// What the conversion made of each original object, for checking it against the game's own
// conversion: the notes in the order generated and the random generator's state afterwards.
struct ConvertTrace {
    struct Mapping {
        double start_time = 0.0;
        std::vector<HitObject> objects;
        std::uint32_t x = 0, y = 0, z = 0, w = 0;
    };
    std::vector<Mapping> mappings;
};

// The osu!mania map of an osu!standard `map`, for the raw mod bits `mods` (a key mod chooses the
// key count). The result has is_convert set. `trace`, when given, receives every step.
Beatmap convert_to_mania(const Beatmap& map, std::uint32_t mods, ConvertTrace* trace = nullptr);

// The osu!mania column of an object at `x` on a map with `total_columns` keys.
std::size_t mania_column(float x, float total_columns);

// How long a slider lasts: its path length over its velocity, times its spans.
double slider_duration(const Beatmap& map, const HitObject& h, CurveBuffers& bufs);

} // namespace pylo::mania::detail
