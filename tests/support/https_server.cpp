/*
 * Runs a cpp-httplib server on a thread of its own and lets a script decide every reply. Catch-all
 * routes collect the request body, whole or as it arrives, and hand over to one shared function,
 * which records the request, picks a route's handler, else the next queued reply, else a 404, and
 * writes it. One mutex guards the routes, the queue, the records and the stop flag. One condition
 * variable announces both new requests and the stop, so its waiters check their own condition.
 */
#include "support/https_server.h"

#include <atomic>

#include <httplib.h>

#include "support/test_certificates.h"

#include <algorithm>
#include <csignal>
#include <sys/socket.h>
#include <stdexcept>

namespace pylo::testing {

namespace {

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test server: ") + what);
}

bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has. The
    // casts matter too: tolower on a negative char is undefined.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Pseudo headers that cpp-httplib adds to every request it receives.
bool is_pseudo_header(std::string_view name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

} // namespace

// ---- Records and replies -----------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

// The name must match exactly, case included; the first such part wins. The pointer leads into
// this record's own parts, so it lasts only as long as the record does, which matters with the
// copies that last_request() and requests() return.
const RecordedPart* RecordedRequest::part(std::string_view name) const {
    for (const auto& p : parts) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

StreamedBody StreamedBody::of(std::uint64_t total_bytes) {
    StreamedBody b;
    b.total_bytes = total_bytes;
    return b;
}

StreamedBody& StreamedBody::chunked() {
    announce_length = false;
    return *this;
}

StreamedBody& StreamedBody::pieces_of(std::size_t bytes) {
    // A piece has at least one byte: with 0 the offset would never advance and the body would
    // never end.
    chunk_bytes = std::max<std::size_t>(bytes, 1);
    return *this;
}

StreamedBody& StreamedBody::paced(std::chrono::milliseconds per_piece) {
    delay_per_chunk = per_piece;
    return *this;
}

StreamedBody& StreamedBody::stalling_after(std::uint64_t bytes) {
    stall_after = bytes;
    return *this;
}

TestReply TestReply::text(int status, std::string body) {
    TestReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

TestReply TestReply::json(int status, std::string body) {
    TestReply r = text(status, std::move(body));
    r.content_type = "application/json";
    return r;
}

TestReply TestReply::redirect(std::string location, int status) {
    TestReply r = text(status, "");
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

TestReply TestReply::streamed(StreamedBody stream, std::string content_type) {
    TestReply r;
    r.stream = stream;
    r.content_type = std::move(content_type);
    return r;
}

// Content-Type is kept in its own field, which is handed over together with the body, so a later
// value replaces an earlier one. Other headers are appended, so a name given twice is listed
// twice.
TestReply& TestReply::with_header(std::string name, std::string value) {
    if (iequals(name, "Content-Type")) {
        content_type = std::move(value);
    } else {
        headers.emplace_back(std::move(name), std::move(value));
    }
    return *this;
}

TestReply& TestReply::with_delay(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
}

std::string pattern_bytes(std::uint64_t offset, std::size_t count) {
    std::string out(count, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t at = offset + i;
        // The value depends on the absolute position alone, so pieces of any size join to the same
        // body. The quotient keeps the bytes from repeating every 256: position 0 gives 0 and
        // position 1 gives 131, while position 256 gives 1 and not 0 again (256 * 131 is a
        // multiple of 256, and 256 / 251 adds 1).
        out[i] = static_cast<char>((at * 131 + at / 251) % 256);
    }
    return out;
}

// ---- The server --------------------------------------------------------------------------------

// How many connections one server serves at once, and how many wait to be accepted.
constexpr std::size_t kServerThreads = 32;
constexpr int kAcceptBacklog = 128;

// The mutex guards stopping, routes, queue and requests. keep_bodies is atomic instead, because
// the body readers look at it without taking the lock.
struct HttpsServer::Impl {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    // Made anew for every server.
    TestServerIdentity identity;

    mutable std::mutex mu;
    mutable std::condition_variable changed;
    bool stopping = false;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::deque<TestReply> queue;
    std::vector<RecordedRequest> requests;
    std::atomic<bool> keep_bodies{true};
};

HttpsServer::HttpsServer(Scheme scheme) : impl_(std::make_unique<Impl>()) {
    // A client that goes away mid-reply must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    if (scheme == Scheme::Https) {
        scheme_name_ = "https";
        impl_->identity = make_test_server_identity();
        ca_pem_ = impl_->identity.ca_pem;
        impl_->server = std::make_unique<httplib::SSLServer>(impl_->identity.leaf_cert.get(),
                                                             impl_->identity.leaf_key.get());
    } else {
        scheme_name_ = "http";
        impl_->server = std::make_unique<httplib::Server>();
    }
    require(impl_->server->is_valid(), "server set-up");
    // A connection the client keeps idle holds a server thread until this passes, and stop()
    // waits for it.
    impl_->server->set_keep_alive_timeout(1);
    // Enough threads and a long enough accept queue that a test's burst of connections is taken
    // at once, however busy the machine (the library's defaults serve eight and queue five,
    // dropping the SYNs beyond that into the kernel's retransmission back-off).
    impl_->server->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    // The callback runs while bind_to_any_port() below creates the socket, so this local is still
    // alive when it is written, and it holds the socket that the second listen() needs.
    int listening = -1;
    impl_->server->set_socket_options([&listening](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        listening = sock;
    });
    install_routes();
    const int port = impl_->server->bind_to_any_port("127.0.0.1");
    require(port > 0, "bind");
    // The library already listens with its own short queue after binding; calling listen() again
    // on the same socket only changes the queue's length.
    require(::listen(listening, kAcceptBacklog) == 0, "listen backlog");
    port_ = static_cast<std::uint16_t>(port);
    // The thread borrows the server, which Impl owns, so stop() has to join it before Impl goes
    // away.
    impl_->thread = std::thread([server = impl_->server.get()] { server->listen_after_bind(); });
    // cpp-httplib's stop() does nothing until the accept loop runs, so a server stopped right
    // away would never end: wait for the loop.
    for (int i = 0; i < 5000 && !impl_->server->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    require(impl_->server->is_running(), "listen");
}

HttpsServer::~HttpsServer() { stop(); }

void HttpsServer::keep_bodies(bool keep) { impl_->keep_bodies.store(keep); }

// The order matters. The flag is set and announced first, because the server's thread ends only
// after its workers have finished, and a worker may be sleeping in a delayed or stalled reply.
// Setting it under the mutex keeps a waiter that has just checked the flag from missing the
// notification. A second call finds nothing left to join.
void HttpsServer::stop() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    if (impl_->server) impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

bool HttpsServer::sleep_unless_stopped(std::chrono::milliseconds wait) const {
    std::unique_lock lock(impl_->mu);
    // wait_for() gives the value of the condition when it ends, so the negation is true only when
    // the whole time passed without a stop. Notifications for new requests wake this wait too, but
    // the condition sends it back to sleep. Once the server is stopping it returns false at once.
    return !impl_->changed.wait_for(lock, wait, [&] { return impl_->stopping; });
}

std::string HttpsServer::origin() const { return scheme_name_ + "://127.0.0.1:" + std::to_string(port_); }

std::string HttpsServer::localhost_url(std::string_view path) const {
    return scheme_name_ + "://localhost:" + std::to_string(port_) + std::string(path);
}

void HttpsServer::on(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(impl_->mu);
    // A second handler for the same method and path replaces the first, so a test can change its
    // script midway.
    impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpsServer::on(std::string method, std::string path, TestReply reply) {
    // The fixed reply becomes a handler that returns a copy each time, so it answers any number of
    // requests, while a queued reply is used up by one.
    on(std::move(method), std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void HttpsServer::enqueue(TestReply reply) {
    std::lock_guard lock(impl_->mu);
    impl_->queue.push_back(std::move(reply));
}

std::vector<RecordedRequest> HttpsServer::requests() const {
    std::lock_guard lock(impl_->mu);
    // Returns a copy, since the server's threads may append to the list as soon as the lock is
    // released.
    return impl_->requests;
}

std::size_t HttpsServer::request_count() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests.size();
}

RecordedRequest HttpsServer::last_request() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests.empty() ? RecordedRequest{} : impl_->requests.back();
}

bool HttpsServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mu);
    // The count runs from the server's start, not from this call: with three requests already
    // recorded, waiting for three returns true at once. False means that the limit passed first.
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

void HttpsServer::install_routes() {
    // Records the request, picks the reply and writes it. Runs on the server's threads.
    auto answer = [this](const httplib::Request& req, httplib::Response& res, RecordedRequest rec) {
        // The target "/a?b=1" gives the path "/a" and the query "b=1". Without a '?' the position
        // is npos, and substr(0, npos) is the whole target.
        const auto q = req.target.find('?');
        rec.method = req.method;
        rec.path = req.target.substr(0, q);
        rec.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
        rec.params.insert(req.params.begin(), req.params.end());
        for (const auto& [name, value] : req.headers) {
            if (!is_pseudo_header(name)) rec.headers.emplace_back(name, value);
        }

        Handler handler;
        std::optional<TestReply> reply;
        {
            std::lock_guard lock(impl_->mu);
            // Recorded before the reply is chosen or delayed, so a test can wait for a request
            // whose reply is still held back.
            impl_->requests.push_back(rec);
            auto route = impl_->routes.find({rec.method, rec.path});
            if (route != impl_->routes.end()) {
                // A route goes before the queue and leaves it untouched. The handler is copied,
                // since on() may replace it once the lock is gone.
                handler = route->second;
            } else if (!impl_->queue.empty()) {
                reply = std::move(impl_->queue.front());
                impl_->queue.pop_front();
            }
        }
        impl_->changed.notify_all();
        // Called without the lock, so a handler may itself use on(), enqueue(), requests() or
        // sleep_unless_stopped(), which all take it, and several handlers can run at once.
        if (handler) reply = handler(rec);
        if (!reply) reply = TestReply::text(404, "no scripted reply for " + rec.method + " " + rec.path);

        if (reply->delay.count() > 0 && !sleep_unless_stopped(reply->delay)) {
            res.status = 503;
            return;
        }
        // Left unset, 200 becomes cpp-httplib's own choice: 206 with the part a Range asked for.
        if (reply->status != 200) res.status = reply->status;
        for (const auto& [name, value] : reply->headers) res.set_header(name, value);
        if (!reply->stream) {
            res.set_content(reply->body, reply->content_type);
            return;
        }
        // A copy, because the provider below runs after this function has returned and its reply
        // is gone.
        const StreamedBody stream = *reply->stream;
        // Writes the piece that starts at `offset`; false ends the reply (client gone, stopped).
        auto provide = [this, stream](std::size_t offset, httplib::DataSink& sink) {
            if (stream.stall_after && offset >= *stream.stall_after) {
                while (sleep_unless_stopped(std::chrono::milliseconds(50))) {
                }
                return false;
            }
            if (stream.delay_per_chunk.count() > 0 && !sleep_unless_stopped(stream.delay_per_chunk)) return false;
            std::uint64_t end = std::min<std::uint64_t>(stream.total_bytes, offset + stream.chunk_bytes);
            // The last piece is cut at the stall point, so that exactly that many bytes go out.
            // With 16384-byte pieces and a stall after 20000, the first piece ends at 16384, the
            // second has 3616 bytes, and the next call starts at 20000 and hangs.
            if (stream.stall_after) end = std::min<std::uint64_t>(end, *stream.stall_after);
            const std::string piece = pattern_bytes(offset, static_cast<std::size_t>(end - offset));
            return sink.write(piece.data(), piece.size());
        };
        if (stream.announce_length) {
            // With the length known, the library announces it and asks for pieces until that many
            // bytes are written.
            res.set_content_provider(static_cast<std::size_t>(stream.total_bytes), reply->content_type,
                                     [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         return provide(offset, sink);
                                     });
        } else {
            res.set_chunked_content_provider(reply->content_type, [provide, stream](std::size_t offset,
                                                                                    httplib::DataSink& sink) {
                // Without an announced length the library cannot tell where the body ends; done()
                // sends the closing chunk. This comes before the stall check in provide, so a
                // stall point at or past the total has no effect here.
                if (offset >= stream.total_bytes) {
                    sink.done();
                    return true;
                }
                return provide(offset, sink);
            });
        }
    };

    httplib::Server::Handler plain = [answer](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.body = req.body;
        rec.body_size = req.body.size();
        answer(req, res, std::move(rec));
    };
    // The handlers are kept inside the server, which Impl owns, so the plain pointer lasts as long
    // as they do.
    Impl* impl = impl_.get();
    httplib::Server::HandlerWithContentReader reading = [answer, impl](const httplib::Request& req,
                                                                       httplib::Response& res,
                                                                       const httplib::ContentReader& content) {
        RecordedRequest rec;
        if (req.is_multipart_form_data()) {
            content(
                [&](const httplib::MultipartFormData& file) {
                    // The first callback opens a part and the second fills it, so back() is the
                    // part now arriving; content comes only after its part was opened.
                    rec.parts.push_back(RecordedPart{file.name, file.filename, file.content_type, {}});
                    return true;
                },
                [&](const char* data, std::size_t len) {
                    rec.parts.back().content.append(data, len);
                    return true;
                });
        } else {
            // Read once per request, so that a change during an upload cannot leave half a body.
            const bool keep = impl->keep_bodies.load();
            content([&](const char* data, std::size_t len) {
                if (keep) rec.body.append(data, len);
                rec.body_size += len;
                return true;
            });
        }
        answer(req, res, std::move(rec));
    };

    // Every path matches, so that routing is left to the script and an unscripted request reaches
    // the 404 that names it.
    const std::string all = ".*";
    auto& s = *impl_->server;
    s.Get(all, plain);
    s.Options(all, plain);
    s.Post(all, plain);
    s.Put(all, plain);
    s.Patch(all, plain);
    s.Delete(all, plain);
    // These handlers get the body as it arrives, which lets keep_bodies(false) count a large
    // upload without holding it in memory.
    s.Post(all, reading);
    s.Put(all, reading);
    s.Patch(all, reading);
    s.Delete(all, reading);
}

} // namespace pylo::testing
