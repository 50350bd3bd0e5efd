#include "work/worker/socket_connection.h"
#include "platform/sockets.h"
#include "records/address_text.h"
#include "work/worker/worker_channels.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace pylo {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using WsStream = websocket::stream<ssl::stream<beast::tcp_stream>>;
using Endpoints = std::vector<tcp::endpoint>;
using namespace asio::experimental::awaitable_operators;

AppError socket_error(std::string_view step, const boost::system::error_code& ec) {
    return AppError::websocket(fmt::format("{}: {}", step, ec.message()));
}

// Where the open goes, from the address.
struct OpenTarget {
    std::string host;
    std::string port;
    std::string host_header;
    std::string target;
};

// The system's lookup: Asio's resolver, which runs getaddrinfo on a thread of its own. Nothing
// stops a call under way there: cancel() only marks it, and its handler comes when it returns.
asio::awaitable<Result<Endpoints>> system_resolve(std::string host, std::string port) {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return socket_error("resolve", ec);
    Endpoints endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

using Lookup = Watch<std::optional<Result<Endpoints>>>;

bool settled(const std::optional<Result<Endpoints>>& lookup) { return lookup.has_value(); }

asio::awaitable<void> run_lookup(WorkerResolver resolver, std::string host, std::string port,
                                 std::shared_ptr<Lookup> out) {
    Result<Endpoints> found = co_await resolver(host, port);
    out->modify([&found](std::optional<Result<Endpoints>>& slot) { slot.emplace(std::move(found)); });
}

// Since a lookup need not react to cancellation, it runs as a task of its own and this waits for
// its outcome in their shared channel: cancelled, the wait ends at once and the lookup finishes
// unseen.
asio::awaitable<Result<Endpoints>> resolve(const WorkerResolver& resolver, const OpenTarget& to) {
    auto lookup = std::make_shared<Lookup>();
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, run_lookup(resolver, to.host, to.port, lookup), asio::detached);
    if (!co_await lookup->wait_until(&settled, std::nullopt))
        co_return socket_error("resolve", asio::error::operation_aborted);
    Result<Endpoints> found =
        lookup->modify([](std::optional<Result<Endpoints>>& slot) { return std::move(*slot); });
    co_return found;
}

// The steps of the open, one after another; `step` names the one under way. Each reacts to
// cancellation, which ends the step under way with operation_aborted.
asio::awaitable<Status> open_steps(WsStream& ws, const OpenTarget& to, const WorkerResolver& resolver,
                                   std::string_view& step) {
    step = "resolve";
    PYLO_CO_TRY_ASSIGN(Endpoints endpoints, co_await resolve(resolver, to));

    step = "connect";
    // Through the platform's connect, so that the socket is close-on-exec from its start.
    const boost::system::error_code connect_ec =
        co_await platform::connect_socket(beast::get_lowest_layer(ws).socket(), endpoints);
    if (connect_ec) co_return socket_error(step, connect_ec);

    step = "TLS handshake";
    auto [tls_ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client,
                                                             asio::as_tuple(asio::use_awaitable));
    if (tls_ec) co_return socket_error(step, tls_ec);

    step = "WebSocket handshake";
    auto [handshake_ec] =
        co_await ws.async_handshake(to.host_header, to.target, asio::as_tuple(asio::use_awaitable));
    if (handshake_ec) co_return socket_error(step, handshake_ec);
    co_return ok();
}

