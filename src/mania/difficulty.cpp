// The osu!mania star rating: one strain skill over the notes, combining an individual strain per
// column with an overall strain, both decaying exponentially, and a bonus for holding other keys
// while a note is played. The hardest moment of every 400 ms section counts, weighted by 0.9^i
// from the hardest section down.

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "mania/calculator.h"
#include "mania/convert.h"
#include "mania/curve.h"
#include "mania/difficulty_internal.h"
#include "mania/mods.h"

namespace pylo::mania {

namespace detail {

namespace {

constexpr double kIndividualDecayBase = 0.125;
constexpr double kOverallDecayBase = 0.3;
constexpr double kReleaseThreshold = 30.0;
constexpr double kSectionLength = 400.0;
constexpr double kDecayWeight = 0.9;
constexpr double kStarScalingFactor = 0.018;

// IEEE minNum/maxNum (a NaN loses), like std::fmin/std::fmax but inlined in the hot loop.
inline double min_num(double a, double b) { return a < b || b != b ? a : b; }
inline double max_num(double a, double b) { return a > b || b != b ? a : b; }

double apply_decay(double value, double delta_time, double decay_base) {
    return value * std::pow(decay_base, delta_time / 1000.0);
}

// The note as the strain sees it.
struct Note {
    double start_time;
    double end_time;
    std::size_t column;
};

class StrainSkill {
  public:
    explicit StrainSkill(std::size_t columns)
        : start_times_(columns, 0.0), end_times_(columns, 0.0), individual_strains_(columns, 0.0) {}

    void reserve_sections(std::size_t n) { peaks_.reserve(n); }

    // One note with its times already divided by the clock rate; `prev_start` is the start of the
    // note before it (the previous difficulty object), or 0 for the first.
    void process(std::size_t idx, const Note& curr, double delta_time, double prev_start) {
        // The first note makes no strain, so sections begin at the second one.
        if (idx == 0) section_end_ = std::ceil(curr.start_time / kSectionLength) * kSectionLength;

        while (curr.start_time > section_end_) {
            peaks_.push_back(section_peak_);
            section_peak_ = initial_strain(section_end_, prev_start);
            section_end_ += kSectionLength;
        }

        // The strain decay base is 1 (1^t = 1): the current strain does not decay between notes.
        current_strain_ += strain_value_of(curr, delta_time);
        section_peak_ = max_num(current_strain_, section_peak_);
    }

    double difficulty_value() {
        peaks_.push_back(section_peak_);
        // Empty sections add nothing; leaving them out keeps the sort small.
        peaks_.erase(std::remove(peaks_.begin(), peaks_.end(), 0.0), peaks_.end());
        std::sort(peaks_.begin(), peaks_.end(), std::greater<>());
        double difficulty = 0.0;
        double weight = 1.0;
        for (double strain : peaks_) {
            difficulty += strain * weight;
            weight *= kDecayWeight;
        }
        return difficulty;
    }

  private:
    double initial_strain(double offset, double prev_start) const {
        return apply_decay(individual_strain_, offset - prev_start, kIndividualDecayBase) +
               apply_decay(overall_strain_, offset - prev_start, kOverallDecayBase);
    }

    double strain_value_of(const Note& curr, double delta_time) {
        double start_time = curr.start_time;
        double end_time = curr.end_time;
        std::size_t column = curr.column;
        bool is_overlapping = false;

        // The closest release to this note's (its own length at most).
        double closest_end_time = std::fabs(end_time - start_time);
        // A bonus for everything while another note is held.
        double hold_factor = 1.0;
        // A bonus for a hold note that must be released awkwardly.
        double hold_addition = 0.0;

        for (std::size_t i = 0; i < end_times_.size(); ++i) {
            // Overlapped: an earlier note is still held when this one starts and is released first.
            is_overlapping |= end_times_[i] > start_time + 1.0 && end_time > end_times_[i] + 1.0 &&
                              start_time > start_times_[i] + 1.0;
            if (end_times_[i] > end_time + 1.0 && start_time > start_times_[i] + 1.0) hold_factor = 1.25;
            closest_end_time = min_num(std::fabs(end_time - end_times_[i]), closest_end_time);
        }

        // Releasing several notes together is as easy as releasing one, so the addition fades
        // (a logistic curve, half at 30 ms) as the nearest other release gets closer.
        if (is_overlapping)
            hold_addition = 1.0 / (1.0 + std::exp(0.27 * (kReleaseThreshold - closest_end_time)));

        individual_strains_[column] =
            apply_decay(individual_strains_[column], start_time - start_times_[column], kIndividualDecayBase);
        individual_strains_[column] += 2.0 * hold_factor;

        // Within a chord the hardest column counts, whatever the order of its notes.
        individual_strain_ = delta_time <= 1.0 ? max_num(individual_strain_, individual_strains_[column])
                                               : individual_strains_[column];

        overall_strain_ = apply_decay(overall_strain_, delta_time, kOverallDecayBase);
        overall_strain_ += (1.0 + hold_addition) * hold_factor;

        start_times_[column] = start_time;
        end_times_[column] = end_time;

        // Relative to the current strain: a section's peak is its hardest single note.
        return individual_strain_ + overall_strain_ - current_strain_;
    }

