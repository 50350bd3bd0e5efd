#pragma once
// The one HTTP client that every subsystem shares (libcurl with OpenSSL).
//
// Fixed behaviour:
// - TLS is always verified against the system's roots, plus the extra CA of the options (tests
//   trust their local server that way; verification is never switched off).
// - Plain http:// is accepted only for loopback hosts (127.0.0.0/8, ::1, localhost): that
//   traffic never leaves the machine (test servers, the sign-in callback). Anything else must be
//   https.
// - Redirects are followed, at most 10, and only to https addresses; a redirect to http (even to
//   a loopback host) fails the request. Authorization (bearer_token or an Authorization header)
//   is sent to the request's own origin only, never carried to another scheme, host or port.
// - A connect time-out and a stall abort (less than 1 byte per second for stall_timeout) apply to
//   every request; there is no total time-out unless a request sets one.
// - The User-Agent of the options goes out unless a request sets its own.
// - Response bodies are taken as sent (no content decoding), so sizes and digests are those of
//   the bytes on the wire.
// - Connections, DNS answers and TLS sessions are cached and reused by all requests, but a POST
//   or PATCH always opens a connection of its own, closed after it (TLS sessions still resume).
// - No request that may change the server's state is sent twice: a POST or PATCH whose answer
//   does not come (the connection ends first) fails with kind Http, code Transport, "no answer
//   to {METHOD} {url} ({cause}); it may have been processed, so it is not sent again", the
//   address shown without its query. A GET, HEAD, PUT or DELETE that finds a kept connection
//   closed by the server before any answer is sent once more, on a new connection, and never
//   again: at most two sends of it in all, whatever the connection cache holds (a multipart
//   form is sent once).
// - One thread of the client's own runs every transfer at once, on one libcurl multi handle; no
//   transfer occupies the runtime's blocking pool or an io thread.
//
// Errors: transport, TLS, redirect and response-body failures are kind Http with libcurl's own
// text; failures of local files (request bodies, file sinks) are kind Io; an error returned by a
// BodySink passes unchanged.
//
// Threads: the client is immutable after creation and may be used from any thread at once, by
// any number of requests. The callbacks of a request (progress, the sink's open and write) run
// on the client's transfer thread, so they must be quick; a sink's close() and abort() run
// where the request completes (the caller's thread for send, the blocking pool for async_send).
// send() blocks its thread for the whole transfer, so it is for the blocking pool, tests or a
// thread of its own, never an io thread; coroutines use async_send.

#include "platform/http_message.h"
#include "platform/runtime.h"
#include "base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace pylo {

inline constexpr std::string_view kDefaultUserAgent = "PyloDesktopClient/0.1.13";

struct HttpClientOptions {
    std::string user_agent = std::string(kDefaultUserAgent);
    // One or more PEM certificates trusted in addition to the system's roots.
    std::string extra_ca_pem;
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    // A transfer that moves less than one byte per second for this long is aborted (rounded up
    // to whole seconds; libcurl averages the rate over the last few seconds, so a transfer that
    // stops dead is caught up to about five seconds later); zero turns the check off. It also
    // bounds the wait for a response head.
    std::chrono::milliseconds stall_timeout{std::chrono::seconds(120)};
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
public:
    // Fails with kind Http when libcurl cannot be set up or extra_ca_pem holds no readable
    // certificate. The shared_ptr is the handle: copies share the client and its connections.
    static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options = {});

    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Runs the request and waits for it, then returns the response of any status (judge it with
    // check_status or the caller's own rules).
    Result<HttpResponse> send(const HttpRequest& request) const;

    // The same without blocking: resumes on the coroutine's own executor when the transfer has
    // ended. Cancelling the awaiting operation (for example losing a with_timeout race) removes
    // the transfer at once, which then ends with the cancelled error (is_cancelled_error), just
    // like cancelling the request's CancelToken.
    boost::asio::awaitable<Result<HttpResponse>> async_send(HttpRequest request) const;

    const HttpClientOptions& options() const;

private:
    struct Impl;
    explicit HttpClient(std::shared_ptr<Impl> impl);

    std::shared_ptr<Impl> impl_;
};

} // namespace pylo
