/*
 * Checks how a render job sent to a worker is decoded from an already parsed JSON value, and how
 * the small replay integrity report is read from text and written again. Job tests start from a
 * minimal valid object and change single members, or build the positional array form. The two
 * paths treat repeated keys differently: a job keeps the last value, while the report refuses the
 * duplicate. Both ignore unknown members and report failures by exact message.
 */
#include "records/job_assignment.h"

#include "records/decode_support.h"

#include <gtest/gtest.h>

namespace pylo {
namespace {

using testing::parsed;
using testing::with;
using testing::without;

// Holds just the six members a job cannot do without. Removing any one of them would make the base
// invalid for the tests that change it.
constexpr std::string_view kMinimalJob = R"({
    "id": "job-1",
    "renderMode": "REPLAY",
    "outputUploadUrl": "https://storage.pylo.app/upload/job-1?sig=abc",
    "outputStorageKey": "renders/job-1.mp4",
    "maxOutputSizeBytes": 524288000,
    "resolution": {"width": 1920, "height": 1080, "fps": 60}
})";

Result<JobAssignment> job_from(const json::Value& v) { return deserialize_job_assignment(v); }

// Returns the failure message or "<decoded>". It takes a parsed value and not text, because
// deserialize_job_assignment() works on the tree, so the shared text helper does not fit here.
std::string job_error(const json::Value& v) {
    auto r = job_from(v);
    if (r.ok()) return "<decoded>";
    EXPECT_EQ(r.error().kind(), AppError::Kind::Json);
    return r.error().message();
}

TEST(JobAssignment, DecodesAFullAssignment) {
    // Mixes the accepted shapes: replayUrl is an explicit null, resolution is an array, and
    // bgOpacity is an integer for a floating point field. queueName and "Id" are unknown keys; the
    // second differs from id only in case and must not overwrite it.
    auto v = parsed(R"({
        "id": "c1f0e0a4-job", "attemptId": "att-7", "attemptNumber": 2, "renderMode": "AUTOPLAY",
        "replayUrl": null, "mapsetUrl": "/files/mapsets/123.osz", "mapsetExtension": ".OSZ",
        "difficultyIndex": 3, "autoplayMods": {"mods": ["DT"], "clock": 1.5},
        "skinUrl": "data:application/octet-stream;base64,UEsDBA==", "skinExtension": "skin.osk",
        "outputUploadUrl": "https://s.example/u", "outputStorageKey": "k", "maxOutputSizeBytes": 1000,
        "maxRenderDurationMs": 900000,
        "hudConfig": {"version": 4, "assets": [], "fonts": {"b": 1, "a": 2.0}},
        "bgOpacity": 150, "scrollSpeed": 22.5, "motionBlurPercent": 12.5, "backgroundBlurPercent": 0,
        "backgroundVideoEnabled": false, "renderIntroEnabled": true, "storyboardEnabled": false,
        "skinAnimationsEnabled": true, "comboImagesEnabled": false, "musicVolume": 80, "hitsoundVolume": 35.5,
        "introUser": {"avatarUrl": "https://a/1.png", "countryCode": "de", "flagUrl": null, "teamBadgeUrl": "/t.png"},
        "resolution": [1280, 720, 60],
        "queueName": "priority", "Id": "ignored"
    })");
    auto r = job_from(v);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const JobAssignment& job = *r;
    EXPECT_EQ(job.id, "c1f0e0a4-job");
    EXPECT_EQ(job.attempt_id, "att-7");
    EXPECT_EQ(job.attempt_number, 2u);
    EXPECT_EQ(job.render_mode, WorkerRenderMode::Autoplay);
    EXPECT_FALSE(job.replay_url.has_value());
    EXPECT_EQ(job.mapset_url, "/files/mapsets/123.osz");
    // The extension is kept exactly as sent, with its dot and upper case letters.
    EXPECT_EQ(job.mapset_extension, ".OSZ");
    EXPECT_EQ(job.difficulty_index, 3);
    // The input lists mods before clock and the output has clock first, so the comparison depends
    // on the keys being sorted.
    EXPECT_EQ(json::to_compact(*job.autoplay_mods), R"({"clock":1.5,"mods":["DT"]})");
    // Objects inside a free value come out sorted; numbers keep their kind.
    EXPECT_EQ(json::to_compact(*job.hud_config), R"({"assets":[],"fonts":{"a":2.0,"b":1},"version":4})");
    EXPECT_EQ(job.max_render_duration_ms, 900000u);
    // 150 is accepted as it stands: decoding checks the type of this field and does not clamp the
    // number to 100.
    EXPECT_EQ(job.bg_opacity, 150.0);
    // A zero that was sent is a present value, different from the empty optional that an absent
    // member leaves.
    EXPECT_EQ(job.background_blur_percent, 0.0);
    EXPECT_EQ(job.background_video_enabled, false);
    EXPECT_EQ(job.render_intro_enabled, true);
    EXPECT_EQ(job.hitsound_volume, 35.5);
    ASSERT_TRUE(job.intro_user.has_value());
    EXPECT_EQ(job.intro_user->country_code, "de");
    EXPECT_FALSE(job.intro_user->flag_url.has_value());
    EXPECT_EQ(job.resolution, (WorkerResolution{1280, 720, 60}));
}

