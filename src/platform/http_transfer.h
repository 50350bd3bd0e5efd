#pragma once
// Internal to the HTTP client: one request run on one libcurl easy handle. Not for other
// modules; include http_client.h instead.

#include "platform/http_client.h"
#include "platform/http_message.h"
#include "base/error.h"

#include <curl/curl.h>
#include <openssl/x509.h>

#include <atomic>
#include <vector>

namespace pylo::http_detail {

// What every transfer of one client shares. Immutable while transfers run.
struct ClientSetup {
    const HttpClientOptions* options = nullptr;
    CURLSH* share = nullptr;
    const std::vector<X509*>* extra_cas = nullptr;
};

// Runs `request` on `easy`, added to `multi` for the duration (the multi keeps the connections
// for the next request on this pair). Leaves `easy` reset. Blocks the calling thread; stops
// within about 100 ms once `request.cancel` or `*abandon` (when given) is set.
Result<HttpResponse> run_transfer(CURLM* multi, CURL* easy, const ClientSetup& setup, const HttpRequest& request,
                                  const std::atomic<bool>* abandon);

} // namespace pylo::http_detail
