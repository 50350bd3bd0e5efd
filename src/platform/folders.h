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

// The `drive_c` folder of the same Wine prefix, when it exists. Blocks on the file system.
std::optional<std::filesystem::path> wine_drive_c_dir();

// $HOME, else the password database's home folder; none when neither names one.
std::optional<std::filesystem::path> home_dir();
std::filesystem::path temp_dir();

std::optional<std::string> get_env(const char* name);

// A folder `name` in `parent` that only this user can use: created with mode 0700 when missing;
// an existing one is used only when it is a real folder (not a link), owned by this user and of
// mode 0700. Otherwise (someone else made it, or made it open) a new private folder
// "{name}-XXXXXX" is made with mkdtemp. None when neither works. Blocks on the file system.
std::optional<std::filesystem::path> private_folder_in(const std::filesystem::path& parent,
                                                       const std::string& name);

// The separator of the PATH variable (':' here).
inline constexpr char kPathListSeparator = ':';

} // namespace pylo::platform
