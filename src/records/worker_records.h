#pragma once
// What the service tells the Server Worker about this PC's renderer registration: the issued
// worker credentials, the registration's status with the slot counts, the worker's counters and
// weekly activity, and the worker's job history. The compliance summary and the history reach
// the web UI in the written forms below.

#include "records/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pylo {

// Reply of POST /servers/register and POST /servers/me/token.
struct RegisterPayload {
    std::string token;
    std::string client_id;
    std::optional<std::string> status;
    bool operator==(const RegisterPayload&) const = default;
};

struct ServerSlots {
    std::int64_t slots = 0;
    std::int64_t total = 0;
    bool operator==(const ServerSlots&) const = default;
};

struct ServerWorkerStatus {
    std::string client_id;
    std::optional<std::string> name;
    bool is_online = false;
    std::uint64_t jobs_completed = 0;
    std::uint64_t jobs_failed = 0;
    std::uint64_t total_render_time_seconds = 0;
    bool operator==(const ServerWorkerStatus&) const = default;
};

struct WorkerComplianceSummary {
    std::uint64_t active_seconds_this_week = 0;
    std::uint64_t required_seconds_per_week = 0;
    std::string status;
    std::optional<std::string> grace_ends_at;
    std::optional<std::string> window_started_at;
    bool operator==(const WorkerComplianceSummary&) const = default;
};

// Reply of GET /servers/me/status.
struct ServerStatusResponse {
    bool registered = false;
    std::string status;
    ServerSlots slots;
    std::optional<ServerWorkerStatus> worker;
    std::optional<WorkerComplianceSummary> compliance;
    bool operator==(const ServerStatusResponse&) const = default;
};

// One element of the reply of GET /servers/me/history.
struct WorkerHistoryEntry {
    std::string id;
    std::string status;
    std::optional<std::string> replay_name;
    std::string title;
    std::optional<std::string> difficulty;
    std::optional<std::uint64_t> output_size_bytes;
    std::optional<std::string> queued_at;
    std::optional<std::string> started_at;
    std::optional<std::string> completed_at;
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
    bool operator==(const WorkerHistoryEntry&) const = default;
};

Status read(const json::Value& v, RegisterPayload& out);
Status read(const json::Value& v, ServerSlots& out);
Status read(const json::Value& v, ServerWorkerStatus& out);
Status read(const json::Value& v, WorkerComplianceSummary& out);
Status read(const json::Value& v, ServerStatusResponse& out);
Status read(const json::Value& v, WorkerHistoryEntry& out);

// Written for the web UI: every key in declaration order, an absent member as null.
json::Value to_json(const WorkerComplianceSummary& summary);
json::Value to_json(const WorkerHistoryEntry& entry);
json::Value to_json(const std::vector<WorkerHistoryEntry>& entries);

} // namespace pylo
