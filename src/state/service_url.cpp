/*
 * Decides whether a stored address counts as a built-in one and which address is then used. Two
 * readings of a URL live here. parse_https_url and its helpers take a text apart under lenient
 * rules, while matching_url has platform::parse_checked_https_url read both the candidate and the
 * built-in address and compares the results. The matching, base, normalising and pinning functions
 * all rest on matching_url, so they agree on what matches and differ only in what they return or
 * replace.
 */
#include "state/service_url.h"

#include "platform/url_check.h"
#include "records/text.h"

#include <cstdint>
#include <vector>

namespace pylo {

namespace {

bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_hex(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
bool is_slash(char c) {
    return c == '/' || c == '\\';
}

// Needs a character that is_ascii_hex accepts, since nothing is checked here. 'F' is lowered to
// 'f' and gives 5 + 10 = 15.
int hex_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    return lower(c) - 'a' + 10;
}

// Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
std::string preprocess(std::string_view in) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
    // compare as below 0x20 and be stripped.
    while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20)
        in.remove_prefix(1);
    while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20)
        in.remove_suffix(1);
    std::string out;
    out.reserve(in.size());
    for (char c : in)
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    return out;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An incomplete or non-hex escape is copied as it stands, so its '%' stays in the result
        // and parse_host refuses it. The text is decoded once: "%41" gives 4 * 16 + 1 = 65, 'A',
        // while "%2541" gives "%41", which still holds a '%' and fails as a host.
        if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Bytes from 0x80 up pass, because they may belong to a UTF-8 sequence; parse_host checks that
// separately.
bool is_forbidden_domain_byte(unsigned char c) {
    return c <= 0x20 || c == 0x7F ||
           std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// One IPv4 part: decimal, 0x-hex or 0-octal. None when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    // A lone "0" is too short for either prefix and stays decimal. "0x" with no digits after it
    // counts as 0, "010" is 8, and "08" is no number because 8 is not an octal digit.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t n = 0;
    for (char c : part) {
        int d = -1;
        if (radix == 16 && is_ascii_hex(c))
            d = hex_value(c);
        else if (radix == 10 && is_ascii_digit(c))
            d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            d = c - '0';
        if (d < 0) return std::nullopt;
        n = n * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
        // With n held to at most 2^32, the next multiplication by 16 or less fits easily in 64
        // bits, so a long run of digits can't wrap round to a small value. 2^32 itself fails each
        // range check in parse_ipv4.
        if (n > 0xFFFFFFFFull) n = 0x100000000ull; // saturate: too large either way
    }
    return n;
}

// The result has at least one part, even for an empty text, so callers may use back() unchecked.
// "a." gives "a" and an empty part. The parts are views into `s` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        parts.push_back(
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// The host's last label is a number (then the host must be an IPv4 address).
bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    // One trailing dot is ignored, so "1.2.3.4." still counts as a number. An empty host, or one
    // that is just ".", does not.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The last number fills all the bytes that the earlier ones leave. For "127.1" there are two
    // numbers, so the limit is 1 << 24, and the address is 1 + (127 << 24), written 127.0.0.1.
    // With one to four numbers the shift stays between 8 and 32.
    std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::optional<std::string> parse_host(std::string_view input) {
    if (input.empty()) return std::nullopt;
    if (input.front() == '[') {
        // IPv6 literals are checked for their characters and compared as lower-case text.
        if (input.size() < 3 || input.back() != ']') return std::nullopt;
        std::string out = "[";
        for (char c : input.substr(1, input.size() - 2)) {
            if (!is_ascii_hex(c) && c != ':' && c != '.') return std::nullopt;
            out.push_back(lower(c));
        }
        out.push_back(']');
        return out;
    }
    // Decoding comes before the checks, so an escaped delimiter such as "%2F" is refused like a
    // plain one, and a number written in escapes still reaches the IPv4 reading.
    std::string host = percent_decode(input);
    for (char& c : host) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
        c = lower(c);
    }
    if (!text::is_valid_utf8(host)) return std::nullopt;
    if (ends_in_number(host)) return parse_ipv4(host);
    return host;
}

// The escaped spellings count as dots too, so "%2e" can't carry a dot segment past parse_path.
bool is_single_dot(std::string_view s) {
    return s == "." || text::iequals_ascii(s, "%2e");
}

bool is_double_dot(std::string_view s) {
    return s == ".." || text::iequals_ascii(s, ".%2e") || text::iequals_ascii(s, "%2e.") ||
           text::iequals_ascii(s, "%2e%2e");
}

std::string parse_path(std::string_view input) {
    // `input` starts with a slash or is empty; either way the path of an https URL starts with "/".
    if (!input.empty()) input.remove_prefix(1);
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = start;
        while (end < input.size() && !is_slash(input[end]))
            ++end;
        std::string_view segment = input.substr(start, end - start);
        bool last = end >= input.size();
        if (is_double_dot(segment)) {
            // A ".." with nothing left to remove is dropped, so the path can't climb above its
            // root.
            if (!segments.empty()) segments.pop_back();
            // A dot segment at the end leaves an empty segment, which keeps the closing slash:
            // "/a/b/../c/." becomes "/a/c/".
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(segment);
        }
        if (last) break;
        start = end + 1;
    }
    std::string path;
    for (auto segment : segments) {
        path.push_back('/');
        path.append(segment);
    }
    return path.empty() ? "/" : path;
}

