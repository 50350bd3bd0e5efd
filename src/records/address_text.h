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
// gives "/api/x?…". The user information runs to the last '@' before the query, also past a '/'
// or '\' when a ':' comes before that '@' (a password holding them: "https://u:p/w@h/x" gives
// "https://h/x"); an '@' after a '/' with no ':' before it belongs to the path.
std::string address_for_display(std::string_view address);

// Every address inside `text` shown as address_for_display() shows it; the rest of the text
// unchanged. An address is a word (up to white space, '"', '\'', '<', '>', '(' or ')'; past its
// '?' only a line end, a space, '"', '<' or '>' ends it) from a scheme with its slashes
// ("https://", "https:/", "https:\\", "ftp://", any letter case) at the start of a word on; or,
// without a scheme, a word with a query after a path or a dot, or with a key in its query
// ("s3.example/up?sig=1", "/up?sig=1"). A word with a '?' before its scheme is an address from
// its start, so that '?' hides the rest of it ("/up?sig=1&next=https://h/x" gives "/up?…").
// ',', ';', '.', ']', ')' or '\'' at its end belong to the text around it.
std::string mask_addresses(std::string_view text);

} // namespace pylo::text
