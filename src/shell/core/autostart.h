#pragma once
// Start at log-in: an XDG autostart entry, ~/.config/autostart/jol.pylo.DesktopClient.desktop
// (under $XDG_CONFIG_HOME when that is set; named by the application id), standing in for the
// per-user Windows Run value. The entry starts the running program, with "--minimized-to-tray"
// when asked. Earlier versions named the entry PyloDesktopClient.desktop: every write or removal
// also removes that one, so that no session starts the program twice or from an entry that the
// program no longer knows.

#include "base/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pylo {
class AppHandle;
}

namespace pylo::shell {

// The entry's file name in the autostart folder, and the one earlier versions wrote.
std::string autostart_file_name();
inline constexpr std::string_view kEarlierAutostartFileName = "PyloDesktopClient.desktop";
inline constexpr std::string_view kMinimizedToTrayFlag = "--minimized-to-tray";

enum class Autostart : unsigned char { Disabled, Enabled };
enum class StartMode : unsigned char { Shown, MinimizedToTray };

// The folder the entry lives in: $XDG_CONFIG_HOME/autostart when that is an absolute path,
// otherwise ~/.config/autostart; none without a home folder.
std::optional<std::filesystem::path> autostart_dir();

// One argument of an Exec line, always in double quotes: the quote, backquote, dollar sign and
// backslash are escaped with a backslash; then the value is written in the string form of the
// desktop-entry rules (a backslash doubled, line feed, tab and carriage return as \n, \t, \r),
// and a percent sign, which would start a field code, is doubled. None for text that is not
// UTF-8 or holds a NUL.
std::optional<std::string> desktop_exec_argument(std::string_view argument);

// The whole entry: [Desktop Entry] with Type, Name, Comment, Exec (the quoted program path, then
// " --minimized-to-tray" for StartMode::MinimizedToTray), Icon (the installed icon's name,
// kDesktopAppId), Terminal and StartupNotify=false (the session starts it with no launcher
// waiting for a window, which a minimised start never shows), each line ending in LF.
// None when the path cannot be written (desktop_exec_argument).
std::optional<std::string> autostart_entry_text(const std::filesystem::path& program, StartMode mode);

// Writes (Enabled) or deletes (Disabled) the entry for the running program; the entry of the
// earlier name is removed when disabling and once the new one is written (a failure to remove it
// then is ignored). Enabling fails with Io when the program's own path cannot be determined, and
// with Process "failed to update the desktop session's autostart entry {file}: {reason}" when the
// entry cannot be written (the old entry, if any, is left as it was). Disabling counts a missing
// entry as removed and fails with Process "failed to remove the desktop session's autostart
// entry {file}: {reason}" when one stays, so that success always means the next log-in does not
// start the program.
Status apply_windows_autostart(Autostart autostart, StartMode mode);

// The same for a given program and folder (tests).
Status apply_autostart_entry(Autostart autostart, StartMode mode, const std::filesystem::path& program,
                             const std::optional<std::filesystem::path>& dir);

// Rewrites or deletes the entry from the settings at start; failures are log lines only.
void sync_windows_autostart(AppHandle& app);

} // namespace pylo::shell
