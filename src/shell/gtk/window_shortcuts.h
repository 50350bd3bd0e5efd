#pragma once
// The main window's keyboard shortcuts: Ctrl+Q quits the program (what the tray's Quit does) and
// Ctrl+W closes the window as its close button does (the window manager's close request, so
// closing to the tray, or quitting without one, follows the same rules). They are accelerators of
// the window, which GTK runs before the web view gets the key: the page never sees these two.
//
// GTK thread only.

#include <functional>

typedef struct _GtkWidget GtkWidget;

namespace pylo::shell {

// `quit` runs on the GTK thread for each Ctrl+Q; the shortcuts live as long as `window`.
void add_window_shortcuts(GtkWidget* window, std::function<void()> quit);

} // namespace pylo::shell