    std::vector<double> start_times_;
    std::vector<double> end_times_;
    std::vector<double> individual_strains_;
    double individual_strain_ = 0.0;
    double overall_strain_ = 1.0;
    double current_strain_ = 0.0;
    double section_peak_ = 0.0;
    double section_end_ = 0.0;
    std::vector<double> peaks_;
};

} // namespace

Result<const Beatmap*> mania_map(const Beatmap& map, std::uint32_t mods, std::optional<Beatmap>& storage) {
    if (map.mode == GameMode::Mania) return &map;
    if (map.is_convert) return AppError::process("Cannot convert an already converted map");
    if (map.mode != GameMode::Osu) {
        return AppError::process(fmt::format("Cannot convert from {} to Mania", game_mode_name(map.mode)));
    }
    storage = convert_to_mania(map, mods);
    return &*storage;
}

DifficultyAttributes mania_difficulty(const Beatmap& map, std::uint32_t mods) {
    DifficultyAttributes attrs;
    attrs.clock_rate = clock_rate(mods);
    attrs.is_convert = map.is_convert;
    attrs.n_objects = static_cast<std::uint32_t>(map.hit_objects.size());

    // The key count; a decoded map's circle size is already within the game's 1 to 18 keys, and a
    // map built by hand is held to that range too.
    const float total_columns = std::clamp(std::fmax(std::nearbyint(map.cs), 1.0f), 1.0f, 18.0f);
    const double rate = attrs.clock_rate;
    CurveBuffers curve_bufs;

    auto note_of = [&](const HitObject& h) {
        Note note{h.start_time, h.start_time, mania_column(h.pos.x, total_columns)};
        attrs.max_combo += 1;
        double duration = 0.0;
        switch (h.kind) {
        case HitObjectKind::Circle:
            return note;
        case HitObjectKind::Slider:
            duration = slider_duration(map, h, curve_bufs);
            break;
        case HitObjectKind::Spinner:
        case HitObjectKind::Hold:
            duration = h.duration;
            break;
        }
        double ticks = duration / 100.0;
        attrs.max_combo += ticks >= 4294967295.0 ? 4294967295u
                           : ticks > 0.0         ? static_cast<std::uint32_t>(ticks)
                                                 : 0u;
        attrs.n_hold_notes += 1;
        note.end_time = h.start_time + duration;
        return note;
    };

    StrainSkill strain(static_cast<std::size_t>(total_columns));
    const std::vector<HitObject>& objects = map.hit_objects;
    if (!objects.empty()) {
        double span = (objects.back().start_time - objects.front().start_time) / rate;
        if (span > 0.0 && span < 1e9)
            strain.reserve_sections(static_cast<std::size_t>(span / kSectionLength) + 2);

        Note last = note_of(objects[0]);
        for (std::size_t i = 1; i < objects.size(); ++i) {
            Note base = note_of(objects[i]);
            Note curr{base.start_time / rate, base.end_time / rate, base.column};
            double delta_time = (base.start_time - last.start_time) / rate;
            double prev_start = i >= 2 ? last.start_time / rate : 0.0;
            strain.process(i - 1, curr, delta_time, prev_start);
            last = base;
        }
    }
    attrs.stars = strain.difficulty_value() * kStarScalingFactor;
    return attrs;
}

} // namespace detail

Result<DifficultyAttributes> calculate_difficulty(const Beatmap& map, std::uint32_t mods) {
    std::optional<Beatmap> converted;
    PYLO_TRY_ASSIGN(const Beatmap* mania, detail::mania_map(map, mods, converted));
    return detail::mania_difficulty(*mania, mods);
}

} // namespace pylo::mania
