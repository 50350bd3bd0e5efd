/*
 * Decides whether closing the main window ends it or hides it to the tray, and hides it at start
 * when the command line asks for that. Both paths hide the window only while a tray icon is shown,
 * since the user would otherwise have no icon to reopen it from.
 */
#include "shell/core/main_window.h"

#include "records/app_config.h"
#include "shell/core/autostart.h"
#include "state/app_handle.h"
#include "state/config_store.h"
#include "state/log.h"

#include <algorithm>

namespace pylo::shell {

CloseOutcome handle_close_request(AppHandle& app, MainWindow& window, Notifier& notifier, TrayShown tray) {
    Result<AppConfig> config = load_config(app.state());
    bool close_to_tray = config.ok() ? config->close_to_tray_on_exit : true;
    if (!close_to_tray) return CloseOutcome::Close;
    // Tested after the setting, so the log line appears only when hiding was wanted and could not
    // be done.
    if (tray == TrayShown::No) {
        push_log(app, std::string(kNoTrayCloseLog));
        return CloseOutcome::Close;
    }
    Status hidden = window.hide();
    if (!hidden.ok()) {
        push_log(app, "Failed to hide window to tray: " + hidden.error().message());
        return CloseOutcome::Cancel;
    }
    push_log(app, "Main window hidden to tray");
    notifier.notify(kStillRunningTitle, kStillRunningBody);
    return CloseOutcome::Cancel;
}

bool started_minimized(std::span<const std::string> args) {
    // Whole arguments are compared, so "--minimized-to-tray=1" does not count.
    return std::find(args.begin(), args.end(), kMinimizedToTrayFlag) != args.end();
}

void apply_start_minimized(AppHandle& app, std::span<const std::string> args, MainWindow* window,
                           TrayShown tray) {
    if (!started_minimized(args)) return;
    // Must come before the hide below, which goes through this pointer.
    if (!window) {
        push_log(app, "Start minimized requested, but the main window was not available");
        return;
    }
    if (tray == TrayShown::No) {
        push_log(app, std::string(kNoTrayStartLog));
        return;
    }
    Status hidden = window->hide();
    if (hidden.ok())
        push_log(app, "Main window started hidden to tray");
    else
        push_log(app, "Failed to start minimized to tray: " + hidden.error().message());
}

} // namespace pylo::shell
