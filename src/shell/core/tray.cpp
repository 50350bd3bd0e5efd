/*
 * Builds the tray menu from the stored settings and the runtime state, and turns menu and icon
 * events into actions. The ids put into the menu come back as events, so the builder and the event
 * handler have to agree on them. An icon must have been created before a refresh has any effect.
 * The mutex is held while the icon is touched, not while a menu is built.
 */
#include "shell/core/tray.h"

#include "records/text.h"
#include "shell/core/command_table.h"
#include "state/app_handle.h"
#include "state/config_store.h"
#include "state/managed_state.h"
#include "state/runtime_state.h"
#include "watch/watcher_start.h"
#include "watch/watcher_stop.h"

#include <cstdio>
#include <exception>

namespace pylo::shell {

Result<TrayMenu> build_tray_menu(AppHandle& app) {
    TrayMenu menu;
    menu.push_back({"open", "Open Pylo"});
    PYLO_TRY_ASSIGN(AppConfig config, load_config(app.state()));
    WatcherStatus watcher;
    WorkerConnectionStatus worker;
    {
        auto runtime = app.state().runtime.lock();
        watcher = runtime->watcher_status;
        worker = runtime->worker_status;
    }
    std::string_view user_id = text::trim(config.user_id);
    // An id of white space alone counts as signed out.
    bool signed_in = !user_id.empty();
    bool account_renderer = is_registered_here(config);
    if (signed_in) {
        // Starting counts as running, so a watcher on its way up can be stopped and is not offered
        // a second start. Connecting is treated the same way for the worker below.
        if (watcher == WatcherStatus::Starting || watcher == WatcherStatus::Running)
            menu.push_back({"stop_watcher", "Stop Auto Renderer"});
        else
            menu.push_back({"start_watcher", "Start Auto Renderer"});
    }
    if (account_renderer) {
        if (worker == WorkerConnectionStatus::Connecting || worker == WorkerConnectionStatus::Connected)
            menu.push_back({"disconnect_worker", "Disconnect Server Worker"});
        else
            menu.push_back({"connect_worker", "Connect Server Worker"});
    }
    menu.push_back({"quit", "Quit"});
    return menu;
}

Status Tray::create(AppHandle& app,
                    const std::function<Result<std::unique_ptr<TrayIcon>>(TrayMenu)>& create) {
    PYLO_TRY_ASSIGN(TrayMenu menu, build_tray_menu(app));
    PYLO_TRY_ASSIGN(std::unique_ptr<TrayIcon> icon, create(std::move(menu)));
    std::lock_guard lock(mutex_);
    icon_ = std::move(icon);
    return ok();
}

Status Tray::refresh(AppHandle& app) {
    {
        // This early look spares loading the settings when there is no icon. The lock is then
        // released for the build, and the pointer is not tested again afterwards, because nothing
        // here clears it once it is set.
        std::lock_guard lock(mutex_);
        if (!icon_) return ok();
    }
    PYLO_TRY_ASSIGN(TrayMenu menu, build_tray_menu(app));
    std::lock_guard lock(mutex_);
    return icon_->set_menu(std::move(menu));
}

void Tray::show_main_window() {
    MainWindow* window = actions_.main_window ? actions_.main_window() : nullptr;
    if (!window) return;
    (void)window->show();
    (void)window->focus();
}

// An id that matches no branch, or one whose action is not set, does nothing.
void Tray::on_menu_event(AppHandle& app, std::string_view id) {
    if (id == "open") {
        show_main_window();
    } else if (id == "quit") {
        quit(app);
    } else if (id == "stop_watcher") {
        (void)stop_auto_renderer_watcher(app);
        (void)app.refresh_tray_menu();
    } else if (id == "start_watcher") {
        if (actions_.start_auto_renderer) actions_.start_auto_renderer(app);
    } else if (id == "connect_worker") {
        if (actions_.connect_worker) actions_.connect_worker(app);
    } else if (id == "disconnect_worker") {
        if (actions_.disconnect_worker) actions_.disconnect_worker(app);
    }
}

void Tray::quit(AppHandle& app) {
    // An exception that left this method would skip the exit below, and Quit would leave the
    // program running.
    try {
        (void)stop_auto_renderer_watcher(app);
    } catch (const std::exception& e) { // a poisoned runtime: the quit goes on
        std::fprintf(stderr, "quit: %s\n", e.what());
    }
    if (actions_.exit_process) actions_.exit_process(0);
}

void spawn_start_auto_renderer_from_tray(TaskRunner& tasks, AppHandle& app) {
    tasks.spawn([&app] { return start_auto_renderer_from_tray(app); });
}

void Tray::on_icon_event(AppHandle& app, TrayIconEvent event) {
    // Single clicks, and double clicks with another button, have no effect here.
    if (event.kind == TrayIconEventKind::DoubleClick && event.button == MouseButton::Left) show_main_window();
}

} // namespace pylo::shell
