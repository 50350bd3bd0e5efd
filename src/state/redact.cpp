/*
 * Masks secrets in a text: addresses first, then one pass per key, each working on the output of
 * the pass before.
 */
#include "state/redact.h"
#include "records/address_text.h"

namespace pylo {

namespace {
std::string redact_key(std::string_view text, std::string_view key) {
    static constexpr std::string_view kDelimiters = "\t\n\r \"&')";
    std::string pattern = std::string(key) + "=";
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        std::size_t hit = text.find(pattern, pos);
        if (hit == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        std::size_t value_start = hit + pattern.size();
        out.append(text.substr(pos, value_start - pos));
        out += "[REDACTED]";
        std::size_t value_end = text.find_first_of(kDelimiters, value_start);
        if (value_end == std::string_view::npos) return out;
        // The delimiter itself is kept and the search resumes at it: for the key `code`,
        // `code=ab&x=1` becomes `code=[REDACTED]&x=1`.
        pos = value_end;
    }
}
} // namespace

std::string redact_secrets(std::string_view text) {
    std::string out = text::mask_addresses(text);
    // The match is case-sensitive, so `token=` is not found inside `accessToken=`; the longer keys
    // need their own passes.
    for (std::string_view key : {"token", "accessToken", "refreshToken", "code"}) out = redact_key(out, key);
    return out;
}

} // namespace pylo
