#include "work/transfer_url.h"

#include "records/address_text.h"
#include "records/text.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

namespace pylo {

namespace urls = boost::urls;

namespace {

std::optional<std::uint16_t> transfer_default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// The port a parsed address names: none when it names none (or an empty one), a failure when it
// is out of range.
Result<std::optional<std::uint32_t>> named_port(const urls::url_view_base& u) {
    if (!u.has_port() || u.port().empty()) return std::optional<std::uint32_t>{};
    std::uint64_t n = 0;
    for (char c : u.port()) {
        if (c < '0' || c > '9') return AppError::url("port is not a number");
        n = n * 10 + static_cast<unsigned>(c - '0');
        if (n > 65535) return AppError::url("port out of range");
    }
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(n));
}

bool is_dot(std::string_view s) {
    return s == "." || text::iequals_ascii(s, "%2e");
}

bool is_dot_dot(std::string_view s) {
    return s == ".." || text::iequals_ascii(s, ".%2e") || text::iequals_ascii(s, "%2e.") ||
           text::iequals_ascii(s, "%2e%2e");
}

// RFC 3986 5.2.4 on the path as written: only "." and ".." segments (also percent-encoded) are
// acted on; every other byte, percent-encodings included, stays as sent, so "a%2Fb" remains one
// segment.
std::string remove_dot_segments(std::string_view path) {
    const bool rooted = !path.empty() && path.front() == '/';
    if (rooted) path.remove_prefix(1);
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const bool last = slash == std::string_view::npos;
        const std::string_view segment = path.substr(start, last ? std::string_view::npos : slash - start);
        if (is_dot_dot(segment)) {
            if (!kept.empty()) kept.pop_back();
            if (last) kept.emplace_back();
        } else if (is_dot(segment)) {
            if (last) kept.emplace_back();
        } else {
            kept.push_back(segment);
        }
        if (last) break;
        start = slash + 1;
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) out += '/';
        out.append(kept[i]);
    }
    return out;
}

bool is_special_scheme(std::string_view lower) {
    return lower == "http" || lower == "https" || lower == "ws" || lower == "wss" || lower == "ftp" ||
           lower == "file";
}

// The length of the scheme at the start of `text` (letters, then letters, digits, '+', '-', '.')
// when a ':' follows it, else 0.
std::size_t scheme_length(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
    std::size_t i = 1;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' ||
                               text[i] == '-' || text[i] == '.'))
        ++i;
    return i < text.size() && text[i] == ':' ? i : 0;
}

bool is_hex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Appends `part` with every byte the URL Standard percent-encodes in that part (`extra`, beside
// controls, space and non-ASCII) written as %XX. The few bytes the Standard keeps but RFC 3986
// forbids are encoded too ('^', '|', '[', ']', '`', '{', '}', a '%' that starts no encoding), so
// that the strict parser behind accepts what the Standard does.
void append_encoded(std::string& out, std::string_view part, std::string_view extra) {
    static constexpr std::string_view kStrictOnly = "\"<>\\^`{|}[]";
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < part.size(); ++i) {
        const auto b = static_cast<unsigned char>(part[i]);
        const bool stray_percent =
            part[i] == '%' && !(i + 2 < part.size() && is_hex(part[i + 1]) && is_hex(part[i + 2]));
        if (b <= 0x20 || b >= 0x7F || stray_percent || kStrictOnly.find(part[i]) != std::string_view::npos ||
            extra.find(part[i]) != std::string_view::npos) {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        } else {
            out += part[i];
        }
    }
}

enum class UrlText : unsigned char { Absolute, Reference };

