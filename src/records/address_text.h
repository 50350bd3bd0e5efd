#pragma once
// Addresses as people may see them: in error texts, log lines, the history and events. A query
// can hold a signature or a key that grants access until it expires (a presigned upload or
// download address), and users paste logs into support threads; so only the scheme, the host
// (with its port) and the path are shown.

#include <string>
#include <string_view>

namespace pylo::text {

// `address` with its user information and fragment dropped and its query, when it has one,
// shown as "?…". Works on the text as written, so it also serves addresses that do not parse:
// "https://u:p@h.example:8443/a/b?sig=x#f" gives "https://h.example:8443/a/b?…", "/api/x?k=1"
// gives "/api/x?…".
std::string address_for_display(std::string_view address);

// Every http, https, ws or wss address inside `text` (the scheme in any letter case, the address
// running up to white space, '"', '\'', '<', '>' or ')') shown as address_for_display() shows it;
// the rest of the text unchanged.
std::string mask_addresses(std::string_view text);

} // namespace pylo::text
