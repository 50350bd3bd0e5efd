#include "state/log.h"

#include "platform/fs.h"
#include "platform/protect.h"
#include "records/text.h"
#include "state/app_handle.h"
#include "state/managed_state.h"
#include "state/ordered_writer.h"
#include "state/redact.h"
#include "state/secrets.h"
#include "state/snapshot.h"

#include <mutex>
#include <vector>

namespace pylo {

// Log lines on their way to the file: one piece of the writer's queue, which later lines join
// until the writer takes it up.
struct LogBatch {
    std::mutex mutex;
    std::vector<std::string> lines;
    bool taken = false;

    // False once the writer has taken the lines: the line must go into a new batch.
    bool add(const std::string& line) {
        std::lock_guard lock(mutex);
        if (taken) return false;
        lines.push_back(line);
        return true;
    }

    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        taken = true;
        return std::move(lines);
    }
};

namespace {

// On the writer's thread: the file first, then one `log` event per line, in order. Failures are
// ignored: the lines are only missing from the file.
void write_batch(AppHandle& app, const std::filesystem::path& dir, LogBatch& batch) {
    const std::vector<std::string> lines = batch.take();
    (void)fs::create_dir_all(dir);
    (void)fs::append_lines(dir / "latest.log", lines);
    for (const std::string& line : lines)
        (void)app.emit("log", json::Value(line));
}

} // namespace

void push_log(AppHandle& app, std::string_view message) {
    std::string line = text::now_rfc3339() + " " + redact_secrets(message);
    ManagedState& state = app.state();
    {
        auto runtime = state.runtime.lock();
        runtime->logs.push_back(line);
        while (runtime->logs.size() > kMaxLogLines) runtime->logs.pop_front();
        // Queued while the lock is held, so the file and the `log` events get the lines in the
        // order of the list, and each `log` event comes before the snapshot sent for it (the
        // writer sends every snapshot). A line joins the batch that waits for the writer, which
        // comes before any snapshot asked for after it. Appending gives the same bytes as
        // rewriting the whole file with the line added, keeps earlier content that another
        // writer may have left unreadable, and costs the same at any file size.
        if (!runtime->log_batch || !runtime->log_batch->add(line)) {
            auto batch = std::make_shared<LogBatch>();
            batch->lines.push_back(std::move(line));
            runtime->log_batch = batch;
            state.writer().post([&app, dir = state.paths.logs_dir, batch] { write_batch(app, dir, *batch); });
        }
    }
    emit_app_state(app);
}

void log_undecryptable_secrets(AppHandle& app) {
    for (const platform::SetAsideKeyFile& key : platform::take_set_aside_key_files())
        push_log(app, "Damaged key file " + key.from.string() + " was set aside as " + key.to.string() +
                          "; a new key protects what is saved from now on");
    for (SecretKind kind : take_undecryptable_secret_notices())
        push_log(app, "Stored secret " + std::string(secret_name(kind)) +
                          " could not be decrypted; it is treated as absent (its file is kept: " +
                          secret_file(app.state().paths, kind).string() + ")");
}

} // namespace pylo
