#pragma once
// The two pickers of the settings page: a file dialog for the renderer program and a folder
// dialog for the osu!stable root, shown by `zenity` and waited for. The calling thread (the UI
// thread) blocks while the dialog is open.

#include "shell/core/child_process.h"
#include "base/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pylo::shell {

inline constexpr const char* kPickerProgram = "zenity";

// The folder a dialog opens in for a configured path text: none for a blank text, the path when
// it names an existing folder, otherwise its parent (which need not exist; a bare file name gives
// an empty path, which the dialogs treat as no start folder).
std::optional<std::filesystem::path> picker_initial_dir(std::string_view text);

// The start folder as the dialogs take it: empty when there is none or when it is not valid UTF-8.
std::string picker_start_text(const std::optional<std::filesystem::path>& dir);

std::vector<std::string> renderer_picker_argv(std::string_view start_dir);
std::vector<std::string> osu_stable_picker_argv(std::string_view start_dir);

// Reads a finished dialog: exit 0 gives the trimmed output (none when empty), exit 1 (the user
// cancelled or closed the dialog) gives none, any other exit is a Process error carrying the
// trimmed standard error.
Result<std::optional<std::string>> read_picker_result(const ChildOutput& output);

// Runs the dialog and reads its outcome; a dialog that cannot be started is an Io error.
Result<std::optional<std::string>> run_picker(const std::vector<std::string>& argv);

} // namespace pylo::shell
