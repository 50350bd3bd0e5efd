#include "state/log.h"

#include "platform/fs.h"
#include "records/text.h"
#include "state/app_handle.h"
#include "state/managed_state.h"
#include "state/ordered_writer.h"
#include "state/redact.h"
#include "state/secrets.h"
#include "state/snapshot.h"

namespace pylo {

void push_log(AppHandle& app, std::string_view message) {
    std::string line = text::now_rfc3339() + " " + redact_secrets(message);
    ManagedState& state = app.state();
    {
        auto runtime = state.runtime.lock();
        runtime->logs.push_back(line);
        while (runtime->logs.size() > kMaxLogLines) runtime->logs.pop_front();
        // Queued while the lock is held, so the file and the `log` events get the lines in the
        // order of the list, and each `log` event comes before the snapshot sent for it (the
        // writer sends every snapshot). Appending gives the same bytes as rewriting the whole
        // file with the line added, keeps earlier content that another writer may have left
        // unreadable, and costs the same at any file size. Failures are ignored: the line is
        // only missing from the file.
        state.writer().post([&app, dir = state.paths.logs_dir, line] {
            (void)fs::create_dir_all(dir);
            (void)fs::append_file(dir / "latest.log", line + "\n");
            (void)app.emit("log", json::Value(line));
        });
    }
    emit_app_state(app);
}

void log_undecryptable_secrets(AppHandle& app) {
    for (SecretKind kind : take_undecryptable_secret_notices())
        push_log(app, "Stored secret " + std::string(secret_name(kind)) +
                          " could not be decrypted; it is treated as absent");
}

} // namespace pylo
