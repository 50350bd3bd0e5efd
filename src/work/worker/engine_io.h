#pragma once
// The wire format of the worker socket: Engine.IO 4 over a WebSocket alone, carrying Socket.IO
// packets on the namespace /workers. Everything here is pure text work (addresses, frames, the
// classification of inbound messages); the session drives it.
//
// JSON on this socket is written compactly with the keys of every object in ascending byte
// order. Every Engine.IO packet is one WebSocket text message; the worker never batches.

#include "base/error.h"
#include "records/app_config.h"
#include "records/job_assignment.h"
#include "records/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pylo {

inline constexpr std::string_view kWorkerNamespacePrefix = "/workers";
inline constexpr std::string_view kWorkerOs = "Windows x86_64";
inline constexpr std::uint64_t kWorkerProtocolVersion = 3;
inline constexpr std::string_view kDefaultWorkerMachineName = "Pylo Desktop";

// The socket address for an API base: scheme wss, the path up to "/api/v" followed by
// "/socket.io/", the query "EIO=4&transport=websocket". Errors (InvalidInput): "invalid API URL: {}",
// "worker socket URL must use HTTPS", "invalid worker socket scheme".
Result<std::string> build_worker_socket_url(std::string_view api_base_url);

// Trimmed; none when that is empty or "unknown" in any ASCII case.
std::optional<std::string> normalize_gpu_name(std::string_view text);

// The body of the namespace connect packet. The token is a secret: this record is never logged.
struct WorkerSocketAuth {
    std::string gpu;
    std::string machine_name;
    std::string os = std::string(kWorkerOs);
    std::uint64_t protocol_version = kWorkerProtocolVersion;
    std::string token;
};

WorkerSocketAuth worker_socket_auth(const AppConfig& config, std::string token);
// "40/workers," followed by the auth object (keys gpu, machineName, os, protocolVersion, token).
std::string namespace_connect_frame(const WorkerSocketAuth& auth);

inline constexpr std::string_view kPongFrame = "3";

// "42/workers," followed by [name, payload] or [name].
std::string worker_event_frame(std::string_view name, const json::Value& payload);
std::string bare_worker_event_frame(std::string_view name);

// The attempt id reported for a job: `attemptId` as received when it holds a non-blank
// character, otherwise the job id.
std::string worker_attempt_id(const std::string& job_id, const std::optional<std::string>& attempt_id);
std::string worker_attempt_id(const JobAssignment& job);

// The rejection message of a "44/workers," packet, or none (see the inbound rules).
std::optional<std::string> parse_namespace_rejection(std::string_view text);

struct WorkerEvent {
    std::string name;
    json::Value payload; // null when the array holds the name alone
};
// The event of a "42/workers," packet whose rest is an array starting with a string, or none.
std::optional<WorkerEvent> parse_worker_event(std::string_view text);

// What one inbound text message means, by the first rule that matches.
namespace inbound {
struct Open {};     // "0..." : answer with the namespace connect packet
struct Ping {};     // "2"    : answer with "3"
struct Accepted {}; // "40/workers" or "40/workers,..."
struct Rejected {   // "44/workers," + JSON
    std::string message;
};
// "41/workers" or "41/workers,...": the service left the namespace. The connection would stay
// up with its pings and no jobs, so the session ends as closed by the service.
struct NamespaceClosed {};
using Event = WorkerEvent; // "42/workers," + [string, ...]
struct Ignored {};
} // namespace inbound

using InboundPacket = std::variant<inbound::Open, inbound::Ping, inbound::Accepted, inbound::Rejected,
                                   inbound::NamespaceClosed, inbound::Event, inbound::Ignored>;

InboundPacket classify_inbound(std::string_view text);

} // namespace pylo
