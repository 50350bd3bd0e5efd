#pragma once
// The freshness test of an access token: only the `exp` claim of its JSON Web Token payload is
// read; the signature is not checked (the service does that).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pylo {

// The margin every session check uses: a token that expires within it is renewed first.
inline constexpr std::uint64_t kTokenFreshnessMargin = 60;

// True when the token is usable for more than `margin` seconds after `now` (seconds since the
// Unix epoch): its payload (the piece after the first '.') decodes as base64url, with or without
// canonical padding, to one JSON value whose `exp` exceeds now + margin (saturating). A payload
// without a usable `exp` (absent, not a non-negative 64-bit integer) counts as fresh; a token
// without '.', or whose payload is not base64url or not JSON, does not. Pure.
bool token_expiry(std::string_view token, std::uint64_t now, std::uint64_t margin);

// The wall clock in whole seconds since the Unix epoch; 0 for a clock set before 1970.
std::uint64_t unix_now_seconds();

// base64url (RFC 4648 section 5): with Base64Padding::None a '=' is refused; with Canonical the
// text must be padded with '=' to a multiple of four characters. None for any character outside
// the alphabet, misplaced padding or non-zero unused bits.
enum class Base64Padding : std::uint8_t { None, Canonical };
std::optional<std::string> decode_base64url(std::string_view text, Base64Padding padding);

} // namespace pylo
