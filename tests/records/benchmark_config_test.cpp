/*
 * Checks the decoding of BenchmarkConfigPayload, alone and wrapped in the API reply envelope. One
 * sample object serves as the base: it is decoded whole once, and then a table changes single
 * members and compares the error message. The decode, with and without helpers come from the
 * shared test support header. The array form is tested separately, because there a field is found
 * by its position and not by its key.
 */
#include "records/benchmark_config.h"

#include "records/api_envelope.h"
#include "records/decode_support.h"

#include <gtest/gtest.h>

namespace pylo {
namespace {

using testing::decode;
using testing::decode_error;
using testing::parsed;
using testing::with;
using testing::without;

using ConfigReply = RequiredApiResponse<BenchmarkConfigPayload>;

// Covers several input shapes at once: the first source is an object with an extra region, the
// second an array in field order, mapsetUrl is null, replaySeconds is absent and notes is an
// unknown nested member.
constexpr std::string_view kConfig = R"({
    "minDownloadMbps": 50,
    "minUploadMbps": 20.5,
    "maxRenderMs": 90000,
    "uploadBytes": 10485760,
    "downloadSources": [
        {"label": "Pylo EU", "url": "/servers/benchmark/download?bytes=26214400", "bytes": 26214400, "region": "eu"},
        ["Cloudflare", "https://speed.cloudflare.com/__down?bytes=26214400", 26214400]
    ],
    "uploadUrl": "/servers/benchmark/upload",
    "replayUrl": "https://cdn.pylo.app/benchmark/replay.osr",
    "mapsetUrl": null,
    "notes": {"nested": [1, {"deep": true}]}
})";

// Goes through text because decode_error() takes a string. The table values are therefore written
// and parsed again, and the row with 1.0 relies on the writer keeping the fraction so that it is
// still a floating point number.
std::string config_error(const json::Value& v) { return decode_error<BenchmarkConfigPayload>(json::to_compact(v)); }

TEST(BenchmarkConfig, DecodesTheServiceReply) {
    auto r = decode<ConfigReply>(std::string(R"({"success":true,"data":)") + std::string(kConfig) + "}");
    ASSERT_TRUE(r.ok()) << r.error().message();
    const BenchmarkConfigPayload& c = r->data;
    EXPECT_EQ(c.min_download_mbps, 50.0);
    EXPECT_EQ(c.min_upload_mbps, 20.5);
    EXPECT_EQ(c.max_render_ms, 90000u);
    EXPECT_EQ(c.upload_bytes, 10485760u);
    ASSERT_EQ(c.download_sources.size(), 2u);
    // region has no counterpart in the record, so the first source equals one built from label,
    // url and bytes alone.
    EXPECT_EQ(c.download_sources[0],
              (BenchmarkDownloadSource{"Pylo EU", "/servers/benchmark/download?bytes=26214400", 26214400}));
    EXPECT_EQ(c.download_sources[1].label, "Cloudflare");
    EXPECT_EQ(c.upload_url, "/servers/benchmark/upload");
    EXPECT_EQ(c.replay_url, "https://cdn.pylo.app/benchmark/replay.osr");
    // A null mapsetUrl and an absent replaySeconds end the same way, as an empty optional.
    EXPECT_FALSE(c.mapset_url.has_value());
    EXPECT_FALSE(c.replay_seconds.has_value());
    // A null data member counts as present and fails on its type, while leaving data out gives the
    // missing field error.
    EXPECT_EQ(decode_error<ConfigReply>(R"({"success":true,"data":null})"),
              "invalid type: null, expected struct BenchmarkConfigPayload");
    EXPECT_EQ(decode_error<ConfigReply>(R"({"success":true})"), "missing field `data`");
}

