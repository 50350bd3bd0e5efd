/*
 * Builds a token by encoding the given payload as base64url between a fixed header and a fixed
 * signature.
 */
#include "support/test_jwt.h"

namespace pylo::testing {

namespace {

std::string jwt_base64url(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(buffer >> bits) & 63]);
        }
    }
    // Left-over bits are filled up with zeros and no padding follows: "a" (0x61) gives Y, then the
    // bits 01 become 010000, which is Q.
    if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 63]);
    return out;
}

} // namespace

std::string jwt_with_payload(std::string_view payload_json) {
    return "eyJhbGciOiJIUzI1NiJ9." + jwt_base64url(payload_json) + ".c2ln";
}

} // namespace pylo::testing