TEST(JobAssignment, MinimalJobLeavesEveryOptionalFieldNone) {
    auto r = job_from(parsed(kMinimalJob));
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Only the six required fields are filled in, so comparing whole records also proves that each
    // optional field stays empty.
    JobAssignment expected;
    expected.id = "job-1";
    expected.render_mode = WorkerRenderMode::Replay;
    expected.output_upload_url = "https://storage.pylo.app/upload/job-1?sig=abc";
    expected.output_storage_key = "renders/job-1.mp4";
    expected.max_output_size_bytes = 524288000;
    expected.resolution = {1920, 1080, 60};
    EXPECT_EQ(*r, expected);
}

TEST(JobAssignment, FailingAndPassingMembers) {
    const json::Value base = parsed(kMinimalJob);
    // Rows fall into a few groups. Mode names are case sensitive, and the map form needs exactly
    // one key with a null value. Unsigned fields refuse negative numbers, while difficultyIndex is
    // signed and takes -1. Integer fields refuse fractions even when they are zero, as in 2.0 or
    // 1920.0. Limits are tested at the edge: 4294967296 is one too many for 32 bits, and the
    // largest 64-bit value is accepted for the output size. Misspelled keys count as absent, not
    // as wrong.
    struct Case {
        const char* what;
        json::Value job;
        const char* error; // nullptr: decodes
    } cases[] = {
        {"no resolution", without(base, "resolution"), "missing field `resolution`"},
        {"null resolution", with(base, "resolution", nullptr),
         "invalid type: null, expected struct WorkerResolution"},
        {"neither id nor resolution", without(without(base, "resolution"), "id"), "missing field `id`"},
        {"null id", with(base, "id", nullptr), "invalid type: null, expected a string"},
        {"lower-case mode", with(base, "renderMode", "replay"),
         "unknown variant `replay`, expected `REPLAY` or `AUTOPLAY`"},
        {"mixed-case mode", with(base, "renderMode", "Autoplay"),
         "unknown variant `Autoplay`, expected `REPLAY` or `AUTOPLAY`"},
        {"mode as map", with(base, "renderMode", parsed(R"({"AUTOPLAY":null})")), nullptr},
        {"mode as two-member map", with(base, "renderMode", parsed(R"({"AUTOPLAY":null,"REPLAY":null})")),
         "invalid value: map, expected map with a single key"},
        {"mode map with a value", with(base, "renderMode", parsed(R"({"REPLAY":1})")),
         "invalid type: integer `1`, expected unit variant"},
        {"mode as number", with(base, "renderMode", 1), "invalid type: integer `1`, expected string or map"},
        {"attempt 0", with(base, "attemptNumber", 0), nullptr},
        {"attempt over u32", with(base, "attemptNumber", 4294967296ull),
         "invalid value: integer `4294967296`, expected u32"},
        {"attempt -1", with(base, "attemptNumber", -1), "invalid value: integer `-1`, expected u32"},
        {"attempt 2.0", with(base, "attemptNumber", 2.0), "invalid type: floating point `2.0`, expected u32"},
        {"max size u64 max", with(base, "maxOutputSizeBytes", 18446744073709551615ull), nullptr},
        {"max size -5", with(base, "maxOutputSizeBytes", -5), "invalid value: integer `-5`, expected u64"},
        {"max size 0", with(base, "maxOutputSizeBytes", 0), nullptr},
        {"difficulty -1", with(base, "difficultyIndex", -1), nullptr},
        {"difficulty 1.5", with(base, "difficultyIndex", 1.5), "invalid type: floating point `1.5`, expected i64"},
        {"opacity as string", with(base, "bgOpacity", "150"), "invalid type: string \"150\", expected f64"},
        {"flag as number", with(base, "storyboardEnabled", 0), "invalid type: integer `0`, expected a boolean"},
        {"hud as array", with(base, "hudConfig", json::Value::array()), nullptr},
        {"resolution of two", with(base, "resolution", parsed("[1920,1080]")),
         "invalid length 2, expected struct WorkerResolution with 3 elements"},
        {"width 1920.0", with(base, "resolution", parsed(R"({"width":1920.0,"height":1080,"fps":60})")),
         "invalid type: floating point `1920.0`, expected u32"},
        {"intro user empty", with(base, "introUser", json::Value::object()), nullptr},
        {"intro user of five", with(base, "introUser", parsed("[null,null,null,null,null]")),
         "invalid length 5, expected fewer elements in array"},
        {"other spelling of id", with(without(base, "id"), "Id", "job-1"), "missing field `id`"},
        {"snake case mode", with(without(base, "renderMode"), "render_mode", "REPLAY"),
         "missing field `renderMode`"},
        {"string payload", json::Value("job"), "invalid type: string \"job\", expected struct JobAssignment"},
        {"number payload", json::Value(3), "invalid type: integer `3`, expected struct JobAssignment"},
        {"null payload", json::Value(), "invalid type: null, expected struct JobAssignment"},
    };
    for (const auto& c : cases) {
        std::string got = job_error(c.job);
        // A null error marks a row that must decode, and job_error() returns "<decoded>" for it.
        EXPECT_EQ(got, c.error ? c.error : "<decoded>") << c.what;
    }
}

