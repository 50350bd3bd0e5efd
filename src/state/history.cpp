#include "state/history.h"

#include "platform/fs.h"
#include "platform/runtime.h"
#include "records/text.h"
#include "state/app_handle.h"
#include "state/log.h"
#include "state/managed_state.h"
#include "state/snapshot.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <sys/stat.h>

namespace pylo {

namespace {

// Serialises read-insert-write of history.json within the process, and guards what is kept
// below for each history file.
std::mutex g_history_mutex;

// What the process keeps for one history file (keyed by its path): the entries that could not be
// written yet, newest first, and the name under which a damaged file was last set aside.
struct KeptForFile {
    std::vector<HistoryEntry> unwritten;
    std::optional<std::filesystem::path> set_aside;
};

std::map<std::filesystem::path, KeptForFile>& kept_for_files() {
    static std::map<std::filesystem::path, KeptForFile> kept;
    return kept;
}

constexpr std::string_view kHistoryByteOrderMark = "\xEF\xBB\xBF";

bool history_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_history_space(std::string_view s) {
    while (!s.empty() && history_json_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && history_json_space(s.back())) s.remove_suffix(1);
    return s;
}

// The texts of the elements of a JSON array, found without parsing them: each ends at a comma or
// the closing bracket outside strings and nested values. None when the text does not open an
// array. `whole` is false for an array cut short (its last, unfinished element is left out) or
// followed by anything but white space.
struct ArrayElements {
    std::vector<std::string_view> items;
    bool whole = false;
};

std::optional<ArrayElements> split_array(std::string_view text) {
    text = trim_history_space(text);
    if (!text.starts_with('[')) return std::nullopt;
    ArrayElements out;
    std::size_t start = 1;
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        } else if (depth == 0 && (c == ',' || c == ']')) {
            const std::string_view item = trim_history_space(text.substr(start, i - start));
            // "[]" has no element; an empty one anywhere else (",,", "[,", ",]") is damage.
            if (!(c == ']' && item.empty() && out.items.empty() && start == 1)) out.items.push_back(item);
            if (c == ']') {
                out.whole = trim_history_space(text.substr(i + 1)).empty();
                return out;
            }
            start = i + 1;
        }
    }
    return out;
}

struct StoredHistory {
    std::vector<HistoryEntry> entries; // those that read, in the file's order
    bool damaged = false;              // something else in the file did not read
};

// Reads entry by entry: leading byte-order marks are skipped; an element that is not UTF-8 or
// not an entry, a cut end or anything after the list makes the file damaged, and the entries
// that read are kept. A blank file is an empty list, not damage.
StoredHistory parse_stored_history(std::string_view bytes) {
    while (bytes.starts_with(kHistoryByteOrderMark)) bytes.remove_prefix(kHistoryByteOrderMark.size());
    StoredHistory stored;
    if (trim_history_space(bytes).empty()) return stored;
    std::optional<ArrayElements> elements = split_array(bytes);
    if (!elements) {
        stored.damaged = true;
        return stored;
    }
    stored.damaged = !elements->whole;
    for (std::string_view item : elements->items) {
        HistoryEntry entry;
        Result<json::Value> parsed = text::is_valid_utf8(item) ? json::parse(item)
                                                                : Result<json::Value>(AppError::json("not UTF-8"));
        if (parsed.ok() && read(parsed.value(), entry).ok()) {
            stored.entries.push_back(std::move(entry));
        } else {
            stored.damaged = true;
        }
    }
    return stored;
}

Result<StoredHistory> read_stored_history(const ProjectPaths& paths) {
    struct stat st {};
    if (::stat(paths.history_file.c_str(), &st) != 0) return StoredHistory{};
    PYLO_TRY_ASSIGN(std::string bytes, fs::read_file(paths.history_file));
    return parse_stored_history(bytes);
}