std::string_view without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/')
        s.remove_suffix(1);
    return s;
}

std::string_view trim_for_compare(std::string_view s) {
    return without_trailing_slashes(text::trim(s));
}

} // namespace

std::optional<HttpsUrlParts> parse_https_url(std::string_view text) {
    // `rest` and the views cut from it point into this string, so it has to live until the parts
    // are built.
    std::string input = preprocess(text);
    std::string_view rest = input;

    std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(rest[0])) return std::nullopt;
    std::string scheme;
    for (char c : rest.substr(0, colon)) {
        if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        scheme.push_back(lower(c));
    }
    if (scheme != "https") return std::nullopt;
    rest.remove_prefix(colon + 1);
    while (!rest.empty() && is_slash(rest.front()))
        rest.remove_prefix(1);

    std::size_t authority_end = 0;
    while (authority_end < rest.size() && !is_slash(rest[authority_end]) && rest[authority_end] != '?' &&
           rest[authority_end] != '#')
        ++authority_end;
    std::string_view authority = rest.substr(0, authority_end);
    rest.remove_prefix(authority_end);

    // The last '@' ends the user information, so "a@b@host" has the host "host".
    std::size_t at = authority.rfind('@');
    std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
    // Colons inside brackets belong to an IPv6 literal; only one outside them starts the port.
    bool in_brackets = false;
    std::size_t port_colon = std::string_view::npos;
    for (std::size_t i = 0; i < host_port.size(); ++i) {
        if (host_port[i] == '[')
            in_brackets = true;
        else if (host_port[i] == ']')
            in_brackets = false;
        else if (host_port[i] == ':' && !in_brackets) {
            port_colon = i;
            break;
        }
    }
    std::string_view host_text = host_port.substr(0, port_colon);
    if (port_colon != std::string_view::npos) {
        std::string_view port = host_port.substr(port_colon + 1);
        // An empty port is accepted. The range check after each digit keeps the value small enough
        // that the next step can't overflow. The port is validated but not returned.
        std::uint32_t value = 0;
        for (char c : port) {
            if (!is_ascii_digit(c)) return std::nullopt;
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 65535) return std::nullopt;
        }
    }

    HttpsUrlParts parts;
    auto host = parse_host(host_text);
    if (!host) return std::nullopt;
    parts.host = std::move(*host);

    std::size_t path_end = 0;
    while (path_end < rest.size() && rest[path_end] != '?' && rest[path_end] != '#')
        ++path_end;
    parts.path = parse_path(rest.substr(0, path_end));
    rest.remove_prefix(path_end);
    // The path stops at '?' or '#', whichever comes first. A '?' behind a '#' is part of the
    // fragment, so "#a?b" sets has_fragment alone.
    if (!rest.empty() && rest.front() == '?') {
        parts.has_query = true;
        parts.has_fragment = rest.find('#') != std::string_view::npos;
    } else if (!rest.empty()) {
        parts.has_fragment = true;
    }
    return parts;
}

namespace {

// The candidate as the HTTP client reads it, when it counts as the built-in address.
std::optional<platform::CheckedHttpsUrl> matching_url(std::string_view text, std::string_view built_in) {
    std::string_view candidate = trim_for_compare(text);
    if (candidate.empty()) return std::nullopt;
    auto parsed = platform::parse_checked_https_url(candidate);
    // The built-in address goes through the same parser, so both sides are compared in the same
    // form. If it can't be parsed, nothing matches it.
    auto expected = platform::parse_checked_https_url(built_in);
    if (!parsed || !expected) return std::nullopt;
    if (parsed->host != expected->host ||
        without_trailing_slashes(parsed->path) != without_trailing_slashes(expected->path) ||
        parsed->has_query || parsed->has_fragment)
        return std::nullopt;
    return parsed;
}

} // namespace

bool matches_service_url(std::string_view text, std::string_view built_in) {
    return matching_url(text, built_in).has_value();
}

std::string checked_service_base(std::string_view stored, std::string_view built_in) {
    auto parsed = matching_url(stored, built_in);
    // Both returns drop trailing slashes, so a path that starts with "/" can be appended without
    // doubling it.
    if (!parsed) return std::string(without_trailing_slashes(built_in));
    return std::string(without_trailing_slashes(parsed->url));
}

std::string normalize_service_url(std::string_view text, std::string_view built_in) {
    std::string_view candidate = trim_for_compare(text);
    // A match returns the trimmed text as typed, not the parser's rebuilt URL that
    // checked_service_base gives.
    if (!candidate.empty() && matches_service_url(candidate, built_in)) return std::string(candidate);
    return std::string(built_in);
}

// The two addresses are checked independently, so replacing one doesn't skip the other. A second
// call returns false as long as each built-in address matches itself.
bool pin_service_urls(AppConfig& config, const ServiceEndpoints& endpoints) {
    bool changed = false;
    if (!matches_service_url(config.api_url, endpoints.api_base_url)) {
        config.api_url = endpoints.api_base_url;
        changed = true;
    }
    if (!matches_service_url(config.frontend_url, endpoints.web_base_url)) {
        config.frontend_url = endpoints.web_base_url;
        changed = true;
    }
    return changed;
}

} // namespace pylo
