#include "shell/gtk/x11_display.h"

#include "shell/gtk/main_thread.h"

#include <gtk/gtk.h>

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

#include <string>

namespace pylo::shell {

namespace {

void (*g_display_lost)() = nullptr; // set once on the GTK thread, before the event loop runs

#ifdef GDK_WINDOWING_X11
int on_io_error(Display*) {
    static bool told = false;
    if (told) return 0;
    told = true;
    remove_main_source_named("GDK X11 Event source");
    if (g_display_lost) g_display_lost();
    return 0;
}

// In place of Xlib's exit after the handler: the program ends itself.
void after_io_error(Display*, void*) {}
#endif

} // namespace

void on_x11_display_lost(void (*lost)()) {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    g_display_lost = lost;
    XSetIOErrorHandler(&on_io_error);
    XSetIOErrorExitHandler(GDK_DISPLAY_XDISPLAY(display), &after_io_error, nullptr);
#else
    (void)lost;
#endif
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
