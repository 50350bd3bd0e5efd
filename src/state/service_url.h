#pragma once
// Whether a stored service address counts as one of the built-in service addresses.
//
// The comparison reads addresses with the HTTP client's own URL parser (platform/url_check.h),
// so that an address that passes is one that requests really go to; "\", user information,
// white space and control characters inside an address make it fail. parse_https_url, a reading
// by the WHATWG URL rules (tabs and line breaks dropped, "\" as "/", hosts percent-decoded),
// only tells whether a text is a URL at all, for the texts of the settings checks.

#include "records/app_config.h"
#include "records/endpoints.h"

#include <optional>
#include <string>
#include <string_view>

namespace pylo {

// The parts of an https address that the comparison looks at.
struct HttpsUrlParts {
    std::string host;          // normalised
    std::string path;          // dot segments resolved, "/" for an empty path
    bool has_query = false;    // also for a lone "?"
    bool has_fragment = false; // also for a lone "#"
};

// None when the text is not a valid URL or its scheme is not https.
std::optional<HttpsUrlParts> parse_https_url(std::string_view text);

// Yes when the text, trimmed and without trailing "/", is an https address with the built-in's
// host and path (trailing "/" of both paths ignored) and no query or fragment. Port, user name
// and password are not compared.
bool matches_service_url(std::string_view text, std::string_view built_in);

// The text trimmed and without trailing "/" when that matches the built-in address; otherwise
// the built-in address.
std::string normalize_service_url(std::string_view text, std::string_view built_in);

// The base that requests are built on: the stored address as the check read it (rebuilt from
// its parsed parts, without trailing "/") when it matches the built-in address, otherwise the
// built-in address itself. Append paths to this, never to the stored text.
std::string checked_service_base(std::string_view stored, std::string_view built_in);

// Replaces `apiUrl` and `frontendUrl` by the built-in addresses when they do not match them; a
// matching value is kept exactly as stored. True when either was replaced.
bool pin_service_urls(AppConfig& config, const ServiceEndpoints& endpoints);

} // namespace pylo
