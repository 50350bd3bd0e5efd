/*
 * Runs a small TLS server in which one thread accepts connections and a further thread per
 * connection reads requests, records them and asks the rule for a reply. Bytes pass from the TLS
 * stream into a per-connection buffer, from which requests are cut one after another. The
 * acceptor, the connection threads and the accessors share the list of requests, the open
 * descriptors and the stop flag under one mutex. Shutdown first wakes blocked threads, then joins
 * the acceptor, and only then the connections.
 */
#include "support/lossy_http_server.h"

#include "support/test_certificates.h"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace pylo::testing {

namespace {

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool send_all(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
        // The cap of 1 << 20 bytes keeps the size within an int; a longer reply goes out over
        // several turns of the loop.
        const int n =
            SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads into `buffer` until it holds `want` bytes; false on the end or an error.
bool fill(SSL* ssl, std::string& buffer, std::size_t want) {
    char chunk[16 * 1024];
    while (buffer.size() < want) {
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

// One request read off `buffer` (more is read from `ssl` as needed); what follows it stays in the
// buffer. None when the connection ends first or the request is not understood.
std::optional<LossyRequest> read_request(SSL* ssl, std::string& buffer) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        // Asking for one byte more than is held forces at least one read, however much is already
        // buffered.
        if (!fill(ssl, buffer, buffer.size() + 1)) return std::nullopt;
    }
    const std::string head = buffer.substr(0, head_end);
    buffer.erase(0, head_end + 4);

    LossyRequest request;
    // Without any header fields the head has no line break, so the minimum turns npos into
    // head.size() and the field loop below does not run.
    const std::size_t line_end = std::min(head.find("\r\n"), head.size());
    const std::string_view line = std::string_view(head).substr(0, line_end);
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
    request.method = std::string(line.substr(0, sp1));
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // 4, "/a?x=1", and the path becomes "/a".
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    request.path = std::string(target.substr(0, target.find('?')));

    // Stays 0 when there is no Content-Length, so the body is empty and fill returns at once
    // without waiting for bytes.
    std::size_t length = 0;
    std::size_t at = line_end;
    while (at < head.size()) {
        // `at` stands on the line break that ends the previous line; adding 2 steps over it. With
        // a request line of 19 characters the first field starts at 21.
        const std::size_t start = at + 2;
        const std::size_t end = std::min(head.find("\r\n", start), head.size());
        const std::string_view field = std::string_view(head).substr(start, end - start);
        at = end;
        const std::size_t colon = field.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = field.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        const std::string_view name = field.substr(0, colon);
        // A body sent this way has no length known in advance, so the end of the request could not
        // be found; the connection ends instead.
        if (same_name(name, "Transfer-Encoding")) return std::nullopt;
        if (same_name(name, "Content-Length")) {
            auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
            if (ec != std::errc()) return std::nullopt;
        }
    }
    if (!fill(ssl, buffer, length)) return std::nullopt;
    // The buffer may already hold the start of the next request, so exactly `length` bytes are
    // taken and the rest is kept for the next call.
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
    return request;
}

std::string reply_text(const LossyRequest& request, const LossyReply& reply) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
    // An answer to HEAD still states the Content-Length of the body but leaves the body out; sent
    // bytes would be taken for the start of the next answer.
    if (request.method != "HEAD") out += reply.body;
    return out;
}

} // namespace

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

struct LossyHttpServer::Impl {
    Rule rule;
    TestServerIdentity identity;
    std::unique_ptr<SSL_CTX, SslCtxFree> tls;
    int listener = -1;
    // Pipe that ends the acceptor's endless poll: the destructor writes to [1], accept_loop
    // watches [0].
    int wake[2] = {-1, -1};
    std::uint16_t port = 0;
    std::thread acceptor;

    mutable std::mutex mu; // guards what follows
    bool stopping = false;
    // Descriptors the destructor must shut down; serve removes its own in the same locked step
    // that closes it.
    std::set<int> open;
    std::vector<std::thread> connections;
    std::vector<LossyRequest> requests;