class TlsWorkerConnection final : public WorkerConnection {
  public:
    TlsWorkerConnection(std::unique_ptr<ssl::context> context, std::unique_ptr<WsStream> ws)
        : context_(std::move(context)), ws_(std::move(ws)) {
        ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::close) last_control_ = std::chrono::steady_clock::now();
        });
    }

    std::chrono::steady_clock::time_point last_control_frame() const override { return last_control_; }

    ~TlsWorkerConnection() override { drop(); }

    asio::awaitable<InboundFrame> read() override {
        beast::flat_buffer buffer;
        auto [ec, bytes] = co_await ws_->async_read(buffer, asio::as_tuple(asio::use_awaitable));
        (void)bytes;
        if (ec == websocket::error::closed) co_return InboundFrame{InboundFrame::Kind::Close, {}};
        // A peer that goes away without TLS close_notify is the end of the stream as well.
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
            co_return InboundFrame{InboundFrame::Kind::End, {}};
        if (ec) co_return InboundFrame{InboundFrame::Kind::Error, ec.message()};
        if (!ws_->got_text()) co_return InboundFrame{InboundFrame::Kind::Binary, {}};
        co_return InboundFrame{InboundFrame::Kind::Text, beast::buffers_to_string(buffer.data())};
    }

    asio::awaitable<Status> write_text(std::string_view frame) override {
        ws_->text(true);
        auto [ec, bytes] = co_await ws_->async_write(asio::buffer(frame.data(), frame.size()),
                                                     asio::as_tuple(asio::use_awaitable));
        (void)bytes;
        if (ec) co_return socket_error("write", ec);
        co_return ok();
    }

    void drop() override {
        boost::system::error_code ec;
        auto& socket = beast::get_lowest_layer(*ws_).socket();
        if (socket.is_open()) {
            socket.shutdown(tcp::socket::shutdown_both, ec);
            socket.close(ec);
        }
    }

  private:
    std::unique_ptr<ssl::context> context_; // outlives the stream that uses it
    std::unique_ptr<WsStream> ws_;
    // Written by the control callback, which runs inside a read on the connection's strand.
    std::chrono::steady_clock::time_point last_control_{};
};

} // namespace

asio::awaitable<Result<std::shared_ptr<WorkerConnection>>> open_worker_connection(std::string url,
                                                                                  WorkerTlsOptions options) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
        co_return AppError::websocket(
            fmt::format("invalid worker socket URL: {}", text::address_for_display(url)));
    const boost::urls::url_view& u = *parsed;
    if (u.scheme() != "wss") co_return AppError::websocket("worker socket URL must use wss");
    OpenTarget to;
    to.host = u.host_address();
    if (to.host.empty()) co_return AppError::websocket("worker socket URL has no host");
    to.port = u.has_port() ? std::string(u.port()) : std::string("443");
    to.target = std::string(u.encoded_path());
    if (to.target.empty()) to.target = "/";
    if (u.has_query()) to.target += "?" + std::string(u.encoded_query());
    to.host_header = u.has_port() ? std::string(u.encoded_host_and_port()) : std::string(u.encoded_host());

    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    context->set_default_verify_paths(ec);
    if (!options.extra_ca_pem.empty()) {
        context->add_certificate_authority(asio::buffer(options.extra_ca_pem), ec);
        if (ec) co_return socket_error("extra CA certificate", ec);
    }
    context->set_verify_mode(ssl::verify_peer);

    const auto executor = co_await asio::this_coro::executor;
    auto ws = std::make_unique<WsStream>(executor, *context);

    // The name or address that the certificate must carry. Names also go out as SNI.
    SSL* ssl_handle = ws->next_layer().native_handle();
    boost::system::error_code address_ec;
    asio::ip::make_address(to.host, address_ec);
    if (!address_ec) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), to.host.c_str()) != 1)
            co_return AppError::websocket("cannot check the server's IP address");
    } else {
        if (SSL_set_tlsext_host_name(ssl_handle, to.host.c_str()) != 1 ||
            SSL_set1_host(ssl_handle, to.host.c_str()) != 1)
            co_return AppError::websocket("cannot set the server name");
    }
    ws->read_message_max(options.max_message_bytes);
    ws->auto_fragment(false);

    // One deadline for every step: a timer raced against them, which cancels the step under way.
    // Neither the TCP layer nor the WebSocket layer has a time-out of its own until the end.
    const WorkerResolver resolver = options.resolver ? options.resolver : WorkerResolver(&system_resolve);
    std::string_view step;
    asio::steady_timer deadline(executor, options.open_limit);
    asio::awaitable<Status> steps = open_steps(*ws, to, resolver, step);
    auto raced = co_await (std::move(steps) || deadline.async_wait(asio::use_awaitable));
    if (raced.index() == 1) co_return socket_error(step, beast::error::timeout);
    PYLO_CO_TRY(std::get<0>(raced));

    // The WebSocket layer keeps its own time-outs from here on (the closing handshake's).
    websocket::stream_base::timeout timeouts =
        websocket::stream_base::timeout::suggested(beast::role_type::client);
    timeouts.handshake_timeout = options.open_limit;
    ws->set_option(timeouts);

    co_return std::shared_ptr<WorkerConnection>(
        std::make_shared<TlsWorkerConnection>(std::move(context), std::move(ws)));
}

} // namespace pylo
