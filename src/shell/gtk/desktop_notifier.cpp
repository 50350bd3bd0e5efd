#include "shell/gtk/desktop_notifier.h"

#include <libnotify/notify.h>

#include <string>

namespace pylo::shell {

DesktopNotifier::DesktopNotifier() {
    notify_init("Pylo Desktop Client");
}

void DesktopNotifier::notify(std::string_view title, std::string_view body) {
    std::string t(title), b(body);
    NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
    if (!n) return;
    GError* error = nullptr;
    if (!notify_notification_show(n, &error) && error) g_error_free(error);
    g_object_unref(n);
}

} // namespace pylo::shell
