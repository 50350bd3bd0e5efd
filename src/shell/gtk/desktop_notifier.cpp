/*
 * Shows notifications through libnotify functions fetched at run time: the first notify call loads
 * and initialises the library, and later calls reuse that outcome.
 */
#include "shell/gtk/desktop_notifier.h"

#include "shell/gtk/desktop_library.h"

#include <libnotify/notify.h>

#include <string>

namespace pylo::shell {

namespace {

constexpr const char* kLibnotify = "libnotify.so.4";

// decltype only borrows the types from the libnotify header, which creates no link-time reference
// to the library.
struct Libnotify {
    decltype(notify_init)* init = nullptr;
    decltype(notify_notification_new)* notification_new = nullptr;
    decltype(notify_notification_show)* notification_show = nullptr;
};

Result<Libnotify> load_libnotify() {
    Libnotify api;
    PYLO_TRY_ASSIGN(api.init, desktop_function<decltype(notify_init)>(kLibnotify, "notify_init"));
    PYLO_TRY_ASSIGN(api.notification_new,
                    desktop_function<decltype(notify_notification_new)>(kLibnotify, "notify_notification_new"));
    PYLO_TRY_ASSIGN(api.notification_show,
                    desktop_function<decltype(notify_notification_show)>(kLibnotify, "notify_notification_show"));
    api.init("Pylo Desktop Client");
    return api;
}

// libnotify, opened and initialised on the first notification; null when it cannot be loaded.
const Libnotify* libnotify() {
    // The static runs load_libnotify once, even if first calls coincide; a failure is kept as
    // well, so later notifications return early without another attempt.
    static const Result<Libnotify> api = load_libnotify();
    return api.ok() ? &api.value() : nullptr;
}

} // namespace

DesktopNotifier::DesktopNotifier() = default;

void DesktopNotifier::notify(std::string_view title, std::string_view body) {
    const Libnotify* api = libnotify();
    if (!api) return;
    // The C functions need NUL-terminated text, which a string_view does not promise.
    std::string t(title), b(body);
    NotifyNotification* n = api->notification_new(t.c_str(), b.c_str(), nullptr);
    if (!n) return;
    GError* error = nullptr;
    if (!api->notification_show(n, &error) && error) g_error_free(error);
    g_object_unref(n);
}

} // namespace pylo::shell
