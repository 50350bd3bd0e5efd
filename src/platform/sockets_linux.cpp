/*
 * Opens, connects and accepts TCP sockets by making each descriptor with a Linux call that sets
 * close-on-exec at once, then handing it to an Asio object. Outgoing sockets and listeners share
 * one template for this; accepting has its own loop, which tries the system call first and waits
 * on the reactor only when no connection is queued. Failures come back as error codes.
 */
#include "platform/sockets.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace pylo::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

error_code errno_code(int err) {
    return error_code(err, boost::system::system_category());
}

// A new socket for `protocol`, close-on-exec in the call that makes it, given to `socket`.
template <typename Socket> error_code open_close_on_exec(Socket& socket, const tcp& protocol) {
    error_code ec;
    if (socket.is_open()) socket.close(ec);
    // Setting the flag with a later fcntl would leave a gap in which another thread's fork and
    // exec could inherit the descriptor.
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) return errno_code(errno);
    socket.assign(protocol, fd, ec);
    // A failed assign does not take the descriptor over, so it is still ours to close.
    if (ec) ::close(fd);
    return ec;
}

} // namespace

error_code open_socket(tcp::socket& socket, const tcp& protocol) {
    return open_close_on_exec(socket, protocol);
}

asio::awaitable<error_code> connect_socket(tcp::socket& socket, const std::vector<tcp::endpoint>& endpoints) {
    error_code last = asio::error::host_not_found;
    for (const tcp::endpoint& endpoint : endpoints) {
        // Opened anew for each endpoint because the family may change between them, say from IPv6
        // to IPv4.
        last = open_socket(socket, endpoint.protocol());
        if (last) continue;
        auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
        if (!ec) co_return ec;
        last = ec;
        error_code ignored;
        socket.close(ignored);
        if (ec == asio::error::operation_aborted) break; // cancelled: no further attempt
    }
    co_return last;
}

error_code open_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    if (error_code ec = open_close_on_exec(acceptor, endpoint.protocol())) return ec;
    error_code ec;
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
}

asio::awaitable<std::pair<error_code, tcp::socket>> accept_socket(tcp::acceptor& acceptor) {
    tcp::socket accepted(acceptor.get_executor());
    error_code ec;
    // accept4 never waits: Asio's reactor says when a connection is there.
    acceptor.native_non_blocking(true, ec);
    if (ec) co_return std::pair{ec, std::move(accepted)};
    for (;;) {
        // The flag must be asked for here: an accepted socket does not inherit it from the
        // listener.
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            accepted.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
            if (ec) ::close(fd);
            co_return std::pair{ec, std::move(accepted)};
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            co_return std::pair{errno_code(errno), std::move(accepted)};
        // Readiness is only a hint, as the connection may be gone by then, so the loop calls
        // accept4 again.
        auto [wait_ec] =
            co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (wait_ec) co_return std::pair{wait_ec, std::move(accepted)};
    }
}

} // namespace pylo::platform
