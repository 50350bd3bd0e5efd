#include "state/redact.h"

#include <gtest/gtest.h>

namespace pylo {
namespace {

TEST(RedactSecrets, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"GET https://x/y?token=abc&z=1 failed", "GET https://x/y?token=[REDACTED]&z=1 failed"},
        {"accessToken=a1 refreshToken=r2 code=c3", "accessToken=[REDACTED] refreshToken=[REDACTED] code=[REDACTED]"},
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

} // namespace
} // namespace pylo
