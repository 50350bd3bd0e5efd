#pragma once
// The two pickers of the settings page: a file chooser for the renderer program and a folder
// chooser for the osu!stable root. The desktop's chooser is reached through FileChooser, which
// the shell implements; it answers later, when the user has chosen or cancelled, so nothing
// waits for the user on the UI thread.

#include "base/error.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pylo::shell {

// The message of a chooser that cannot be shown.
inline constexpr std::string_view kPickerFailed = "failed to open the file chooser";
// The message of a second chooser asked for while one is open.
inline constexpr std::string_view kPickerBusy = "a file chooser is already open";

inline constexpr std::string_view kRendererPickerTitle = "Select renderer binary";
inline constexpr std::string_view kOsuStablePickerTitle = "Select osu!stable folder";

// The folder a dialog opens in for a configured path text: none for a blank text, the path when
// it names an existing folder, otherwise its parent (which need not exist; a bare file name gives
// an empty path, which the dialogs treat as no start folder).
std::optional<std::filesystem::path> picker_initial_dir(std::string_view text);

// The start folder as the dialogs take it: empty when there is none or when it is not valid UTF-8.
std::string picker_start_text(const std::optional<std::filesystem::path>& dir);

// The start folder text, or the home folder when it is empty (so a dialog never opens on "Recent").
std::string picker_start_or_home(std::string start_dir);

// The osu!stable chooser's start folder text: `start_dir` when not empty, else the Wine prefix's
// `drive_c` (where osu! usually lies under Wine, inside a hidden folder of the home) when it
// exists, else the home folder. Blocks on the file system.
std::string osu_stable_picker_start(std::string start_dir);

enum class PickTarget : unsigned char { File, Folder };

// One file-name filter of a file chooser: its label and a shell-style pattern.
struct PickFilter {
    std::string name;
    std::string pattern;

    bool operator==(const PickFilter&) const = default;
};

// What a chooser is asked to show.
struct PickRequest {
    PickTarget target = PickTarget::File;
    std::string title;
    std::string start_dir;           // empty: the chooser's own choice
    std::vector<PickFilter> filters; // files only; the first is selected
};

// The renderer's file chooser shows every file first (a Linux renderer has no ".exe"), ".exe"
// files as a filter.
PickRequest renderer_pick_request(std::string start_dir);
PickRequest osu_stable_pick_request(std::string start_dir);

// The chosen path, none when the user cancelled, or why no chooser could be shown.
using PickOutcome = Result<std::optional<std::string>>;

// The desktop's file chooser. UI thread only.
class FileChooser {
  public:
    virtual ~FileChooser() = default;
    // Shows the chooser, modal to the main window, and returns at once. `done` is called exactly
    // once, on the UI thread and never inside this call: with the chosen path when the user
    // confirms, none when they cancel or close it, a Shell error kPickerBusy while another
    // chooser is open, or a Process error starting with kPickerFailed when none can be shown.
    virtual void choose(PickRequest request, std::function<void(PickOutcome)> done) = 0;
};

} // namespace pylo::shell
