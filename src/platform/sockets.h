#pragma once
// TCP sockets of ours, close-on-exec from the moment they exist. A library's helper process (the
// web view's) closes nothing it inherits: a socket it got would stay open after we close it, so
// that the peer never sees the close. Asio opens and accepts without close-on-exec, so every
// socket of the program is opened or accepted here instead.
//
// Every call runs on the socket's executor, as Asio's own calls do; the awaitable ones react to
// cancellation (ending with operation_aborted) as Asio's operations do.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <utility>
#include <vector>

namespace pylo::platform {

// Opens `socket` (closed before) for `protocol`.
boost::system::error_code open_socket(boost::asio::ip::tcp::socket& socket,
                                      const boost::asio::ip::tcp& protocol);

// Connects `socket` to the first of `endpoints` that takes the connection, in their order, each
// attempt on a socket of its own (opened by open_socket). The last attempt's error when none
// does; host_not_found when `endpoints` is empty.
boost::asio::awaitable<boost::system::error_code>
connect_socket(boost::asio::ip::tcp::socket& socket,
               const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

// Opens `acceptor` (closed before), binds it to `endpoint` and listens.
boost::system::error_code open_listener(boost::asio::ip::tcp::acceptor& acceptor,
                                        const boost::asio::ip::tcp::endpoint& endpoint);

// The next connection of `acceptor`, a socket on the acceptor's executor.
boost::asio::awaitable<std::pair<boost::system::error_code, boost::asio::ip::tcp::socket>>
accept_socket(boost::asio::ip::tcp::acceptor& acceptor);

} // namespace pylo::platform
