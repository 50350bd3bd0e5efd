#pragma once
// The few questions the shell asks the X display directly. Kept apart because Xlib's macros
// (Status, None, Bool) clash with our names; built outside the unity batches. GTK thread.

namespace pylo::shell {

// An XEmbed system tray owns the default screen's tray selection. False on other displays.
bool x11_system_tray_present();

// Has `lost` called when the connection to the X display is gone (the X server ended or dropped
// us), in place of GDK's own handling, which ends the process with exit code 1: inside the Xlib
// call that found it gone, on the thread that made it (the GTK thread, unless a library uses the
// display from another). `lost` ends the process and must not return: nothing of GTK, GDK or
// WebKit may run on the dead connection; should it return, the thread waits for the end. Call it
// once GTK has opened the display; does nothing on other displays.
void on_x11_display_lost(void (*lost)());

// Whether the X display's connection has been hung up (false before on_x11_display_lost and on
// other displays). Any thread.
bool x11_connection_gone();

} // namespace pylo::shell
