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
        {"GET /y?token=abc&z=1 failed", "GET /y?token=[REDACTED]&z=1 failed"},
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
        {"no query https://a/x and xhttps://b/y?k=1 stays",
         "no query https://a/x and xhttps://b/y?k=1 stays"},
        {"already shown https://a/x?\u2026", "already shown https://a/x?\u2026"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

} // namespace
} // namespace pylo
