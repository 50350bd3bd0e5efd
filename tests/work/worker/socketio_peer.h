#pragma once
// The real Socket.IO 4.8 server of tests/peer/ (a Node program), started and driven from a test.
// It listens with TLS on 127.0.0.1 with a certificate of this run's test CA (made once per test
// process), speaks for the service on the worker socket, and passes every other HTTPS request
// on to a local HttpsServer, so that the service's API and its socket share one origin.
//
// Everything the peer sees comes back as a record (a JSON object with a "type": "packet",
// "pong", "connection", "event", "disconnect", ...); tests wait for records with wait_for.

#include "records/json.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pylo::testing {

class HttpsServer;

// This run's test CA, and a leaf for 127.0.0.1 and localhost that it signed.
struct PeerCertificates {
    std::string ca_pem;
    std::string cert_pem;
    std::string key_pem;
};
// The run's trusted set (made once); `untrusted()` is signed by a CA nobody trusts.
const PeerCertificates& peer_certificates();
const PeerCertificates& untrusted_peer_certificates();

class SocketIoPeer {
  public:
    struct Options {
        std::chrono::milliseconds ping_interval{25000};
        std::chrono::milliseconds ping_timeout{20000};
        std::uint16_t port = 0; // 0: any free port
        bool trusted = true;    // false: a certificate of the untrusted CA
    };

    // Starts the peer and waits until it listens; throws (failing the test) when Node or the
    // peer's packages are missing (scripts/setup.sh installs them).
    explicit SocketIoPeer(Options options);
    SocketIoPeer();
    ~SocketIoPeer();
    SocketIoPeer(const SocketIoPeer&) = delete;
    SocketIoPeer& operator=(const SocketIoPeer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string api_base() const { return origin() + "/api/v1"; }

    // Commands; each returns when the peer has carried it out.
    void accept_workers();
    void reject_workers(std::string_view message);
    void ignore_workers(); // namespace connects are never answered
    void emit(std::string_view event, const json::Value& payload);
    void emit_bare(std::string_view event);
    void emit_raw(std::string_view text);
    void disconnect_namespace();
    void close_connections(); // WebSocket close frame
    void drop_connections();  // TCP cut, no close frame
    void silence();           // no more pings
    void ws_ping();           // one WebSocket ping frame (not an Engine.IO ping)
    void reset();             // accept again, every worker disconnected, records cleared
    void forward_to(const HttpsServer& server);

    // Ends the peer at once (SIGKILL), as a crash would.
    void kill();

    std::vector<json::Value> records() const;
    std::vector<json::Value> records_of(std::string_view type) const;
    // Names of the worker's events, in arrival order.
    std::vector<std::string> event_names() const;
    void clear_records();
    // Waits until `match` holds for the records (checked at each new record), up to `limit`.
    bool wait_for(const std::function<bool(const std::vector<json::Value>&)>& match,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    bool wait_for_event(std::string_view name, std::size_t count = 1,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    bool wait_for_type(std::string_view type, std::size_t count = 1,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    void command(json::Value command);
    void read_loop();
    void stop_process();

    std::string dir_;
    pid_t pid_ = -1;
    int to_peer_ = -1;
    int from_peer_ = -1;
    std::uint16_t port_ = 0;
    std::thread reader_;
    std::uint64_t next_id_ = 1;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<json::Value> records_;
    std::vector<std::uint64_t> done_;
    bool ended_ = false;
};

} // namespace pylo::testing
