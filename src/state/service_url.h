#pragma once
// Whether a stored service address counts as one of the built-in service addresses.
//
// Addresses are parsed by the WHATWG URL rules as far as they matter for an https address: tabs
// and line breaks are dropped, the scheme and domain are lower-cased, the host is percent-decoded,
// numeric IPv4 hosts are normalised, "\" counts as "/" and dot segments of the path are resolved.
// Domains that need IDNA mapping (non-ASCII) never match.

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

// Replaces `apiUrl` and `frontendUrl` by the built-in addresses when they do not match them; a
// matching value is kept exactly as stored. True when either was replaced.
bool pin_service_urls(AppConfig& config, const ServiceEndpoints& endpoints);

} // namespace pylo
