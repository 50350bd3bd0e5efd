#include "work/worker/worker_stats.h"

namespace pylo {

json::Value to_json(const WorkerStats& stats) {
    json::Value out = json::Value::object();
    out.add("registered", stats.registered)
        .add("status", stats.status)
        .add("isOnline", stats.is_online)
        .add("name", stats.name)
        .add("clientId", stats.client_id)
        .add("jobsCompleted", stats.jobs_completed)
        .add("jobsFailed", stats.jobs_failed)
        .add("totalRenderTimeSeconds", stats.total_render_time_seconds)
        .add("slotsAvailable", stats.slots_available)
        .add("slotsTotal", stats.slots_total)
        .add("compliance", stats.compliance ? to_json(*stats.compliance) : json::Value());
    return out;
}

} // namespace pylo
