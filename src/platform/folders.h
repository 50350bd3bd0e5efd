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
std::filesystem::path temp_dir();

std::optional<std::string> get_env(const char* name);

// The separator of the PATH variable (':' here).
inline constexpr char kPathListSeparator = ':';

} // namespace pylo::platform
