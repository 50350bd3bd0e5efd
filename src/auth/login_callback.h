#pragma once
// The loopback end of the browser sign-in: a listener on 127.0.0.1 that takes the one-time login
// code from the request line of the browser's callback and answers it with a small completion
// page.
//
// Any local process can connect to the port, so no connection can end the wait but one that
// carries the code: the listener keeps accepting until the caller's limit, serves connections
// side by side, and closes each one that stays silent past a short read limit.

#include "base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace pylo {

// The page shown in the browser once the code has arrived (exactly 151 bytes).
inline constexpr std::string_view kLoginCompletePage =
    "<html><body style=\"font-family:sans-serif;background:#121418;color:#f4f5f7\">"
    "<h1>Pylo login complete</h1><p>You can close this window.</p></body></html>";

// The whole reply to the callback: status line, three header lines and the page.
std::string login_complete_reply();

// A listener bound to 127.0.0.1 on a port the system picks. Its socket is close-on-exec from
// the start, so that no child process (the browser launcher among them) inherits it.
struct LoopbackListener {
    boost::asio::ip::tcp::acceptor acceptor;
    std::uint16_t port = 0;
};

// Errors: Io with the system's text.
Result<LoopbackListener> bind_loopback_listener(const boost::asio::any_io_executor& executor);

// The code carried by the callback's request, from the bytes of its single read (decoded as
// UTF-8 with U+FFFD for bad sequences): the request target is the second word of the first
// line, its query is read as application/x-www-form-urlencoded and the first `code` pair wins
// (an empty value is a valid code). The method and the path are not examined.
// Errors: Auth "invalid auth callback" (no request target), Auth "missing login code".
Result<std::string> login_code_from_request(std::string_view request);

// How long one connection may take to send the head of its request.
inline constexpr std::chrono::seconds kCallbackReadLimit{5};
// The largest request head read; a longer one is dropped.
inline constexpr std::size_t kCallbackHeadBytes = 16 * 1024;

// Serves the connections of `acceptor`, which it owns and closes when it returns, until one
// brings a code: each connection's request is read up to the end of its head (or until the peer
// stops sending), within `read_limit`. The first request whose target carries `code` is answered
// with login_complete_reply and its code returned. A complete request without a code is answered
// "404 Not Found"; a silent, empty, oversized or cut connection is closed unanswered. Neither ends
// the wait. No overall time limit of its own: the caller races it against one (and cancelling it
// closes the listener and every open connection). Errors: Io (the listener fails, or the reply to
// the code cannot be written). The code is a secret: it never appears in an error text.
boost::asio::awaitable<Result<std::string>>
await_login_callback(boost::asio::ip::tcp::acceptor acceptor, std::chrono::steady_clock::duration read_limit);
// The defaults, as an overload: see run_worker_job (src/work/job/job_task.h) on default arguments of
// coroutines.
inline boost::asio::awaitable<Result<std::string>>
await_login_callback(boost::asio::ip::tcp::acceptor acceptor) {
    std::chrono::steady_clock::duration read_limit{kCallbackReadLimit};
    return await_login_callback(std::move(acceptor), std::move(read_limit));
}

} // namespace pylo
