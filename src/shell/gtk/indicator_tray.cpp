/*
 * Puts a tray icon on the desktop with libayatana-appindicator, loaded at run time.
 * create_indicator_tray fetches the functions, makes the indicator, installs the first menu
 * directly and reports whether the icon can be seen; later menus pass through set_menu, which
 * defers install to the GTK thread. An activated entry leads through the id stored on it to
 * on_item_, and a connection change through report_shown to on_shown_. Signal handlers and posted
 * tasks hold a plain pointer to the tray, so it has to outlive them.
 */
#include "shell/gtk/indicator_tray.h"

#include "shell/gtk/desktop_library.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/x11_display.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

namespace pylo::shell {

namespace {

constexpr const char* kAppIndicator = "libayatana-appindicator3.so.1";

// The functions of libayatana-appindicator the tray uses, from the library opened on first use.
struct AppIndicatorApi {
    decltype(app_indicator_new)* make = nullptr;
    decltype(app_indicator_new_with_path)* make_with_path = nullptr;
    decltype(app_indicator_set_title)* set_title = nullptr;
    decltype(app_indicator_set_status)* set_status = nullptr;
    decltype(app_indicator_set_menu)* set_menu = nullptr;
};

Result<AppIndicatorApi> load_app_indicator() {
    AppIndicatorApi api;
    PYLO_TRY_ASSIGN(api.make, desktop_function<decltype(app_indicator_new)>(kAppIndicator, "app_indicator_new"));
    PYLO_TRY_ASSIGN(api.make_with_path, desktop_function<decltype(app_indicator_new_with_path)>(
                                            kAppIndicator, "app_indicator_new_with_path"));
    PYLO_TRY_ASSIGN(api.set_title,
                    desktop_function<decltype(app_indicator_set_title)>(kAppIndicator, "app_indicator_set_title"));
    PYLO_TRY_ASSIGN(api.set_status, desktop_function<decltype(app_indicator_set_status)>(
                                        kAppIndicator, "app_indicator_set_status"));
    PYLO_TRY_ASSIGN(api.set_menu,
                    desktop_function<decltype(app_indicator_set_menu)>(kAppIndicator, "app_indicator_set_menu"));
    return api;
}

// A status notifier host is registered with the session's watcher. A short limit: a bus that does
// not answer must not hold up the start.
bool status_notifier_host_present() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    // Reads a D-Bus property, whose reply is a variant inside a tuple, hence "(v)". The flag keeps
    // the question from starting a watcher that is not running, and no answer within 500 ms counts
    // as no host.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, nullptr);
    // Drops only our reference; the session connection is shared within the process and is not
    // closed by this.
    g_object_unref(bus);
    if (!reply) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The type is checked first because g_variant_get_boolean accepts only a boolean; a value of
    // another type counts as no host.
    bool present =
        value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    return present;
}

class IndicatorTray : public TrayIcon {
  public:
    IndicatorTray(AppIndicatorApi api, AppIndicator* indicator, std::function<void(const std::string&)> on_item,
                  std::function<void(TrayShown)> on_shown)
        : api_(api), indicator_(indicator), on_item_(std::move(on_item)), on_shown_(std::move(on_shown)) {
        g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                         G_CALLBACK(&IndicatorTray::on_connection_changed), this);
    }

    void report_shown(bool connected) {
        // Either way of showing the icon is enough: a lost connection reports No only when there
        // is no X11 system tray either, which is asked only when `connected` is false.
        if (on_shown_) on_shown_(connected || x11_system_tray_present() ? TrayShown::Yes : TrayShown::No);
    }

    // Lives as long as the process: the indicator is never removed.
    Status set_menu(TrayMenu menu) override {
        // Always later on the GTK thread, so that a menu is never replaced inside the handler of
        // one of its own items, and menus posted from one thread arrive in order.
        post_to_main([this, menu = std::move(menu)] { install(menu); });
        return ok();
    }

    // Builds a whole new menu each time instead of editing the current one. GTK thread only:
    // set_menu gets here through post_to_main, create_indicator_tray by a direct call.
    void install(const TrayMenu& menu) {
        GtkWidget* gtk_menu = gtk_menu_new();
        for (const TrayMenuItem& item : menu) {
            GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
            // The entry owns a copy of the id and frees it when it goes, so the id stays readable
            // after the TrayMenu passed in is gone.
            g_object_set_data_full(G_OBJECT(entry), "pylo-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(entry, "activate", G_CALLBACK(&IndicatorTray::on_activate), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), entry);
        }
        // GTK 3 widgets start hidden; without this the entries would not appear in the menu.
        gtk_widget_show_all(gtk_menu);
        api_.set_menu(indicator_, GTK_MENU(gtk_menu));
    }

  private:
    static void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
        static_cast<IndicatorTray*>(data)->report_shown(connected != FALSE);
    }

    static void on_activate(GtkMenuItem* entry, gpointer data) {
        auto* self = static_cast<IndicatorTray*>(data);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "pylo-id"));
        // The id is turned into a std::string for the call, so the callback does not depend on the
        // entry's own copy.
        if (id && self->on_item_) self->on_item_(id);
    }

    AppIndicatorApi api_;
    AppIndicator* indicator_;
    std::function<void(const std::string&)> on_item_;
    std::function<void(TrayShown)> on_shown_;
};

} // namespace

// Call on the GTK thread. A given on_shown already runs once before this returns, so it must not
// count on the caller holding the tray yet.
Result<std::unique_ptr<TrayIcon>> create_indicator_tray(TrayMenu menu,
                                                        std::optional<std::filesystem::path> icon_dir,
                                                        std::function<void(const std::string& id)> on_item,
                                                        std::function<void(TrayShown)> on_shown) {
    PYLO_TRY_ASSIGN(AppIndicatorApi api, load_app_indicator());
    std::string id(kTrayId);
    // With an icon_dir, the icon named "pylo-tray" is searched for in that directory as well as in
    // the theme.
    AppIndicator* indicator =
        icon_dir ? api.make_with_path(id.c_str(), "pylo-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                      icon_dir->c_str())
                 : api.make(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return AppError::shell("failed to create the tray icon");
    std::string tooltip(kTrayTooltip);
    api.set_title(indicator, tooltip.c_str());
    // A new indicator starts passive, which hosts do not show; active makes it visible.
    api.set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    auto tray = std::make_unique<IndicatorTray>(api, indicator, std::move(on_item), std::move(on_shown));
    // Installed directly, not posted: no entry exists yet whose handler could be running, and the
    // menu is in place before the first report.
    tray->install(menu);
    // The indicator registers with a host later; until it says so, what the desktop offers now.
    tray->report_shown(status_notifier_host_present());
    return std::unique_ptr<TrayIcon>(std::move(tray));
}

} // namespace pylo::shell
