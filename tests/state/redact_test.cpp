#include "state/redact.h"

#include <gtest/gtest.h>

namespace pylo {
namespace {

TEST(RedactSecrets, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"GET https://x/y?token=abc&z=1 failed", "GET https://x/y?\u2026 failed"},
        {"GET /y?token=abc&z=1 failed", "GET /y?\u2026 failed"},
        {"accessToken=a1 refreshToken=r2 code=c3",
         "accessToken=[REDACTED] refreshToken=[REDACTED] code=[REDACTED]"},
        {"ends with token=abc", "ends with token=[REDACTED]"},
        {"token=a,b;c d", "token=[REDACTED] d"},
        {"token=&x", "token=[REDACTED]&x"},
        {"TOKEN=abc Code=def", "TOKEN=abc Code=def"},
        {"refresh_token=x errorcode=y", "refresh_token=[REDACTED] errorcode=[REDACTED]"},
        {"token=a token=b", "token=[REDACTED] token=[REDACTED]"},
        {"('token=q')", "('token=[REDACTED]')"},
        {"no secrets here", "no secrets here"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

// A presigned address's query is access until it expires, whatever its keys are called: every
// address keeps only its scheme, host and path.
TEST(RedactSecrets, AddressesLoseTheirQueries) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"HTTP status 503 Service Unavailable for "
         "https://b.s3.example/o.mp4?X-Amz-Credential=A%2F1&X-Amz-Signature=f00d",
         "HTTP status 503 Service Unavailable for https://b.s3.example/o.mp4?\u2026"},
        {"redirect to HTTPS://u:pw@cdn.example:8443/a/b?sig=x&se=2030#frag refused: only https redirects are "
         "followed",
         "redirect to HTTPS://cdn.example:8443/a/b?\u2026 refused: only https redirects are followed"},
        {"(https://g.example/o?X-Goog-Signature=1) \"http://h/p?Signature=2\" 'wss://w/s?key=3'",
         "(https://g.example/o?\u2026) \"http://h/p?\u2026\" 'wss://w/s?\u2026'"},
        {"two: https://a/x?k=1\nhttps://b/y#only-a-fragment", "two: https://a/x?\u2026\nhttps://b/y"},
        {"no query https://a/x stays, xhttps://b/y?k=1 is an address too",
         "no query https://a/x stays, xhttps://b/y?\u2026 is an address too"},
        {"already shown https://a/x?\u2026", "already shown https://a/x?\u2026"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

// Every form a transfer parser takes for an address loses its query too, and the text around
// the address stays.
TEST(RedactSecrets, EveryAddressFormLosesItsQuery) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        // Without a scheme.
        {"PUT s3.example/up?X-Amz-Signature=s1 failed", "PUT s3.example/up?\u2026 failed"},
        {"PUT /up?X-Amz-Signature=s2 failed", "PUT /up?\u2026 failed"},
        {"host.example?key=s3", "host.example?\u2026"},
        // One slash, backslashes, other schemes.
        {"to https:/host.example/up?sig=s4 now", "to https:/host.example/up?\u2026 now"},
        {"to https:\\\\u:pw@host.example\\up?sig=s5 now", "to https:\\\\host.example\\up?\u2026 now"},
        {"from ftp://files.example/a?sig=s6 and sftp://h/b?sig=s7",
         "from ftp://files.example/a?\u2026 and sftp://h/b?\u2026"},
        {"url=https://h/p?sig=s8", "url=https://h/p?\u2026"},
        // A tab inside the query does not end it.
        {"GET https://h/p?a=1\tX-Amz-Signature=s9 failed", "GET https://h/p?\u2026 failed"},
        // Punctuation right after an address is the text's.
        {"tried https://a/x?sig=s10, https://b/y?sig=s11; [https://c/z?sig=s12]. done",
         "tried https://a/x?\u2026, https://b/y?\u2026; [https://c/z?\u2026]. done"},
        {"[http://[::1]:8080/p?sig=s13]", "[http://[::1]:8080/p?\u2026]"},
        // Questions and plain words are no addresses.
        {"really? what?now and a/b", "really? what?now and a/b"},
    };
    for (const auto& c : cases) {
        const std::string out = redact_secrets(c.in);
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_EQ(out.find("=s"), std::string::npos) << c.in;
    }
}

// A query hides the rest of its word, whatever comes in it or before it, and a password hides
// behind its '@' even when it holds a '/' or '\'.
TEST(RedactSecrets, AQueryHidesTheRestOfItsWordAndAPasswordItsSlashes) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        // A query before a scheme in one word.
        {"PUT /up?X-Amz-Signature=SECRET1&next=https://h.example/x failed", "PUT /up?\u2026 failed"},
        {"PUT s3.example/up?sig=SECRET2&u=https://u:SECRET3@h/x?k=SECRET4 failed", "PUT s3.example/up?\u2026 failed"},
        {"see what?next=https://h/x?sig=SECRET5", "see what?\u2026"},
        // '(' and '\'' inside a query; ')' and '\'' that close the text around it stay.
        {"GET https://h/p?a=(SECRET6)&X-Amz-Signature=SECRET7 failed", "GET https://h/p?\u2026 failed"},
        {"GET https://h/p?name='SECRET8'&sig=SECRET9 failed", "GET https://h/p?\u2026 failed"},
        {"(https://h/p?a=(1)&sig=SECRET10) 'https://h/q?x=it's&sig=SECRET11'",
         "(https://h/p?\u2026) 'https://h/q?\u2026'"},
        // A password holding '/' or '\\'.
        {"to https://user:pa/SECRET12@h.example/up now", "to https://h.example/up now"},
        {"to https:\\\\user:pa\\SECRET13@h.example\\up?sig=SECRET14 now", "to https:\\\\h.example\\up?\u2026 now"},
        {"to https://user:SECRET15/x/y@h.example:8443 now", "to https://h.example:8443 now"},
        // An '@' in a path without a password stays the path's.
        {"https://cdn.example/@alice/v.mp4 stays", "https://cdn.example/@alice/v.mp4 stays"},
    };
    for (const auto& c : cases) {
        const std::string out = redact_secrets(c.in);
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_EQ(out.find("SECRET"), std::string::npos) << c.in;
    }
}

} // namespace
} // namespace pylo
