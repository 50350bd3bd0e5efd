#pragma once
// Addresses of files the service asks this client to transfer (speed-test sources, the upload
// endpoint, benchmark assets, a render job's inputs and its output upload).
//
// The service may hand out an absolute address, a path on its own origin ("/api/...") or a
// path relative to its API base. resolve_transfer_url turns any of them into one absolute
// https address; is_same_origin tells whether an address belongs to the service, so that
// credentials are only ever sent there.
//
// Addresses are parsed with Boost.URL and serialised the way browsers do: lower-case scheme and
// host, the scheme's default port omitted, dot segments of the path resolved, an empty path
// written as "/". Query and fragment stay as received (signed download addresses depend on it).
// Both functions are pure and may run on any thread.

#include "base/error.h"

#include <string>
#include <string_view>

namespace pylo {

// `address` is trimmed of white space first. Then:
// - "http://..." or "https://..." (exact lower-case prefixes): parsed as it stands;
// - "/api/...": appended to the API base's origin (scheme, host and a non-default port);
// - anything else: its leading '/' characters removed, resolved against the API base with one
//   trailing '/', so "//other.host/x" stays under the base and ".." segments climb.
// Errors, all kind InvalidInput: "invalid API URL: {apiBase}" (the base as passed) when the base
// does not parse (checked first, whatever the address), has no host for an "/api/" path;
// "invalid worker transfer URL: {address}" (trimmed) when the address does not parse or resolve;
// "only HTTPS URLs are allowed for worker transfers: {resolved}" for any other scheme.
Result<std::string> resolve_transfer_url(std::string_view address, std::string_view api_base);

// True when both parse as absolute addresses with equal scheme, host and port (a missing port
// counts as the scheme's default: http/ws 80, https/wss 443, ftp 21). User name, password,
// path, query and fragment are ignored. Anything that does not parse gives false.
bool is_same_origin(std::string_view first, std::string_view second);

} // namespace pylo
