/*
 * Carries out small requests to the shell, each as a short chain that ends at its first failure.
 * The logs folder, the invite and the release page all go to one desktop opener, and only the logs
 * folder waits to hear how that went. Start at log-in changes two places, the session's entry and
 * the stored setting, and undoes the first when the second fails. The pickers load the settings to
 * find a starting folder, then leave the answer to a callback that runs once the chooser has an
 * outcome.
 */
#include "shell/core/shell_commands.h"

#include "osu/osu_stable.h"
#include "records/app_config.h"
#include "records/history_entry.h"
#include "records/text.h"
#include "shell/core/autostart.h"
#include "shell/core/child_process.h"
#include "shell/core/pickers.h"
#include "state/app_handle.h"
#include "state/config_store.h"
#include "state/history.h"
#include "state/log.h"
#include "state/managed_state.h"
#include "state/snapshot.h"
#include "tools/render_platform.h"
#include "watch/watcher_stop.h"

#include <fmt/format.h>

#include <algorithm>

namespace pylo::shell {

namespace {

// No text becomes JSON null, so a cancelled choice stays distinct from an empty text.
json::Value optional_text(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return json::Value(*text);
}

} // namespace

Result<json::Value> get_history(AppHandle& app) {
    PYLO_TRY_ASSIGN(std::vector<HistoryEntry> entries, read_history(app.state().paths));
    json::Value list = json::Value::array();
    for (const HistoryEntry& entry : entries)
        list.push(to_json(entry));
    return list;
}

Status stop_watcher(AppHandle& app) {
    return stop_auto_renderer_watcher(app);
}

Result<json::Value> open_logs_dir(AppHandle& app, std::chrono::milliseconds wait) {
    const std::filesystem::path& dir = app.state().paths.logs_dir;
    Result<OpenerAnswer> answer = spawn_and_watch({kOpenProgram, dir.string()}, wait);
    // Only a confirmed opening answers null. The three other outcomes are logged and still return
    // a successful result, since the page needs the folder's path and not an error.
    if (answer.ok() && *answer == OpenerAnswer::Accepted) return json::Value(nullptr);
    std::string line;
    std::string_view opener;
    if (!answer.ok()) {
        line = fmt::format("failed to open logs directory: {}", answer.error().message());
        opener = "notStarted";
    } else if (*answer == OpenerAnswer::Refused) {
        line = fmt::format("{} did not open the logs folder {}", kOpenProgram, display_path(dir));
        opener = "refused";
    } else {
        // Fractional seconds keep a wait of 1500 ms readable as 1.5 s, where whole seconds would
        // cut it to 1.
        line = fmt::format("{} has not confirmed opening the logs folder {} within {} s", kOpenProgram,
                           display_path(dir), std::chrono::duration<double>(wait).count());
        opener = "pending";
    }
    push_log(app, line);
    return json::Value::object().add("logsDir", display_path(dir)).add("opener", opener);
}

Status set_autostart(AppHandle& app, bool enabled) {
    // Loaded before anything changes, for two reasons: the entry needs the start mode, and the old
    // autostart value is what a failed store goes back to.
    PYLO_TRY_ASSIGN(AppConfig config, load_config(app.state()));
    const StartMode mode = config.start_minimized_to_tray ? StartMode::MinimizedToTray : StartMode::Shown;
    // The entry first, also when the setting already says so (an entry removed meanwhile is made
    // again): a failure leaves both as they were. A setting that cannot be stored then puts the
    // entry back, so that the setting always says what the next log-in does.
    PYLO_TRY(apply_windows_autostart(enabled ? Autostart::Enabled : Autostart::Disabled, mode));
    // Sets the one field on the settings handed in by modify_config, so the copy loaded above is
    // not what gets written back.
    Result<AppConfig> saved = modify_config(app.state(), [enabled](AppConfig& c) {
        c.autostart = enabled;
        return ok();
    });
    // When turning it on from off, the entry exists by now, so a failed store applies Disabled
    // again. The outcome of that second call is dropped, because the store's error is the one to
    // report.
    if (!saved.ok()) {
        (void)apply_windows_autostart(config.autostart ? Autostart::Enabled : Autostart::Disabled, mode);
        return std::move(saved).error();
    }
    emit_app_state(app);
    return ok();
}

Status open_discord_invite(AppHandle& app) {
    Status started = spawn_detached({kOpenProgram, std::string(kDiscordInviteUrl)});
    if (!started.ok())
        return AppError::process("failed to open Discord invite: " + started.error().message());
    return ok();
}

Status open_release_page(const std::optional<std::string>& kept_page, std::string_view url) {
    if (!kept_page)
        return AppError::invalid_input(
            "there is no release page to open yet: the update check has not answered in this run; choose "
            "Check again, then open the release page from its banner");
    if (url != *kept_page)
        return AppError::invalid_input(
            "this address is not the release page of the last update check, so it was not opened; choose "
            "Check again, then open the release page from its banner");
    constexpr std::string_view scheme = "https://";
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
    // fail the test against 0x20. Bytes from 0x80 up pass here and are left to the UTF-8 check
    // below.
    const bool printable = std::all_of(url.begin(), url.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte != 0x7f;
    });
    // The size test refuses the bare scheme, whose 8 characters pass the prefix test with nothing
    // behind them.
    if (!url.starts_with(scheme) || url.size() == scheme.size() || !printable || !text::is_valid_utf8(url))
        return AppError::invalid_input(
            "the release page's address is not an https address, so it was not opened");
    Status started = spawn_detached({kOpenProgram, std::string(url)});
    if (!started.ok())
        return AppError::process("the release page could not be opened: " + started.error().message() +
                                 "; copy its address and open it in a browser");
    return ok();
}

