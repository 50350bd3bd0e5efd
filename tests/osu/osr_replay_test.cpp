/*
 * Tests the .osr reader on bytes in memory and on files, where size limits and file system errors
 * come in addition. Real replays are compared with a manifest, while generated ones have single
 * fields changed to reach an edge. Failures are matched by kind, exact message and code, which
 * also fixes which error wins when several apply: a foreign mode is reported before damage further
 * on, and a cut file before a missing beatmap hash.
 */
#include "osu/osr_replay.h"

#include "osu_files.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace pylo {
namespace {

using testing::build_replay;
using testing::Bytes;
using testing::osu_fixture;
using testing::ReplaySpec;

// Doubles as the switch in expect_process_error(): expecting this text also means expecting the
// NotMania code.
constexpr std::string_view kNotMania = "only osu!mania replays are supported in Auto Renderer v1";
constexpr std::string_view kEnd = "unexpected end of replay data";

// parse() throws on a missing or malformed manifest, so the test fails instead of passing with
// nothing to loop over.
nlohmann::json manifest() {
    std::ifstream in(osu_fixture("manifest.json"));
    return nlohmann::json::parse(in);
}

void expect_process_error(const Result<OsrReplay>& r, std::string_view message) {
    // ASSERT leaves this helper, not the calling test, which goes on with its next case.
    ASSERT_FALSE(r.ok()) << "expected: " << message;
    EXPECT_EQ(r.error().kind(), AppError::Kind::Process);
    EXPECT_EQ(r.error().message(), message);
    // The watch pipeline ignores another mode's replay by this code.
    EXPECT_EQ(r.error().code() == AppError::Code::NotMania, message == kNotMania);
}

TEST(OsrReplay, ReadsEveryFixtureReplayAsTheManifestDescribesIt) {
    const auto replays = manifest()["replays"];
    // Pins the count so that a manifest that lost entries cannot pass by looping less.
    ASSERT_EQ(replays.size(), 27u);
    for (const auto& m : replays) {
        SCOPED_TRACE(m["file"].get<std::string>());
        const auto r = read_osr_replay(osu_fixture(m["file"].get<std::string>()));
        // Mode 3 is osu!mania; replays of other modes stay in the loop as cases for the refusal.
        if (m["mode"] != 3) {
            expect_process_error(r, kNotMania);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(r->beatmap_md5, m["beatmap_md5"]);
        EXPECT_EQ(r->player_name, m["player"]);
        EXPECT_EQ(r->n300, m["n300"]);
        EXPECT_EQ(r->n100, m["n100"]);
        EXPECT_EQ(r->n50, m["n50"]);
        EXPECT_EQ(r->geki, m["ngeki"]);
        EXPECT_EQ(r->katu, m["nkatu"]);
        EXPECT_EQ(r->miss, m["nmiss"]);
        EXPECT_EQ(r->max_combo, m["max_combo"]);
        EXPECT_EQ(r->mods, m["mods"]);
    }
}

TEST(OsrReplay, KeepsTheFieldsAsStored) {
    ReplaySpec spec;
    spec.beatmap_md5 = "570C730970513CA195C38F89E21D893F";
    spec.player = "bad\xff name";
    spec.n300 = -1; // stored 0xffff
    spec.katu = static_cast<std::int16_t>(40000);
    spec.mods = 0x40000040u;
    const auto r = parse_osr_replay(build_replay(spec).data());
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->beatmap_md5, "570C730970513CA195C38F89E21D893F");
    // The byte 0xff is not valid UTF-8 and becomes U+FFFD, three bytes long. The MD5 above, in
    // contrast, keeps its upper case.
    EXPECT_EQ(r->player_name, "bad\xEF\xBF\xBD name");
    EXPECT_EQ(r->n300, -1);
    // Counts are read as signed 16-bit values: 40000 - 65536 = -25536.
    EXPECT_EQ(r->katu, -25536);
    // This and the next four values are not set above; they are the defaults of ReplaySpec.
    EXPECT_EQ(r->n100, 2);
    EXPECT_EQ(r->n50, 1);
    EXPECT_EQ(r->geki, 20);
    EXPECT_EQ(r->miss, 4);
    EXPECT_EQ(r->max_combo, 33);
    EXPECT_EQ(r->mods, 0x40000040u);
}

TEST(OsrReplay, CompressedDataLengthIsSkippedByPosition) {
    ReplaySpec spec;
    spec.online_id = false; // ends right after the compressed data
    const auto complete = parse_osr_replay(build_replay(spec).data());
    ASSERT_TRUE(complete.ok()) << complete.error().display();

    Bytes trailing = build_replay(ReplaySpec{});
    trailing.bytes("anything after the score id");
    EXPECT_TRUE(parse_osr_replay(trailing.data()).ok());

    // A length of zero or below skips nothing and must not move the position backwards, so each
    // gives the same replay as the complete file.
    for (std::int32_t length : {0, -1, -2147483647}) {
        SCOPED_TRACE(length);
        spec.replay_length = length;
        EXPECT_EQ(parse_osr_replay(build_replay(spec).data()).value(), complete.value());
    }

    // A length beyond the data: cut file.
    std::string data = build_replay(ReplaySpec{.replay_length = 5, .online_id = false}).data();
    // Without the online id the last byte belongs to the compressed data, so dropping it leaves
    // the data one byte short.
    data.pop_back();
    expect_process_error(parse_osr_replay(data), kEnd);
}

TEST(OsrReplay, ContentErrors) {
    const std::string good = build_replay(ReplaySpec{}).data();
    const std::size_t md5_at = 1 + 4; // after mode and version
    struct Case {
        const char* name;
        // Owns its bytes because the data may contain zeros: std::string(1, '\0') is one byte,
        // whereas the literal "\0" would convert to an empty string.
        std::string data;
        std::string_view message;
    };
    // Keeps the 5 bytes of mode and version and ends right after the given bytes, so the string
    // under test is the last thing in the data.
    auto with_md5_bytes = [&](std::string_view bytes) { return good.substr(0, md5_at) + std::string(bytes); };
    // Length bytes carry 7 bits each, and a set top bit announces another. Nine bytes hold 63
    // bits, so a ninth with its top bit set is too large, while one ending in 0x7f gives 2^63 - 1
    // and fails for reaching past the data. The length 0x20 promises 32 bytes where 3 follow; its
    // literal is split because "abc" would otherwise be read as part of the hex escape.
    const Case cases[] = {
        {"empty data", "", kEnd},
        {"only the mode byte", "\x03", kEnd},
        {"osu! mode, one byte", std::string(1, '\0'), kNotMania},
        {"taiko mode, damaged rest", "\x01garbage", kNotMania},
        {"catch mode", "\x02", kNotMania},
        {"mode 4", "\x04", kNotMania},
        {"marker 0x0c", with_md5_bytes("\x0c"), "replay string marker is invalid"},
        {"nine length bytes with the top bit", with_md5_bytes("\x0b\xff\xff\xff\xff\xff\xff\xff\xff\xff"),
         "replay string length is too large"},
        {"length ends inside its prefix", with_md5_bytes("\x0b\xff\xff"), kEnd},
        {"length beyond the data",
         with_md5_bytes("\x0b\x20"
                        "abc"),
         kEnd},
        {"huge length that would wrap the end", with_md5_bytes("\x0b\xff\xff\xff\xff\xff\xff\xff\xff\x7f"),
         kEnd},
        {"blank beatmap MD5", build_replay(ReplaySpec{.beatmap_md5 = "   "}).data(),
         "replay beatmap hash is missing"},
        {"empty beatmap MD5", build_replay(ReplaySpec{.beatmap_md5 = ""}).data(),
         "replay beatmap hash is missing"},
        {"non-breaking spaces only", build_replay(ReplaySpec{.beatmap_md5 = "\xC2\xA0\xE3\x80\x80"}).data(),
         "replay beatmap hash is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_process_error(parse_osr_replay(c.data), c.message);
    }

    // The missing hash is only reported for a complete file.
    std::string cut = build_replay(ReplaySpec{.beatmap_md5 = ""}).data();
    // Takes off the 8 bytes of the online id and 12 more, so the cut reaches into the part that is
    // read.
    cut.resize(cut.size() - 20);
    expect_process_error(parse_osr_replay(cut), kEnd);
}

TEST(OsrReplay, EveryCutOfARealReplayFailsCleanly) {
    const std::string data = testing::read_file(osu_fixture("replays/mania/pi__lxLucasxl.osr"));
    const auto full = parse_osr_replay(data);
    ASSERT_TRUE(full.ok());
    // The 8-byte online score id at the end is never read.
    for (std::size_t n = 0; n < data.size(); ++n) {
        const auto r = parse_osr_replay(std::string_view(data).substr(0, n));
        // A cut inside the last 8 bytes gives the full result; one byte earlier, at size - 9, it
        // is an error.
        if (n >= data.size() - 8) {
            ASSERT_TRUE(r.ok()) << n;
            EXPECT_EQ(r.value(), full.value());
        } else {
            ASSERT_FALSE(r.ok()) << n;
            ASSERT_EQ(r.error().message(), kEnd) << n;
        }
    }
}

TEST(OsrReplay, FileSizeLimits) {
    testing::Sandbox sandbox;
    const auto path = sandbox.path("r.osr");

    testing::write_file(path, "");
    // The file reader has its own message for empty input; parse_osr_replay("") reports an
    // unexpected end.
    expect_process_error(read_osr_replay(path), "replay file is empty");

    // Exactly 8 MiB passes (a valid replay padded after the part that is read).
    std::string data = build_replay(ReplaySpec{}).data();
    // Zeros after the score id are ignored like other trailing bytes, so the size is all that is
    // tested here.
    data.resize(kMaxReplayFileBytes, '\0');
    testing::write_file(path, data);
    EXPECT_TRUE(read_osr_replay(path).ok());

    // One byte more is refused without reading the content: a non-mania first byte would
    // otherwise give the mode error.
    data[0] = '\0';
    data.push_back('\0');
    testing::write_file(path, data);
    expect_process_error(read_osr_replay(path), "replay file exceeds 8 MiB safety limit");
}

TEST(OsrReplay, FileSystemFailuresAreIoErrors) {
    testing::Sandbox sandbox;
    const auto missing = read_osr_replay(sandbox.path("missing.osr"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), AppError::Kind::Io);
    EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);

    // A directory exists at the path but cannot be read as a file; that too must be an Io error,
    // not the message for an empty replay.
    std::filesystem::create_directories(sandbox.path("folder.osr"));
    const auto folder = read_osr_replay(sandbox.path("folder.osr"));
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().kind(), AppError::Kind::Io);
}

} // namespace
} // namespace pylo
