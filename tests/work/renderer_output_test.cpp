#include "work/renderer_output.h"

#include <gtest/gtest.h>

#include <string>

namespace pylo {
namespace {

TEST(RendererOutput, ReadsTheProgressPercent) {
    struct Case {
        std::string_view line;
        std::optional<double> percent;
    };
    const Case cases[] = {
        {"Progress: 45.5%", 45.5},
        {"45 %", 45.0},
        {"frame 120, 37%", 37.0},
        {"-5%", 5.0},
        {"v1.2 - 30%", 30.0},
        {"5.%", 5.0},
        {".5%", 0.5},
        {"abc12.5xyz%", 12.5},
        {"150%", 150.0},
        {"done%", std::nullopt},
        {"%", std::nullopt},
        {"1.2.3%", std::nullopt},
        {"1.2.3 .%", std::nullopt}, // the nearest piece decides; earlier ones are not tried
        {"50% then 75%", 50.0},
        {"no percent sign 42", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_progress_percent(c.line), c.percent) << "'" << c.line << "'";
}

TEST(RendererOutput, KeepsABoundedTail) {
    std::string tail;
    append_bounded_tail(tail, "", 10);
    EXPECT_EQ(tail, "");
    append_bounded_tail(tail, "abc", 10);
    append_bounded_tail(tail, "def", 10);
    EXPECT_EQ(tail, "abc\ndef");
    append_bounded_tail(tail, "ghij", 10); // "abc\ndef\nghij" is 12 bytes
    EXPECT_EQ(tail, "c\ndef\nghij");

    std::string ascii;
    for (int i = 0; i < 100; ++i)
        append_bounded_tail(ascii, std::string(99, static_cast<char>('a' + i % 26)), 8192);
    // 100 lines of 99 bytes and 99 line feeds: 9999 bytes, of which the last 8192 stay.
    std::string whole;
    for (int i = 0; i < 100; ++i) {
        if (i) whole += '\n';
        whole += std::string(99, static_cast<char>('a' + i % 26));
    }
    EXPECT_EQ(ascii, whole.substr(whole.size() - 8192));

    // Multi-byte characters at the cut: fewer bytes, never half a character.
    std::string wide;
    append_bounded_tail(wide, "\xC3\xA9\xC3\xA9\xC3\xA9", 5); // "ééé", 6 bytes
    EXPECT_EQ(wide, "\xC3\xA9\xC3\xA9");
    std::string euro;
    append_bounded_tail(euro, "x\xE2\x82\xAC\xE2\x82\xAC", 5); // "x€€", 7 bytes
    EXPECT_EQ(euro, "\xE2\x82\xAC");
}

} // namespace
} // namespace pylo
