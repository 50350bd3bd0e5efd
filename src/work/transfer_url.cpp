#include "work/transfer_url.h"

#include "records/text.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cstdint>
#include <optional>

namespace pylo {

namespace urls = boost::urls;

namespace {

std::optional<std::uint16_t> transfer_default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// The port a parsed address names: none when it names none (or an empty one), a failure when it
// is out of range.
Result<std::optional<std::uint32_t>> named_port(const urls::url_view_base& u) {
    if (!u.has_port() || u.port().empty()) return std::optional<std::uint32_t>{};
    std::uint64_t n = 0;
    for (char c : u.port()) {
        n = n * 10 + static_cast<unsigned>(c - '0');
        if (n > 65535) return AppError::url("port out of range");
    }
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(n));
}

// Brings a parsed absolute address into the serialised form browsers use. False when the
// address cannot be an absolute transfer address (a port out of range, an https address
// without a host).
bool canonicalise(urls::url& u) {
    u.set_scheme(text::to_lower_ascii(u.scheme()));
    if (u.has_authority()) {
        if (u.host_type() == urls::host_type::name) {
            std::string host = text::to_lower_ascii(u.encoded_host());
            u.set_encoded_host(host);
        }
        auto port = named_port(u);
        if (!port.ok()) return false;
        auto def = transfer_default_port(u.scheme());
        if (u.has_port() && (!port->has_value() || (def && **port == *def))) u.remove_port();
        if (u.encoded_path().empty()) u.set_encoded_path("/");
    }
    // Resolving an absolute address against itself removes its dot segments (RFC 3986 5.2.2)
    // without touching its percent-encodings, query or fragment.
    urls::url copy = u;
    if (!u.resolve(copy).has_value()) return false;
    if (u.scheme() == "https" && (!u.has_authority() || u.encoded_host().empty())) return false;
    return true;
}

std::optional<urls::url> parse_absolute(std::string_view text) {
    auto parsed = urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    urls::url u(*parsed);
    if (!canonicalise(u)) return std::nullopt;
    return u;
}

AppError invalid_api(std::string_view api_base) {
    return AppError::invalid_input("invalid API URL: " + std::string(api_base));
}

AppError invalid_address(std::string_view address) {
    return AppError::invalid_input("invalid worker transfer URL: " + std::string(address));
}

} // namespace

Result<std::string> resolve_transfer_url(std::string_view address, std::string_view api_base) {
    const std::string_view a = text::trim(address);

    auto base = parse_absolute(api_base);
    if (!base) return invalid_api(api_base);

    std::optional<urls::url> resolved;
    if (text::starts_with(a, "http://") || text::starts_with(a, "https://")) {
        resolved = parse_absolute(a);
        if (!resolved) return invalid_address(a);
    } else if (text::starts_with(a, "/api/")) {
        if (!base->has_authority() || base->encoded_host().empty()) return invalid_api(api_base);
        std::string origin(base->scheme());
        origin.append("://").append(base->encoded_host());
        if (base->has_port()) origin.append(":").append(base->port());
        origin.append(a);
        resolved = parse_absolute(origin);
        if (!resolved) return invalid_address(a);
    } else {
        std::string joined(api_base);
        while (!joined.empty() && joined.back() == '/')
            joined.pop_back();
        joined += '/';
        auto dir = parse_absolute(joined);
        if (!dir) return invalid_api(api_base);
        std::string_view rest = a;
        while (!rest.empty() && rest.front() == '/')
            rest.remove_prefix(1);
        auto ref = urls::parse_uri_reference(rest);
        if (!ref) return invalid_address(a);
        urls::url out = *dir;
        if (!out.resolve(*ref).has_value()) return invalid_address(a);
        if (!canonicalise(out)) return invalid_address(a);
        resolved = std::move(out);
    }

    std::string serialised(resolved->buffer());
    if (resolved->scheme() != "https")
        return AppError::invalid_input("only HTTPS URLs are allowed for worker transfers: " + serialised);
    return serialised;
}

bool is_same_origin(std::string_view first, std::string_view second) {
    auto a = parse_absolute(first);
    auto b = parse_absolute(second);
    if (!a || !b) return false;
    if (a->scheme() != b->scheme()) return false;
    if (a->has_authority() != b->has_authority()) return false;
    if (a->has_authority() && a->encoded_host() != b->encoded_host()) return false;
    auto port_of = [](const urls::url& u) -> std::optional<std::uint32_t> {
        auto named = named_port(u);
        if (named.ok() && named->has_value()) return **named;
        auto def = transfer_default_port(u.scheme());
        if (def) return *def;
        return std::nullopt;
    };
    return port_of(*a) == port_of(*b);
}

} // namespace pylo
