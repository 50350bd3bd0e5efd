#pragma once
// The local history in history.json: newest first, at most 100 entries.

#include "records/history_entry.h"
#include "state/paths.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pylo {

class AppHandle;

inline constexpr std::size_t kMaxHistoryEntries = 100;

HistoryEntry new_history_entry(std::string kind, std::string title, std::string detail, std::string status,
                               std::optional<std::string> url = std::nullopt);

// The stored list, newest first. A missing file or one that is not a valid list reads as empty;
// a file that cannot be read (or is not UTF-8) fails with Io.
Result<std::vector<HistoryEntry>> read_history(const ProjectPaths& paths);

// Stores the entry in front (an empty id gets a new UUID), keeps the newest 100, writes the file
// atomically and then sends a snapshot. Concurrent adds are serialised, so none is lost. A file
// that is not a valid list is replaced by one holding the new entry, but first it is kept as
// history.json.corrupt (or .corrupt.N when that exists); failing that, nothing is written (Io).
// Blocking: for the blocking pool and threads of their own; coroutines await the _async form,
// which runs it on the blocking pool.
Status add_history_entry(AppHandle& app, HistoryEntry entry);
boost::asio::awaitable<Status> add_history_entry_async(AppHandle& app, HistoryEntry entry);

} // namespace pylo
