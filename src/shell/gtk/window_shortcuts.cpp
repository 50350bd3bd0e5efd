/*
 * Binds two keys to a GTK window through one accelerator group: Ctrl+Q calls a function stored in
 * its closure, Ctrl+W asks the window to close.
 */
#include "shell/gtk/window_shortcuts.h"

#include <gtk/gtk.h>

namespace pylo::shell {

namespace {

gboolean on_quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return TRUE;
}

gboolean on_close_key(GtkAccelGroup*, GObject* window, guint, GdkModifierType, gpointer) {
    gtk_window_close(GTK_WINDOW(window));
    return TRUE;
}

} // namespace

void add_window_shortcuts(GtkWidget* window, std::function<void()> quit) {
    GtkAccelGroup* keys = gtk_accel_group_new();
    // The closure owns the heap copy of `quit`: its destroy callback deletes the copy when the
    // closure goes, so the pointer on_quit_key receives is valid for as long as the shortcut can
    // fire.
    GClosure* quit_closure =
        g_cclosure_new(G_CALLBACK(on_quit_key), new std::function<void()>(std::move(quit)),
                       [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); });
    gtk_accel_group_connect(keys, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0), quit_closure);
    gtk_accel_group_connect(keys, GDK_KEY_w, GDK_CONTROL_MASK, GtkAccelFlags(0),
                            g_cclosure_new(G_CALLBACK(on_close_key), nullptr, nullptr));
    // The window holds the group from here on.
    gtk_window_add_accel_group(GTK_WINDOW(window), keys);
    g_object_unref(keys);
}

} // namespace pylo::shell
