/*
 * Checks how a transfer address is turned into a full HTTPS URL, and when two URLs count as the
 * same origin. Tables of literal inputs run through resolve_transfer_url and is_same_origin, and
 * the result is compared as exact text or as a bool. The two resolving tests share one row type
 * and one usual base; the first covers joining, normalising and refusing, the second
 * malformed-looking input that must still parse. No state passes between the tests, so their order
 * does not matter.
 */
#include "work/transfer_url.h"

#include <gtest/gtest.h>

namespace pylo {
namespace {

// Has no trailing slash on purpose: plain URL joining would then replace "v1", while the rows
// expect "servers/x" to land below it, at "/api/v1/servers/x".
constexpr std::string_view kBase = "https://pylo.app/api/v1";

// The views point at string literals, which outlive the tables; a row built from a temporary
// std::string would dangle.
struct ResolveCase {
    std::string_view address;
    std::string_view base;
    std::string_view expected; // the resolved address, or the error's display text
};

// A path under "/api/" is joined to the base's origin, other relative addresses go below the
// base's path, and an absolute address keeps its own host. The base must parse even when the
// address is absolute, as the "not a url" row shows.
TEST(TransferUrl, ResolvesAddressesAgainstTheApiBase) {
    const ResolveCase cases[] = {
        {"/api/v1/servers/benchmark/replay", kBase, "https://pylo.app/api/v1/servers/benchmark/replay"},
        {"/servers/benchmark/speed-test?bytes=33554432", kBase,
         "https://pylo.app/api/v1/servers/benchmark/speed-test?bytes=33554432"},
        {"servers/x", kBase, "https://pylo.app/api/v1/servers/x"},
        {"servers/x", "https://pylo.app/api/v1///", "https://pylo.app/api/v1/servers/x"},
        {"  /servers/x \n", kBase, "https://pylo.app/api/v1/servers/x"},
        {"", kBase, "https://pylo.app/api/v1/"},
        // "/api" without its slash is relative to the base, not to the origin.
        {"/apix/y", kBase, "https://pylo.app/api/v1/apix/y"},
        // Two leading slashes never reach another host: the host becomes a path segment.
        {"//evil.example/x", kBase, "https://pylo.app/api/v1/evil.example/x"},
        {"../../other", kBase, "https://pylo.app/other"},
        {"a/./b/../c?q=%7E#f", kBase, "https://pylo.app/api/v1/a/c?q=%7E#f"},
        {"https://CDN.Example.com:443/a/../b.osr?sig=A%2Fb", kBase,
         "https://cdn.example.com/b.osr?sig=A%2Fb"},
        {"https://cdn.example.com", kBase, "https://cdn.example.com/"},
        // Percent-encodings stay as sent (signed addresses depend on them).
        {"https://cdn.example.com/%7Euser/a%2Fb.osz?X-Sig=a%2B%3D", kBase,
         "https://cdn.example.com/%7Euser/a%2Fb.osz?X-Sig=a%2B%3D"},
        {"https://cdn.example.com:8443/x", kBase, "https://cdn.example.com:8443/x"},
        {"HTTPS://Cdn.Example.com/x", kBase, "https://cdn.example.com/x"},
        // Ports of the base: a non-default one stays, 443 goes.
        {"/api/v1/x", "https://pylo.app:8443/api/v1", "https://pylo.app:8443/api/v1/x"},
        {"/api/v1/x", "https://user:pw@Pylo.App:443/api/v1?q#f", "https://pylo.app/api/v1/x"},
        {"x", "https://127.0.0.1:4433/api/v1", "https://127.0.0.1:4433/api/v1/x"},
        // Refusals.
        {"http://cdn.example.com/a", kBase,
         "invalid input: only HTTPS URLs are allowed for worker transfers: http://cdn.example.com/a"},
        {"http://cdn.example.com:80", kBase,
         "invalid input: only HTTPS URLs are allowed for worker transfers: http://cdn.example.com/"},
        {"ftp://files.example.com/a", kBase,
         "invalid input: only HTTPS URLs are allowed for worker transfers: ftp://files.example.com/a"},
        {"data:text/plain,hi", kBase,
         "invalid input: only HTTPS URLs are allowed for worker transfers: data:text/plain,hi"},
        {"https://cdn.example.com/a", "not a url", "invalid input: invalid API URL: not a url"},
        {"/api/v1/x", "mailto:someone", "invalid input: invalid API URL: mailto:someone"},
        {" https://bad host/ ", kBase, "invalid input: invalid worker transfer URL: https://bad host/"},
        {"https://cdn.example.com:99999/x", kBase,
         "invalid input: invalid worker transfer URL: https://cdn.example.com:99999/x"},
    };
    for (const auto& c : cases) {
        auto r = resolve_transfer_url(c.address, c.base);
        // Success and refusal become one string, so a single column holds both, and a row that
        // refuses where an address was expected fails the comparison below.
        std::string got = r.ok() ? r.value() : r.error().display();
        EXPECT_EQ(got, c.expected) << "address '" << c.address << "' base '" << c.base << "'";
        // The kind is checked apart from the text, because callers can branch on it without
        // reading the message.
        if (!r.ok()) {
            EXPECT_EQ(r.error().kind(), AppError::Kind::InvalidInput);
        }
    }
}

// Addresses read as the URL Standard reads them: what a browser would fetch, not a refusal.
TEST(TransferUrl, ReadsAddressesAsTheUrlStandardDoes) {
    // Tabs and line breaks vanish wherever they stand, so "h.ex\tample/a\nb\r" reads as
    // "h.example/ab". A backslash acts as a slash up to the query, but inside the query it is
    // data: "\\a\\b?c\\d" gives "/a/b?c%5Cd". The quoting rules also differ by part, for instance
    // the apostrophe is encoded in the query.
    const ResolveCase cases[] = {
        {"https://h.example/a b", kBase, "https://h.example/a%20b"},
        {"https://h.example\\x", kBase, "https://h.example/x"},
        {"https:\\\\h.example\\a\\b?c\\d", kBase, "https://h.example/a/b?c%5Cd"},
        {"https:///h.example/x", kBase, "https://h.example/x"},
        {"https://h.ex\tample/a\nb\r", kBase, "https://h.example/ab"},
        {"https://h.example/\"<>`{}?q=\"'<> #f g", kBase,
         "https://h.example/%22%3C%3E%60%7B%7D?q=%22%27%3C%3E%20#f%20g"},
        {"https://h.example/caf\xC3\xA9?\xC3\xA9", kBase, "https://h.example/caf%C3%A9?%C3%A9"},
        {"https://h.example/a%2Fb?sig=a%2B%3D", kBase, "https://h.example/a%2Fb?sig=a%2B%3D"},
        {"/api/v1/a b", kBase, "https://pylo.app/api/v1/a%20b"},
        {"a b", kBase, "https://pylo.app/api/v1/a%20b"},
        {"a\\b\\..\\c", kBase, "https://pylo.app/api/v1/a/c"},
        // A reference starting with backslashes stays on the service like one with slashes.
        {"\\\\evil.example/x", kBase, "https://pylo.app/api/v1/evil.example/x"},
        {"/\\evil.example/x", kBase, "https://pylo.app/api/v1/evil.example/x"},
        {"x", "https://pylo.app\\api\\v1", "https://pylo.app/api/v1/x"},
        // What the Standard refuses stays refused.
        {"https://bad host/", kBase, "invalid input: invalid worker transfer URL: https://bad host/"},
        {"https://", kBase, "invalid input: invalid worker transfer URL: https://"},
        {"https://h.example:x/", kBase, "invalid input: invalid worker transfer URL: https://h.example:x/"},
    };
    for (const auto& c : cases) {
        auto r = resolve_transfer_url(c.address, c.base);
        std::string got = r.ok() ? r.value() : r.error().display();
        EXPECT_EQ(got, c.expected) << "address '" << c.address << "' base '" << c.base << "'";
    }
    // The backslash ends the host just as a slash would, and the space in the other path does not
    // make that URL invalid, so both sides come down to https, pylo.app and port 443.
    EXPECT_TRUE(is_same_origin("https://pylo.app\\x", "https://PYLO.app/y z"));
}

// Origins match on scheme, host without regard to case, and effective port; path, query, fragment
// and credentials play no part. Text that does not parse matches nothing here, so the answer is
// false and not an error.
TEST(TransferUrl, ComparesOrigins) {
    struct Case {
        std::string_view a, b;
        bool same;
    };
    const Case cases[] = {
        {"https://pylo.app/api/v1", "https://pylo.app:443/other?x#y", true},
        {"https://pylo.app/api/v1", "https://PYLO.app/x", true},
        {"https://pylo.app/api/v1", "https://user:pw@pylo.app/x", true},
        {"https://pylo.app/api/v1", "https://pylo.app:8443/x", false},
        {"https://pylo.app/api/v1", "http://pylo.app/x", false},
        {"https://pylo.app/api/v1", "https://cdn.pylo.app/x", false},
        {"http://127.0.0.1/a", "http://127.0.0.1:80/b", true},
        {"wss://h/a", "wss://h:443/b", true},
        {"ftp://h/a", "ftp://h:21/b", true},
        {"custom://h/a", "custom://h/b", true},
        {"custom://h/a", "custom://h:1/b", false},
        {"https://127.0.0.1:4433/api/v1", "https://127.0.0.2:4433/x", false},
        {"https://pylo.app/api/v1", "not a url", false},
        {"https://pylo.app/api/v1", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

} // namespace
} // namespace pylo
