/*
 * Keeps a small JSON record that says whether a preference change still waits to be sent and why
 * the last attempt failed. Reading leans towards pending: only a missing file, or a record whose
 * `pending` is false, counts as nothing waiting.
 */
#include "state/preferences_mark.h"

#include "platform/fs.h"
#include "records/json.h"

#include <system_error>

namespace pylo {

std::filesystem::path preferences_mark_file(const ProjectPaths& paths) {
    return paths.config_dir / "preferences-sync.json";
}

Result<std::optional<PreferencesMark>> read_preferences_mark(const ProjectPaths& paths) {
    const std::filesystem::path file = preferences_mark_file(paths);
    std::error_code ec;
    // exists() returns false both for a missing file and for a check that failed; `ec` is set only
    // in the second case, which must not pass for "no record".
    if (!std::filesystem::exists(file, ec)) {
        if (ec) return fs::io_error(ec);
        return std::optional<PreferencesMark>();
    }
    PYLO_TRY_ASSIGN(std::string bytes, fs::read_file(file));
    PreferencesMark mark;
    mark.pending = true; // a mark that cannot be read still says a change waits
    Result<json::Value> parsed = json::parse(bytes);
    if (!parsed.ok()) return std::optional<PreferencesMark>(mark);
    const json::Value* pending = parsed->find("pending");
    // A missing or non-boolean `pending` keeps the true set above, so `{}` reads as pending
    // without a reason.
    if (pending && pending->is_bool()) mark.pending = pending->as_bool();
    const json::Value* reason = parsed->find("reason");
    if (reason && reason->is_string()) mark.reason = reason->as_string();
    return std::optional<PreferencesMark>(mark);
}

bool preferences_pending(const ProjectPaths& paths) {
    Result<std::optional<PreferencesMark>> mark = read_preferences_mark(paths);
    return !mark.ok() || (*mark && (*mark)->pending);
}

Status write_preferences_mark(const ProjectPaths& paths, const PreferencesMark& mark) {
    json::Value record = json::Value::object();
    record.add("pending", mark.pending).add("reason", mark.reason);
    return fs::write_file_atomic(preferences_mark_file(paths), json::to_compact(record));
}

} // namespace pylo
