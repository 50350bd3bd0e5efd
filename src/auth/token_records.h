#pragma once
// The token pairs the service issues: the reply of a session refresh and the reply of the
// sign-in exchange. Their texts are secrets: never log them or put them in an error text.

#include "records/json.h"
#include "base/error.h"

#include <optional>
#include <string>

namespace pylo {

// `data` of the reply of POST /auth/refresh; both members required.
struct RefreshTokens {
    std::string access_token;
    std::string refresh_token;
};

// `data` of the reply of POST /auth/cli-token/exchange. In the array form `refreshToken` takes
// its place (it may be null but not left out).
struct CliTokenExchange {
    std::string token;
    std::optional<std::string> refresh_token;
};

Status read(const json::Value& v, RefreshTokens& out);
Status read(const json::Value& v, CliTokenExchange& out);

} // namespace pylo
