#pragma once
// One WebSocket connection of the worker socket, as the session sees it: a read half, a write
// half and a way to drop it. The program's connection is TLS (Boost.Beast over Asio and
// OpenSSL); tests put a scripted one in its place.
//
// Threads: a connection is opened by a coroutine and is bound to that coroutine's strand; read,
// write_text and drop must all be used from that strand (the session and its writer task share
// it). One read and one write may be outstanding at the same time.

#include "base/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pylo {

struct InboundFrame {
    enum class Kind : unsigned char {
        Text,   // a text message (valid UTF-8)
        Binary, // a binary message, ignored by the worker
        Close,  // the peer sent a WebSocket close frame
        End,    // the stream ended without a close frame
        Error,  // a read error; `data` holds its text
    };
    Kind kind = Kind::Text;
    std::string data;
};

class WorkerConnection {
  public:
    virtual ~WorkerConnection() = default;
    // The next inbound outcome. Cancelling it (a lost race) ends it with Kind::Error.
    virtual boost::asio::awaitable<InboundFrame> read() = 0;
    // Sends one text message and waits until it is written. Errors: kind WebSocket.
    virtual boost::asio::awaitable<Status> write_text(std::string_view frame) = 0;
    // Drops the connection at once, without a close frame; pending reads and writes fail.
    virtual void drop() = 0;
    // When the last WebSocket ping or pong frame arrived (the WebSocket layer answers pings by
    // itself, inside a read that goes on); the epoch when none has.
    virtual std::chrono::steady_clock::time_point last_control_frame() const { return {}; }
};

// Looks up the addresses of a host and port (a numeric port). It runs as a task of its own on
// the opening coroutine's executor, and the open stops waiting for it when it ends early, so it
// need not react to cancellation; it may outlive the open, so it owns what it uses.
// Errors: kind WebSocket, "resolve: {reason}".
using WorkerResolver =
    std::function<boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>>(
        std::string host, std::string port)>;

struct WorkerTlsOptions {
    // PEM certificates trusted in addition to the system's roots (tests: their own CA).
    std::string extra_ca_pem;
    // Cap on one inbound message (and so on each frame of it).
    std::size_t max_message_bytes = 4 * 1024 * 1024;
    // One deadline for address resolution, TCP connect, TLS and the opening handshake together,
    // counted from the start of the open.
    std::chrono::milliseconds open_limit{std::chrono::seconds(30)};
    // Empty: the system's resolver (Asio's, which runs each lookup to its end on its own thread).
    WorkerResolver resolver;
};

// Opens a wss:// address: the certificate chain is verified against the system's roots and the
// extra CA, and the host name (or IP address) is checked against the certificate, with SNI set
// for names, before anything of ours is sent. The opening handshake is the standard one, with no
// header of our own.
//
// Threads: runs on the awaiting coroutine's strand, to which the connection is then bound.
// Cancellation (a lost race, such as the session's stop) ends the open at once in every step,
// also during a lookup that goes on: that lookup ends unseen on its own task.
// Errors: kind WebSocket with the failing step's text ("resolve: ", "connect: ", "TLS
// handshake: ", "WebSocket handshake: " and the reason); when open_limit passes, the step under
// way with the reason "The socket was closed due to a timeout".
boost::asio::awaitable<Result<std::shared_ptr<WorkerConnection>>>
open_worker_connection(std::string url, WorkerTlsOptions options);

// Opens the session's connection. Must end promptly when cancelled: the session cancels it when
// its stop fires.
using WorkerConnector =
    std::function<boost::asio::awaitable<Result<std::shared_ptr<WorkerConnection>>>(const std::string& url)>;

} // namespace pylo
