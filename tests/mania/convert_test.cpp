// Converting osu!standard maps: object by object against the game's own expected conversion,
// and the reference calculator's published values for a converted map.

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mania/calculator.h"
#include "mania/convert.h"
#include "support/sandbox.h"

namespace pylo::mania {
namespace {

const std::string kOther = PYLO_FIXTURES_DIR "/osu/maps/other/";

Beatmap decoded_other(const std::string& name) {
    Result<Beatmap> map = decode_beatmap_file(kOther + name);
    EXPECT_TRUE(map.ok()) << name;
    return map.ok() ? std::move(map).value() : Beatmap{};
}

// Every original object yields the same notes (start, end, column) in the same order, and the
// random generator is in the same state after it.
TEST(ManiaConvert, MatchesTheGamesExpectedConversion) {
    Beatmap map = decoded_other("ppy_1450162_osu.osu");
    nlohmann::json expected =
        nlohmann::json::parse(testing::read_file(kOther + "ppy_1450162-expected-conversion.json"));
    const nlohmann::json& mappings = expected.at("Mappings");

    detail::ConvertTrace trace;
    Beatmap converted = detail::convert_to_mania(map, 0, &trace);
    const int columns = static_cast<int>(converted.cs);
    ASSERT_EQ(trace.mappings.size(), mappings.size());

    std::size_t notes = 0;
    for (std::size_t i = 0; i < mappings.size(); ++i) {
        const nlohmann::json& want = mappings[i];
        const detail::ConvertTrace::Mapping& got = trace.mappings[i];
        SCOPED_TRACE("object " + std::to_string(i) + " at " + std::to_string(got.start_time));
        EXPECT_EQ(got.start_time, want.at("StartTime").get<double>());
        EXPECT_EQ(got.x, want.at("RandomX").get<std::uint32_t>());
        EXPECT_EQ(got.y, want.at("RandomY").get<std::uint32_t>());
        EXPECT_EQ(got.z, want.at("RandomZ").get<std::uint32_t>());
        EXPECT_EQ(got.w, want.at("RandomW").get<std::uint32_t>());
        // Within one original object the game lists a slider's notes in its own order; compare
        // them as sets of (start, end, column).
        const nlohmann::json& objects = want.at("Objects");
        std::vector<std::tuple<double, double, int>> want_notes;
        for (const nlohmann::json& o : objects) {
            want_notes.emplace_back(o.at("StartTime").get<double>(), o.at("EndTime").get<double>(),
                                    o.at("Column").get<int>());
        }
        std::vector<std::tuple<double, double, int>> got_notes;
        for (const HitObject& h : got.objects) {
            got_notes.emplace_back(
                h.start_time, h.start_time + h.duration,
                static_cast<int>(detail::mania_column(h.pos.x, static_cast<float>(columns))));
        }
        std::sort(want_notes.begin(), want_notes.end());
        std::sort(got_notes.begin(), got_notes.end());
        EXPECT_EQ(got_notes, want_notes);
        notes += objects.size();
    }

    EXPECT_EQ(converted.mode, GameMode::Mania);
    EXPECT_TRUE(converted.is_convert);
    EXPECT_EQ(converted.hit_objects.size(), notes);
    ASSERT_EQ(notes, 442u);
}

// rosu-pp's own test values for its osu!standard fixture converted to osu!mania.
TEST(ManiaConvert, StarRatingOfAConvertedMap) {
    Beatmap map = decoded_other("rosu_2785319_osu.osu");
    ASSERT_EQ(map.mode, GameMode::Osu);
    const struct {
        std::uint32_t mods;
        double stars;
    } cases[] = {{0, 3.2033142085672255}, {64, 4.2934063021960185}};
    for (const auto& c : cases) {
        Result<DifficultyAttributes> attrs = calculate_difficulty(map, c.mods);
        ASSERT_TRUE(attrs.ok()) << c.mods;
        EXPECT_NEAR(attrs->stars, c.stars, 1e-6 * c.stars) << c.mods;
        EXPECT_EQ(attrs->n_objects, 1046u);
        EXPECT_EQ(attrs->n_hold_notes, 266u);
        EXPECT_EQ(attrs->max_combo, 1381u);
        EXPECT_TRUE(attrs->is_convert);
    }

    // A key mod chooses the key count of the conversion.
    Result<DifficultyAttributes> four_keys = calculate_difficulty(map, 1u << 15);
    ASSERT_TRUE(four_keys.ok());
    EXPECT_NE(four_keys->stars, calculate_difficulty(map, 0)->stars);
    Result<PerformanceAttributes> perf = calculate_performance(map, 0, JudgementCounts{});
    ASSERT_TRUE(perf.ok());
    EXPECT_GT(perf->pp, 0.0);
}

} // namespace
} // namespace pylo::mania
