#include "records/address_text.h"

#include <array>
#include <cctype>

namespace pylo::text {

namespace {

constexpr std::string_view kQueryShown = "?\xE2\x80\xA6"; // "?…"

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// The length of a scheme, its colon and the slashes after it ("https://", "https:/",
// "https:\\", "ftp://") at the start of `text`, else 0. Transfer parsers accept one slash or
// backslashes in place of the two slashes, so they all count.
std::size_t scheme_length(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
    std::size_t i = 1;
    while (i < text.size() && is_scheme_char(text[i]))
        ++i;
    if (i >= text.size() || text[i] != ':') return 0;
    const std::size_t slashes = text.find_first_not_of("/\\", i + 1);
    const std::size_t end = slashes == std::string_view::npos ? text.size() : slashes;
    return end > i + 1 ? end : 0;
}

// What ends an address in running text. Past the '?' only a line end, a space, '"', '<' or '>'
// does: a tab (transfer parsers may drop it), '\'', '(' and ')' are taken as part of the query, so
// nothing after them shows.
bool ends_address(char c, bool in_query) {
    static constexpr std::string_view kEnds = "\n\r \"<>";
    static constexpr std::string_view kEndsBeforeQuery = "\t'()";
    return kEnds.find(c) != std::string_view::npos ||
           (!in_query && kEndsBeforeQuery.find(c) != std::string_view::npos);
}

// Whether a word without a scheme that holds a query is an address ("s3.example/up?sig=1",
// "/up?sig=1", "host.example?key=1"): a path or a dot before the query, or a key in it. A
// question at the end of a sentence is none.
bool is_schemeless_address(std::string_view word, std::size_t query) {
    if (query + 1 >= word.size()) return false;
    const std::string_view before = word.substr(0, query);
    return before.find_first_of("/\\.") != std::string_view::npos ||
           word.find('=', query) != std::string_view::npos;
}

} // namespace

std::string address_for_display(std::string_view address) {
    std::string out;
    std::size_t rest_start = 0;
    if (const std::size_t scheme_end = scheme_length(address); scheme_end > 0) {
        out.append(address.substr(0, scheme_end));
        // The user information ends at the last '@' before the query: within the authority, or
        // past a '/' or '\' that a password holds ("u:p/w@host"). An '@' in a path without a
        // ':' before it ("host/@name") is the path's.
        std::size_t host_start = scheme_end;
        const std::string_view head = address.substr(scheme_end, address.find_first_of("?#", scheme_end) - scheme_end);
        if (const std::size_t at = head.rfind('@'); at != std::string_view::npos) {
            const std::string_view user = head.substr(0, at);
            if (user.find_first_of("/\\") == std::string_view::npos || user.find(':') != std::string_view::npos)
                host_start = scheme_end + at + 1;
        }
        const std::size_t authority_end = address.find_first_of("/\\?#", host_start);
        out.append(address.substr(host_start, authority_end - host_start));
        rest_start = authority_end == std::string_view::npos ? address.size() : authority_end;
    }
    const std::string_view rest = address.substr(rest_start);
    const std::size_t cut = rest.find_first_of("?#");
    out.append(rest.substr(0, cut));
    if (cut != std::string_view::npos && rest[cut] == '?') out.append(kQueryShown);
    return out;
}

std::string mask_addresses(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (ends_address(text[pos], false)) {
            out += text[pos++];
            continue;
        }
        // One word; the address in it starts at a scheme that begins a word ("url=https://…"
        // counts, "xhttps://" is a scheme of its own), else at the word's start.
        std::size_t end = pos;
        while (end < text.size() && !ends_address(text[end], false))
            ++end;
        std::string_view word = text.substr(pos, end - pos);
        std::size_t start = std::string_view::npos;
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (i > 0 && is_scheme_char(word[i - 1])) continue;
            if (scheme_length(word.substr(i)) > 0) {
                start = i;
                break;
            }
        }
        // A '?' before the scheme masks the rest of the word with it ("/up?sig=1&next=https://…").
        if (const std::size_t first_query = word.find('?'); first_query < start) {
            if (start != std::string_view::npos || is_schemeless_address(word, first_query)) start = 0;
        }
        const std::size_t query = word.find('?', start == std::string_view::npos ? 0 : start);
        if (start == std::string_view::npos) {
            out.append(word);
            pos = end;
            continue;
        }
        if (query != std::string_view::npos) {
            while (end < text.size() && !ends_address(text[end], true))
                ++end; // past tabs
            word = text.substr(pos, end - pos);
        }
        // Punctuation that closes the sentence, a list, brackets or quotes around the address is
        // not part of it.
        std::size_t address_end = word.size();
        while (address_end > start &&
               std::string_view(",;.])'").find(word[address_end - 1]) != std::string_view::npos)
            --address_end;
        out.append(word.substr(0, start));
        out.append(address_for_display(word.substr(start, address_end - start)));
        out.append(word.substr(address_end));
        pos = end;
    }
    return out;
}

} // namespace pylo::text
