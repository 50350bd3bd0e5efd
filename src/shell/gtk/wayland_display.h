#pragma once
// The connection to a Wayland compositor, watched for its loss. Kept apart for Wayland's own
// headers. GTK thread.

namespace pylo::shell {

// Has `lost` called on the GTK thread when the connection to the Wayland compositor is gone (it
// hung up or failed), before GDK's own handling sees it, which ends the process with exit code 1.
// GDK no longer reads the connection from then on: `lost` may return, and the program goes on
// without a display until it ends itself. `lost` must not touch GTK's widgets or the display. Call it once GTK has opened the
// display; does nothing on other displays.
void on_wayland_display_lost(void (*lost)());

} // namespace pylo::shell
