#pragma once
// Number parsing for `.osu` lines with the game's strictness: the whole text must be the number
// (no surrounding blanks), an optional leading '+' is allowed, and values beyond a limit are
// rejected. Internal to the decoder.

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

namespace pylo::mania::detail {

inline constexpr double kMaxParseValue = 2147483647.0; // the game's default limit (i32::MAX)

// Removes a single leading '+' (but not "+-" or "++"). Returns false when nothing is left.
inline bool strip_plus(const char*& first, const char* last) {
    if (first != last && *first == '+') {
        ++first;
        if (first != last && (*first == '+' || *first == '-')) return false;
    }
    return first != last;
}

// For a decimal text whose magnitude does not fit: true when it is too large (its exponent is
// positive), false when it is too small.
inline bool overflows(std::string_view s) {
    std::size_t e = s.find_first_of("eE");
    return e == std::string_view::npos || e + 1 >= s.size() || s[e + 1] != '-';
}

// Parses a floating-point text as `T` (float or double), rounding directly to T. NaN and
// infinities are accepted here; the callers apply limits.
template <typename T> std::optional<T> parse_float_raw(std::string_view s) {
    const char* first = s.data();
    const char* last = first + s.size();
    if (!strip_plus(first, last)) return std::nullopt;
    if (s.find('(') != std::string_view::npos) return std::nullopt; // "nan(...)"
    T value{};
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ptr != last) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        bool negative = *first == '-';
        if (overflows(s)) {
            value = std::numeric_limits<T>::infinity();
        } else {
            value = T(0);
        }
        return negative ? -value : value;
    }
    if (ec != std::errc{}) return std::nullopt;
    return value;
}

// A number within [-limit, limit], not NaN.
template <typename T> std::optional<T> parse_float(std::string_view s, T limit) {
    std::optional<T> v = parse_float_raw<T>(s);
    if (!v || *v != *v || *v < -limit || *v > limit) return std::nullopt;
    return v;
}

inline std::optional<double> parse_f64(std::string_view s, double limit = kMaxParseValue) {
    return parse_float<double>(s, limit);
}

inline std::optional<float> parse_f32(std::string_view s, float limit = static_cast<float>(kMaxParseValue)) {
    return parse_float<float>(s, limit);
}

template <typename Int> std::optional<Int> parse_int(std::string_view s) {
    const char* first = s.data();
    const char* last = first + s.size();
    if (!strip_plus(first, last)) return std::nullopt;
    Int value{};
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc{} || ptr != last) return std::nullopt;
    return value;
}

inline std::optional<std::int32_t> parse_i32(std::string_view s) {
    return parse_int<std::int32_t>(s);
}

// Unsigned 8-bit: a '-' sign is not accepted (from_chars rejects it for unsigned types).
inline std::optional<std::uint8_t> parse_u8(std::string_view s) {
    return parse_int<std::uint8_t>(s);
}

} // namespace pylo::mania::detail
