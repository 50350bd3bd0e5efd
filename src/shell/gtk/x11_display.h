#pragma once
// The few questions the shell asks the X display directly. Kept apart because Xlib's macros
// (Status, None, Bool) clash with our names; built outside the unity batches. GTK thread.

#include <optional>

typedef struct _GtkWidget GtkWidget;

namespace pylo::shell {

// An XEmbed system tray owns the default screen's tray selection. False on other displays.
bool x11_system_tray_present();

// The X11 id of a realised top-level widget's window; none on other displays.
std::optional<unsigned long> x11_window_id(GtkWidget* widget);

} // namespace pylo::shell
