/*
 * Checks how JSON text decodes into the response envelopes, using a small two-field record as the
 * payload. Each test feeds literal JSON to a decode helper and compares either the decoded value
 * or the exact error text, so a reworded message fails here too. The envelope tests see the
 * detailed decode errors, while the last test goes through decode_reply, which replaces them with
 * one fixed HTTP error.
 */
#include "records/api_envelope.h"

#include "records/decode_support.h"

#include <gtest/gtest.h>

namespace pylo {
namespace {

using testing::decode_error;

struct Point {
    std::int64_t x = 0;
    double y = 0.0;
    // Lets the tests compare whole payloads, also inside std::optional; the doubles used, such as
    // 0.5 and 2.0, are exact in binary, so plain equality holds.
    bool operator==(const Point&) const = default;
};

// Both fields are required, so {"x":1} is an error rather than a Point with y left at 0.0. The
// name passed to read_record is the one that shows up in "expected struct Point".
Status read(const json::Value& v, Point& out) {
    static constexpr std::array fields{
        json::field<&Point::x>("x", json::Presence::Required),
        json::field<&Point::y>("y", json::Presence::Required),
    };
    return json::read_record(v, "Point", fields, out);
}

using Optional = ApiResponse<Point>;
using Required = RequiredApiResponse<Point>;

// The two envelope types part ways only when data is null or absent: the optional one decodes to
// nullopt, the required one fails. Malformed data fails both with the same text. An array is read
// by position and must hold exactly one element, and an integer is accepted for the double y while
// 5.0 is refused for the integer x.
TEST(ApiEnvelope, DataOnlyForm) {
    struct Case {
        const char* text;
        const char* optional_error; // nullptr: decodes
        const char* required_error;
        std::optional<Point> data;
    } cases[] = {
        {R"({"success":true,"data":{"x":1,"y":2},"error":"ignored"})", nullptr, nullptr, Point{1, 2.0}},
        {R"({"data":{"x":-3,"y":0.5}})", nullptr, nullptr, Point{-3, 0.5}},
        {R"({"data":null})", nullptr, "invalid type: null, expected struct Point", std::nullopt},
        {R"({})", nullptr, "missing field `data`", std::nullopt},
        {R"({"success":false,"error":{"code":"X","message":"m"}})", nullptr, "missing field `data`", std::nullopt},
        {R"([{"x":1,"y":2}])", nullptr, nullptr, Point{1, 2.0}},
        {"[]", "invalid length 0, expected struct ApiResponse with 1 element",
         "invalid length 0, expected struct ApiResponse with 1 element", std::nullopt},
        {R"([{"x":1,"y":2},1])", "invalid length 2, expected fewer elements in array",
         "invalid length 2, expected fewer elements in array", std::nullopt},
        {R"({"data":{"x":1,"y":2},"data":{"x":1,"y":2}})", "duplicate field `data`", "duplicate field `data`",
         std::nullopt},
        {R"({"data":{"x":5.0,"y":2}})", "invalid type: floating point `5.0`, expected i64",
         "invalid type: floating point `5.0`, expected i64", std::nullopt},
        {R"({"data":{"x":"5","y":2}})", "invalid type: string \"5\", expected i64",
         "invalid type: string \"5\", expected i64", std::nullopt},
        {R"({"data":{"x":1,"y":5}})", nullptr, nullptr, Point{1, 5.0}},
        {R"("ok")", "invalid type: string \"ok\", expected struct ApiResponse",
         "invalid type: string \"ok\", expected struct ApiResponse", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_error<Optional>(c.text), c.optional_error ? c.optional_error : "<decoded>") << c.text;
        EXPECT_EQ(decode_error<Required>(c.text), c.required_error ? c.required_error : "<decoded>") << c.text;
        // A null or absent data must come out as nullopt here, not as a default Point.
        if (!c.optional_error) {
            EXPECT_EQ(testing::decode<Optional>(c.text)->data, c.data) << c.text;
        }
    }
}

// Here success is mandatory and the other two may be left out, but only in object form: the array
// form needs all three elements, so [true,{...}] fails on its length of 2.
TEST(ApiEnvelope, ThreeFieldForm) {
    using Status3 = ApiStatusResponse<Point>;
    auto only_false = testing::decode<Status3>(R"({"success":false})");
    ASSERT_TRUE(only_false.ok());
    EXPECT_FALSE(only_false->success);
    EXPECT_FALSE(only_false->data || only_false->error);
    auto refused = testing::decode<Status3>(R"({"success":false,"data":null,"error":{"message":"no build"}})");
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->error, ApiError{"no build"});
    EXPECT_EQ(decode_error<Status3>(R"({"data":{"x":1,"y":1}})"), "missing field `success`");
    EXPECT_EQ(decode_error<Status3>(R"({"success":false,"error":{}})"), "missing field `message`");
    EXPECT_EQ(decode_error<Status3>(R"([true,{"x":1,"y":1}])"),
              "invalid length 2, expected struct ApiResponse with 3 elements");
}

TEST(ApiEnvelope, ErrorResponse) {
    // Unknown keys are skipped at both levels, success outside and x inside.
    auto body = testing::decode<ApiErrorResponse>(R"({"success":false,"error":{"code":"NOT_FOUND","message":"m","x":1}})");
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->error, (ApiErrorBody{"NOT_FOUND", "m"}));
    auto array_form = testing::decode<ApiErrorResponse>(R"([{"code":"C","message":"M"}])");
    ASSERT_TRUE(array_form.ok());
    EXPECT_EQ(array_form->error, (ApiErrorBody{"C", "M"}));
    EXPECT_EQ(decode_error<ApiErrorResponse>(R"({"error":{"code":1,"message":"m"}})"),
              "invalid type: integer `1`, expected a string");
}

TEST(ApiEnvelope, ReplyBodiesFailAsHttpWithoutDetail) {
    // Broken syntax and a well-formed body without y must give the same text, so a caller can't
    // tell them apart.
    for (const char* body : {"", "   ", R"({"data":{"x":1,"y":2}} x)", "\xEF\xBB\xBF{}", R"({"data":{"x":1,"y":2},})",
                             R"({"data":{"x":1}})", "[1] // comment", "\"\xC3\x28\""}) {
        auto r = decode_reply<Required>(body);
        ASSERT_FALSE(r.ok()) << body;
        EXPECT_EQ(r.error().display(), "HTTP error: error decoding response body") << body;
    }
    // Whitespace around the value is allowed, unlike the stray x after it above.
    auto good = decode_reply<Required>(" \t\r\n{\"data\":{\"x\":1,\"y\":2}}\r\n");
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good->data, (Point{1, 2.0}));
}

} // namespace
} // namespace pylo
