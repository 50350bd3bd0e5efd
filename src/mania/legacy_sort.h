#pragma once
// Orderings of hit objects by start time. Internal to the decoder and the conversion.

#include <vector>

#include "mania/beatmap.h"

namespace pylo::mania::detail {

// Stable sort by start time, -0 before +0 (a total order on the times).
void sort_by_start_time(std::vector<HitObject>& objects);

// osu!stable's own sort of osu!mania objects: an introspective quicksort that is not stable, so
// objects with equal start times end up in the order the game plays them in. The calculation
// processes simultaneous notes in this order, which slightly affects the star rating.
void legacy_sort(std::vector<HitObject>& objects);

} // namespace pylo::mania::detail
