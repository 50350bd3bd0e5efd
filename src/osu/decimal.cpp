/*
 * Turns whole text fields into numbers and yields no value when any character does not fit. The
 * integer readers strip the sign and share one digit loop that takes the largest allowed magnitude
 * as a parameter. The floating-point reader checks the grammar itself, leaves the conversion to
 * from_chars, and falls back on digit positions gathered during the check when the result is out
 * of range.
 */
#include "osu/decimal.h"

#include <charconv>
#include <limits>

namespace pylo {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool iequals(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// Digits only, at least one, into an unsigned value no larger than `limit`.
std::optional<std::uint64_t> parse_digits(std::string_view digits, std::uint64_t limit) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        if (!is_digit(c)) return std::nullopt;
        // Both steps are checked for 64-bit wrap-around before the limit is compared; a wrapped
        // value could otherwise pass as a small one.
        if (__builtin_mul_overflow(v, 10u, &v) ||
            __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v) || v > limit)
            return std::nullopt;
    }
    return v;
}

} // namespace

std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The negative range reaches one further: 9223372036854775808 is accepted only after a minus
    // sign.
    const auto v = parse_digits(text, negative ? max + 1 : max);
    if (!v) return std::nullopt;
    // Negated while still unsigned, where wrapping is defined; for the lowest value, 2^63 maps to
    // itself and the cast gives the int64 minimum.
    return negative ? static_cast<std::int64_t>(0 - *v) : static_cast<std::int64_t>(*v);
}

std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    const auto v = parse_digits(text, std::numeric_limits<std::uint32_t>::max());
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

std::optional<double> parse_decimal_f64(std::string_view text) {
    bool negative = false;
    // The sign is removed here because from_chars rejects a leading "+". A second sign, as in
    // "+-5", then fails the digit check.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    if (iequals(text, "inf") || iequals(text, "infinity"))
        return sign * std::numeric_limits<double>::infinity();
    if (iequals(text, "nan")) return std::numeric_limits<double>::quiet_NaN();

    // Check the grammar first: from_chars alone would accept forms such as "nan(x)".
    const std::size_t n = text.size();
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    std::size_t lead = std::string_view::npos; // index among all digits of the first non-zero one
    auto note_digit = [&](char c, std::size_t index) {
        if (c != '0' && lead == std::string_view::npos) lead = index;
    };
    while (i < n && is_digit(text[i]))
        note_digit(text[i++], int_digits++);
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && is_digit(text[i]))
            note_digit(text[i++], int_digits + frac_digits++);
    }
    // One digit on either side of the point is enough, so "5." and ".5" pass while "." and "e5" do
    // not.
    if (int_digits + frac_digits == 0) return std::nullopt;
    std::int64_t exponent = 0;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < n && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
        std::size_t exp_digits = 0;
        while (i < n && is_digit(text[i])) {
            // Further digits are dropped once the exponent reaches 1e9, which keeps it far from
            // int64 overflow while the rest of the text is still checked.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
            ++i;
            ++exp_digits;
        }
        if (exp_digits == 0) return std::nullopt;
        if (exp_negative) exponent = -exponent;
    }
    if (i != n) return std::nullopt;

    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + n, value, std::chars_format::general);
    if (ec == std::errc{} && end == text.data() + n) return sign * value;
    // from_chars leaves `value` untouched in this case, so the result has to come from the text.
    if (ec == std::errc::result_out_of_range) {
        // Decimal magnitude of the first significant digit decides overflow against underflow.
        if (lead == std::string_view::npos) return sign * 0.0;
        // For "0.001e400", int_digits is 1 and lead is 3, so 1 - 3 + 400 = 398 means infinity;
        // "1e-400" gives 1 - 0 - 400 = -399 and so zero.
        const std::int64_t magnitude =
            static_cast<std::int64_t>(int_digits) - static_cast<std::int64_t>(lead) + exponent;
        return magnitude > 0 ? sign * std::numeric_limits<double>::infinity() : sign * 0.0;
    }
    return std::nullopt;
}

} // namespace pylo