TEST(JobAssignment, KeepsOddFreeValuesAndTakesNullAsNone) {
    const json::Value base = parsed(kMinimalJob);
    // hudConfig and autoplayMods accept JSON of whatever kind, so a plain string and the number 0
    // are kept unchanged.
    auto kept = job_from(with(with(base, "hudConfig", "text"), "autoplayMods", 0));
    ASSERT_TRUE(kept.ok()) << kept.error().message();
    EXPECT_EQ(*kept->hud_config, json::Value("text"));
    EXPECT_EQ(*kept->autoplay_mods, json::Value(0));
    // Null is the exception for a free value: it gives an empty optional and not an optional
    // holding a JSON null.
    auto nulls = job_from(with(with(base, "hudConfig", nullptr), "introUser", nullptr));
    ASSERT_TRUE(nulls.ok()) << nulls.error().message();
    EXPECT_FALSE(nulls->hud_config.has_value());
    EXPECT_FALSE(nulls->intro_user.has_value());
    // An empty object is different from null: the intro user is present, with each of its fields
    // at its default.
    auto empty_intro = job_from(with(base, "introUser", json::Value::object()));
    ASSERT_TRUE(empty_intro.ok());
    EXPECT_EQ(empty_intro->intro_user, IntroUserAssignment{});
}

TEST(JobAssignment, RepeatedKeyInTheEventKeepsTheLastValue) {
    // id stands first and last in the object, and the last one wins. This differs from AppConfig
    // and the integrity report, where a repeated key is an error.
    auto r = job_from(parsed(R"({"id":"first","renderMode":"REPLAY","outputUploadUrl":"u","outputStorageKey":"k",
        "maxOutputSizeBytes":1,"resolution":[1,2,3],"id":"second"})"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->id, "second");
}

