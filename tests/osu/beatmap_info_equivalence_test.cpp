// The fast .osu parser against the first, plain one (osu_parse_reference.h): the same BeatmapInfo
// for every fixture beatmap, for every cut of a real one, for random edits of real ones and for
// generated beatmaps full of the forms the fast paths hand to the general path.

#include "osu/beatmap_info.h"

#include "osu_files.h"
#include "osu_parse_reference.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <random>

namespace pylo {
namespace {

// Doubles compared bit for bit, so that NaN equals NaN and 0.0 differs from -0.0.
bool same_double(double a, double b) {
    // Two NaNs with different sign or payload bits also count as different here.
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

::testing::AssertionResult same_info(const BeatmapInfo& fast, const BeatmapInfo& plain) {
    // Works on copies because the four doubles are compared first and then blanked out, which
    // leaves the final == to judge the remaining fields.
    BeatmapInfo a = fast, b = plain;
    for (auto field : {&BeatmapInfo::hp, &BeatmapInfo::cs, &BeatmapInfo::od, &BeatmapInfo::bpm}) {
        if (!same_double(a.*field, b.*field))
            return ::testing::AssertionFailure()
                   << "a difficulty value or the BPM differs: " << a.*field << " against " << b.*field;
        // Equal bits may still be NaN, which is unequal to itself under ==. Setting both sides to
        // 0.0 keeps a matching NaN from failing the comparison below.
        a.*field = b.*field = 0.0;
    }
    if (a == b) return ::testing::AssertionSuccess();
    // The casts to int make the key count print as a number even if its type is a character type.
    // The path and MD5 are not printed, as both parsers receive the same ones.
    return ::testing::AssertionFailure()
           << "fast: " << a.title << "|" << a.artist << "|" << a.version << "|" << a.beatmap_id << "|"
           << a.beatmap_set_id << "|" << a.long_note_count << "|" << a.normal_note_count << "|"
           << a.duration_ms << "|" << int(a.key_count) << "; plain: " << b.title << "|" << b.artist << "|"
           << b.version << "|" << b.beatmap_id << "|" << b.beatmap_set_id << "|" << b.long_note_count << "|"
           << b.normal_note_count << "|" << b.duration_ms << "|" << int(b.key_count);
}

::testing::AssertionResult parses_alike(std::string_view bytes) {
    // The path and digest are fixed dummies, so a difference can only come from how the bytes are
    // read. The bytes travel as a view with a length and need no terminating zero.
    return same_info(parse_osu_bytes(bytes, "/songs/a.osu", "MD5"),
                     testing::reference::reference_parse_osu_bytes(bytes, "/songs/a.osu", "MD5"));
}

std::vector<std::string> fixture_beatmaps() {
    std::vector<std::string> maps;
    // The iteration order of a directory is unspecified. Tests that pick a map by a random index
    // can therefore pick another one on another file system, even with the same seed.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(testing::osu_fixture("")))
        if (entry.path().extension() == ".osu") maps.push_back(testing::read_file(entry.path()));
    return maps;
}

TEST(BeatmapInfoEquivalence, EveryFixtureBeatmap) {
    const std::vector<std::string> maps = fixture_beatmaps();
    // A wrong fixture path or lost files would otherwise leave the loop with little or nothing to
    // compare.
    ASSERT_GE(maps.size(), 24u);
    for (const std::string& map : maps) {
        EXPECT_TRUE(parses_alike(map));
        // The same without CRs, and without the line feed at the end.
        std::string lf;
        for (char c : map)
            if (c != '\r') lf += c;
        EXPECT_TRUE(parses_alike(lf));
        // Removes the whole run of line feeds at the end, so the last line with text ends where
        // the data ends. The parsers must handle that line without seeing a terminator.
        while (!lf.empty() && lf.back() == '\n')
            lf.pop_back();
        EXPECT_TRUE(parses_alike(lf));
    }
}

TEST(BeatmapInfoEquivalence, EveryCutOfARealBeatmap) {
    const std::string data = testing::read_file(testing::osu_fixture("maps/mania/pi_4k.osu"));
    // Includes n = 0, the empty input, and n = size, the whole map. The view is not a copy: the
    // bytes after the cut are still in memory, so a parser that read past its end would pick up
    // real map text and could give a different result. ASSERT stops at the first bad cut, since
    // later ones would mostly repeat it.
    for (std::size_t n = 0; n <= data.size(); ++n)
        ASSERT_TRUE(parses_alike(std::string_view(data).substr(0, n))) << n;
}

// Bytes that change how a line reads: delimiters, line ends, ASCII and Unicode white space,
// signs, digits, invalid UTF-8, comment and section marks.
const std::vector<std::string>& tricky_pieces() {
    // The comma is entered three times to make it more likely than other pieces. 4294967295 is the
    // largest 32-bit unsigned value and 4294967296 the first to overflow, while 00000000000012 is
    // longer than both and still means 12, so the number of digits does not decide overflow. The
    // types 128 and 129 have the hold bit set and 1 does not. "\xE2\x82" is a three-byte UTF-8
    // sequence cut short, "\x80" a continuation byte without a start and "\xC0\xAF" an overlong
    // form.
    static const std::vector<std::string> pieces = {",",
                                                    ",",
                                                    ",",
                                                    ":",
                                                    "\n",
                                                    "\r\n",
                                                    "\r",
                                                    " ",
                                                    "\t",
                                                    "\v",
                                                    "\xC2\xA0",
                                                    "\xE3\x80\x80",
                                                    "\xE2\x80\xA8",
                                                    "\xC2\x85",
                                                    "\xFF",
                                                    "\xE2\x82",
                                                    "\x80",
                                                    "\xC0\xAF",
                                                    "+",
                                                    "-",
                                                    "0",
                                                    "1",
                                                    "7",
                                                    "9",
                                                    "128",
                                                    "129",
                                                    "255",
                                                    "4294967295",
                                                    "4294967296",
                                                    "99999999999",
                                                    "00000000000012",
                                                    "1e3",
                                                    ".5",
                                                    "nan",
                                                    "inf",
                                                    "[",
                                                    "]",
                                                    "//",
                                                    "[HitObjects]",
                                                    "[TimingPoints]",
                                                    "[Metadata]",
                                                    "[Difficulty]",
                                                    "[Events]",
                                                    "\n[HitObjects]\n",
                                                    "\n[TimingPoints]\n",
                                                    "Title:",
                                                    "CircleSize:",
                                                    "BeatmapID:",
                                                    ":0:0:0:0:",
                                                    "\xEF\xBB\xBF",
                                                    ""};
    return pieces;
}

TEST(BeatmapInfoEquivalence, RandomEditsOfRealBeatmaps) {
    const std::vector<std::string> maps = fixture_beatmaps();
    const auto& pieces = tricky_pieces();
    // The standard fixes the output of this generator for a given seed, and the draws use %
    // instead of a library distribution, whose results may differ between implementations. A
    // failing round can so be repeated with the same fixtures in the same order.
    std::mt19937_64 rng(20261215);
    for (int round = 0; round < 600; ++round) {
        // A window of a real map (to keep each parse short), edited in a few places.
        const std::string& map = maps[rng() % maps.size()];
        // A map of 10000 bytes gives a start from 0 to 5999, so the window is always full; maps of
        // up to 4000 bytes are taken whole. The start may fall within a line or a multi-byte
        // character.
        const std::size_t from = map.size() > 4000 ? rng() % (map.size() - 4000) : 0;
        std::string text = map.substr(from, 4000);
        // A window from the middle of a map usually has no section header before its first lines,
        // and both parsers would pass over them. The added header makes them count as hit objects.
        if (rng() % 2) text = "[HitObjects]\n" + text;
        const int edits = 1 + static_cast<int>(rng() % 12);
        // Erasing can use up the text, and the position below is taken modulo its size, so an
        // empty text must end the loop.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = rng() % text.size();
            const std::string& piece = pieces[rng() % pieces.size()];
            switch (rng() % 3) {
            case 0:
                text.insert(at, piece);
                break;
            case 1:
                // Replacing and erasing stop at the end of the string when fewer bytes are left
                // than asked for. Both work on bytes, so they can split a CR LF pair or a UTF-8
                // sequence.
                text.replace(at, 1 + rng() % 3, piece);
                break;
            default:
                text.erase(at, 1 + rng() % 4);
                break;
            }
        }
        ASSERT_TRUE(parses_alike(text)) << "round " << round;
    }
}

TEST(BeatmapInfoEquivalence, GeneratedBeatmaps) {
    const auto& pieces = tricky_pieces();
    std::mt19937_64 rng(1450162);
    // Mixes single digits, ordinary values, 64-bit values that mostly overflow 32 bits, fractions
    // with six decimals (100 / 7.0 gives "14.285714"), negatives and pieces that need not be
    // numbers.
    auto number = [&]() -> std::string {
        switch (rng() % 6) {
        case 0:
            return std::to_string(rng() % 10);
        case 1:
            return std::to_string(rng() % 1000000);
        case 2:
            return std::to_string(rng());
        case 3:
            return std::to_string(static_cast<double>(rng() % 100000) / 7.0);
        case 4:
            return "-" + std::to_string(rng() % 1000);
        default:
            return pieces[rng() % pieces.size()];
        }
    };
    // About one field in eight gets a piece in front and one in eight a piece behind, so a valid
    // number often has a blank, a sign or a broken byte attached. A piece may hold a comma or line
    // end, which shifts the fields after it.
    auto field = [&]() {
        std::string f = number();
        if (rng() % 8 == 0) f = pieces[rng() % pieces.size()] + f;
        if (rng() % 8 == 0) f += pieces[rng() % pieces.size()];
        return f;
    };
    // The last two are near misses of a real header, one with blanks around it and one in lower
    // case. Both parsers must make the same decision about them.
    const char* const sections[] = {"[General]", "[Metadata]",     "[Difficulty]",
                                    "[Events]",  "[TimingPoints]", "[HitObjects]",
                                    "[Colours]", " [HitObjects] ", "[hitobjects]"};
    const char* const keys[] = {"Title",       "Artist",     "Version",           "BeatmapID", "BeatmapSetID",
                                "HPDrainRate", "CircleSize", "OverallDifficulty", " Title ",   "Mode"};
    for (int round = 0; round < 400; ++round) {
        std::string text = "osu file format v14\r\n";
        const int lines = static_cast<int>(rng() % 300);
        for (int l = 0; l < lines; ++l) {
            // Of the 20 values, one gives a section header, two a key with a value, two a pair of
            // pieces and the other 15 a line of comma-separated fields.
            const unsigned kind = static_cast<unsigned>(rng() % 20);
            std::string line;
            if (kind == 0) {
                line = sections[rng() % std::size(sections)];
            } else if (kind < 3) {
                line = std::string(keys[rng() % std::size(keys)]) + ":" + field();
            } else if (kind < 5) {
                line = pieces[rng() % pieces.size()] + pieces[rng() % pieces.size()];
            } else {
                // Comma-separated fields as hit objects and timing points have them, often plain.
                static const char* const uninherited[] = {"0",         "1",   "01",  "00", "0 ", " 0",
                                                          "0\xC2\xA0", "0.0", "0\r", "+0", "0:"};
                // One to nine fields, so lines may end before the type, the end time or the
                // uninherited flag. The same lines land under whichever section came last, so
                // index 1 is a beat length in one place and a coordinate in another. Index 3 is
                // the hit object type, 5 the end time and 6 the flag.
                const int n = 1 + static_cast<int>(rng() % 9);
                for (int f = 0; f < n; ++f) {
                    if (f) line += ',';
                    if (f == 1 && rng() % 2)
                        line += std::to_string(1 + rng() % 1000); // a beat length that counts
                    else if (f == 6 && rng() % 2)
                        line += uninherited[rng() % std::size(uninherited)];
                    else if (rng() % 3)
                        line += std::to_string(f == 3 ? (rng() % 2 ? 128 : 1) : rng() % 100000);
                    else
                        line += field();
                    // Gives the end time the tail it has in real hold notes, as in
                    // "1500:0:0:0:0:", so the number has to stop at the colon and not at the
                    // comma.
                    if (f == 5 && rng() % 2) line += ":0:0:0:0:";
                }
            }
            text += line;
            // Two lines in three end in CR LF and the rest in LF, so one text mixes both.
            text += rng() % 3 ? "\r\n" : "\n";
        }
        // Drops one byte, not one line end: after CR LF a lone CR remains as the last byte, while
        // after LF the last line has no terminator.
        if (rng() % 2 && !text.empty()) text.pop_back();
        ASSERT_TRUE(parses_alike(text)) << "round " << round;
    }
}

} // namespace
} // namespace pylo
