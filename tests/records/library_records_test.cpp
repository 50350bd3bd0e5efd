/*
 * Decodes API replies that carry lists of presets or skins, and checks both the records and the
 * JSON written back from them. A text passes through decode into an ApiResponse whose data is
 * optional, and the lists then go through to_json and json::to_compact. Malformed replies go
 * through decode_error, which gives the text to compare. Both payloads are held to the same rules
 * for missing, null and unknown keys.
 */
#include "records/library_records.h"

#include "records/api_envelope.h"
#include "records/decode_support.h"

#include <gtest/gtest.h>

namespace pylo {
namespace {

using testing::decode;
using testing::decode_error;

using PresetsReply = ApiResponse<PresetsPayload>;
using SkinsReply = ApiResponse<SkinsPayload>;

TEST(LibraryRecords, PresetsAreReadAndWrittenBack) {
    // The third preset uses the array form and stops after three of its five fields; the two left
    // out take their defaults. The unknown key ownerId is dropped and does not come back in the
    // output.
    auto r = decode<PresetsReply>(R"({"success":true,"data":{"presets":[
        {"id":"p-default","name":"Standard","config":{"scrollSpeed":25,"hud":{"z":1,"a":[true]},"bgOpacity":0.0},
         "isDefault":true,"updatedAt":"2026-10-01T12:00:00.000Z","ownerId":"u1"},
        {"id":"p-2","name":"Minimal"},
        ["p-3","Array form",[1,2]]
    ]}})");
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->data.has_value());
    const auto& presets = r->data->presets;
    ASSERT_EQ(presets.size(), 3u);
    EXPECT_TRUE(presets[0].is_default);
    EXPECT_TRUE(presets[1].config.is_null());
    EXPECT_FALSE(presets[1].is_default);
    EXPECT_FALSE(presets[1].updated_at.has_value());
    // Keys inside config come out sorted at both levels, bgOpacity before hud and a before z,
    // while the record's own keys follow field order. A config that was not given is written as
    // null, and so is a missing updatedAt.
    EXPECT_EQ(json::to_compact(to_json(presets)),
              R"([{"id":"p-default","name":"Standard","config":{"bgOpacity":0.0,"hud":{"a":[true],"z":1},)"
              R"("scrollSpeed":25},"isDefault":true,"updatedAt":"2026-10-01T12:00:00.000Z"},)"
              R"({"id":"p-2","name":"Minimal","config":null,"isDefault":false,"updatedAt":null},)"
              R"({"id":"p-3","name":"Array form","config":[1,2],"isDefault":false,"updatedAt":null}])");
}

TEST(LibraryRecords, SkinsAreReadAndWrittenBack) {
    auto r = decode<SkinsReply>(R"({"data":{"skins":[
        {"id":"s-1","name":"Arrow","isDefault":false,"sizeBytes":5242880,"createdAt":"2026-09-12","previewUrl":"/p"},
        {"id":"s-2","name":"Bars","sizeBytes":null}
    ]}})");
    ASSERT_TRUE(r.ok()) << r.error().message();
    // A sizeBytes of null and a createdAt that was left out both become null here, so the output
    // does not tell the two inputs apart.
    EXPECT_EQ(json::to_compact(to_json(r->data->skins)),
              R"([{"id":"s-1","name":"Arrow","isDefault":false,"sizeBytes":5242880,"createdAt":"2026-09-12"},)"
              R"({"id":"s-2","name":"Bars","isDefault":false,"sizeBytes":null,"createdAt":null}])");
    auto empty = decode<SkinsReply>(R"({"data":{"skins":[]}})");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(json::to_compact(to_json(empty->data->skins)), "[]");
}

TEST(LibraryRecords, DataMayBeNone) {
    // The data member ends up empty in three ways: the key is left out, it is null, or the
    // envelope comes in array form with null in its first place. None of them is an error, so
    // callers must test data before using it.
    for (const char* text : {R"({"success":true})", R"({"data":null})", "[null]"}) {
        auto r = decode<PresetsReply>(text);
        ASSERT_TRUE(r.ok()) << text;
        EXPECT_FALSE(r->data.has_value()) << text;
    }
}

TEST(LibraryRecords, Failures) {
    // A key that may be left out need not accept null: isDefault refuses it, though sizeBytes
    // takes it. An empty array given as data is read as the payload's array form with 0 of its 1
    // element, which explains the length error in the last row.
    struct Case {
        const char* text;
        const char* error;
    } skins[] = {
        {R"({"data":{"skins":[{"id":"s","name":"n","sizeBytes":-1}]}})", "invalid value: integer `-1`, expected u64"},
        {R"({"data":{"skins":[{"id":"s","name":"n","sizeBytes":1.5}]}})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"data":{"skins":[{"id":"s","name":"n","sizeBytes":"12"}]}})", "invalid type: string \"12\", expected u64"},
        {R"({"data":{"skins":[{"id":"s","name":"n","isDefault":null}]}})", "invalid type: null, expected a boolean"},
        {R"({"data":{"skins":[{"id":7,"name":"n"}]}})", "invalid type: integer `7`, expected a string"},
        {R"({"data":{"skins":[{"id":"s"}]}})", "missing field `name`"},
        {R"({"data":{"skins":[["s"]]}})", "invalid length 1, expected struct AutoRendererLibrarySkin with 5 elements"},
        {R"({"data":{"skins":[["s","n",false,null,null,"x"]]}})", "invalid length 6, expected fewer elements in array"},
        {R"({"data":{}})", "missing field `skins`"},
        {R"({"data":[]})", "invalid length 0, expected struct SkinsPayload with 1 element"},
    };
    for (const auto& c : skins) EXPECT_EQ(decode_error<SkinsReply>(c.text), c.error) << c.text;
    // A repeated id is refused when a record is read, although json::parse itself keeps repeated
    // keys. The unknown key items is skipped, so that row fails for the missing presets.
    Case presets[] = {
        {R"({"data":{"presets":[{"id":"p","name":"n","isDefault":null}]}})", "invalid type: null, expected a boolean"},
        {R"({"data":{"presets":[{"id":"p","name":"n","id":"q"}]}})", "duplicate field `id`"},
        {R"({"data":{"presets":[{"id":"p","name":"n","updatedAt":5}]}})", "invalid type: integer `5`, expected a string"},
        {R"({"data":{"items":[]}})", "missing field `presets`"},
    };
    for (const auto& c : presets) EXPECT_EQ(decode_error<PresetsReply>(c.text), c.error) << c.text;
}

} // namespace
} // namespace pylo
