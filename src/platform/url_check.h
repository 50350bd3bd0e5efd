#pragma once
// Addresses that are checked before something is sent to them (the service's base addresses,
// the Discord webhook), read by libcurl's own URL parser: the parser of the HTTP client that
// sends the request, so that what a check looks at is what the request goes to.
//
// Stricter than a browser: a "\", user information ("user:pw@"), white space or a control
// character anywhere makes the text no checked address at all, since those are exactly where
// URL parsers disagree.

#include <optional>
#include <string>
#include <string_view>

namespace pylo::platform {

struct CheckedHttpsUrl {
    std::string host;                // lower-cased, as it is resolved and sent
    std::optional<std::string> port; // none when the text names none
    std::string path;                // as sent: "/" at least, dot segments resolved
    bool has_query = false;          // also for a lone "?"
    bool has_fragment = false;       // also for a lone "#"
    // The address rebuilt from the parts above: "https://{host}[:{port}]{path}[?{query}]",
    // without the fragment, which never travels.
    std::string url;
};

// None unless `text` is exactly an absolute "https://" address (scheme in any case) with a host,
// and without "\", user information, white space or control characters. Thread-safe.
std::optional<CheckedHttpsUrl> parse_checked_https_url(std::string_view text);

} // namespace pylo::platform
