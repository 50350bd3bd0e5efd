#pragma once
// A local HTTPS (or plain HTTP) server inside the test process, for tests of everything that
// talks HTTP. It listens on 127.0.0.1 on a port the system picks, with a certificate made for
// this server alone (a throwaway CA signs a leaf for 127.0.0.1 and localhost); hand ca_pem() to
// the client as HttpClientOptions::extra_ca_pem.
//
// It records every request and answers from a script:
//   server.on("GET", "/api/v1/users/me", TestReply::json(200, R"({"data":{}})"));
//   server.on("POST", "/upload", [](const RecordedRequest& r) { return TestReply::text(201, r.body); });
//   server.enqueue(TestReply::text(503, "busy"));   // served in order to requests no route answers
// Routes match the method and the path without its query exactly; a request that neither a route
// nor the queue answers gets 404 with the body "no scripted reply for {METHOD} {path}".
//
// A 200 reply answers a request with a Range header by 206 and the parts asked for (416 when
// they lie outside the body). Idle kept-alive connections are closed after a second.
//
// Handlers run on the server's own threads, several at once. Scripting calls and the request
// accessors may be used from any thread at any time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pylo::testing {

struct RecordedPart {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
};

struct RecordedRequest {
    std::string method;
    std::string path;   // as sent, without the query, not percent-decoded
    std::string query;  // as sent, after '?', empty without one
    std::multimap<std::string, std::string> params; // the query decoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;                                // empty for multipart requests
    std::uint64_t body_size = 0;                     // bytes received, kept in `body` or not
    std::vector<RecordedPart> parts;                 // multipart/form-data, in arrival order

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
    const RecordedPart* part(std::string_view name) const;
};

// A body produced while it is sent: `total_bytes` bytes of pattern_bytes().
struct StreamedBody {
    std::uint64_t total_bytes = 0;
    // Content-Length up front; otherwise chunked transfer encoding.
    bool announce_length = true;
    std::size_t chunk_bytes = 16 * 1024;
    std::chrono::milliseconds delay_per_chunk{0};
    // After this many bytes nothing more is sent: the reply hangs until the client goes away or
    // the server stops.
    std::optional<std::uint64_t> stall_after;

    // StreamedBody::of(1 << 20).chunked().paced(20ms)
    static StreamedBody of(std::uint64_t total_bytes);
    StreamedBody& chunked();
    StreamedBody& pieces_of(std::size_t bytes);
    StreamedBody& paced(std::chrono::milliseconds per_piece);
    StreamedBody& stalling_after(std::uint64_t bytes);
};

struct TestReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string content_type = "text/plain";
    // Waits this long before anything of the reply is sent (a slow or stalled head).
    std::chrono::milliseconds delay{0};
    // Replaces `body` when set.
    std::optional<StreamedBody> stream;

    static TestReply text(int status, std::string body);
    static TestReply json(int status, std::string body);
    static TestReply redirect(std::string location, int status = 302);
    static TestReply streamed(StreamedBody stream, std::string content_type = "application/octet-stream");

    TestReply& with_header(std::string name, std::string value);
    TestReply& with_delay(std::chrono::milliseconds wait);
};

// Byte i of a streamed body; the same function lets a test check what it received.
std::string pattern_bytes(std::uint64_t offset, std::size_t count);

class HttpsServer {
public:
    enum class Scheme { Https, Http };
    using Handler = std::function<TestReply(const RecordedRequest&)>;

    explicit HttpsServer(Scheme scheme = Scheme::Https);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:{port}" (http:// in plain mode).
    std::string origin() const;
    std::string url(std::string_view path) const { return origin() + std::string(path); }
    // The same server under the name localhost: another origin for the client.
    std::string localhost_url(std::string_view path) const;
    // The CA that signed the server's certificate, PEM; empty in plain mode.
    const std::string& ca_pem() const { return ca_pem_; }

    void on(std::string method, std::string path, Handler handler);
    void on(std::string method, std::string path, TestReply reply);
    void enqueue(TestReply reply);

    // Whether streamed request bodies (not multipart ones) are kept in RecordedRequest::body;
    // off, only their size is (for large uploads).
    void keep_bodies(bool keep);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // The last request recorded; a default one when none came.
    RecordedRequest last_request() const;
    // Blocks until `count` requests have been recorded or `limit` has passed.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

    // Stops listening, wakes every delayed or stalled reply and joins the server's thread.
    // Called by the destructor; idempotent.
    void stop();

    // For handlers that wait: sleeps up to `wait`, returns early (false) when the server stops.
    bool sleep_unless_stopped(std::chrono::milliseconds wait) const;

private:
    struct Impl;
    void install_routes();

    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::string scheme_name_;
    std::string ca_pem_;
};

} // namespace pylo::testing
