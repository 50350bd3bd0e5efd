#pragma once
// Internal to the HTTP client: one request run on one libcurl easy handle. Not for other
// modules; include http_client.h instead.

#include "platform/http_client.h"
#include "platform/http_message.h"
#include "base/error.h"

#include <curl/curl.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <vector>

namespace pylo::http_detail {

// What every transfer of one client shares. Immutable while transfers run.
struct ClientSetup {
    const HttpClientOptions* options = nullptr;
    CURLSH* share = nullptr;
    // The roots every connection of the client verifies against (the system's and the extra
    // CAs), built once; none where libcurl's TLS is not OpenSSL, which then loads its own.
    X509_STORE* trust = nullptr;
};

// One request on one easy handle: what libcurl's callbacks fill in while it runs. Opaque to
// the client, which only moves it between threads (never in use on two at once).
struct Transfer;
struct TransferDeleter {
    void operator()(Transfer* transfer) const;
};
using TransferPtr = std::unique_ptr<Transfer, TransferDeleter>;

// Sets `easy` up for `request`, which must outlive the transfer; the easy handle is then ready
// to be added to a multi handle. Opens the files of a request body. Fails (and nothing may be
// sent) on an invalid request, a body file that cannot be opened or a cancelled token.
Result<TransferPtr> prepare_transfer(CURL* easy, const ClientSetup& setup, const HttpRequest& request);

// True once the request's CancelToken was cancelled (the transfer then ends as cancelled).
bool should_stop(Transfer& transfer);
// The transfer ends as cancelled, whatever libcurl reported.
void mark_cancelled(Transfer& transfer);

// A transfer of an idempotent method (GET, HEAD, PUT, DELETE) that failed on a reused
// connection before any of an answer arrived (the server closed the idle connection meanwhile;
// libcurl's own re-send, which would take the next kept connection, is refused before it goes
// out) goes out once more on a fresh connection, and only once: true when `transfer` is ready
// for that, its body (none, bytes or a file) back at its start. Never for POST or PATCH, which
// are sent once (on a connection of their own), nor for a multipart form. Called once libcurl
// finished it with `result`; the caller removes the easy handle and adds it again.
bool prepare_retry(Transfer& transfer, CURLcode result);

// After the easy handle has left its multi handle: `result` is libcurl's when it finished the
// transfer, none when it was removed unfinished; `failure` an error of the loop that ran it.
// Closes the sink (or aborts it on failure) and gives the response. Leaves the easy handle as
// it was (the caller resets it). Runs the sink's close(), which may block on file work.
Result<HttpResponse> finish_transfer(Transfer& transfer, std::optional<CURLcode> result,
                                     std::optional<AppError> failure);

} // namespace pylo::http_detail
