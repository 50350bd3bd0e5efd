/*
 * Checks the low-level text rules: decoding damaged UTF-8, trimming white space, normalizing MD5
 * keys, and parsing decimal numbers. The parsers report refused text as an empty optional, so the
 * tables list accepted and refused forms side by side.
 */
#include "osu/decimal.h"
#include "osu/utf8.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pylo {
namespace {

TEST(Utf8, LossyDecodingReplacesEachMaximalBadSubpart) {
    struct Case {
        std::string_view in, out;
    };
    // Bytes that form the start of a valid sequence share one U+FFFD; a byte that cannot continue
    // the one before it starts anew. After ED the byte A0 is not allowed, so ED A0 80 gives three.
    // Some literals are split because a hex escape would otherwise swallow a following "A" or "b"
    // as another digit.
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"}, // cut three-byte sequence: one
        {"\xE2\x82"
         "A",
         "\xEF\xBF\xBD"
         "A"},
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                                         // cut four-byte sequence
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                 // overlong: each byte
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                 // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_unicode_space(" \t\r\n abc \x0b\x0c"), "abc");
    EXPECT_EQ(trim_unicode_space("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8\xC2\x85"),
              "x");                                                  // NBSP, ideographic, LS, NEL
    EXPECT_EQ(trim_unicode_space("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx"); // BOM is not white space
    // U+001F is a control character without Unicode's White_Space property, so it stays.
    EXPECT_EQ(trim_unicode_space("\x1fx\x1f"), "\x1fx\x1f");
    EXPECT_EQ(trim_unicode_space("   "), "");
    EXPECT_EQ(trim_unicode_space("a\xC2"), "a\xC2");                     // stray lead byte kept
    EXPECT_EQ(normalize_md5_key("  ABCdef\xC3\x89 "), "abcdef\xC3\x89"); // ASCII letters only
}

TEST(Decimal, FloatingPointForms) {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The whole text must be a number, so a space on either side is refused, and a point needs a
    // digit on at least one side. Values out of range are still accepted: 1e400 becomes infinity
    // and 1e-400 becomes 0.
    const Case cases[] = {
        {"5", 5.0},
        {"7.5", 7.5},
        {"+1.5", 1.5},
        {"-.5", -0.5},
        {"5.", 5.0},
        {"1e1", 10.0},
        {"1E+2", 100.0},
        {"2.5e-1", 0.25},
        {"inf", inf},
        {"-Infinity", -inf},
        {"INF", inf},
        {"1e400", inf},
        {"-1e400", -inf},
        {"1e-400", 0.0},
        {"0e99999999999", 0.0},
        {"", std::nullopt},
        {".", std::nullopt},
        {"e5", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x10", std::nullopt},
        {"nan(1)", std::nullopt},
        {"1,5", std::nullopt},
        {"--1", std::nullopt},
        {"+-1", std::nullopt},
        {"infinit", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_decimal_f64(c.text), c.value);
    }
    // NaN compares unequal to itself, so these forms cannot go in the table above and need isnan.
    for (const char* nan : {"NaN", "nan", "-nan", "+NAN"}) {
        const auto v = parse_decimal_f64(nan);
        ASSERT_TRUE(v.has_value()) << nan;
        EXPECT_TRUE(std::isnan(*v)) << nan;
    }
}

TEST(Decimal, UnsignedTimes) {
    EXPECT_EQ(parse_decimal_u32("0"), 0u);
    EXPECT_EQ(parse_decimal_u32("+12"), 12u);
    EXPECT_EQ(parse_decimal_u32("4294967295"), 4294967295u);
    // One above the 32-bit maximum is refused instead of wrapping to 0.
    EXPECT_EQ(parse_decimal_u32("4294967296"), std::nullopt);
    // A minus sign is refused even where the value would fit, while a plus sign before digits is
    // accepted.
    EXPECT_EQ(parse_decimal_u32("-0"), std::nullopt);
    EXPECT_EQ(parse_decimal_u32("+"), std::nullopt);
    EXPECT_EQ(parse_decimal_u32("1.0"), std::nullopt);
}

} // namespace
} // namespace pylo
