#pragma once

#include <string>
#include <string_view>

namespace pylo {

// Shows every address in the text without its query (text::mask_addresses), then replaces the
// value after each of "token=", "accessToken=", "refreshToken=" and "code="
// (case-sensitive, also inside longer words) with "[REDACTED]", up to the next tab, line
// feed, carriage return, space, '"', '&', '\'' or ')'.
std::string redact_secrets(std::string_view text);

} // namespace pylo
