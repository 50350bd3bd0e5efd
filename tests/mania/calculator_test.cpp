// The plausibility check, the modes that cannot be converted, and how mods and counts reach the
// calculation.

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "mania/calculator.h"

namespace pylo::mania {
namespace {

// The macro must expand to a string literal, since it is joined to the text after it at compile
// time.
const std::string kMaps = PYLO_FIXTURES_DIR "/osu/maps/";

// An ASSERT cannot be used in a function that returns a value. A map that fails to decode is
// therefore recorded as a failure and replaced by an empty one, so value() is never called on an
// error.
Beatmap decoded(const std::string& relative) {
    Result<Beatmap> map = decode_beatmap_file(kMaps + relative);
    EXPECT_TRUE(map.ok()) << relative;
    return map.ok() ? std::move(map).value() : Beatmap{};
}

// `count` notes, `step` ms apart, on a `keys`-key osu!mania map.
Beatmap mania_notes(std::size_t count, double step, float keys = 4.0f) {
    Beatmap map;
    map.mode = GameMode::Mania;
    map.cs = keys;
    for (std::size_t i = 0; i < count; ++i) {
        HitObject h;
        // The positions cycle through 64, 192, 320 and 448, the middles of four columns of 128
        // each; note 5, for example, lands at 192.
        h.pos.x = static_cast<float>((i % 4) * 128 + 64);
        // Multiplying avoids the rounding errors that repeated adding would pile up. At a step of
        // 5.0, note 200 starts at exactly 1000 ms, which the cases at a limit depend on.
        h.start_time = static_cast<double>(i) * step;
        map.hit_objects.push_back(h);
    }
    return map;
}

// An osu!standard map with `count` sliders, of `repeats` repeats each, at (x, 192).
Beatmap osu_sliders(std::size_t count, std::uint32_t repeats, float x) {
    Beatmap map;
    map.mode = GameMode::Osu;
    for (std::size_t i = 0; i < count; ++i) {
        Slider slider;
        slider.repeats = repeats;
        // A straight path of 100 units; only the first point carries a curve type.
        slider.control_points = {PathControlPoint{Pos{0, 0}, PathType{SplineType::Linear, 0}},
                                 PathControlPoint{Pos{100, 0}, std::nullopt}};
        HitObject h;
        h.kind = HitObjectKind::Slider;
        h.pos = Pos{x, 192.0f};
        // One second between sliders keeps the length and density limits far away.
        h.start_time = 1000.0 * static_cast<double>(i);
        // Taken before the push_back below, when the size equals the index the new slider is about
        // to get. Swapping the two would make the object point one past its slider.
        h.slider = static_cast<std::uint32_t>(map.sliders.size());
        map.sliders.push_back(slider);
        map.hit_objects.push_back(h);
    }
    return map;
}

TEST(ManiaSuspicion, FixtureMapsPass) {
    for (const char* name :
         {"mania/rebirth_7k_ln_largest.osu", "mania/luminal_4k_long.osu", "other/rosu_2785319_osu.osu",
          "other/rosu_1028484_taiko.osu", "other/rosu_2118524_catch.osu"}) {
        EXPECT_FALSE(check_suspicion(decoded(name)).has_value()) << name;
    }
}

// Places maps on either side of each limit. A map should break just the limit under test, since
// only one finding is returned.
TEST(ManiaSuspicion, EachFindingAtItsLimit) {
    // At one note a second the last one starts at 30,000 s, a little over eight hours, so neither
    // length nor density can be the reason.
    Beatmap taiko_many = mania_notes(30001, 1000.0);
    taiko_many.mode = GameMode::Taiko;
    Beatmap taiko_limit = mania_notes(30000, 1000.0);
    taiko_limit.mode = GameMode::Taiko;
    // 24 × 60 × 60 × 1000 = 86,400,000 ms between the first and the last note; the next map has
    // one millisecond more.
    Beatmap day = mania_notes(2, 86400000.0);
    Beatmap over_a_day = mania_notes(2, 86400001.0);
    // A single slider that is both too far away and repeated too often is enough; either fault
    // alone is tolerated on up to 128 sliders.
    Beatmap red_flag = osu_sliders(1, 1001, 10001.0f);

    // A window is too dense when one note more than the limit fits strictly inside it. 201 notes
    // at 5.0 ms span 200 × 5.0 = 1000 ms and pass, while at 4.99 ms they span 998 ms and fail.
    // Likewise 1001 notes at 10.0 ms span exactly ten seconds, and at 9.99 ms only 9990 ms. The
    // 500,000 notes at 30 ms last about 4.2 hours at some 33 a second, so only their number
    // matters.
    const struct {
        const char* name;
        Beatmap map;
        std::optional<Suspicion> expected;
    } cases[] = {
        {"500,000 objects", mania_notes(500000, 30.0), std::nullopt},
        {"500,001 objects", mania_notes(500001, 30.0), Suspicion::ObjectCount},
        {"osu!taiko: 30,000 objects", std::move(taiko_limit), std::nullopt},
        {"osu!taiko: 30,001 objects", std::move(taiko_many), Suspicion::ObjectCount},
        {"exactly 24 h", std::move(day), std::nullopt},
        {"24 h and 1 ms", std::move(over_a_day), Suspicion::Length},
        // 200 notes a second or 500 in ten seconds per key of a hand: 1K and 2K have one key ...
        {"2K: 201 notes over 1 s", mania_notes(201, 5.0, 2.0f), std::nullopt},
        {"2K: 201 notes within 1 s", mania_notes(201, 4.99, 2.0f), Suspicion::Density},
        {"2K: 501 notes within 10 s", mania_notes(501, 19.99, 2.0f), Suspicion::Density},
        // ... 4K two ...
        {"4K: 401 notes over 1 s", mania_notes(401, 2.5), std::nullopt},
        {"4K: 401 notes within 1 s", mania_notes(401, 2.49), Suspicion::Density},
        {"4K: 1001 notes over 10 s", mania_notes(1001, 10.0), std::nullopt},
        {"4K: 1001 notes within 10 s", mania_notes(1001, 9.99), Suspicion::Density},
        // ... and 7K three.
        {"7K: 601 notes over 1 s", mania_notes(601, 1000.0 / 600.0, 7.0f), std::nullopt},
        {"7K: 601 notes within 1 s", mania_notes(601, 1000.0 / 601.0, 7.0f), Suspicion::Density},
        {"slider far away with absurd repeats", std::move(red_flag), Suspicion::RedFlag},
        {"128 sliders far away", osu_sliders(128, 0, 10001.0f), std::nullopt},
        {"129 sliders far away", osu_sliders(129, 0, -10001.0f), Suspicion::SliderPositions},
        {"129 sliders with 1,000 repeats", osu_sliders(129, 1000, 100.0f), std::nullopt},
        {"129 sliders with 1,001 repeats", osu_sliders(129, 1001, 100.0f), Suspicion::SliderRepeats},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_suspicion(c.map), c.expected) << c.name;
    }

