#pragma once
// UTF-8 helpers for the readers of osu! files: the files are outside input, so every string they
// hold is decoded leniently, and the text rules of the formats trim Unicode white space.

#include <string>
#include <string_view>

namespace pylo {

// `bytes` as valid UTF-8: each maximal ill-formed subpart (the Unicode recommended practice) is
// replaced by one U+FFFD. Valid input comes back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// `bytes` itself when it is valid UTF-8; otherwise its lossy decoding, kept in `storage`.
std::string_view view_utf8_lossy(std::string_view bytes, std::string& storage);

// The code point of the well-formed UTF-8 sequence of `n` (1 to 4) bytes at `p`.
char32_t utf8_code_point(const unsigned char* p, std::size_t n);

// Removes Unicode white space (the White_Space property) at both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// A beatmap MD5 as the index and the cache key it: trimmed, ASCII letters in lower case.
std::string normalize_md5_key(std::string_view md5);

// ASCII letters A to Z turned to lower case; every other byte kept.
std::string ascii_lowercase(std::string_view text);

} // namespace pylo
