#pragma once
// Small text helpers shared by every module: UTF-8 checks, Unicode white-space trimming,
// random UUIDs, RFC 3339 times and hexadecimal.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pylo::text {

// Length of the well-formed UTF-8 sequence at the start of `s` (1 to 4), or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF are not well-formed).
std::size_t utf8_sequence_length(std::string_view s);
bool is_valid_utf8(std::string_view s);
// Replaces every ill-formed sequence by U+FFFD, one per bad byte.
std::string to_valid_utf8(std::string_view s);
// Number of code points in well-formed UTF-8 (bad bytes count one each).
std::size_t count_code_points(std::string_view s);

// Removes Unicode white space (White_Space property) at both ends.
std::string_view trim(std::string_view s);
std::string trimmed(std::string_view s);
bool is_blank(std::string_view s);

// Random UUID of version 4, lower-case and hyphenated.
std::string new_uuid_v4();
bool is_uuid(std::string_view s);

// UTC time in RFC 3339 form with whole seconds and Z: "2026-12-15T19:21:43Z".
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::string now_rfc3339();

std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);

std::string to_lower_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

} // namespace pylo::text
