#pragma once
// Tokens for the tests: the client reads a token's expiry from its payload and never checks the
// signature, so a fixed header and signature serve.

#include <string>
#include <string_view>

namespace pylo::testing {

// A compact JSON Web Token whose payload is `payload_json` (base64url without padding).
std::string jwt_with_payload(std::string_view payload_json);

} // namespace pylo::testing