// The URL Standard's leniency, applied before the strict RFC 3986 parser: C0 controls and spaces
// around the text are dropped, tabs and line breaks anywhere; in an address of a special scheme
// (and in a reference, whose base here is always one) a backslash counts as a slash and any
// number of slashes may follow the scheme; path, query and fragment get the Standard's
// percent-encoding. The host is left as written: the strict parser refuses what the Standard
// refuses there (a space, for one).
std::string lenient_url_text(std::string_view raw, UrlText kind) {
    std::size_t first = 0, last = raw.size();
    while (first < last && static_cast<unsigned char>(raw[first]) <= 0x20)
        ++first;
    while (last > first && static_cast<unsigned char>(raw[last - 1]) <= 0x20)
        --last;
    std::string text;
    for (char c : raw.substr(first, last - first))
        if (c != '\t' && c != '\n' && c != '\r') text += c;

    std::string_view rest = text;
    std::string out;
    const std::size_t scheme_len = scheme_length(rest);
    bool special = kind == UrlText::Reference;
    if (scheme_len) {
        const std::string scheme = text::to_lower_ascii(rest.substr(0, scheme_len));
        special = is_special_scheme(scheme);
        out.append(rest.substr(0, scheme_len + 1));
        rest.remove_prefix(scheme_len + 1);
        if (special) {
            while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
                rest.remove_prefix(1);
            const std::size_t end = rest.find_first_of("/\\?#");
            std::string_view authority = rest.substr(0, end);
            rest.remove_prefix(authority.size());
            out += "//";
            const std::size_t at = authority.rfind('@');
            if (at != std::string_view::npos) {
                const std::string_view userinfo = authority.substr(0, at);
                const std::size_t colon = userinfo.find(':');
                static constexpr std::string_view kUserinfoSet = "/:;=@?#";
                append_encoded(out, userinfo.substr(0, colon), kUserinfoSet);
                if (colon != std::string_view::npos) {
                    out += ':';
                    append_encoded(out, userinfo.substr(colon + 1), kUserinfoSet);
                }
                out += '@';
                authority.remove_prefix(at + 1);
            }
            // A port is digits or nothing; anything else the Standard refuses.
            const std::size_t colon = authority.rfind(':');
            if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
                for (char c : authority.substr(colon + 1))
                    if (c < '0' || c > '9') return std::string();
            }
            out.append(authority);
        }
    } else if (kind == UrlText::Absolute) {
        return text; // no scheme: the strict parser refuses it
    }
    const std::size_t hash = rest.find('#');
    const std::string_view fragment =
        hash == std::string_view::npos ? std::string_view{} : rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    const std::size_t mark = rest.find('?');
    const std::string_view query =
        mark == std::string_view::npos ? std::string_view{} : rest.substr(mark + 1);
    std::string path(rest.substr(0, mark));
    if (special)
        for (char& c : path)
            if (c == '\\') c = '/';
    append_encoded(out, path, "");
    if (mark != std::string_view::npos) {
        out += '?';
        append_encoded(out, query, special ? "'" : "");
    }
    if (hash != std::string_view::npos) {
        out += '#';
        append_encoded(out, fragment, "#");
    }
    return out;
}

// The serialised form browsers use of a parsed absolute address: lower-case scheme and host,
// the scheme's default port (or an empty one) dropped, dot segments removed, "/" for an empty
// path behind a host. None when it cannot be an absolute transfer address (a port out of range,
// an https address without a host). Built as text and parsed again: Boost.URL 1.81's path setter
// writes "/" as "/./".
std::optional<urls::url> canonical(const urls::url_view_base& u) {
    if (!u.has_scheme()) return std::nullopt;
    const std::string scheme = text::to_lower_ascii(u.scheme());
    std::string out = scheme + ":";
    if (u.has_authority()) {
        out += "//";
        if (u.has_userinfo()) {
            out.append(u.encoded_userinfo());
            out += '@';
        }
        if (u.host_type() == urls::host_type::name)
            out += text::to_lower_ascii(u.encoded_host());
        else
            out.append(u.encoded_host());
        auto port = named_port(u);
        if (!port.ok()) return std::nullopt;
        auto def = transfer_default_port(scheme);
        if (port->has_value() && !(def && **port == *def)) {
            out += ':';
            out += std::to_string(**port);
        }
    }
    std::string path = remove_dot_segments(u.encoded_path());
    if (u.has_authority() && path.empty()) path.push_back('/');
    if (!u.has_authority() && text::starts_with(path, "//")) return std::nullopt;
    out += path;
    if (u.has_query()) {
        out += '?';
        out.append(u.encoded_query());
    }
    if (u.has_fragment()) {
        out += '#';
        out.append(u.encoded_fragment());
    }
    auto parsed = urls::parse_uri(out);
    if (!parsed) return std::nullopt;
    urls::url result(*parsed);
    if (scheme == "https" && (!result.has_authority() || result.encoded_host().empty())) return std::nullopt;
    return result;
}

