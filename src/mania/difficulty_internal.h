#pragma once
// Shared steps of the difficulty and performance calculations. Internal.

#include <cstdint>
#include <optional>

#include "mania/calculator.h"

namespace pylo::mania::detail {

// The osu!mania map to calculate on: `map` itself, or its conversion (kept in `storage`), or the
// error for a mode that cannot be converted.
Result<const Beatmap*> mania_map(const Beatmap& map, std::uint32_t mods, std::optional<Beatmap>& storage);

// The star rating of an osu!mania map.
DifficultyAttributes mania_difficulty(const Beatmap& mania, std::uint32_t mods);

} // namespace pylo::mania::detail
