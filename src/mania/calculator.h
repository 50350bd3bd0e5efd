#pragma once
// Our osu!mania calculator: a beatmap decoder, a plausibility check and the star rating and
// performance points of the game's current osu!mania rules, as in osu!stable's scoring (a hold
// note is one judgement).
//
// Use in this order: decode the file, check it, then calculate. Every function is a pure
// computation on its arguments (the decoder also reads the file) and may run on any thread at
// once; nothing is cached between calls.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mania/beatmap.h"
#include "base/error.h"

namespace pylo::mania {

// The calculator's name in messages.
inline constexpr std::string_view kCalculatorName = "pylo-mania";

// Decodes the `.osu` file at `path`. The file is opened read-only without locking it, so other
// programs may read, write or delete it meanwhile, and is read through an 8 KiB buffer. Lines that
// do not parse are skipped, as the game does; only a file that cannot be opened or read fails,
// with AppError::process(<text>).
Result<Beatmap> decode_beatmap_file(const std::filesystem::path& path);

// Decodes `.osu` content held in memory (UTF-8 with or without byte-order mark, or UTF-16 with
// one; CRLF or LF line ends).
Result<Beatmap> decode_beatmap(std::string_view bytes);

// A reason why a beatmap is rejected before the (possibly expensive) calculation.
enum class Suspicion { Density, Length, ObjectCount, RedFlag, SliderPositions, SliderRepeats };

// Finds implausible maps: more than 500,000 objects (30,000 for osu!taiko), more than 24 hours from
// the first object to the last, notes too dense, or too many absurd sliders.
std::optional<Suspicion> check_suspicion(const Beatmap& map);

// "Density", "Length", ...
std::string_view suspicion_name(Suspicion suspicion);
// "the map seems too suspicious for further calculation (reason=Density)"
std::string suspicion_text(Suspicion suspicion);

// The six judgement counts of an osu!stable osu!mania score.
struct JudgementCounts {
    std::uint32_t n320 = 0; // MAX
    std::uint32_t n300 = 0;
    std::uint32_t n200 = 0;
    std::uint32_t n100 = 0;
    std::uint32_t n50 = 0;
    std::uint32_t misses = 0;
};

struct DifficultyAttributes {
    double stars = 0.0;
    std::uint32_t n_objects = 0; // notes, a hold note counting once
    std::uint32_t n_hold_notes = 0;
    std::uint32_t max_combo = 0; // osu!stable's, hold ticks included
    double clock_rate = 1.0;     // 1.5 with DT (NC sets DT's bit too), 0.75 with HT
    bool is_convert = false;
};

struct PerformanceAttributes {
    DifficultyAttributes difficulty;
    double pp = 0.0;
    double pp_difficulty = 0.0; // before the NF and EZ multipliers
    JudgementCounts counts;     // the counts used, after filling up with MAX judgements
};

// Star rating for the raw osu!stable mod bits `mods`. Fails with AppError::process(<text>) when
// the map's mode cannot be converted to osu!mania ("Cannot convert from Taiko to Mania").
Result<DifficultyAttributes> calculate_difficulty(const Beatmap& map, std::uint32_t mods);

// Performance points of a score. Counts are capped at the note count; when they add up to less,
// the rest count as MAX judgements (all zero gives the value of a perfect score). Calculates the
// star rating (and the conversion) first, as calculate_difficulty does.
Result<PerformanceAttributes> calculate_performance(const Beatmap& map, std::uint32_t mods,
                                                    JudgementCounts counts);

// The same from the star rating that calculate_difficulty gave for this map and these `mods`
// (which it must have been: the attributes carry no trace of the map), so that a caller needing
// both the star rating and the PP pays for the rating once. Cannot fail: every failure of the
// calculation is one of the rating's.
PerformanceAttributes calculate_performance(const DifficultyAttributes& difficulty, std::uint32_t mods,
                                            JudgementCounts counts);

} // namespace pylo::mania
