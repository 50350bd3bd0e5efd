// Every row of the fixtures' reference table (star ratings NM/DT/HT, performance points for given
// counts, and the fixture replays' own counts) must agree to 1e-6 relative.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mania/calculator.h"

namespace pylo::mania {
namespace {

const std::string kOsuFixtures = PYLO_FIXTURES_DIR "/osu/";

// A path that cannot be opened gives an empty string, not an error. Binary mode keeps every byte
// of a replay as stored, which the offsets in read_replay_score depend on.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Strips spaces and backticks from both ends only, so "`maps/a b.osu` " becomes "maps/a b.osu". A
// cell made up of nothing else becomes empty.
std::string trim(std::string s) {
    auto b = s.find_first_not_of(" `");
    auto e = s.find_last_not_of(" `");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The cells of a Markdown table row "| a | b |".
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    // Dropping the leading bar keeps the first cell from being empty, so column 0 is the path. The
    // line must not be empty; reference() passes only lines that start with "| ".
    std::stringstream ss(line.substr(1));
    std::string cell;
    while (std::getline(ss, cell, '|'))
        out.push_back(trim(cell));
    // A blank after the closing bar would count as one more cell and break the row size checks. A
    // line that ends right at the bar yields no such cell.
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

// The whole cell must be a number: "3.2x" is reported although its start parses. The failure is
// not fatal, because a function that returns a value cannot use ASSERT.
double number(const std::string& s) {
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    EXPECT_TRUE(ec == std::errc{} && p == s.data() + s.size()) << "not a number: " << s;
    return v;
}

// A minus sign or a value above 32 bits is reported as well, and the result is then 0.
std::uint32_t unsigned_number(const std::string& s) {
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    EXPECT_TRUE(ec == std::errc{} && p == s.data() + s.size()) << "not a count: " << s;
    return v;
}

// Rows keep the order of the file. The columns are map, NM, DT, HT for stars; map, mods, counts,
// points for pp; replay, map, mods, points for replays.
struct Tables {
    std::vector<std::vector<std::string>> stars;
    std::vector<std::vector<std::string>> pp;
    std::vector<std::vector<std::string>> replays;
};

// The file is parsed on the first call and shared by all the tests after that.
const Tables& reference() {
    static const Tables tables = [] {
        Tables t;
        std::stringstream in(slurp(kOsuFixtures + "REFERENCE.md"));
        std::string line;
        // Null until the first known heading, so table rows before it are ignored.
        std::vector<std::vector<std::string>>* current = nullptr;
        while (std::getline(in, line)) {
            if (line.rfind("## Star ratings", 0) == 0)
                current = &t.stars;
            else if (line.rfind("## Performance points", 0) == 0)
                current = &t.pp;
            else if (line.rfind("## Replays", 0) == 0)
                current = &t.replays;
            else if (current && (line.rfind("| maps/", 0) == 0 || line.rfind("| replays/", 0) == 0)) {
                // Only rows whose first cell is a fixture path get here, which leaves out the
                // column titles and the dashed line below them.
                current->push_back(cells(line));
            }
        }
        return t;
    }();
    return tables;
}

// Decodes each map once. The returned reference stays valid while more maps are added, since
// std::map does not move its elements. A map that fails to decode is stored empty, so the failure
// is reported only at its first use.
const Beatmap& map_at(const std::string& relative) {
    static std::map<std::string, Beatmap> cache;
    auto it = cache.find(relative);
    if (it == cache.end()) {
        Result<Beatmap> map = decode_beatmap_file(kOsuFixtures + relative);
        EXPECT_TRUE(map.ok()) << relative;
        it = cache.emplace(relative, map.ok() ? std::move(map).value() : Beatmap{}).first;
    }
    return it->second;
}

void expect_relative(double actual, double expected, const std::string& what) {
    double tolerance = 1e-6 * std::fabs(expected);
    EXPECT_NEAR(actual, expected, tolerance) << what;
}

// Without these counts a missing file or a renamed heading would leave the loops below with no
// rows, and they would pass.
TEST(ManiaReference, TablesAreComplete) {
    EXPECT_EQ(reference().stars.size(), 20u);
    EXPECT_EQ(reference().pp.size(), 60u);
    EXPECT_EQ(reference().replays.size(), 11u);
}

TEST(ManiaReference, StarRatingsNoModDoubleTimeHalfTime) {
    for (const auto& row : reference().stars) {
        ASSERT_EQ(row.size(), 4u);
        const Beatmap& map = map_at(row[0]);
        // In the order of the table's columns: mods[k] belongs to row[k + 1].
        const std::uint32_t mods[] = {0, 64, 256};
        for (int k = 0; k < 3; ++k) {
            Result<DifficultyAttributes> attrs = calculate_difficulty(map, mods[k]);
            ASSERT_TRUE(attrs.ok()) << row[0];
            expect_relative(attrs->stars, number(row[k + 1]), row[0] + " mods " + std::to_string(mods[k]));
        }
    }
}

JudgementCounts parse_counts(const std::string& text) {
    std::vector<std::uint32_t> n;
    std::stringstream ss(text);
    std::string part;
    while (std::getline(ss, part, '/'))
        n.push_back(unsigned_number(part));
    EXPECT_EQ(n.size(), 6u) << text;
    // Pads with zeros after a wrong count, so the indexing below stays in bounds.
    n.resize(6);
    return JudgementCounts{n[0], n[1], n[2], n[3], n[4], n[5]};
}

TEST(ManiaReference, PerformancePointsForGivenCounts) {
    for (const auto& row : reference().pp) {
        ASSERT_EQ(row.size(), 4u);
        Result<PerformanceAttributes> perf =
            calculate_performance(map_at(row[0]), unsigned_number(row[1]), parse_counts(row[2]));
        ASSERT_TRUE(perf.ok()) << row[0];
        expect_relative(perf->pp, number(row[3]), row[0] + " " + row[1] + " " + row[2]);
    }
}

// The judgement counts and mods of an osu!stable replay, read from its header.
struct ReplayScore {
    std::uint32_t mods = 0;
    JudgementCounts counts;
};

ReplayScore read_replay_score(const std::string& path) {
    std::string bytes = slurp(path);
    std::size_t at = 1 + 4; // mode, game version
    // A string is a marker byte 0x0b, a length and the bytes; any other marker means no string and
    // takes one byte. The length comes in groups of 7 bits, lowest first, with the high bit set on
    // all but the last: 0x80 0x01 is 128.
    auto skip_string = [&] {
        if (bytes.at(at++) != 0x0b) return;
        std::uint64_t len = 0;
        for (int shift = 0;; shift += 7) {
            auto b = static_cast<unsigned char>(bytes.at(at++));
            len |= std::uint64_t{b & 0x7fu} << shift;
            if ((b & 0x80) == 0) break;
        }
        at += len;
    };
    // Low byte first: 0x2C 0x01 is 300. The casts to unsigned char keep bytes from 0x80 up from
    // turning negative.
    auto u16 = [&] {
        auto v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes.at(at)) |
                                            (static_cast<unsigned char>(bytes.at(at + 1)) << 8));
        at += 2;
        return v;
    };
    skip_string(); // beatmap MD5
    skip_string(); // player
    skip_string(); // replay MD5
    ReplayScore score;
    // Each call moves the offset on, so these lines must stay in the order of the header, which is
    // not the order of the fields in a counts cell.
    score.counts.n300 = u16();
    score.counts.n100 = u16();
    score.counts.n50 = u16();
    score.counts.n320 = u16(); // geki
    score.counts.n200 = u16(); // katu
    score.counts.misses = u16();
    at += 4 + 2 + 1; // score, combo, perfect
    for (int i = 0; i < 4; ++i)
        score.mods |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes.at(at + i))) << (8 * i);
    return score;
}

TEST(ManiaReference, FixtureReplays) {
    for (const auto& row : reference().replays) {
        ASSERT_EQ(row.size(), 4u);
        ReplayScore score = read_replay_score(kOsuFixtures + row[0]);
        // The counts have no column in this table; a misread header shows here or in the points
        // below.
        EXPECT_EQ(score.mods, unsigned_number(row[2])) << row[0];
        Result<PerformanceAttributes> perf = calculate_performance(map_at(row[1]), score.mods, score.counts);
        ASSERT_TRUE(perf.ok()) << row[0];
        expect_relative(perf->pp, number(row[3]), row[0]);
    }
}

} // namespace
} // namespace pylo::mania
