#pragma once
// The per-user folders the operating system gives, and its environment.
// On Linux: roaming application data = $XDG_CONFIG_HOME (default ~/.config), local application
// data = $XDG_DATA_HOME (default ~/.local/share); relative XDG values are ignored, as the XDG
// rules say.

#include <filesystem>
#include <optional>
#include <string>

namespace pylo::platform {

std::optional<std::filesystem::path> roaming_app_data_dir();
std::optional<std::filesystem::path> local_app_data_dir();

// The folder a Windows program of this user sees as its local application data, for finding
// such a program's files (osu!stable runs under Wine): $LOCALAPPDATA when it is set (none when it
// is empty or not valid UTF-8), else the Wine prefix's `drive_c/users/<user>/AppData/Local` when
// that folder exists ($WINEPREFIX, by default ~/.wine; the user from $USER or the password
// database), else local_app_data_dir().
std::optional<std::filesystem::path> windows_local_app_data_dir();

// $HOME, else the password database's home folder; none when neither names one.
std::optional<std::filesystem::path> home_dir();
std::filesystem::path temp_dir();

std::optional<std::string> get_env(const char* name);

// The separator of the PATH variable (':' here).
inline constexpr char kPathListSeparator = ':';

} // namespace pylo::platform
