#include "state/history.h"

#include "platform/fs.h"
#include "platform/runtime.h"
#include "records/text.h"
#include "state/app_handle.h"
#include "state/managed_state.h"
#include "state/snapshot.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <sys/stat.h>

namespace pylo {

namespace {
// Serialises read-insert-write of history.json within the process.
std::mutex g_history_mutex;
} // namespace

HistoryEntry new_history_entry(std::string kind, std::string title, std::string detail, std::string status,
                               std::optional<std::string> url) {
    return HistoryEntry{text::new_uuid_v4(), text::now_rfc3339(), std::move(kind), std::move(title),
                        std::move(detail), std::move(status), std::move(url)};
}

namespace {

struct StoredHistory {
    std::vector<HistoryEntry> entries;
    bool unreadable = false; // the file holds something that is not a list of entries
};

Result<StoredHistory> read_stored_history(const ProjectPaths& paths) {
    struct stat st {};
    if (::stat(paths.history_file.c_str(), &st) != 0) return StoredHistory{};
    PYLO_TRY_ASSIGN(std::string bytes, fs::read_file(paths.history_file));
    if (!text::is_valid_utf8(bytes)) return AppError::io("stream did not contain valid UTF-8");
    StoredHistory stored;
    auto parsed = json::parse(bytes);
    if (!parsed.ok() || !json::read(parsed.value(), stored.entries).ok()) {
        stored.entries.clear();
        stored.unreadable = !text::is_blank(bytes);
    }
    return stored;
}

// Moves an unreadable history aside before it is replaced, so that its entries can still be
// recovered by hand: history.json.corrupt, or .corrupt.1, .corrupt.2, ... when that is taken.
Status keep_unreadable_history(const ProjectPaths& paths) {
    std::filesystem::path target = paths.history_file;
    target += ".corrupt";
    for (int n = 1; n <= 100; ++n) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0) break;
        target = paths.history_file;
        target += ".corrupt." + std::to_string(n);
    }
    if (::rename(paths.history_file.c_str(), target.c_str()) != 0) return fs::io_error_errno(errno);
    return ok();
}

} // namespace

Result<std::vector<HistoryEntry>> read_history(const ProjectPaths& paths) {
    expect_off_io_thread("read_history");
    PYLO_TRY_ASSIGN(StoredHistory stored, read_stored_history(paths));
    return std::move(stored.entries);
}

Status add_history_entry(AppHandle& app, HistoryEntry entry) {
    expect_off_io_thread("add_history_entry");
    const ProjectPaths& paths = app.state().paths;
    {
        std::lock_guard lock(g_history_mutex);
        PYLO_TRY_ASSIGN(StoredHistory stored, read_stored_history(paths));
        if (stored.unreadable) PYLO_TRY(keep_unreadable_history(paths));
        std::vector<HistoryEntry>& entries = stored.entries;
        if (entry.id.empty()) entry.id = text::new_uuid_v4();
        entries.insert(entries.begin(), std::move(entry));
        if (entries.size() > kMaxHistoryEntries) entries.resize(kMaxHistoryEntries);
        PYLO_TRY(fs::create_dir_all(paths.data_dir));
        PYLO_TRY(fs::write_file_atomic(paths.history_file, json::to_pretty(to_json(entries))));
    }
    emit_app_state(app);
    return ok();
}

boost::asio::awaitable<Status> add_history_entry_async(AppHandle& app, HistoryEntry entry) {
    auto add = [&app, entry = std::move(entry)]() mutable { return add_history_entry(app, std::move(entry)); };
    // Held in a variable: GCC 12 mishandles temporaries with destructors in a co_await.
    auto task = run_blocking(std::move(add));
    co_return co_await std::move(task);
}

} // namespace pylo