TEST(JobAssignment, ArrayFormNeedsAllThirtyTwoElements) {
    // Builds a positional job of n elements. Elements that are not assigned stay null, which suits
    // the optional fields, and the six required ones sit at positions 0, 3, 14, 15, 16 and 31. n
    // must be at least 17 for the fixed assignments to stay within the array.
    auto array_of = [](std::size_t n) {
        json::Array items(n);
        items[0] = "job-a";
        items[3] = "AUTOPLAY";
        items[14] = "https://s/u";
        items[15] = "key";
        items[16] = 10;
        // With 31 elements the last index is 30, so writing the resolution without this check
        // would go past the end.
        if (n > 31) items[31] = parsed("[1920,1080,60]");
        return json::Value(std::move(items));
    };
    auto r = job_from(array_of(32));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->id, "job-a");
    EXPECT_EQ(r->render_mode, WorkerRenderMode::Autoplay);
    EXPECT_EQ(r->max_output_size_bytes, 10u);
    EXPECT_EQ(r->resolution.fps, 60u);
    // The absent element is the required resolution here, and the error still concerns the length
    // and not a field name. One element too many is refused as well, even though it is null.
    EXPECT_EQ(job_error(array_of(31)), "invalid length 31, expected struct JobAssignment with 32 elements");
    EXPECT_EQ(job_error(array_of(33)), "invalid length 33, expected fewer elements in array");
}

TEST(ReplayIntegrityReport, ReadsTheReportFile) {
    // Covers the parser as well as the record. A final line break is accepted, but a second value
    // is not: in that row the first object ends at column 30, a space follows, and the error
    // points at the brace in column 32. Empty text fails at column 0. Unlike in a job, a repeated
    // key is an error even when both values are valid booleans.
    struct Case {
        const char* text;
        const char* error; // nullptr: decodes to `value`
        bool value;
    } cases[] = {
        {R"({"has_summary_mismatch": true, "details": {"misses": 3}})", nullptr, true},
        {"[false]", nullptr, false},
        {"{\"has_summary_mismatch\": false}\n", nullptr, false},
        {"{}", "missing field `has_summary_mismatch`", false},
        {R"({"has_summary_mismatch": null})", "invalid type: null, expected a boolean", false},
        {R"({"has_summary_mismatch": 1})", "invalid type: integer `1`, expected a boolean", false},
        {R"({"has_summary_mismatch": true, "has_summary_mismatch": false})", "duplicate field `has_summary_mismatch`",
         false},
        {"[]", "invalid length 0, expected struct ReplayIntegrityReport with 1 element", false},
        {"{\"has_summary_mismatch\": true} {}", "trailing characters at line 1 column 32", false},
        {"", "EOF while parsing a value at line 1 column 0", false},
    };
    for (const auto& c : cases) {
        auto r = parse_replay_integrity_report(c.text);
        if (c.error) {
            // ASSERT ends the test at once, so error() is never called on a successful result. The
            // other branch guards the value in the same way.
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error().message(), c.error) << c.text;
        } else {
            ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
            EXPECT_EQ(r->has_summary_mismatch, c.value) << c.text;
        }
    }
}

TEST(ReplayIntegrityReport, ForwardsOnlyTheOneMember) {
    auto r = parse_replay_integrity_report(R"({"has_summary_mismatch": true, "extra": 1})");
    ASSERT_TRUE(r.ok());
    // Writing goes through the record, so the unknown member "extra" from the input does not reach
    // the output.
    EXPECT_EQ(json::to_compact(to_json(*r)), R"({"has_summary_mismatch":true})");
    // The text for a mode is the same upper case name that the job decoder accepts.
    EXPECT_EQ(render_mode_text(WorkerRenderMode::Autoplay), "AUTOPLAY");
}

} // namespace
} // namespace pylo
