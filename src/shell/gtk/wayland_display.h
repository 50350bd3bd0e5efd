#pragma once
// The connection to a Wayland compositor, watched for its loss. Kept apart for Wayland's own
// headers. GTK thread.

namespace pylo::shell {

// Has `lost` called on the GTK thread when the connection to the Wayland compositor is gone (it
// hung up or failed), before GDK's own handling sees it, which ends the process with exit code 1.
// `lost` must not return and must not touch GTK or the display. Call it once GTK has opened the
// display; does nothing on other displays.
void on_wayland_display_lost(void (*lost)());

// Whether the compositor's connection has been hung up (false before on_wayland_display_lost and
// on other displays). Any thread.
bool wayland_connection_gone();

} // namespace pylo::shell
