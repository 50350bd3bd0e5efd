#pragma once
// The local history in history.json: newest first, at most 100 entries.

#include "records/history_entry.h"
#include "state/paths.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pylo {

class AppHandle;

inline constexpr std::size_t kMaxHistoryEntries = 100;

HistoryEntry new_history_entry(std::string kind, std::string title, std::string detail, std::string status,
                               std::optional<std::string> url = std::nullopt);

// The stored list, newest first, read entry by entry: leading byte-order marks are skipped, and
// what does not read (an element that is not UTF-8 or not an entry, a cut end, something that is
// not a list) is left out; the entries that read are given. A missing or blank file reads as
// empty. Only a file that cannot be read at all fails (Io).
Result<std::vector<HistoryEntry>> read_history(const ProjectPaths& paths);

// Stores the entry in front (an empty id gets a new UUID), keeps the newest 100, writes the file
// atomically and then sends a snapshot. Concurrent adds are serialised, so none is lost. A file
// in which something did not read is first set aside as history.json.corrupt (or .corrupt.N
// when that exists), logged with both names, and the entries that read are written back with
// the new one. An entry that cannot be written (the file cannot be read or set aside, the folder
// is full or read-only) is logged ("History entry not saved: ...") and the error returned; the
// process keeps it (with those of its file not written yet, at most 100) and writes it with
// the next add to the same file that succeeds.
// Blocking: for the blocking pool and threads of their own; coroutines await the _async form,
// which runs it on the blocking pool. Never while holding the runtime lock (it logs).
Status add_history_entry(AppHandle& app, HistoryEntry entry);
boost::asio::awaitable<Status> add_history_entry_async(AppHandle& app, HistoryEntry entry);

// Where this process last set the history file of `paths` aside, none when it did not.
std::optional<std::filesystem::path> history_set_aside(const ProjectPaths& paths);

} // namespace pylo