void select_renderer_path(AppHandle& app, FileChooser& chooser, PickerDone done) {
    Result<AppConfig> config = load_config(app.state());
    if (!config.ok()) {
        done(std::move(config).error());
        return;
    }
    std::string start =
        picker_start_or_home(picker_start_text(picker_initial_dir(config->renderer_override_path)));
    // The callback owns done from here on, because the user's answer can come after this method
    // has returned. Its outcome has two layers: the outer one tells failure from success, the
    // inner one a chosen path from a cancel.
    chooser.choose(renderer_pick_request(std::move(start)), [done = std::move(done)](PickOutcome outcome) {
        if (!outcome.ok()) {
            done(std::move(outcome).error());
            return;
        }
        // A file that no renderer run could start is refused here, not at the first job.
        if (*outcome && !is_renderer_program(std::filesystem::path(**outcome))) {
            done(AppError::invalid_input(std::string(kRendererNotAProgram)));
            return;
        }
        done(optional_text(*outcome));
    });
}

void select_osu_stable_path(AppHandle& app, FileChooser& chooser, PickerDone done) {
    Result<AppConfig> config = load_config(app.state());
    if (!config.ok()) {
        done(std::move(config).error());
        return;
    }
    std::optional<std::filesystem::path> start_dir =
        picker_initial_dir(config->auto_renderer.osu_stable_path_override);
    // The stored override goes first; the resolved osu!stable root is looked up only when the
    // override gives no folder to start in.
    if (!start_dir) start_dir = resolve_osu_stable_status(*config).osu_stable_root;
    std::string start = osu_stable_picker_start(picker_start_text(start_dir));
    chooser.choose(osu_stable_pick_request(std::move(start)), [done = std::move(done)](PickOutcome outcome) {
        if (!outcome.ok()) {
            done(std::move(outcome).error());
            return;
        }
        // A cancel holds no path, so it has to be answered before the root check reads the inner
        // value.
        if (!*outcome) {
            done(json::Value(nullptr));
            return;
        }
        Result<std::string> root = validate_osu_stable_root(**outcome);
        if (!root.ok()) {
            done(std::move(root).error());
            return;
        }
        done(json::Value(*root));
    });
}

} // namespace pylo::shell
