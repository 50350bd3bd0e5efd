/*
 * Turns the service's JSON replies into records and writes the compliance summary and job history
 * back as JSON for the web UI. Each read overload passes a fixed table, binding keys to members,
 * to json::read_record, whose Status it returns unchanged. The to_json overloads go the other way
 * with a chain of add calls, so the order of those calls is the order in which the keys are added.
 * The calls share no state beyond the constant tables.
 */
#include "records/worker_records.h"

namespace pylo {

namespace {
using json::kRequired;
using json::kNullable;
} // namespace

Status read(const json::Value& v, RegisterPayload& out) {
    using R = RegisterPayload;
    // Built at compile time and shared by all calls. The member pointer ties a camelCase key to a
    // snake_case member: renaming the member alone stops the build, while a misspelt key still
    // compiles.
    static constexpr std::array fields{
        json::field<&R::token>("token", kRequired),
        json::field<&R::client_id>("clientId", kRequired),
        json::field<&R::status>("status", kNullable),
    };
    return json::read_record(v, "RegisterPayload", fields, out);
}

Status read(const json::Value& v, ServerSlots& out) {
    using S = ServerSlots;
    static constexpr std::array fields{
        json::field<&S::slots>("slots", kRequired),
        json::field<&S::total>("total", kRequired),
    };
    return json::read_record(v, "ServerSlots", fields, out);
}

Status read(const json::Value& v, ServerWorkerStatus& out) {
    using W = ServerWorkerStatus;
    // The kNullable mark goes with the std::optional member: name can be left empty, whereas a
    // plain bool or counter has no state that stands for null.
    static constexpr std::array fields{
        json::field<&W::client_id>("clientId", kRequired),
        json::field<&W::name>("name", kNullable),
        json::field<&W::is_online>("isOnline", kRequired),
        json::field<&W::jobs_completed>("jobsCompleted", kRequired),
        json::field<&W::jobs_failed>("jobsFailed", kRequired),
        json::field<&W::total_render_time_seconds>("totalRenderTimeSeconds", kRequired),
    };
    return json::read_record(v, "ServerWorkerStatus", fields, out);
}

Status read(const json::Value& v, WorkerComplianceSummary& out) {
    using C = WorkerComplianceSummary;
    static constexpr std::array fields{
        json::field<&C::active_seconds_this_week>("activeSecondsThisWeek", kRequired),
        json::field<&C::required_seconds_per_week>("requiredSecondsPerWeek", kRequired),
        json::field<&C::status>("status", kRequired),
        json::field<&C::grace_ends_at>("graceEndsAt", kNullable),
        json::field<&C::window_started_at>("windowStartedAt", kNullable),
    };
    return json::read_record(v, "WorkerComplianceSummary", fields, out);
}

Status read(const json::Value& v, ServerStatusResponse& out) {
    using S = ServerStatusResponse;
    // slots, worker and compliance are records with read overloads of their own above. Nothing
    // here links registered to worker or compliance, so code that uses either must test it first,
    // even when registered is true.
    static constexpr std::array fields{
        json::field<&S::registered>("registered", kRequired),
        json::field<&S::status>("status", kRequired),
        json::field<&S::slots>("slots", kRequired),
        json::field<&S::worker>("worker", kNullable),
        json::field<&S::compliance>("compliance", kNullable),
    };
    return json::read_record(v, "ServerStatusResponse", fields, out);
}

Status read(const json::Value& v, WorkerHistoryEntry& out) {
    using H = WorkerHistoryEntry;
    // Only id, status and title are required, so an entry may come without its times, size,
    // duration or error. The times stay as the text received; nothing here parses or compares
    // them.
    static constexpr std::array fields{
        json::field<&H::id>("id", kRequired),
        json::field<&H::status>("status", kRequired),
        json::field<&H::replay_name>("replayName", kNullable),
        json::field<&H::title>("title", kRequired),
        json::field<&H::difficulty>("difficulty", kNullable),
        json::field<&H::output_size_bytes>("outputSizeBytes", kNullable),
        json::field<&H::queued_at>("queuedAt", kNullable),
        json::field<&H::started_at>("startedAt", kNullable),
        json::field<&H::completed_at>("completedAt", kNullable),
        json::field<&H::duration_ms>("durationMs", kNullable),
        json::field<&H::error_code>("errorCode", kNullable),
        json::field<&H::error_message>("errorMessage", kNullable),
    };
    return json::read_record(v, "WorkerHistoryEntry", fields, out);
}

// Uses the same five keys as the read overload of this type, so a summary goes out under the names
// it came in with.
json::Value to_json(const WorkerComplianceSummary& summary) {
    return json::Value::object()
        .add("activeSecondsThisWeek", summary.active_seconds_this_week)
        .add("requiredSecondsPerWeek", summary.required_seconds_per_week)
        .add("status", summary.status)
        .add("graceEndsAt", summary.grace_ends_at)
        .add("windowStartedAt", summary.window_started_at);
}

json::Value to_json(const WorkerHistoryEntry& entry) {
    return json::Value::object()
        .add("id", entry.id)
        .add("status", entry.status)
        .add("replayName", entry.replay_name)
        .add("title", entry.title)
        .add("difficulty", entry.difficulty)
        .add("outputSizeBytes", entry.output_size_bytes)
        .add("queuedAt", entry.queued_at)
        .add("startedAt", entry.started_at)
        .add("completedAt", entry.completed_at)
        .add("durationMs", entry.duration_ms)
        .add("errorCode", entry.error_code)
        .add("errorMessage", entry.error_message);
}

// Keeps the order of the entries. An empty vector gives an empty array, not null.
json::Value to_json(const std::vector<WorkerHistoryEntry>& entries) {
    json::Array items;
    items.reserve(entries.size());
    for (const auto& entry : entries) items.push_back(to_json(entry));
    return json::Value(std::move(items));
}

} // namespace pylo
