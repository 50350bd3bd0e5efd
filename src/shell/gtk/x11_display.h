#pragma once
// The few questions the shell asks the X display directly. Kept apart because Xlib's macros
// (Status, None, Bool) clash with our names; built outside the unity batches. GTK thread.

namespace pylo::shell {

// An XEmbed system tray owns the default screen's tray selection. False on other displays.
bool x11_system_tray_present();

} // namespace pylo::shell