    // osu!mania calculations do not look at slider values.
    Beatmap mania_sliders = osu_sliders(300, 5000, 20000.0f);
    // As an osu!standard map this would break the slider limits many times over; only the mode is
    // changed.
    mania_sliders.mode = GameMode::Mania;
    EXPECT_FALSE(check_suspicion(mania_sliders).has_value());
}

// The whole sentence is compared, so a new wording or a renamed reason fails here.
TEST(ManiaSuspicion, DisplayTexts) {
    const std::pair<Suspicion, const char*> cases[] = {
        {Suspicion::Density, "Density"},
        {Suspicion::Length, "Length"},
        {Suspicion::ObjectCount, "ObjectCount"},
        {Suspicion::RedFlag, "RedFlag"},
        {Suspicion::SliderPositions, "SliderPositions"},
        {Suspicion::SliderRepeats, "SliderRepeats"},
    };
    for (const auto& [finding, name] : cases) {
        EXPECT_EQ(suspicion_text(finding),
                  std::string("the map seems too suspicious for further calculation (reason=") + name + ")");
    }
}

// Both entry points must refuse these modes with the same error, returned as a Result.
TEST(ManiaCalculator, TaikoAndCatchCannotBeConverted) {
    const std::pair<const char*, const char*> cases[] = {
        {"other/rosu_1028484_taiko.osu", "Cannot convert from Taiko to Mania"},
        {"other/rosu_2118524_catch.osu", "Cannot convert from Catch to Mania"},
    };
    for (const auto& [file, text] : cases) {
        Beatmap map = decoded(file);
        Result<DifficultyAttributes> difficulty = calculate_difficulty(map, 0);
        ASSERT_FALSE(difficulty.ok()) << file;
        EXPECT_EQ(difficulty.error(), AppError::process(text));
        Result<PerformanceAttributes> performance = calculate_performance(map, 0, JudgementCounts{});
        ASSERT_FALSE(performance.ok()) << file;
        EXPECT_EQ(performance.error(), AppError::process(text));
    }

    // A native osu!mania map is relabelled so that it asks for a conversion while claiming to have
    // had one. The claim must be enough to stop the calculation.
    Beatmap converted = decoded("mania/pi_4k.osu");
    converted.mode = GameMode::Osu;
    converted.is_convert = true;
    Result<DifficultyAttributes> twice = calculate_difficulty(converted, 0);
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error(), AppError::process("Cannot convert an already converted map"));
}

