#include "shell/gtk/wayland_display.h"

#include <gtk/gtk.h>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#include <wayland-client.h>
#endif

#include <poll.h>

#include <atomic>

namespace pylo::shell {

namespace {
std::atomic<int> g_connection{-1}; // the compositor's descriptor, for any thread to look at
} // namespace

#ifdef GDK_WINDOWING_WAYLAND
namespace {

// A source on the connection's descriptor, ready once the compositor hung up or the connection
// failed. It runs before GDK's event source: at a higher priority, the main loop neither checks
// nor dispatches GDK's source in an iteration where this one is ready, and this one also looks
// at the descriptor while the loop prepares, before GDK's source would flush to it.
struct ConnectionWatch {
    GSource source;
    GPollFD poll_fd;
    void (*lost)();
};

bool connection_gone(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

gboolean watch_prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    return connection_gone(reinterpret_cast<ConnectionWatch*>(source)->poll_fd.fd);
}

gboolean watch_check(GSource* source) {
    const auto* watch = reinterpret_cast<ConnectionWatch*>(source);
    return (watch->poll_fd.revents & (G_IO_HUP | G_IO_ERR | G_IO_NVAL)) != 0;
}

gboolean watch_dispatch(GSource* source, GSourceFunc, gpointer) {
    reinterpret_cast<ConnectionWatch*>(source)->lost();
    return G_SOURCE_REMOVE;
}

GSourceFuncs g_watch_funcs = {watch_prepare, watch_check, watch_dispatch, nullptr, nullptr, nullptr};

} // namespace
#endif

void on_wayland_display_lost(void (*lost)()) {
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_WAYLAND_DISPLAY(display)) return;
    wl_display* connection = gdk_wayland_display_get_wl_display(display);
    if (!connection) return;
    // Lives as long as the process.
    GSource* source = g_source_new(&g_watch_funcs, sizeof(ConnectionWatch));
    auto* watch = reinterpret_cast<ConnectionWatch*>(source);
    watch->lost = lost;
    watch->poll_fd.fd = wl_display_get_fd(connection);
    g_connection.store(watch->poll_fd.fd);
    watch->poll_fd.events = G_IO_HUP | G_IO_ERR;
    g_source_add_poll(source, &watch->poll_fd);
    g_source_set_priority(source, G_PRIORITY_HIGH);
    g_source_attach(source, nullptr);
#else
    (void)lost;
#endif
}

bool wayland_connection_gone() {
#ifdef GDK_WINDOWING_WAYLAND
    const int fd = g_connection.load();
    return fd >= 0 && connection_gone(fd);
#else
    return false;
#endif
}

} // namespace pylo::shell
