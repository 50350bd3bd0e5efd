/*
 * Pins what the JSON layer does between text and typed records: parsing, error wording, compact
 * and pretty writing, and reading of structs and enums. Sample and Tagged have read overloads
 * whose field tables drive json::read_record, and json::from_text parses the text and then fills
 * the struct through that overload. Expected texts are compared whole, so a change in wording,
 * number format or member order fails here. The tests share only constants, so their order does
 * not matter.
 */
#include "records/json.h"

#include <gtest/gtest.h>

namespace pylo {
namespace {

// The flag starts as true so that a read without the key can be told from one that resets the
// member to false.
struct Sample {
    std::string name;
    bool flag = true;
    std::uint64_t count = 7;
    std::optional<double> ratio;
};

Status read(const json::Value& v, Sample& out) {
    // The order of this table is the order of the array form: ["n",false,4,0.5] fills name, flag,
    // count and ratio. Its length also appears in the error "expected struct Sample with 4
    // elements", so adding a field changes the expected texts below.
    static constexpr std::array fields{
        json::field<&Sample::name>("name", json::Presence::Required),
        json::field<&Sample::flag>("flag", json::Presence::Optional),
        json::field<&Sample::count>("count", json::Presence::Required),
        json::field<&Sample::ratio>("ratio", json::Presence::Optional),
    };
    return json::read_record(v, "Sample", fields, out);
}

Result<Sample> sample_from(std::string_view text) { return json::from_text<Sample>(text); }

TEST(JsonParse, KeepsOrderDuplicatesAndNumberKinds) {
    // Both members named b survive, at positions 0 and 2. The value of "big" is 2^64, one more
    // than a 64-bit unsigned integer holds, so it is read as Float instead of failing.
    auto v = json::parse(R"({"b":1,"a":-2,"b":1.5,"big":18446744073709551616,"s":"x\u00e9"})");
    ASSERT_TRUE(v.ok()) << v.error().message();
    const auto& members = v->as_object();
    ASSERT_EQ(members.size(), 5u);
    EXPECT_EQ(members[0].key, "b");
    EXPECT_EQ(members[0].value.type(), json::Type::Unsigned);
    EXPECT_EQ(members[1].value.type(), json::Type::Signed);
    EXPECT_EQ(members[2].key, "b");
    EXPECT_EQ(members[2].value.type(), json::Type::Float);
    EXPECT_EQ(members[3].value.type(), json::Type::Float);
    EXPECT_EQ(members[4].value.as_string(), "x\xC3\xA9");
}

TEST(JsonParse, ErrorTexts) {
    struct Case {
        const char* text;
        // Columns count from 1 up to the offending character: x is the fourth character of "{} x".
        // At the end of input the column is the number of characters read, 5 for the unfinished
        // object and 0 for empty text.
        const char* error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"x", "expected value at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_FALSE(v.ok()) << c.text;
        EXPECT_EQ(v.error().kind(), AppError::Kind::Json);
        EXPECT_EQ(v.error().message(), c.error) << c.text;
    }
    // The brackets balance, so only the nesting depth can make this text fail.
    std::string deep(200, '[');
    EXPECT_FALSE(json::parse(deep + std::string(200, ']')).ok());
}

TEST(JsonWrite, CompactPrettyAndEscapes) {
    json::Value v = json::Value::object();
    // Only the quote, the backslash and control characters below 0x20 are escaped here; 0x7F and
    // the two bytes of é go out unchanged.
    v.add("s", "q\"\\\b\t\n\f\r\x01\x7F\xC3\xA9").add("e", json::Value::array()).add("o", json::Value::object());
    // A whole double keeps its ".0", so 1.0 reads back as Float and not as an integer.
    v.add("a", json::Array{1, -1, 1.0, 0.1, 1e21, 1.5e-7, nullptr, true});
    EXPECT_EQ(json::to_compact(v),
              "{\"s\":\"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\x7F\xC3\xA9\",\"e\":[],\"o\":{},"
              "\"a\":[1,-1,1.0,0.1,1e21,1.5e-7,null,true]}");
    json::Value small = json::Value::object();
    small.add("x", json::Array{1, 2}).add("y", json::Value::object().add("z", false));
    EXPECT_EQ(json::to_pretty(small), "{\n  \"x\": [\n    1,\n    2\n  ],\n  \"y\": {\n    \"z\": false\n  }\n}");
    // The byte 0xFF cannot occur in UTF-8 and is written as the replacement character U+FFFD,
    // bytes EF BF BD. The output therefore stays valid UTF-8 while the text around it is kept.
    EXPECT_EQ(json::to_compact(json::Value(std::string("bad\xFFtail"))), "\"bad\xEF\xBF\xBDtail\"");
    // JSON has no notation for infinity, so the number kind is lost and null is written.
    EXPECT_EQ(json::to_compact(json::Value(std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonRecord, ReaderTexts) {
    // With several fields missing, the first in table order is named: {} lacks name and count, but
    // only name is reported. A fraction is an "invalid type" for u64, while -1 is an "invalid
    // value", being an integer out of range.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"count":1})", "missing field `name`"},
        {R"({})", "missing field `name`"},
        {R"({"name":null,"count":1})", "invalid type: null, expected a string"},
        {R"({"name":"a","flag":"true","count":1})", "invalid type: string \"true\", expected a boolean"},
        {R"({"name":"a","flag":1,"count":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"name":"a","count":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"name":"a","name":"b","count":1})", "duplicate field `name`"},
        {R"("text")", "invalid type: string \"text\", expected struct Sample"},
        {R"(["a"])", "invalid length 1, expected struct Sample with 4 elements"},
        {R"(["a",true,1,null,5])", "invalid length 5, expected fewer elements in array"},
        {R"({"name":[],"count":1})", "invalid type: sequence, expected a string"},
        {R"({"name":{},"count":1})", "invalid type: map, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = sample_from(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        // display() puts "JSON error: " before the text; message(), used by the other tests, gives
        // it bare.
        EXPECT_EQ(r.error().display(), std::string("JSON error: ") + c.error) << c.text;
    }
}

TEST(JsonRecord, DefaultsUnknownKeysAndArrayForm) {
    // Keys match by exact case, so "Name" is skipped as unknown and its number is not checked
    // against the string type of name.
    auto r = sample_from(R"({"Name":5,"name":"n","count":3,"extra":{"deep":[1]}})");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->name, "n");
    EXPECT_TRUE(r->flag);
    EXPECT_EQ(r->count, 3u);
    EXPECT_FALSE(r->ratio.has_value());
    auto a = sample_from(R"(["n",false,4,0.5])");
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_FALSE(a->flag);
    EXPECT_EQ(*a->ratio, 0.5);
}

enum class Color { Red, Green, Blue };
// The order of the entries is the order in which the "unknown variant" error lists the names.
constexpr std::array<json::Variant<Color>, 3> kColors{{{"red", Color::Red}, {"green", Color::Green}, {"blue", Color::Blue}}};

TEST(JsonEnum, StringAndMapForms) {
    Color c{};
    ASSERT_TRUE(json::read_enum(*json::parse(R"("green")"), kColors, c).ok());
    EXPECT_EQ(c, Color::Green);
    // The map form takes the variant name as its key, with null as the value. The variable still
    // holds Green from the step above, so Blue shows that this read wrote it.
    ASSERT_TRUE(json::read_enum(*json::parse(R"({"blue":null})"), kColors, c).ok());
    EXPECT_EQ(c, Color::Blue);
    EXPECT_EQ(json::read_enum(*json::parse(R"("Red")"), kColors, c).error().message(),
              "unknown variant `Red`, expected one of `red`, `green`, `blue`");
    EXPECT_EQ(json::read_enum(*json::parse("1"), kColors, c).error().message(),
              "invalid type: integer `1`, expected string or map");
}

struct Tagged {
    std::string tag;
    std::optional<std::string> note;
    bool flag = false;
};

Status read(const json::Value& v, Tagged& out) {
    // A Nullable key may be left out of an object but needs its place in an array. So ["t",null]
    // is accepted with flag left out at the end, while ["t"] stops at note, and the error names
    // the full table length of 3.
    static constexpr std::array fields{
        json::field<&Tagged::tag>("tag", json::Presence::Required),
        json::field<&Tagged::note>("note", json::Presence::Nullable),
        json::field<&Tagged::flag>("flag", json::Presence::Optional),
    };
    return json::read_record(v, "Tagged", fields, out);
}

TEST(JsonRecord, NullableKeysTakeTheirPlaceInTheArrayForm) {
    auto absent = json::from_text<Tagged>(R"({"tag":"t"})");
    ASSERT_TRUE(absent.ok());
    EXPECT_FALSE(absent->note.has_value());
    EXPECT_TRUE(json::from_text<Tagged>(R"(["t",null])").ok());
    EXPECT_EQ(json::from_text<Tagged>(R"(["t"])").error().message(),
              "invalid length 1, expected struct Tagged with 3 elements");
}

TEST(JsonFreeValue, SortsMembersAndKeepsTheLastOfARepeatedKey) {
    auto v = json::parse(R"({"b":[{"z":1,"a":2.0}],"a":"first","c":null,"a":"last"})");
    ASSERT_TRUE(v.ok());
    // Sorting reaches objects inside arrays too: {"z":1,"a":2.0} comes out with a first. For the
    // repeated a, "last" replaces "first", and 2.0 keeps its number kind.
    EXPECT_EQ(json::to_compact(json::free_value(*v)), R"({"a":"last","b":[{"a":2.0,"z":1}],"c":null})");
}

TEST(JsonParse, RejectsAByteOrderMark) {
    auto v = json::parse("\xEF\xBB\xBF{}");
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), "expected value at line 1 column 1");
}

} // namespace
} // namespace pylo
