#pragma once
// An HTTPS (HTTP/1.1) server on 127.0.0.1 for tests of what a client does when an answer is lost.
// It reads every request whole (head and Content-Length body) and records it, so the work is
// done; then the test's rule decides: answer it (keeping the connection open), or close the
// connection without sending a byte of answer, as a server or proxy does that dies, restarts or
// drops the connection after the work.
//
// Its certificate is made for this server alone, as HttpsServer's is (hand ca_pem() to the
// client). Only what the tests send is understood: Content-Length bodies, no chunked request bodies.
// The rule runs on the connection's thread, several at once; the accessors may be used from any
// thread at any time.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pylo::testing {

struct LossyRequest {
    std::string method;
    std::string path; // without the query
    std::string body;
    std::size_t connection = 0;    // 0 for the first connection accepted, then 1, 2, ...
    std::size_t on_connection = 0; // 0 for the first request on its connection
};

struct LossyReply {
    bool drop = false; // close the connection without an answer
    int status = 200;
    std::string body{};
    std::vector<std::pair<std::string, std::string>> headers{};

    static LossyReply lost() { return LossyReply{.drop = true}; }
    static LossyReply text(int status, std::string body) {
        return LossyReply{.status = status, .body = std::move(body)};
    }
    static LossyReply redirect(int status, std::string location) {
        return LossyReply{.status = status, .headers = {{"Location", std::move(location)}}};
    }
};

class LossyHttpServer {
public:
    using Rule = std::function<LossyReply(const LossyRequest&)>;

    // Throws std::runtime_error when it cannot listen.
    explicit LossyHttpServer(Rule rule);
    // Closes every connection and joins the server's threads.
    ~LossyHttpServer();
    LossyHttpServer(const LossyHttpServer&) = delete;
    LossyHttpServer& operator=(const LossyHttpServer&) = delete;

    // "https://127.0.0.1:{port}{path}".
    std::string url(std::string_view path) const;
    // The CA that signed the server's certificate, PEM.
    const std::string& ca_pem() const;

    std::vector<LossyRequest> requests() const;
    // How many requests of that method and path were read (and so processed).
    std::size_t processed(std::string_view method, std::string_view path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace pylo::testing
