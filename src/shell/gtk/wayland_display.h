#pragma once
// The connection to a Wayland compositor, watched for its loss. Kept apart for Wayland's own
// headers. GTK thread.

namespace pylo::shell {

// Has `lost` called on the GTK thread when the connection to the Wayland compositor is gone (it
// hung up or failed), before GDK's own handling sees it, which ends the process with exit code 1.
// `lost` must not return and must not touch GTK or the display. Call it once GTK has opened the
// display; does nothing on other displays.
void on_wayland_display_lost(void (*lost)());

} // namespace pylo::shell
