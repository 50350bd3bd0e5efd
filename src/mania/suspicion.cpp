/*
 * Screens a map for extreme object counts, length, note density or slider values, and names the
 * first reason found. The constant-time checks on count and length come first, which also bounds
 * the per-object loops that follow. Those loops depend on the game mode and may stop early at a
 * dense spot or a red flag, while milder slider oddities are only tallied and judged at the end.
 * The checks rely on objects being ordered by start time, and they use map time, with no mod speed
 * applied.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "mania/calculator.h"

namespace pylo::mania {

namespace {

constexpr std::size_t kPer1s = 200;  // notes within one second
constexpr std::size_t kPer10s = 500; // notes within ten seconds
constexpr std::size_t kSliderCutoff = 128;

// Looks at the note per_1s places ahead instead of counting a window: with 200, notes i to i + 200
// starting less than 1000 ms apart means 201 notes in under a second. The size test comes first,
// so the index stays in range near the end of the map.
bool too_dense(const std::vector<HitObject>& objects, std::size_t i, std::size_t per_1s,
               std::size_t per_10s) {
    double t = objects[i].start_time;
    return (objects.size() > i + per_1s && objects[i + per_1s].start_time - t < 1000.0) ||
           (objects.size() > i + per_10s && objects[i + per_10s].start_time - t < 10000.0);
}

struct SliderTally {
    std::size_t repeats_beyond = 0;
    std::size_t positions_beyond = 0;

    std::optional<Suspicion> verdict() const {
        // Positions take precedence when both tallies are over. Exactly 128 sliders still pass;
        // the 129th tips it.
        if (positions_beyond > kSliderCutoff) return Suspicion::SliderPositions;
        if (repeats_beyond > kSliderCutoff) return Suspicion::SliderRepeats;
        return std::nullopt;
    }
};

// Counts a slider with absurd values; true for one that is absurd in both ways (a red flag).
bool tally_slider(const Beatmap& map, const HitObject& h, SliderTally& tally) {
    // h.slider is used as an index into map.sliders only after this check.
    if (h.kind != HitObjectKind::Slider) return false;
    // The coordinate limit is 131,072 while the playfield is 512x384.
    bool far_away = std::fabs(h.pos.x) > 10000.0f || std::fabs(h.pos.y) > 10000.0f;
    // The repeat limit is 9,000.
    if (map.sliders[h.slider].repeats > 1000) {
        if (far_away) return true;
        ++tally.repeats_beyond;
    } else if (far_away) {
        ++tally.positions_beyond;
    }
    return false;
}

} // namespace

std::optional<Suspicion> check_suspicion(const Beatmap& map) {
    const std::vector<HitObject>& objects = map.hit_objects;
    // osu!taiko's calculation is especially expensive for many objects.
    std::size_t max_objects = map.mode == GameMode::Taiko ? 30000 : 500000;
    if (objects.size() > max_objects) return Suspicion::ObjectCount;
    // 86,400,000 ms is 24 hours, measured between the first and last start times.
    if (objects.size() >= 2 && objects.back().start_time - objects.front().start_time > 86400000.0) {
        return Suspicion::Length;
    }

    SliderTally tally;
    switch (map.mode) {
    case GameMode::Osu:
        for (std::size_t i = 0; i < objects.size(); ++i) {
            // Density is tested before the slider at each index, so it is the reason given when
            // one object fails both.
            if (too_dense(objects, i, kPer1s, kPer10s)) return Suspicion::Density;
            if (tally_slider(map, objects[i], tally)) return Suspicion::RedFlag;
        }
        return tally.verdict();
    case GameMode::Taiko:
        for (std::size_t i = 0; i < objects.size(); ++i) {
            // Twice the usual limits: 400 notes ahead for one second, 1,000 for ten.
            if (too_dense(objects, i, 2 * kPer1s, 2 * kPer10s)) return Suspicion::Density;
        }
        return std::nullopt;
    case GameMode::Catch:
        // No density limit applies in this mode; only the sliders are examined.
        for (const HitObject& h : objects) {
            if (tally_slider(map, h, tally)) return Suspicion::RedFlag;
        }
        return tally.verdict();
    case GameMode::Mania: {
        // More keys allow more notes at once: the limits grow with the keys per hand.
        auto keys = map.cs > 0.0f ? static_cast<std::size_t>(map.cs) : std::size_t{0};
        // Seven keys give 7 / 2 = 3 per hand, so the limits are 600 and 1,500. The minimum of 1
        // keeps them from becoming zero for a one-key map or a circle size that is not positive.
        std::size_t keys_per_hand = std::max<std::size_t>(1, keys / 2);
        for (std::size_t i = 0; i < objects.size(); ++i) {
            if (too_dense(objects, i, kPer1s * keys_per_hand, kPer10s * keys_per_hand)) {
                return Suspicion::Density;
            }
        }
        return std::nullopt;
    }
    }
    return std::nullopt;
}

std::string_view suspicion_name(Suspicion suspicion) {
    switch (suspicion) {
    case Suspicion::Density:
        return "Density";
    case Suspicion::Length:
        return "Length";
    case Suspicion::ObjectCount:
        return "ObjectCount";
    case Suspicion::RedFlag:
        return "RedFlag";
    case Suspicion::SliderPositions:
        return "SliderPositions";
    case Suspicion::SliderRepeats:
        return "SliderRepeats";
    }
    // Reached only for a value outside the enumerators.
    return "RedFlag";
}

std::string suspicion_text(Suspicion suspicion) {
    return fmt::format("the map seems too suspicious for further calculation (reason={})",
                       suspicion_name(suspicion));
}

} // namespace pylo::mania
