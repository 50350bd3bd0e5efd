// The parser's fast path (simdjson) against its checked path (nlohmann alone): the same value,
// number kinds and member order included, or the same error text, for documents at every edge
// of the grammar and for random edits of a real-looking one.

#include "records/json.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace pylo::json {
namespace {

::testing::AssertionResult parses_alike(std::string_view text) {
    const Result<Value> fast = parse(text);
    const Result<Value> checked = detail::parse_checked_only(text);
    if (fast.ok() != checked.ok())
        return ::testing::AssertionFailure()
               << "fast " << (fast.ok() ? "accepts" : fast.error().message()) << ", checked "
               << (checked.ok() ? "accepts" : checked.error().message());
    if (!fast.ok()) {
        if (fast.error().message() == checked.error().message() &&
            fast.error().kind() == checked.error().kind())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << fast.error().message() << " against " << checked.error().message();
    }
    // == compares number kinds and values; the compact text also tells -0.0 from 0.0.
    if (*fast == *checked && to_compact(*fast) == to_compact(*checked)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << to_compact(*fast) << " against " << to_compact(*checked);
}

std::string nested(std::size_t depth, char open, char close, std::string_view inner = "1") {
    return std::string(depth, open) + std::string(inner) + std::string(depth, close);
}

TEST(JsonFastPath, EdgesOfTheGrammar) {
    const std::vector<std::string> docs = {
        // numbers and their kinds
        "0",
        "-0",
        "-0.0",
        "0.0",
        "1",
        "-1",
        "1.0",
        "1e2",
        "1E+2",
        "1e-2",
        "-1.5e-7",
        "0.1",
        "123456789012345678",
        "9223372036854775807",
        "9223372036854775808",
        "-9223372036854775808",
        "-9223372036854775809",
        "18446744073709551615",
        "18446744073709551616",
        "123456789012345678901234567890",
        "1e308",
        "1.7976931348623157e308",
        "1e309",
        "1e400",
        "-1e400",
        "5e-324",
        "1e-400",
        "-1e-400",
        "2.2250738585072014e-308",
        "3.141592653589793238462643383279",
        "0.30000000000000004",
        "01",
        "-",
        "1.",
        ".5",
        "+1",
        "1e",
        "1e+",
        "0x10",
        "NaN",
        "Infinity",
        "[1,-0,1e5,18446744073709551616]",
        // strings and escapes
        R"("")",
        R"("abc")",
        R"("\"\\\/\b\f\n\r\t")",
        R"("\u0000")",
        R"("\u00e9\u4e2d")",
        R"("\ud83d\ude00")",
        R"("\ud800")",
        R"("\udc00")",
        R"("\ud800\u0041")",
        R"("\ud800x")",
        R"("\x")",
        R"("\u12")",
        "\"\x01\"",
        "\"\x7f\"",
        "\"caf\xc3\xa9\"",
        "\"\xff\"",
        "\"\xed\xa0\x80\"",
        "\"\xc3\"",
        "\"abc",
        "\"\t\"",
        // literals and structure
        "true",
        "false",
        "null",
        "tru",
        "truex",
        "nul",
        "[]",
        "{}",
        "[ ]",
        "{ }",
        "[1,]",
        "[,1]",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "{\"a\":}",
        "{1:2}",
        "{\"a\":1 \"b\":2}",
        "[1 2]",
        "[",
        "]",
        "{",
        "}",
        "[1",
        "{\"a\":1",
        R"({"a":1,"a":2,"b":[{"a":null},{}],"":true})",
        R"({"k":{"k":{"k":"v"}},"k":0})",
        // white space and what follows the document
        "",
        " ",
        "\n\t\r ",
        " 1 ",
        "1 2",
        "[1] x",
        "[1]]",
        "{} {}",
        "1\x0c",
        "\x0c"
        "1",
        "\v1",
        "[1]\n",
        "\xEF\xBB\xBF{}",
        std::string("[1,\0 2]", 7),
        std::string("\0", 1),
        "[\"a\"]\0",
        // nesting around the limit of 128
        nested(127, '[', ']'),
        nested(128, '[', ']'),
        nested(129, '[', ']'),
        nested(1100, '[', ']'),
        nested(128, '[', ']', ""),
        nested(129, '[', ']', ""),
        nested(128, '[', ']', "1,") /* cut */,
    };
    for (const std::string& doc : docs)
        EXPECT_TRUE(parses_alike(doc)) << ::testing::PrintToString(doc);

    std::string objects;
    for (int i = 0; i < 128; ++i)
        objects += "{\"k\":";
    objects += "1" + std::string(128, '}');
    EXPECT_TRUE(parses_alike(objects));
    EXPECT_TRUE(parses_alike("[" + objects + "]"));
}

TEST(JsonFastPath, LargeDocumentsAndRandomEdits) {
    std::string doc = "{";
    for (int i = 0; i < 3000; ++i) {
        if (i) doc += ",\n  ";
        doc += "\"" + std::to_string(i * 7919) + "\": {\"path\": \"C:\\\\Songs\\\\" + std::to_string(i) +
               " \\u00e9\\ud83d\\ude00\", \"id\": " + std::to_string(i - 1500) +
               ", \"bpm\": " + std::to_string(i) +
               ".25e-1, \"big\": " + (i % 50 ? "1" : "99999999999999999999") +
               ", \"ok\": " + (i % 2 ? "true" : "null") + ", \"list\": [1, -0, 2.5, \"x\", []]}";
    }
    doc += "}";
    // Over the size at which parses share one parser, and below it.
    ASSERT_GT(doc.size(), 250'000u);
    EXPECT_TRUE(parses_alike(doc));
    std::string big = "[";
    while (big.size() < (3u << 20))
        big += doc + ",";
    big.back() = ']';
    EXPECT_TRUE(parses_alike(big));

    const std::string small = doc.substr(0, doc.find(",\n  \"" + std::to_string(40 * 7919))) + "}";
    ASSERT_TRUE(parse(small).ok());
    const char* const pieces[] = {",",       ":",    "\"",   "\\", "[", "]",     "{",
                                  "}",       " ",    "-",    "0",  "e", ".",     "\\u",
                                  "\\ud800", "\xff", "\xc3", "n",  "t", "1e999", "18446744073709551616"};
    std::mt19937_64 rng(7105);
    for (int round = 0; round < 1500; ++round) {
        std::string text = small;
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = rng() % text.size();
            const char* piece = pieces[rng() % std::size(pieces)];
            if (rng() % 2)
                text.insert(at, piece);
            else
                text.replace(at, 1 + rng() % 2, piece);
        }
        ASSERT_TRUE(parses_alike(text)) << "round " << round;
    }
}

// Large documents are copied a share of the outermost items per thread: the value is the same,
// in order, repeated keys included, and a share that cannot be copied (nesting too deep) gives
// the checked path's outcome.
TEST(JsonFastPath, LargeDocumentsCopiedInShares) {
    std::string object = "{";
    for (int i = 0; object.size() < (3u << 20); ++i) {
        if (i) object += ",";
        object.append("\"").append(std::to_string(i % 5000)).append("\": {\"md5\": \"");
        object.append(32, static_cast<char>('a' + i % 26)).append("\", \"n\": ").append(std::to_string(i));
        object.append(", \"list\": [").append(std::to_string(i)).append(", \"x\", {}]}");
    }
    EXPECT_TRUE(parses_alike(object + "}"));
    const Result<Value> value = parse(object + "}");
    ASSERT_TRUE(value.ok());
    ASSERT_GT(value->as_object().size(), 5000u);
    EXPECT_EQ(value->as_object()[5001].key, "1"); // the repeated key, in its place
    EXPECT_EQ(value->as_object()[5001].value.find("n")->as_unsigned(), 5001u);

    std::string array = "[";
    for (int i = 0; array.size() < (3u << 20); ++i)
        array.append(std::to_string(i)).append(".5,\"").append(40, 'z').append("\",[true,null],");
    array.back() = ']';
    EXPECT_TRUE(parses_alike(array));

    // One item in the middle nests deeper than the checked path allows.
    const std::size_t middle = object.find(",\"2500\":");
    ASSERT_NE(middle, std::string::npos);
    std::string deep = object;
    deep.insert(middle, ",\"deep\":" + nested(128, '[', ']'));
    EXPECT_TRUE(parses_alike(deep + "}"));
    EXPECT_FALSE(parse(deep + "}").ok());
}

} // namespace
} // namespace pylo::json
