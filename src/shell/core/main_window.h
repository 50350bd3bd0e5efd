#pragma once
// What happens to the main window when the user closes it, and hiding it at start when the
// program was started minimised to the tray.

#include "shell/core/tray.h"

#include <span>
#include <string>
#include <string_view>

namespace pylo::shell {

// The window's module was replaced by another build's while the program ran (an update): said in
// the log and a notification at each attempt to open the window.
inline constexpr std::string_view kUpdatedWhileRunningTitle = "Pylo was updated";
inline constexpr std::string_view kUpdatedWhileRunningBody =
    "Pylo was updated while it was running and must be started again to open its window: choose Quit in "
    "the tray menu, then start Pylo.";
inline constexpr std::string_view kUpdatedWhileRunningLog =
    "Pylo was updated and must be started again (Quit, then start): its window cannot open until then";
inline constexpr std::string_view kStillRunningTitle = "Pylo is still running";
inline constexpr std::string_view kStillRunningBody =
    "Pylo was sent to the tray. Reopen it from the tray icon, or quit from the tray menu.";

// Desktop notifications; failures to show one are the implementation's to drop. UI thread.
class Notifier {
  public:
    virtual ~Notifier() = default;
    virtual void notify(std::string_view title, std::string_view body) = 0;
};

enum class CloseOutcome : unsigned char { Close, Cancel };

inline constexpr std::string_view kNoTrayCloseLog =
    "No tray icon is shown on this desktop, so closing the main window quits Pylo";
inline constexpr std::string_view kNoTrayStartLog =
    "Start minimized requested, but no tray icon is shown on this desktop; the main window stays open";

// A close request of the main window. With `closeToTrayOnExit` off the close goes ahead (and the
// program ends with its last window). Otherwise, and also when the settings cannot be loaded, the
// close is cancelled and the window hidden; a failed hide is logged and leaves the window open;
// a successful one is logged and announced with a notification, every time. While no tray icon is
// shown the close goes ahead as with the setting off, with a log line saying why. UI thread.
CloseOutcome handle_close_request(AppHandle& app, MainWindow& window, Notifier& notifier,
                                  TrayShown tray = TrayShown::Yes);

// True when one of the arguments, the program path included, is exactly "--minimized-to-tray".
bool started_minimized(std::span<const std::string> args);

// Hides the main window when started_minimized(args), logging the outcome; null `window` means
// the window is not available. While no tray icon is shown the window stays open (logged). UI
// thread.
void apply_start_minimized(AppHandle& app, std::span<const std::string> args, MainWindow* window,
                           TrayShown tray = TrayShown::Yes);

} // namespace pylo::shell