// RFC 3986 5.2.2 for a reference without an authority against an absolute base, on the text as
// written (Boost.URL's own resolve also decodes the path, which would turn "%2F" into "/").
std::optional<urls::url> resolve_reference(const urls::url& base, const urls::url_view& ref) {
    if (ref.has_scheme()) return canonical(ref);
    if (ref.has_authority()) return std::nullopt;
    std::string out = std::string(base.scheme()) + ":";
    if (base.has_authority()) {
        out += "//";
        out.append(base.encoded_authority());
    }
    if (ref.encoded_path().empty()) {
        out.append(base.encoded_path());
        if (ref.has_query()) {
            out += '?';
            out.append(ref.encoded_query());
        } else if (base.has_query()) {
            out += '?';
            out.append(base.encoded_query());
        }
    } else {
        const std::string_view base_path = base.encoded_path();
        const std::size_t slash = base_path.rfind('/');
        std::string merged =
            slash == std::string_view::npos ? std::string("/") : std::string(base_path.substr(0, slash + 1));
        merged.append(ref.encoded_path());
        out += remove_dot_segments(merged);
        if (ref.has_query()) {
            out += '?';
            out.append(ref.encoded_query());
        }
    }
    if (ref.has_fragment()) {
        out += '#';
        out.append(ref.encoded_fragment());
    }
    auto parsed = urls::parse_uri(out);
    if (!parsed) return std::nullopt;
    return canonical(*parsed);
}

std::optional<urls::url> parse_absolute(std::string_view text) {
    const std::string lenient = lenient_url_text(text, UrlText::Absolute); // the view below reads it
    auto parsed = urls::parse_uri(lenient);
    if (!parsed) return std::nullopt;
    return canonical(*parsed);
}

AppError invalid_api(std::string_view api_base) {
    return AppError::invalid_input("invalid API URL: " + std::string(api_base));
}

AppError invalid_address(std::string_view address) {
    return AppError::invalid_input("invalid worker transfer URL: " + text::address_for_display(address));
}

} // namespace

Result<std::string> resolve_transfer_url(std::string_view address, std::string_view api_base) {
    const std::string_view a = text::trim(address);

    auto base = parse_absolute(api_base);
    if (!base) return invalid_api(api_base);

    std::optional<urls::url> resolved;
    if (text::starts_with(a, "http://") || text::starts_with(a, "https://")) {
        resolved = parse_absolute(a);
        if (!resolved) return invalid_address(a);
    } else if (text::starts_with(a, "/api/")) {
        if (!base->has_authority() || base->encoded_host().empty()) return invalid_api(api_base);
        std::string origin(base->scheme());
        origin.append("://").append(base->encoded_host());
        if (base->has_port()) origin.append(":").append(base->port());
        origin.append(a);
        resolved = parse_absolute(origin);
        if (!resolved) return invalid_address(a);
    } else {
        std::string joined(api_base);
        while (!joined.empty() && joined.back() == '/')
            joined.pop_back();
        joined += '/';
        auto dir = parse_absolute(joined);
        if (!dir) return invalid_api(api_base);
        // A backslash is a slash here too, so it goes with the leading slashes: a reference never
        // names another host.
        std::string_view rest = a;
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
            rest.remove_prefix(1);
        const std::string lenient = lenient_url_text(rest, UrlText::Reference);
        auto ref = urls::parse_uri_reference(lenient);
        if (!ref) return invalid_address(a);
        resolved = resolve_reference(*dir, *ref);
        if (!resolved) return invalid_address(a);
    }

    std::string serialised(resolved->buffer());
    if (resolved->scheme() != "https")
        return AppError::invalid_input("only HTTPS URLs are allowed for worker transfers: " +
                                       text::address_for_display(serialised));
    return serialised;
}

bool is_same_origin(std::string_view first, std::string_view second) {
    auto a = parse_absolute(first);
    auto b = parse_absolute(second);
    if (!a || !b) return false;
    if (a->scheme() != b->scheme()) return false;
    if (a->has_authority() != b->has_authority()) return false;
    if (a->has_authority() && a->encoded_host() != b->encoded_host()) return false;
    auto port_of = [](const urls::url& u) -> std::optional<std::uint32_t> {
        auto named = named_port(u);
        if (named.ok() && named->has_value()) return **named;
        auto def = transfer_default_port(u.scheme());
        if (def) return *def;
        return std::nullopt;
    };
    return port_of(*a) == port_of(*b);
}

} // namespace pylo
