#pragma once
// Telling the user that the start cannot go on, where they look: a program started from the menu
// or at log-in has no terminal, so standard error alone reaches nobody.

#include <filesystem>
#include <optional>
#include <string>

namespace pylo::shell {

// GTK has opened its display (gtk_init_check succeeded): from now on a failure is also shown in a
// dialog. GTK thread.
void note_display_open();

enum class StartFailureChoice {
    Quit,
    StartWithDefaults, // keep the damaged settings file under the offered name, start from the defaults
};

// Writes `what` and `advice` to standard error, each on a line of its own, then, once the display
// is open, shows them in a modal dialog and waits for the user. With `keep_settings_as` the dialog
// also offers to start with the default settings, the damaged settings file kept under that name;
// without it, or without a display, the answer is Quit. GTK thread; runs a nested main loop while
// the dialog is shown.
StartFailureChoice tell_start_failure(const std::string& what, const std::string& advice,
                                      const std::optional<std::filesystem::path>& keep_settings_as = std::nullopt);

} // namespace pylo::shell
