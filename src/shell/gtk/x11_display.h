#pragma once
// The few questions the shell asks the X display directly. Kept apart because Xlib's macros
// (Status, None, Bool) clash with our names; built outside the unity batches. GTK thread.

namespace pylo::shell {

// An XEmbed system tray owns the default screen's tray selection. False on other displays.
bool x11_system_tray_present();

// Has `lost` called once on the GTK thread when the connection to the X display is gone (the X
// server ended or dropped us), in place of GDK's own handling, which ends the process with exit
// code 1. GDK no longer reads the display from then on, and Xlib does not end the process:
// `lost` may return, and the program goes on without a display until it ends itself (the event
// loop still runs). `lost` must not touch GTK's widgets or the display. Call it once GTK has
// opened the display; does nothing on other displays.
void on_x11_display_lost(void (*lost)());

} // namespace pylo::shell
