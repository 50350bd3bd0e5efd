#pragma once
// WorkerStats: this PC's renderer registration and counters as the Server Worker page shows
// them, built from the service's status reply or, where the service has no status endpoint,
// from the settings.

#include "records/json.h"
#include "records/worker_records.h"

#include <cstdint>
#include <optional>
#include <string>

namespace pylo {

struct WorkerStats {
    // True only when the service reports this PC registered with status exactly "ACTIVE".
    bool registered = false;
    std::string status;
    bool is_online = false;
    std::string name;
    std::optional<std::string> client_id;
    std::uint64_t jobs_completed = 0;
    std::uint64_t jobs_failed = 0;
    std::uint64_t total_render_time_seconds = 0;
    std::int64_t slots_available = 0;
    std::int64_t slots_total = 0;
    std::optional<WorkerComplianceSummary> compliance;
    bool operator==(const WorkerStats&) const = default;
};

// The page's form: the eleven keys registered, status, isOnline, name, clientId, jobsCompleted,
// jobsFailed, totalRenderTimeSeconds, slotsAvailable, slotsTotal, compliance in this order; an
// absent clientId or compliance as null.
json::Value to_json(const WorkerStats& stats);

} // namespace pylo
