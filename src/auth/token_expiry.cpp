/*
 * Decides from a token's text alone whether it can still be used. The piece after the first dot is
 * decoded from base64url, parsed as JSON, and its exp claim compared with the given time plus a
 * margin. The clock is read separately, so the decision depends only on its arguments.
 */
#include "auth/token_expiry.h"

#include "records/json.h"

#include <chrono>
#include <limits>

namespace pylo {

namespace {

int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

} // namespace

std::optional<std::string> decode_base64url(std::string_view text, Base64Padding padding) {
    if (padding == Base64Padding::Canonical) {
        if (text.size() % 4 != 0) return std::nullopt;
        std::size_t pads = 0;
        // At most two '=' are stripped; a third stays in the text and is refused as a character
        // outside the alphabet.
        while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=')
            ++pads;
        text.remove_suffix(pads);
        // Padding is canonical only when it completes the last group: "xx==" or "xxx=".
        if (pads > 0 && text.size() % 4 != 4 - pads) return std::nullopt;
    }
    // A single leftover character carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (char c : text) {
        int value = base64url_value(c);
        if (value < 0) return std::nullopt;
        // Old bits are never cleared; they shift out of the top, and at most 12 pending bits
        // matter. "QQ" gives 16 and 16, so bits is 1040: 1040 >> 4 is 65, 'A', and the low four
        // bits are 0. "QR" leaves 1 there and is refused.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            out.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
        }
    }
    // The unused low bits of the last character must be zero.
    if (bit_count > 0 && (bits & ((1u << bit_count) - 1)) != 0) return std::nullopt;
    return out;
}

bool token_expiry(std::string_view token, std::uint64_t now, std::uint64_t margin) {
    const std::size_t first_dot = token.find('.');
    if (first_dot == std::string_view::npos) return false;
    std::string_view payload = token.substr(first_dot + 1);
    // Without a second dot, find gives npos and the whole rest is the payload.
    payload = payload.substr(0, payload.find('.'));

    std::optional<std::string> bytes = decode_base64url(payload, Base64Padding::None);
    if (!bytes) bytes = decode_base64url(payload, Base64Padding::Canonical);
    if (!bytes) return false;
    Result<json::Value> claims = json::parse(*bytes);
    if (!claims.ok()) return false;

    const json::Value* exp = claims->find("exp");
    if (!exp || exp->type() != json::Type::Unsigned) return true;
    // With now 1000 and margin 60 the limit is 1060: an exp of 1060 is stale, 1061 is fresh. A sum
    // that would overflow becomes the maximum, which no exp exceeds.
    const std::uint64_t limit = now > std::numeric_limits<std::uint64_t>::max() - margin
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : now + margin;
    return exp->as_unsigned() > limit;
}

std::uint64_t unix_now_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

} // namespace pylo
