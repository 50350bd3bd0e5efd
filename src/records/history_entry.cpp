/*
 * Converts local history entries between JSON and the record. Reading goes through a table of keys
 * and writing through a chain of add calls, so a key changed in one must be changed in the other
 * or stored entries stop loading.
 */
#include "records/history_entry.h"

namespace pylo {

Status read(const json::Value& v, HistoryEntry& out) {
    using H = HistoryEntry;
    static constexpr std::array fields{
        json::field<&H::id>("id", json::Presence::Required),
        json::field<&H::timestamp>("timestamp", json::Presence::Required),
        json::field<&H::kind>("kind", json::Presence::Required),
        json::field<&H::title>("title", json::Presence::Required),
        json::field<&H::detail>("detail", json::Presence::Required),
        json::field<&H::status>("status", json::Presence::Required),
        json::field<&H::url>("url", json::Presence::Nullable),
    };
    return json::read_record(v, "HistoryEntry", fields, out);
}

// The url key is added even when the entry has none, so written entries share one set and order of
// keys.
json::Value to_json(const HistoryEntry& e) {
    return json::Value::object()
        .add("id", e.id)
        .add("timestamp", e.timestamp)
        .add("kind", e.kind)
        .add("title", e.title)
        .add("detail", e.detail)
        .add("status", e.status)
        .add("url", e.url);
}

json::Value to_json(const std::vector<HistoryEntry>& entries) {
    json::Array items;
    items.reserve(entries.size());
    for (const auto& e : entries) items.push_back(to_json(e));
    return json::Value(std::move(items));
}

} // namespace pylo
