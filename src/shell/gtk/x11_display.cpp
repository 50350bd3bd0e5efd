#include "shell/gtk/x11_display.h"

#include <gtk/gtk.h>

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace pylo::shell {

namespace {

void (*g_display_lost)() = nullptr; // set once on the GTK thread, before the event loop runs
std::atomic<int> g_connection{-1};  // the display's descriptor, for any thread to look at

#ifdef GDK_WINDOWING_X11
// Xlib calls this inside the call that found the connection gone, and the toolkit would go on
// with that call on the dead connection if it returned: it never returns.
int on_io_error(Display*) {
    if (g_display_lost) g_display_lost();
    for (;;)
        ::pause();
}

// In place of Xlib's exit after the handler, which is not reached.
void after_io_error(Display*, void*) {}
#endif

} // namespace

void on_x11_display_lost(void (*lost)()) {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    g_display_lost = lost;
    g_connection.store(ConnectionNumber(GDK_DISPLAY_XDISPLAY(display)));
    XSetIOErrorHandler(&on_io_error);
    XSetIOErrorExitHandler(GDK_DISPLAY_XDISPLAY(display), &after_io_error, nullptr);
#else
    (void)lost;
#endif
}

bool x11_connection_gone() {
    const int fd = g_connection.load();
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool x11_system_tray_present() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    Atom selection = XInternAtom(x, name.c_str(), False);
    return XGetSelectionOwner(x, selection) != None;
#else
    return false;
#endif
}

} // namespace pylo::shell
