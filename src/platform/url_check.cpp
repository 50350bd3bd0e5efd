/*
 * Checks an https address in two passes and rebuilds it from its parsed parts. Plain text tests
 * come first and refuse a wrong prefix, unwanted bytes and an "@" in the authority; libcurl then
 * parses what is left, and its scheme, host and user parts are checked again. A refusal at either
 * stage returns nullopt, with no reason given.
 */
#include "platform/url_check.h"

#include "records/text.h"

#include <curl/curl.h>

namespace pylo::platform {

namespace {

struct CurlUrlHandle {
    CURLU* h = curl_url();
    ~CurlUrlHandle() { curl_url_cleanup(h); }
};

struct CurlText {
    char* s = nullptr;
    ~CurlText() { curl_free(s); }
};

// The part, or none when libcurl has none (CURLUE_NO_*).
std::optional<std::string> part(CURLU* url, CURLUPart which) {
    // libcurl allocates the string; this owner frees it on both return paths.
    CurlText value;
    if (curl_url_get(url, which, &value.s, 0) != CURLUE_OK || !value.s) return std::nullopt;
    return std::string(value.s);
}

bool has_refused_byte(std::string_view text) {
    for (char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
        // character without this cast.
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7F || c == '\\') return true;
    }
    return false;
}

} // namespace

std::optional<CheckedHttpsUrl> parse_checked_https_url(std::string_view text) {
    constexpr std::string_view kPrefix = "https://";
    if (text.size() <= kPrefix.size() || !text::iequals_ascii(text.substr(0, kPrefix.size()), kPrefix))
        return std::nullopt;
    if (has_refused_byte(text)) return std::nullopt;
    // User information is refused outright, whatever a parser would make of it.
    std::string_view authority = text.substr(kPrefix.size());
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos || authority.empty()) return std::nullopt;

    CurlUrlHandle url;
    if (!url.h) return std::nullopt;
    // libcurl needs a terminated string; a NUL inside the text was refused above, so it sees the
    // whole text.
    const std::string owned(text);
    if (curl_url_set(url.h, CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto scheme = part(url.h, CURLUPART_SCHEME);
    auto host = part(url.h, CURLUPART_HOST);
    if (!scheme || text::to_lower_ascii(*scheme) != "https" || !host || host->empty()) return std::nullopt;
    if (part(url.h, CURLUPART_USER) || part(url.h, CURLUPART_PASSWORD) || part(url.h, CURLUPART_OPTIONS))
        return std::nullopt;

    CheckedHttpsUrl out;
    out.host = text::to_lower_ascii(*host);
    out.port = part(url.h, CURLUPART_PORT);
    out.path = part(url.h, CURLUPART_PATH).value_or("/");
    if (out.path.empty()) out.path = "/";
    out.has_query = text.find('?') != std::string_view::npos;
    out.has_fragment = text.find('#') != std::string_view::npos;
    out.url = "https://" + out.host;
    if (out.port) out.url += ":" + *out.port;
    out.url += out.path;
    if (auto query = part(url.h, CURLUPART_QUERY)) out.url += "?" + *query;
    return out;
}

} // namespace pylo::platform
