/*
 * Answers which control point governs a moment and how long the breaks last together. The three
 * lookups share one binary search, which needs each point list sorted by time, and they return
 * pointers into the map's own vectors, valid until those vectors change.
 */
#include "mania/beatmap.h"

#include <algorithm>

namespace pylo::mania {

std::string_view game_mode_name(GameMode mode) {
    switch (mode) {
    case GameMode::Osu:
        return "Osu";
    case GameMode::Taiko:
        return "Taiko";
    case GameMode::Catch:
        return "Catch";
    case GameMode::Mania:
        return "Mania";
    }
    return "Osu";
}

namespace {

// Index of the last point whose time is not after `time`, or points.size() if there is none.
template <typename Point> std::size_t last_at_or_before(const std::vector<Point>& points, double time) {
    auto it = std::upper_bound(points.begin(), points.end(), time,
                               [](double t, const Point& p) { return t < p.time; });
    // With times 0, 100 and 200, a query for 100 finds the later point at index 2 and returns 1; a
    // query for -5 returns 3, meaning none.
    return it == points.begin() ? points.size() : static_cast<std::size_t>(it - points.begin()) - 1;
}

} // namespace

const TimingPoint* Beatmap::timing_point_at(double time) const {
    if (timing_points.empty()) return nullptr;
    std::size_t i = last_at_or_before(timing_points, time);
    // A time before the first point borrows that point.
    return &timing_points[i == timing_points.size() ? 0 : i];
}

const DifficultyPoint* Beatmap::difficulty_point_at(double time) const {
    std::size_t i = last_at_or_before(difficulty_points, time);
    return i == difficulty_points.size() ? nullptr : &difficulty_points[i];
}

const EffectPoint* Beatmap::effect_point_at(double time) const {
    std::size_t i = last_at_or_before(effect_points, time);
    return i == effect_points.size() ? nullptr : &effect_points[i];
}

double Beatmap::total_break_time() const {
    double total = 0.0;
    for (const BreakPeriod& b : breaks)
        total += b.end_time - b.start_time;
    return total;
}

} // namespace pylo::mania
