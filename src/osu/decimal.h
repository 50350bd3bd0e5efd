#pragma once
// Strict number readers for the text fields of .osu files. Each accepts the whole text or
// nothing: no white space, no trailing characters.

#include <cstdint>
#include <optional>
#include <string_view>

namespace pylo {

// Optional "+" or "-", then one or more decimal digits; none on overflow.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text);

// Optional "+", then one or more decimal digits; none on overflow.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);

// Usual decimal notation with optional sign, fraction and exponent ("5", "7.5", ".5", "5.",
// "1e1"), or "inf", "infinity", "nan" in any letter case. Values beyond the range of a double
// read as infinity or zero.
std::optional<double> parse_decimal_f64(std::string_view text);

} // namespace pylo
