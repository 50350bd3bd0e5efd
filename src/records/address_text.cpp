#include "records/address_text.h"

#include <array>
#include <cctype>

namespace pylo::text {

namespace {

constexpr std::string_view kQueryShown = "?\xE2\x80\xA6"; // "?…"

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// The length of the address scheme ("https://" and the like) at the start of `text`, else 0.
std::size_t address_scheme_length(std::string_view text) {
    static constexpr std::array<std::string_view, 4> kSchemes = {"https://", "http://", "wss://", "ws://"};
    for (std::string_view s : kSchemes)
        if (starts_with_ci(text, s)) return s.size();
    return 0;
}

} // namespace

std::string address_for_display(std::string_view address) {
    std::string out;
    const std::size_t scheme_end = address.find("://");
    std::size_t rest_start = 0;
    if (scheme_end != std::string_view::npos && address.find_first_of("/?#") == scheme_end + 1) {
        rest_start = scheme_end + 3;
        out.append(address.substr(0, rest_start));
        const std::size_t authority_end = address.find_first_of("/?#", rest_start);
        std::string_view authority = address.substr(rest_start, authority_end - rest_start);
        const std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) authority.remove_prefix(at + 1);
        out.append(authority);
        rest_start = authority_end == std::string_view::npos ? address.size() : authority_end;
    }
    const std::string_view rest = address.substr(rest_start);
    const std::size_t cut = rest.find_first_of("?#");
    out.append(rest.substr(0, cut));
    if (cut != std::string_view::npos && rest[cut] == '?') out.append(kQueryShown);
    return out;
}

std::string mask_addresses(std::string_view text) {
    static constexpr std::string_view kEnds = "\t\n\r \"'<>)";
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t length = address_scheme_length(text.substr(pos));
        // A scheme counts only at the start of a word: "xhttps://" is not an address.
        const bool word_start = pos == 0 || !std::isalnum(static_cast<unsigned char>(text[pos - 1]));
        if (length == 0 || !word_start) {
            out += text[pos++];
            continue;
        }
        std::size_t end = text.find_first_of(kEnds, pos + length);
        if (end == std::string_view::npos) end = text.size();
        out.append(address_for_display(text.substr(pos, end - pos)));
        pos = end;
    }
    return out;
}

} // namespace pylo::text
