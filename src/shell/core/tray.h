#pragma once
// The tray icon and its menu. The menu holds plain text items only and is never edited in place:
// each refresh builds a new one from the settings file and the runtime state and swaps it in
// whole, so it always mirrors the account, the watcher and the worker.

#include "base/error.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pylo {
class AppHandle;
}

namespace pylo::shell {

class TaskRunner;

inline constexpr std::string_view kTrayId = "pylo-tray";
inline constexpr std::string_view kTrayTooltip = "Pylo Desktop Client";

// Whether the desktop shows the tray icon at the moment (a status notifier host took it, or a
// system tray embeds it). Without one, hiding the window would leave no way back to it.
enum class TrayShown : unsigned char { Yes, No };

struct TrayMenuItem {
    std::string id;
    std::string label;
    bool operator==(const TrayMenuItem&) const = default;
};
using TrayMenu = std::vector<TrayMenuItem>;

// "Open Pylo"; the watcher item when signed in; the worker item when this PC is the account's
// renderer; "Quit". Loads the settings (their error is returned) and copies the two statuses
// under the runtime lock, which is released before anything else is done.
Result<TrayMenu> build_tray_menu(AppHandle& app);

// The platform's tray icon. set_menu may be called from any thread; the menu is replaced on the
// UI thread, later and in call order, never inside the handler of one of its own items.
class TrayIcon {
  public:
    virtual ~TrayIcon() = default;
    virtual Status set_menu(TrayMenu menu) = 0;
};

// The main window as the tray and the close handling see it. UI thread only.
class MainWindow {
  public:
    virtual ~MainWindow() = default;
    virtual Status show() = 0;
    virtual Status focus() = 0;
    virtual Status hide() = 0;
};

// What the tray's items do beyond the window: ending the process, and starting the background
// tasks of the watcher and the worker on the asynchronous runtime. An empty task slot does
// nothing (the subsystem behind it is not part of this program yet).
struct TrayActions {
    std::function<MainWindow*()> main_window;        // null when there is none
    std::function<void(int exit_code)> exit_process; // does not return
    std::function<void(AppHandle&)> start_auto_renderer;
    std::function<void(AppHandle&)> connect_worker;
    std::function<void(AppHandle&)> disconnect_worker;
};

// The task behind "Start Auto Renderer": hands start_auto_renderer_from_tray to `tasks` and
// returns at once. `app` must outlive the task. Any thread.
void spawn_start_auto_renderer_from_tray(TaskRunner& tasks, AppHandle& app);

enum class MouseButton : unsigned char { Left, Right, Middle };
enum class TrayIconEventKind : unsigned char { Click, DoubleClick, Enter, Move, Leave };
struct TrayIconEvent {
    TrayIconEventKind kind = TrayIconEventKind::Click;
    MouseButton button = MouseButton::Left;
};

// Owns the one tray icon once it exists and routes its events. Any thread for refresh; the event
// handlers run on the UI thread.
class Tray {
  public:
    explicit Tray(TrayActions actions) : actions_(std::move(actions)) {}

    // Builds the first menu and has `create` make the icon with it; either error is returned and
    // no icon is kept.
    Status create(AppHandle& app, const std::function<Result<std::unique_ptr<TrayIcon>>(TrayMenu)>& create);

    // Nothing before the icon exists; else builds a new menu (its error leaves the old menu) and
    // hands it to the icon.
    Status refresh(AppHandle& app);

    void on_menu_event(AppHandle& app, std::string_view id);
    // What Quit does: stops the watcher, then ends the process with exit code 0 through
    // TrayActions::exit_process (so it does not return when that is set), also when the watcher's
    // stop fails (a poisoned runtime state, reported on standard error). UI thread.
    void quit(AppHandle& app);
    void on_icon_event(AppHandle& app, TrayIconEvent event);

    // Shows the main window and gives it the focus; failures are ignored.
    void show_main_window();

    // Whether the icon is shown on the desktop; the platform's icon reports changes. No until the
    // first report. Any thread.
    void set_shown(TrayShown shown) { shown_.store(shown == TrayShown::Yes); }
    TrayShown shown() const { return shown_.load() ? TrayShown::Yes : TrayShown::No; }

  private:
    TrayActions actions_;
    std::atomic<bool> shown_{false};
    std::mutex mutex_; // guards icon_
    std::unique_ptr<TrayIcon> icon_;
};

} // namespace pylo::shell