TEST(BenchmarkConfig, Members) {
    const json::Value base = parsed(kConfig);
    // uploadUrl stays required even when uploadBytes is 0, though it may be empty. With several
    // fields absent, the first in field order is reported, here minDownloadMbps. 4294967295 is the
    // last value that fits in 32 bits, and one more is refused. Integer fields refuse 1.0 as well
    // as 1.5.
    struct Case {
        const char* what;
        json::Value config;
        const char* error; // nullptr: decodes
    } cases[] = {
        {"no optional members", without(without(base, "replayUrl"), "mapsetUrl"), nullptr},
        {"no uploadUrl", without(with(base, "uploadBytes", 0), "uploadUrl"), "missing field `uploadUrl`"},
        {"empty uploadUrl", with(base, "uploadUrl", ""), nullptr},
        {"only sources", json::Value::object().add("downloadSources", json::Value::array()),
         "missing field `minDownloadMbps`"},
        {"speed as string", with(base, "minDownloadMbps", "20"), "invalid type: string \"20\", expected f64"},
        {"speed null", with(base, "minUploadMbps", nullptr), "invalid type: null, expected f64"},
        {"zero limits", with(with(base, "maxRenderMs", 0), "uploadBytes", 0), nullptr},
        {"empty sources", with(base, "downloadSources", json::Value::array()), nullptr},
        {"null sources", with(base, "downloadSources", nullptr), "invalid type: null, expected a sequence"},
        {"seconds u32 max", with(base, "replaySeconds", 4294967295u), nullptr},
        {"seconds over u32", with(base, "replaySeconds", 4294967296ull),
         "invalid value: integer `4294967296`, expected u32"},
        {"seconds -1", with(base, "replaySeconds", -1), "invalid value: integer `-1`, expected u32"},
        {"seconds 1.5", with(base, "replaySeconds", 1.5), "invalid type: floating point `1.5`, expected u32"},
        {"seconds null", with(base, "replaySeconds", nullptr), nullptr},
        {"source of zero bytes", with(base, "downloadSources", parsed(R"([{"label":"a","url":"u","bytes":0}])")),
         nullptr},
        {"source without label", with(base, "downloadSources", parsed(R"([{"url":"u","bytes":1}])")),
         "missing field `label`"},
        {"source of two", with(base, "downloadSources", parsed(R"([["a","u"]])")),
         "invalid length 2, expected struct BenchmarkDownloadSource with 3 elements"},
        {"render ms fraction", with(base, "maxRenderMs", 1.0), "invalid type: floating point `1.0`, expected u64"},
    };
    // A null error stands for success and is mapped to the text that decode_error() returns in
    // that case, so one comparison serves both kinds of row.
    for (const auto& c : cases) EXPECT_EQ(config_error(c.config), c.error ? c.error : "<decoded>") << c.what;

    // An integer is accepted where a floating point speed is expected, so 20 reads as 20.0. The
    // opposite direction is refused, as the row with 1.0 shows.
    auto speed = decode<BenchmarkConfigPayload>(json::to_compact(with(base, "minDownloadMbps", 20)));
    ASSERT_TRUE(speed.ok());
    EXPECT_EQ(speed->min_download_mbps, 20.0);
}

TEST(BenchmarkConfig, ArrayFormHasNinePositions) {
    // The order is the two speeds, render limit, upload size, sources, upload URL, replay URL,
    // mapset URL and seconds. Optional positions are filled with null.
    auto nine = decode<BenchmarkConfigPayload>(R"([25, 10, 0, 0, [], "", null, null, 30])");
    ASSERT_TRUE(nine.ok()) << nine.error().message();
    EXPECT_EQ(nine->min_download_mbps, 25.0);
    EXPECT_EQ(nine->replay_seconds, 30u);
    // The ninth element may be null but cannot be dropped, although the same field may be left out
    // of an object.
    EXPECT_EQ(decode_error<BenchmarkConfigPayload>(R"([25, 10, 0, 0, [], "", null, null])"),
              "invalid length 8, expected struct BenchmarkConfigPayload with 9 elements");
}

} // namespace
} // namespace pylo
