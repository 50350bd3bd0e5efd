/*
 * Checks the PP that compute_replay_pp gives for a replay on a beatmap file, and the exact error
 * text when it gives none. Replays are read from fixture files or built from counts and read back;
 * beatmaps are fixtures or text generated into a sandbox. Both go to the calculator together, and
 * the result ends either in a comparison with a reference value or in a check of the error's kind
 * and message.
 */
#include "osu/replay_pp.h"

#include "osu/osr_replay.h"

#include "osu_files.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace pylo {
namespace {

namespace stdfs = std::filesystem;
using testing::osu_fixture;

// Only the path is filled in; the other fields keep their defaults, so these tests also show that
// the calculation manages with the path alone.
BeatmapInfo beatmap_at(const stdfs::path& path) {
    BeatmapInfo info;
    info.osu_path = path;
    return info;
}

// ASSERT macros cannot be used in a function that returns a value. A failed read is therefore
// recorded with EXPECT, and an empty replay lets the caller go on.
OsrReplay fixture_replay(const char* relative) {
    Result<OsrReplay> replay = read_osr_replay(osu_fixture(relative));
    EXPECT_TRUE(replay.ok()) << relative;
    return replay.ok() ? *replay : OsrReplay{};
}

// A replay with the given counts, read back through the replay reader.
OsrReplay replay_with(std::int16_t geki, std::int16_t n300, std::int16_t katu, std::int16_t n100,
                      std::int16_t n50, std::int16_t miss, std::uint32_t mods = 0) {
    // The count parameters are signed 16-bit, so a caller passes -1 to get the stored bits of
    // 65535.
    testing::ReplaySpec spec;
    spec.geki = geki;
    spec.n300 = n300;
    spec.katu = katu;
    spec.n100 = n100;
    spec.n50 = n50;
    spec.miss = miss;
    spec.mods = mods;
    Result<OsrReplay> replay = parse_osr_replay(testing::build_replay(spec).data());
    EXPECT_TRUE(replay.ok());
    return replay.ok() ? *replay : OsrReplay{};
}

// On failure the error text is recorded and -1.0 comes back. The references here are all positive,
// so the comparison that follows fails as well.
double expect_pp(const OsrReplay& replay, const BeatmapInfo& beatmap) {
    Result<double> pp = compute_replay_pp(replay, beatmap);
    EXPECT_TRUE(pp.ok()) << (pp.ok() ? "" : pp.error().display());
    return pp.ok() ? *pp : -1.0;
}

// The tolerance is relative: a reference of 306.855 allows a difference of about 0.0003, while a
// reference of 0 would demand an exact match.
void expect_near_reference(double actual, double reference) {
    EXPECT_NEAR(actual, reference, std::abs(reference) * 1e-6);
}

// The ASSERT leaves this helper when the result holds a value, so error() is read only from a
// failed result.
void expect_process_error(const Result<double>& r, const std::string& message) {
    ASSERT_FALSE(r.ok()) << "expected: " << message;
    EXPECT_EQ(r.error().kind(), AppError::Kind::Process);
    EXPECT_EQ(r.error().message(), message);
}

TEST(ReplayPp, FixtureReplaysOnTheirBeatmapsMatchTheReference) {
    const struct {
        const char* replay;
        const char* map;
        double pp;
    } cases[] = {
        {"replays/mania/pi__lxLucasxl.osr", "maps/mania/pi_4k.osu", 6.440324953397504},
        {"replays/mania/kamah__SillyFangirl.osr", "maps/mania/kamah_4k_ln.osu", 306.8552705091675},
        {"replays/mania/chrono__Evening.osr", "maps/mania/chrono_7k.osu", 332.6527325655825},
        {"replays/mania/magicvlgirl__Yana_Feiya_SDPFMR.osr", "maps/mania/magicvlgirl_4k.osu",
         227.5039556790556},
        {"replays/mania/aegleseeker__533978173_MR.osr", "maps/mania/aegleseeker_7k_ln.osu",
         1037.8423369897152},
    };
    for (const auto& c : cases) {
        // Names the replay in failures raised inside the shared helpers, whose own line numbers
        // would not tell which row failed.
        SCOPED_TRACE(c.replay);
        expect_near_reference(expect_pp(fixture_replay(c.replay), beatmap_at(osu_fixture(c.map))), c.pp);
    }
}

TEST(ReplayPp, ACountStoredAs65535ReachesTheCalculatorAsZero) {
    // 65535 in the file reads as -1; the reference row 41/18/2/0/0/0 is the score meant.
    const OsrReplay replay = replay_with(41, 18, 2, -1, -1, -1);
    // Guards the premise: if the reader did not deliver a negative count, the checks below would
    // pass without testing the clamp.
    ASSERT_EQ(replay.n100, -1);
    // The counts change names on the way: geki becomes n320 and katu becomes n200. Negative counts
    // become 0 instead of wrapping to huge unsigned values.
    const mania::JudgementCounts counts = replay_judgement_counts(replay);
    EXPECT_EQ(counts.n320, 41u);
    EXPECT_EQ(counts.n300, 18u);
    EXPECT_EQ(counts.n200, 2u);
    EXPECT_EQ(counts.n100, 0u);
    EXPECT_EQ(counts.n50, 0u);
    EXPECT_EQ(counts.misses, 0u);
    expect_near_reference(expect_pp(replay, beatmap_at(osu_fixture("maps/mania/pi_4k.osu"))),
                          5.450520913428626);

    // The replay fields are wider than the calculator's counts, so both ends need clamping. A
    // plain 32-bit cast would turn 5'000'000'000 into 705'032'704; the expected result is the
    // largest 32-bit value instead.
    OsrReplay huge;
    huge.geki = 5'000'000'000;
    huge.miss = -5'000'000'000;
    EXPECT_EQ(replay_judgement_counts(huge).n320, 4'294'967'295u);
    EXPECT_EQ(replay_judgement_counts(huge).misses, 0u);
}

TEST(ReplayPp, NightcorePassesItsRawBitsAndPlaysAtDoubleTimeSpeed) {
    const BeatmapInfo map = beatmap_at(osu_fixture("maps/mania/rosu_1638954_4k.osu"));
    constexpr std::uint32_t kDoubleTime = 64, kNightcore = 512;
    // Both replays have the same counts, so the mod bits, 512 | 64 = 576 in the second, are the
    // only cause of the different PP.
    const double nomod = expect_pp(replay_with(384, 178, 23, 5, 2, 2), map);
    const double nightcore = expect_pp(replay_with(384, 178, 23, 5, 2, 2, kNightcore | kDoubleTime), map);
    expect_near_reference(nomod, 83.63341601763126);
    expect_near_reference(nightcore, 172.39681803183086); // the reference's DT row
}

TEST(ReplayPp, ADeletedBeatmapFileFailsTheDecoding) {
    testing::Sandbox sandbox;
    // Copying and then deleting leaves a path whose folder exists, so opening fails on the file
    // itself. The path is part of the expected message, as is the system's text for a missing
    // file.
    const stdfs::path path = sandbox.path("gone.osu");
    stdfs::copy_file(osu_fixture("maps/mania/pi_4k.osu"), path);
    stdfs::remove(path);
    expect_process_error(compute_replay_pp(replay_with(61, 0, 0, 0, 0, 0), beatmap_at(path)),
                         "PP unavailable: failed to parse beatmap for pylo-mania (cannot open " +
                             path.string() + ": No such file or directory)");
}

TEST(ReplayPp, AModeThatCannotBeConvertedFailsTheCalculation) {
    // The message lacks the "failed to parse beatmap" part of the previous test: these files
    // decode, and the failure comes from converting their mode.
    expect_process_error(compute_replay_pp(replay_with(1, 0, 0, 0, 0, 0),
                                           beatmap_at(osu_fixture("maps/other/rosu_1028484_taiko.osu"))),
                         "PP unavailable: Cannot convert from Taiko to Mania");
    expect_process_error(compute_replay_pp(replay_with(1, 0, 0, 0, 0, 0),
                                           beatmap_at(osu_fixture("maps/other/rosu_2118524_catch.osu"))),
                         "PP unavailable: Cannot convert from Catch to Mania");
}

// A beatmap file of `mode` with the given [HitObjects] lines.
std::string osu_file(int mode, const std::string& hit_objects) {
    // The hit objects come last so that the caller's lines can simply be appended. For mania,
    // CircleSize is the number of keys, which matches the four columns used by mania_notes.
    return "osu file format v14\r\n\r\n[General]\r\nMode: " + std::to_string(mode) +
           "\r\n\r\n[Difficulty]\r\nHPDrainRate:8\r\nCircleSize:4\r\nOverallDifficulty:8\r\nApproachRate:"
           "9\r\n"
           "SliderMultiplier:1.4\r\nSliderTickRate:1\r\n\r\n[TimingPoints]\r\n0,500,4,2,0,100,1,0\r\n\r\n"
           "[HitObjects]\r\n" +
           hit_objects;
}

// `count` osu!mania notes `step` ms apart.
std::string mania_notes(std::size_t count, long long step) {
    std::string lines;
    // The x positions cycle through 64, 192, 320 and 448, the centres of four columns on a 512
    // wide field. Note i starts at i * step ms.
    for (std::size_t i = 0; i < count; ++i)
        lines += std::to_string((i % 4) * 128 + 64) + ",192," +
                 std::to_string(static_cast<long long>(i) * step) + ",1,0,0:0:0:0:\r\n";
    return lines;
}

// `count` osu!standard sliders at (x, 192), each with `slides` slides.
std::string sliders(std::size_t count, int x, int slides) {
    std::string lines;
    // The sliders start 1000 ms apart and run straight from x to x + 100, so x = -10001 ends at
    // -9901.
    for (std::size_t i = 0; i < count; ++i)
        lines += std::to_string(x) + ",192," + std::to_string(1000 * i) + ",2,0,L|" +
                 std::to_string(x + 100) + ":192," + std::to_string(slides) + ",100\r\n";
    return lines;
}

TEST(ReplayPp, EachPlausibilityFindingReachesTheErrorText) {
    testing::Sandbox sandbox;
    // Each file must lead to its own reason and no other. The 500'001 notes at 30 ms span
    // 15'000'000 ms, far less than the 86'400'001 ms of the Length row. RedFlag combines a far
    // position with many slides in one slider, while the last two rows use 129 sliders with one of
    // these traits each.
    const struct {
        const char* reason;
        std::string content;
    } cases[] = {
        {"Density", osu_file(3, mania_notes(401, 2))},
        {"Length", osu_file(3, mania_notes(2, 86'400'001))},
        {"ObjectCount", osu_file(3, mania_notes(500'001, 30))},
        {"RedFlag", osu_file(0, sliders(1, 10001, 1002))},
        {"SliderPositions", osu_file(0, sliders(129, -10001, 1))},
        {"SliderRepeats", osu_file(0, sliders(129, 100, 1002))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const stdfs::path path = sandbox.path(std::string(c.reason) + ".osu");
        testing::write_file(path, c.content);
        // The expected text ends in two brackets: the first closes the reason, the second the
        // outer explanation.
        expect_process_error(
            compute_replay_pp(replay_with(1, 0, 0, 0, 0, 0), beatmap_at(path)),
            std::string("PP unavailable: beatmap is too suspicious for pylo-mania (the map seems too "
                        "suspicious for further calculation (reason=") +
                c.reason + "))");
    }
}

} // namespace
} // namespace pylo
