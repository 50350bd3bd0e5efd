#pragma once
// The two pickers of the settings page: a file dialog for the renderer program and a folder
// dialog for the osu!stable root, shown by `zenity` and waited for. The calling thread (the UI
// thread) blocks while the dialog is open.

#include "base/error.h"
#include "shell/core/child_process.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pylo::shell {

inline constexpr const char* kPickerProgram = "zenity";
// The message of a dialog that ends with an error (the Windows dialog's text names the platform).
inline constexpr std::string_view kPickerFailed = "failed to open the file chooser";

// The folder a dialog opens in for a configured path text: none for a blank text, the path when
// it names an existing folder, otherwise its parent (which need not exist; a bare file name gives
// an empty path, which the dialogs treat as no start folder).
std::optional<std::filesystem::path> picker_initial_dir(std::string_view text);

// The start folder as the dialogs take it: empty when there is none or when it is not valid UTF-8.
std::string picker_start_text(const std::optional<std::filesystem::path>& dir);

// The start folder text, or the home folder when it is empty (so a dialog never opens on "Recent").
std::string picker_start_or_home(std::string start_dir);

// The window the dialogs stay above: the main window's X11 id, set by the shell once the window
// exists; none on other displays. Any thread.
void set_dialog_parent_window(std::optional<unsigned long> window_id);
std::optional<unsigned long> dialog_parent_window();

// The dialogs' command lines. Both are modal and, given a parent, attached to it. The renderer's
// file dialog shows every file first (a Linux renderer has no ".exe"), ".exe" files as a filter.
std::vector<std::string> renderer_picker_argv(std::string_view start_dir,
                                              std::optional<unsigned long> parent = std::nullopt);
std::vector<std::string> osu_stable_picker_argv(std::string_view start_dir,
                                                std::optional<unsigned long> parent = std::nullopt);

// Reads a finished dialog: exit 0 gives the trimmed output (none when empty), exit 1 (the user
// cancelled or closed the dialog) gives none, any other exit is a Process error carrying the
// trimmed standard error.
Result<std::optional<std::string>> read_picker_result(const ChildOutput& output);

// Runs the dialog and reads its outcome; a dialog that cannot be started is an Io error.
Result<std::optional<std::string>> run_picker(const std::vector<std::string>& argv);

} // namespace pylo::shell
