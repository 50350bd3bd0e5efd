/*
 * Hands closures to GLib's default main context as one-shot idle sources, the two entry points
 * differing only in priority.
 */
#include "shell/gtk/main_thread.h"

#include <glib.h>

namespace pylo::shell {

namespace {

void post_with_priority(int priority, std::function<void()> fn) {
    // GLib carries only a raw pointer, so the closure lives on the heap until the source's destroy
    // notify deletes it.
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        priority,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

} // namespace

void post_to_main(std::function<void()> fn) {
    post_with_priority(G_PRIORITY_DEFAULT, std::move(fn));
}

void post_to_main_when_idle(std::function<void()> fn) {
    post_with_priority(G_PRIORITY_DEFAULT_IDLE, std::move(fn));
}

} // namespace pylo::shell
