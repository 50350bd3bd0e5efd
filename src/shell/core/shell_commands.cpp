#include "shell/core/shell_commands.h"

#include "osu/osu_stable.h"
#include "records/app_config.h"
#include "records/history_entry.h"
#include "shell/core/autostart.h"
#include "shell/core/child_process.h"
#include "shell/core/pickers.h"
#include "state/app_handle.h"
#include "state/config_store.h"
#include "state/history.h"
#include "state/managed_state.h"
#include "state/snapshot.h"
#include "watch/watcher_stop.h"

namespace pylo::shell {

namespace {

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

Status open_logs_dir(AppHandle& app) {
    Status started = spawn_detached({kOpenProgram, app.state().paths.logs_dir.string()});
    if (!started.ok())
        return AppError::process("failed to open logs directory: " + started.error().message());
    return ok();
}

Status set_autostart(AppHandle& app, bool enabled) {
    PYLO_TRY_ASSIGN(AppConfig config, load_config(app.state()));
    if (config.autostart != enabled) {
        config.autostart = enabled;
        PYLO_TRY(save_config(app.state(), config));
        PYLO_TRY(apply_windows_autostart(enabled ? Autostart::Enabled : Autostart::Disabled,
                                         config.start_minimized_to_tray ? StartMode::MinimizedToTray
                                                                        : StartMode::Shown));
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

Result<json::Value> select_renderer_path(AppHandle& app) {
    PYLO_TRY_ASSIGN(AppConfig config, load_config(app.state()));
    std::string start =
        picker_start_or_home(picker_start_text(picker_initial_dir(config.renderer_override_path)));
    PYLO_TRY_ASSIGN(std::optional<std::string> chosen,
                    run_picker(renderer_picker_argv(start, dialog_parent_window())));
    return optional_text(chosen);
}

Result<json::Value> select_osu_stable_path(AppHandle& app) {
    PYLO_TRY_ASSIGN(AppConfig config, load_config(app.state()));
    std::optional<std::filesystem::path> start_dir =
        picker_initial_dir(config.auto_renderer.osu_stable_path_override);
    if (!start_dir) start_dir = resolve_osu_stable_status(config).osu_stable_root;
    PYLO_TRY_ASSIGN(std::optional<std::string> chosen,
                    run_picker(osu_stable_picker_argv(picker_start_or_home(picker_start_text(start_dir)),
                                                      dialog_parent_window())));
    if (!chosen) return json::Value(nullptr);
    PYLO_TRY_ASSIGN(std::string root, validate_osu_stable_root(*chosen));
    return json::Value(root);
}

} // namespace pylo::shell
