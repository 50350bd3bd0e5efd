#include "state/history.h"

#include "platform/fs.h"
#include "records/text.h"
#include "state/app_handle.h"
#include "state/managed_state.h"
#include "state/snapshot.h"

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

Result<std::vector<HistoryEntry>> read_history(const ProjectPaths& paths) {
    struct stat st {};
    if (::stat(paths.history_file.c_str(), &st) != 0) return std::vector<HistoryEntry>{};
    PYLO_TRY_ASSIGN(std::string bytes, fs::read_file(paths.history_file));
    if (!text::is_valid_utf8(bytes)) return AppError::io("stream did not contain valid UTF-8");
    auto parsed = json::parse(bytes);
    if (!parsed.ok()) return std::vector<HistoryEntry>{};
    std::vector<HistoryEntry> entries;
    if (!json::read(parsed.value(), entries).ok()) return std::vector<HistoryEntry>{};
    return entries;
}

Status add_history_entry(AppHandle& app, HistoryEntry entry) {
    const ProjectPaths& paths = app.state().paths;
    {
        std::lock_guard lock(g_history_mutex);
        PYLO_TRY_ASSIGN(std::vector<HistoryEntry> entries, read_history(paths));
        if (entry.id.empty()) entry.id = text::new_uuid_v4();
        entries.insert(entries.begin(), std::move(entry));
        if (entries.size() > kMaxHistoryEntries) entries.resize(kMaxHistoryEntries);
        PYLO_TRY(fs::create_dir_all(paths.data_dir));
        PYLO_TRY(fs::write_file_atomic(paths.history_file, json::to_pretty(to_json(entries))));
    }
    emit_app_state(app);
    return ok();
}

} // namespace pylo
