#pragma once
// One entry of the local history (history.json and the snapshot's `history`).

#include "records/json.h"

#include <optional>
#include <string>
#include <vector>

namespace pylo {

struct HistoryEntry {
    std::string id;
    std::string timestamp;
    std::string kind;
    std::string title;
    std::string detail;
    std::string status;
    std::optional<std::string> url;
    bool operator==(const HistoryEntry&) const = default;
};

Status read(const json::Value& v, HistoryEntry& out);
json::Value to_json(const HistoryEntry& e);
json::Value to_json(const std::vector<HistoryEntry>& entries);

} // namespace pylo