// osu!stable writes Nightcore as its own bit plus DT's; the raw bits give DT's speed.
TEST(ManiaCalculator, ClockRateFollowsTheRawModBits) {
    Beatmap map = decoded("mania/kamah_4k_ln.osu");
    const double dt_stars = calculate_difficulty(map, 64)->stars;
    const struct {
        std::uint32_t mods;
        double clock_rate;
    } cases[] = {{0, 1.0}, {64, 1.5}, {512 | 64, 1.5}, {256, 0.75}, {1 | 8 | 16 | 1073741824, 1.0}};
    // Bit 64 gives 1.5 with or without 512, and 256 gives 0.75; the bits in the last case leave
    // the speed alone. These rates are exact in binary, so they can be compared without a
    // tolerance.
    for (const auto& c : cases) {
        Result<DifficultyAttributes> attrs = calculate_difficulty(map, c.mods);
        ASSERT_TRUE(attrs.ok());
        EXPECT_EQ(attrs->clock_rate, c.clock_rate) << c.mods;
    }
    // Equal star ratings show that the extra bits change nothing beyond the clock rate, neither
    // 512 next to 64 nor the four bits without a speed.
    EXPECT_EQ(calculate_difficulty(map, 512 | 64)->stars, dt_stars);
    EXPECT_EQ(calculate_difficulty(map, 1 | 8 | 16 | 1073741824)->stars, calculate_difficulty(map, 0)->stars);
}

TEST(ManiaCalculator, NoFailAndEasyScaleThePerformance) {
    Beatmap map = decoded("mania/kamah_4k_ln.osu");
    // The order is n320, n300, then the lower judgements down to n50, with the misses last.
    const JudgementCounts counts{2357, 1103, 147, 36, 18, 18};
    const double nomod = calculate_performance(map, 0, counts)->pp;
    // The factors multiply: bit 1 gives 0.75, bit 2 gives 0.5, and both together 0.75 × 0.5 =
    // 0.375. The last bit has no effect.
    const std::pair<std::uint32_t, double> cases[] = {{1, 0.75}, {2, 0.5}, {3, 0.375}, {1073741824, 1.0}};
    for (const auto& [mods, factor] : cases) {
        Result<PerformanceAttributes> perf = calculate_performance(map, mods, counts);
        ASSERT_TRUE(perf.ok());
        // Allows for a few units of rounding, as the product may be formed in another order inside
        // the calculation.
        EXPECT_DOUBLE_EQ(perf->pp, nomod * factor) << mods;
        // The difficulty part stays at its value without mods, so the factor applies to the total
        // only.
        EXPECT_DOUBLE_EQ(perf->pp_difficulty, nomod) << mods;
    }
}