    // Runs on the connection's own thread and owns `fd` until it closes it. The loop ends when no
    // further request can be read, the rule drops the answer or sending fails.
    void serve(int fd, std::size_t connection) {
        SSL* ssl = SSL_new(tls.get());
        if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
            std::string buffer;
            for (std::size_t index = 0;; ++index) {
                std::optional<LossyRequest> request = read_request(ssl, buffer);
                if (!request) break;
                request->connection = connection;
                request->on_connection = index;
                {
                    // Recorded before the rule runs, so a request whose answer is dropped is
                    // counted too. The lock is released first, which lets the rule call the
                    // accessors and run on several connections at once.
                    std::lock_guard lock(mu);
                    requests.push_back(*request);
                }
                const LossyReply reply = rule(*request);
                if (reply.drop || !send_all(ssl, reply_text(*request, reply))) break;
            }
            // Closed the way a server ends a connection (close_notify, then the socket), with
            // nothing of an answer sent.
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        // Erasing and closing under one lock keeps the destructor from shutting down a descriptor
        // number that has been closed and perhaps reused.
        std::lock_guard lock(mu);
        open.erase(fd);
        ::close(fd);
    }

    void accept_loop() {
        for (std::size_t connection = 0;;) {
            pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before the listener, so a stop wins over a client that is waiting to be
            // accepted.
            if (fds[1].revents != 0) return;
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) continue;
            std::lock_guard lock(mu);
            // Covers a connection accepted while the destructor was taking the lock: it is either
            // in `open` in time to be shut down, or refused here.
            if (stopping) {
                ::close(fd);
                return;
            }
            open.insert(fd);
            // Started with the lock held, so the thread is in the list before serve can reach its
            // own cleanup. Finished threads stay in the list until the destructor joins them.
            connections.emplace_back([this, fd, n = connection++] { serve(fd, n); });
        }
    }
};

LossyHttpServer::LossyHttpServer(Rule rule) : impl_(std::make_unique<Impl>()) {
    // A client that goes away mid-reply must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    impl_->rule = std::move(rule);
    impl_->identity = make_test_server_identity();
    impl_->tls.reset(SSL_CTX_new(TLS_server_method()));
    if (!impl_->tls || SSL_CTX_use_certificate(impl_->tls.get(), impl_->identity.leaf_cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(impl_->tls.get(), impl_->identity.leaf_key.get()) != 1)
        throw std::runtime_error("lossy server: TLS set-up");
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl_->listener < 0) throw std::runtime_error("lossy server: socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `addr` is left 0, so the system picks a free one and getsockname reads it back
    // for url(). Several servers can thus run side by side.
    socklen_t size = sizeof addr;
    if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listener, 64) != 0 ||
        ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &size) != 0 ||
        ::pipe2(impl_->wake, O_CLOEXEC) != 0) {
        ::close(impl_->listener);
        throw std::runtime_error("lossy server: listen");
    }
    impl_->port = ntohs(addr.sin_port);
    // Started last, once everything the loop reads is set. The plain pointer stays valid because
    // the destructor joins this thread before Impl goes.
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

LossyHttpServer::~LossyHttpServer() {
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
        // Shutdown rather than close: it ends a read or write blocked in serve, while the
        // descriptor remains serve's to close.
        for (int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
    }
    const char byte = 0;
    (void)!::write(impl_->wake[1], &byte, 1);
    // Only the acceptor adds connection threads, so after this join the list is complete.
    impl_->acceptor.join();
    {
        std::lock_guard lock(impl_->mu);
        // Moved out so that the joins happen without the lock, which each serve needs to finish;
        // joining under it would deadlock.
        connections.swap(impl_->connections);
    }
    for (auto& t : connections) t.join();
    ::close(impl_->listener);
    ::close(impl_->wake[0]);
    ::close(impl_->wake[1]);
}

std::string LossyHttpServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

const std::string& LossyHttpServer::ca_pem() const { return impl_->identity.ca_pem; }

std::vector<LossyRequest> LossyHttpServer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

std::size_t LossyHttpServer::processed(std::string_view method, std::string_view path) const {
    std::lock_guard lock(impl_->mu);
    auto same = [&](const LossyRequest& r) { return r.method == method && r.path == path; };
    return static_cast<std::size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(), same));
}

} // namespace pylo::testing
