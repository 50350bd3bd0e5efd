/*
 * Checks, repairs and trims UTF-8 text, with one strict classifier, sequence_at, underneath. It
 * reports either the length of a well-formed sequence or, as a negative number, how many bytes to
 * treat as one error, so callers step by its magnitude and always advance. Decoding first looks
 * for an invalid byte and copies the input whole when there is none. Trimming uses the same
 * classifier from both ends and stops at the first malformed byte, so it never repairs or removes
 * one.
 */
#include "osu/utf8.h"

#include <cstdint>
#include <cstring>

namespace pylo {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `i`, or the length of its maximal ill-formed subpart
// negated (at least 1) when it is not well formed.
int sequence_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80) return 1;
    int len = 0;
    // Bounds of the second byte, narrowed below for four lead bytes: E0 and F0 would otherwise
    // admit overlong forms, ED surrogates, and F4 values above U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte, C0, C1 or F5 to FF cannot start a sequence, so it is an error
        // by itself.
        return -1;
    }
    for (int k = 1; k < len; ++k) {
        // Input cut short counts as one error: E2 82 at the end gives -2, hence one replacement,
        // whereas E0 80 80 gives -1 three times.
        if (i + k >= s.size()) return -k;
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        const bool in_range = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!in_range) return -k;
    }
    return len;
}

std::size_t first_invalid(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Runs of ASCII dominate real files; skip them eight bytes at a time.
        while (i + 8 <= s.size()) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            // The mask tests the top bit of all eight bytes, whatever the byte order.
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= s.size()) break;
        const int n = sequence_at(s, i);
        if (n < 0) return i;
        i += static_cast<std::size_t>(n);
    }
    return s.size();
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

} // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
    std::size_t bad = first_invalid(bytes);
    if (bad == bytes.size()) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    out.append(bytes.substr(0, bad));
    std::size_t i = bad;
    while (i < bytes.size()) {
        const int n = sequence_at(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out.append(kReplacement);
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

// The result points into either `bytes` or `storage`, so both must outlive it; `storage` is left
// untouched when the input is valid.
std::string_view view_utf8_lossy(std::string_view bytes, std::string& storage) {
    if (first_invalid(bytes) == bytes.size()) return bytes;
    storage = decode_utf8_lossy(bytes);
    return storage;
}

std::string_view trim_unicode_space(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t begin = 0, end = text.size();
    auto ascii_space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
    while (begin < end) {
        if (p[begin] < 0x80) {
            if (!ascii_space(p[begin])) break;
            ++begin;
            continue;
        }
        const int n = sequence_at(text, begin);
        if (n <= 0 || !is_white_space(utf8_code_point(p + begin, static_cast<std::size_t>(n)))) break;
        begin += static_cast<std::size_t>(n);
    }
    while (end > begin) {
        if (p[end - 1] < 0x80) {
            if (!ascii_space(p[end - 1])) break;
            --end;
            continue;
        }
        // Step back to the lead byte of the last sequence (at most three continuation bytes).
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (p[start] & 0xC0) == 0x80)
            --start;
        const int n = sequence_at(text, start);
        // The sequence must end exactly at `end`: for E3 80 80 80 the step back reaches E3, but
        // its three bytes leave a stray 80, so trimming stops.
        if (n <= 0 || start + static_cast<std::size_t>(n) != end ||
            !is_white_space(utf8_code_point(p + start, static_cast<std::size_t>(n))))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string normalize_md5_key(std::string_view md5) {
    return ascii_lowercase(trim_unicode_space(md5));
}

// Does no checking, so callers validate with sequence_at first. E2 80 83 gives 0x2000 + 0 + 3,
// which is U+2003.
char32_t utf8_code_point(const unsigned char* p, std::size_t n) {
    switch (n) {
    case 1:
        return p[0];
    case 2:
        return char32_t(p[0] & 0x1F) << 6 | (p[1] & 0x3F);
    case 3:
        return char32_t(p[0] & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    default:
        return char32_t(p[0] & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 |
               (p[3] & 0x3F);
    }
}

} // namespace pylo