TEST(ManiaCalculator, PerformanceFromAGivenStarRatingIsTheSame) {
    struct Case {
        const char* map;
        std::uint32_t mods;
    };
    // osu!mania maps with and without mods, and a conversion (which the rating carries out).
    const Case cases[] = {{"mania/kamah_4k_ln.osu", 0},  {"mania/kamah_4k_ln.osu", 64 | 1},
                          {"mania/pi_4k.osu", 256 | 2},   {"other/rosu_2785319_osu.osu", 0},
                          {"other/rosu_2785319_osu.osu", 64}};
    // No counts, which are filled up with the best judgement; ordinary counts; and a number of
    // misses far beyond any of these maps. The capping must come out alike on both paths.
    const JudgementCounts counts[] = {{}, {2357, 1103, 147, 36, 18, 18}, {0, 0, 0, 0, 0, 4294967295u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.map) + " mods " + std::to_string(c.mods));
        const Beatmap map = decoded(c.map);
        const Result<DifficultyAttributes> difficulty = calculate_difficulty(map, c.mods);
        ASSERT_TRUE(difficulty.ok());
        for (const JudgementCounts& k : counts) {
            const Result<PerformanceAttributes> whole = calculate_performance(map, c.mods, k);
            ASSERT_TRUE(whole.ok());
            // This overload gets no map, so the number of objects has to come from the rating. It
            // returns a plain value because a conversion that could fail has already taken place.
            const PerformanceAttributes given = calculate_performance(*difficulty, c.mods, k);
            // Exact equality is intended: both paths have to do the same arithmetic on the same
            // rating.
            EXPECT_EQ(given.pp, whole->pp);
            EXPECT_EQ(given.pp_difficulty, whole->pp_difficulty);
            EXPECT_EQ(given.difficulty.stars, whole->difficulty.stars);
            EXPECT_EQ(given.difficulty.n_objects, whole->difficulty.n_objects);
            EXPECT_EQ(given.counts.n320, whole->counts.n320);
            EXPECT_EQ(given.counts.misses, whole->counts.misses);
        }
    }
}

// Checks that the counts are fitted to the number of notes before they are used, whether they add
// up to too few or too many.
TEST(ManiaCalculator, CountsAreCappedAndFilledUpWithMax) {
    Beatmap map = decoded("mania/pi_4k.osu"); // 61 notes
    const double perfect = calculate_performance(map, 0, JudgementCounts{61, 0, 0, 0, 0, 0})->pp;

    Result<PerformanceAttributes> zeros = calculate_performance(map, 0, JudgementCounts{});
    ASSERT_TRUE(zeros.ok());
    // With nothing recorded, all 61 places are filled with n320, so the result equals a perfect
    // play.
    EXPECT_EQ(zeros->pp, perfect);
    EXPECT_EQ(zeros->counts.n320, 61u);

    Result<PerformanceAttributes> partial = calculate_performance(map, 0, JudgementCounts{0, 10, 0, 0, 0, 1});
    ASSERT_TRUE(partial.ok());
    // 61 notes less 10 and 1 recorded leaves 50, which are counted as n320.
    EXPECT_EQ(partial->counts.n320, 50u);
    EXPECT_EQ(partial->counts.n300, 10u);

    // Counts far beyond the map (a clamped 4,294,967,295 from a broken replay) do not overflow.
    Result<PerformanceAttributes> all_missed =
        calculate_performance(map, 0, JudgementCounts{0, 0, 0, 0, 0, 4294967295u});
    ASSERT_TRUE(all_missed.ok());
    EXPECT_EQ(all_missed->counts.misses, 61u);
    EXPECT_EQ(all_missed->pp, 0.0);
    // Only the first count is given and the rest are zero, so it is cut down to 61 and again
    // equals a perfect play.
    Result<PerformanceAttributes> huge_max = calculate_performance(map, 0, JudgementCounts{4294967295u});
    ASSERT_TRUE(huge_max.ok());
    EXPECT_EQ(huge_max->pp, perfect);
    // The five counts together exceed 32 bits, so a plain 32-bit sum would wrap around. n50
    // receives all 61 places and leaves none for the better judgements, so the poorer ones are
    // served first.
    Result<PerformanceAttributes> huge_all = calculate_performance(
        map, 0, JudgementCounts{4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u, 0});
    ASSERT_TRUE(huge_all.ok());
    EXPECT_EQ(huge_all->counts.n50, 61u);
    EXPECT_TRUE(std::isfinite(huge_all->pp));
}

// With no notes, any ratio taken over their number would be 0/0. The checks for 0.0 would also
// catch a NaN, which equals nothing.
TEST(ManiaCalculator, EmptyMapIsWorthNothing) {
    Beatmap map;
    map.mode = GameMode::Mania;
    map.cs = 4.0f;
    Result<PerformanceAttributes> perf = calculate_performance(map, 0, JudgementCounts{});
    ASSERT_TRUE(perf.ok());
    EXPECT_EQ(perf->difficulty.stars, 0.0);
    EXPECT_EQ(perf->difficulty.n_objects, 0u);
    EXPECT_EQ(perf->pp, 0.0);
}

} // namespace
} // namespace pylo::mania
