/*
 * Text helpers: UTF-8 checking and repair, trimming, UUIDs, UTC timestamps, hex and ASCII case.
 * The UTF-8 functions and trim all rest on utf8_sequence_length, which returns 0 for malformed
 * input; the loops then step one byte so that they keep moving. UUID creation draws random bytes
 * from OpenSSL and formats them with to_hex. Nothing is shared between calls here.
 */
#include "records/text.h"

#include <openssl/rand.h>

#include <array>
#include <ctime>
#include <fmt/format.h>
#include <stdexcept>

namespace pylo::text {

// Returns the length of the sequence at the start of s, or 0 if s is empty or starts with a
// malformed or cut-off one.
std::size_t utf8_sequence_length(std::string_view s) {
    if (s.empty()) return 0;
    // char may be signed, so without the cast bytes from 0x80 up could compare as negative.
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    // The bounds test comes first, so a sequence cut off at the end yields false and not a read
    // past it.
    auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (s.size() < 2) return 0;
        unsigned char c1 = b(1);
        if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
        if (c == 0xED && c1 >= 0xA0) return 0; // surrogates
        return cont(1) && cont(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (s.size() < 2) return 0;
        unsigned char c1 = b(1);
        // A lower second byte would encode a value below U+10000, which has a shorter form; the
        // next line stops values above U+10FFFF.
        if (c == 0xF0 && c1 < 0x90) return 0;
        if (c == 0xF4 && c1 >= 0x90) return 0;
        return cont(1) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_sequence_length(s.substr(i));
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_sequence_length(s.substr(i));
        if (n == 0) {
            // Each bad byte becomes one U+FFFD, and the scan resumes at the very next byte. E2 82
            // 41 gives two replacements and then "A", since 41 cannot complete the sequence.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.data() + i, n);
            i += n;
        }
    }
    return out;
}

std::size_t count_code_points(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) {
        std::size_t n = utf8_sequence_length(s.substr(i));
        // A malformed byte counts as one, so the count matches that of the text to_valid_utf8
        // would return.
        i += n == 0 ? 1 : n;
    }
    return count;
}

namespace {

// Decodes one code point at s[i] (well-formed input assumed where it matters); returns its length.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
    std::size_t n = utf8_sequence_length(s.substr(i));
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    switch (n) {
    case 1: cp = b(0); break;
    // The masks drop the marker bits: C3 A9 gives 3 << 6 | 0x29, which is 0xE9.
    case 2: cp = ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu); break;
    case 3: cp = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu); break;
    case 4: cp = ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu); break;
    // The length is forced to 1 so that trim's loops advance over malformed bytes, which count as
    // non-space.
    default: cp = 0xFFFD; n = 1;
    }
    return n;
}

// The code points with Unicode's White_Space property; the zero-width space U+200B is not one of
// them.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

} // namespace

// Returns a view into s, so it lives no longer than the caller's text; trimmed makes a copy.
std::string_view trim(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        char32_t cp;
        std::size_t n = decode_at(s, start, cp);
        if (!is_white_space(cp)) break;
        start += n;
    }
    // For "  a b " start is 2 and end finishes at 5, giving "a b": the inner space is kept because
    // b moves end past it. Blank text leaves end equal to start, so the result is empty.
    std::size_t end = start;
    // Walk forward remembering the end of the last non-space code point.
    for (std::size_t i = start; i < s.size();) {
        char32_t cp;
        std::size_t n = decode_at(s, i, cp);
        i += n;
        if (!is_white_space(cp)) end = i;
    }
    return s.substr(start, end - start);
}

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string new_uuid_v4() {
    std::array<unsigned char, 16> b{};
    // Throwing keeps the zero-filled array from being passed off as a random identifier.
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
        throw std::runtime_error("the system's random source failed");
    // Sets the version nibble to 4, so 0xE7 becomes 0x47. The next line sets the top two bits to
    // 10, so the fourth group starts with 8, 9, a or b.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string hex = to_hex(std::span<const std::uint8_t>(b.data(), b.size()));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

// Checks only the 8-4-4-4-12 shape, in either case; the version and variant digits may be
// anything.
bool is_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
    // floor rounds towards the past, so half a second before the epoch is second -1, not 0. The
    // fraction is dropped.
    std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string now_rfc3339() { return rfc3339_utc(std::chrono::system_clock::now()); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

std::string to_hex(std::string_view bytes) {
    return to_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Changes only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters stay
// intact.
std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    // Comparing sizes first avoids two string copies when the lengths differ; lowering never
    // changes a length.
    return a.size() == b.size() && to_lower_ascii(a) == to_lower_ascii(b);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

} // namespace pylo::text