// Moves a damaged history aside before it is replaced, so that what did not read can still be
// recovered by hand: history.json.corrupt, or .corrupt.1, .corrupt.2, ... when that is taken.
Result<std::filesystem::path> keep_unreadable_history(const ProjectPaths& paths) {
    std::filesystem::path target = paths.history_file;
    target += ".corrupt";
    for (int n = 1; n <= 100; ++n) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0) break;
        target = paths.history_file;
        target += ".corrupt." + std::to_string(n);
    }
    if (::rename(paths.history_file.c_str(), target.c_str()) != 0) return fs::io_error_errno(errno);
    return target;
}

// Writes the unwritten entries in front of the stored ones. A damaged file is set aside first and
// the entries read from it join the unwritten ones, so that a write failing after that loses
// none of them. Under g_history_mutex.
Status write_unwritten(const ProjectPaths& paths, KeptForFile& kept, std::optional<std::string>& set_aside_line) {
    PYLO_TRY_ASSIGN(StoredHistory stored, read_stored_history(paths));
    if (stored.damaged) {
        PYLO_TRY_ASSIGN(std::filesystem::path target, keep_unreadable_history(paths));
        set_aside_line = fmt::format("History file {} could not be read whole; kept as {}, with the {} "
                                     "entries that could be read carried over",
                                     paths.history_file.string(), target.string(), stored.entries.size());
        kept.set_aside = std::move(target);
        std::move(stored.entries.begin(), stored.entries.end(), std::back_inserter(kept.unwritten));
        stored.entries.clear();
        if (kept.unwritten.size() > kMaxHistoryEntries) kept.unwritten.resize(kMaxHistoryEntries);
    }
    std::vector<HistoryEntry> entries = kept.unwritten;
    entries.insert(entries.end(), std::make_move_iterator(stored.entries.begin()),
                   std::make_move_iterator(stored.entries.end()));
    if (entries.size() > kMaxHistoryEntries) entries.resize(kMaxHistoryEntries);
    PYLO_TRY(fs::create_dir_all(paths.data_dir));
    return fs::write_file_atomic(paths.history_file, json::to_pretty(to_json(entries)));
}

} // namespace

HistoryEntry new_history_entry(std::string kind, std::string title, std::string detail, std::string status,
                               std::optional<std::string> url) {
    return HistoryEntry{text::new_uuid_v4(), text::now_rfc3339(), std::move(kind), std::move(title),
                        std::move(detail), std::move(status), std::move(url)};
}

Result<std::vector<HistoryEntry>> read_history(const ProjectPaths& paths) {
    expect_off_io_thread("read_history");
    PYLO_TRY_ASSIGN(StoredHistory stored, read_stored_history(paths));
    return std::move(stored.entries);
}

std::optional<std::filesystem::path> history_set_aside(const ProjectPaths& paths) {
    std::lock_guard lock(g_history_mutex);
    auto it = kept_for_files().find(paths.history_file);
    if (it == kept_for_files().end()) return std::nullopt;
    return it->second.set_aside;
}

Status add_history_entry(AppHandle& app, HistoryEntry entry) {
    expect_off_io_thread("add_history_entry");
    const ProjectPaths& paths = app.state().paths;
    if (entry.id.empty()) entry.id = text::new_uuid_v4();
    std::optional<std::string> set_aside_line;
    Status written = ok();
    {
        std::lock_guard lock(g_history_mutex);
        KeptForFile& kept = kept_for_files()[paths.history_file];
        kept.unwritten.insert(kept.unwritten.begin(), std::move(entry));
        if (kept.unwritten.size() > kMaxHistoryEntries) kept.unwritten.resize(kMaxHistoryEntries);
        written = write_unwritten(paths, kept, set_aside_line);
        if (written.ok()) kept.unwritten.clear();
        if (kept.unwritten.empty() && !kept.set_aside) kept_for_files().erase(paths.history_file);
    }
    // Logged once the lock is left: the log's snapshot reads what it guards.
    if (set_aside_line) push_log(app, *set_aside_line);
    if (!written.ok()) {
        push_log(app, "History entry not saved: " + written.error().display() +
                          "; it is kept to be written with the next entry");
        return written;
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
