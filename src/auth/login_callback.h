#pragma once
// The loopback end of the browser sign-in: a listener on 127.0.0.1 that accepts exactly one
// connection, takes the one-time login code from its request line and answers with a small
// completion page.

#include "base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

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

// Serves the one connection of `acceptor`, which it owns and closes when it returns: accepts,
// reads once (at most 4096 bytes), takes the code and answers with login_complete_reply; on a
// request without a code nothing is written. No time limit of its own: the caller races it
// against one. Errors: Io (accept, read, write), those of login_code_from_request. The code is a
// secret: it never appears in an error text.
boost::asio::awaitable<Result<std::string>> await_login_callback(boost::asio::ip::tcp::acceptor acceptor);

} // namespace pylo
