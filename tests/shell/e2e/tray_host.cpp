/*
 * Stands in for a desktop's tray and notification service on the session bus, so a test can see
 * what a client registers and shows, and can click in its menu. A worker thread runs a GLib main
 * context, connects, registers both objects, claims both bus names and then answers calls until
 * the destructor stops its loop. The constructor waits until the names are held, so a client
 * started after it finds both services. The bus callbacks append to two lists under a mutex, and
 * the accessors copy them. A click looks up the newest item's menu over D-Bus.
 */
#include "tray_host.h"

#include <gio/gio.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace pylo::testing {

namespace {

// GDBus checks incoming calls against this description and refuses undeclared methods itself, so
// the handlers only see what is listed here.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// The desktop's notification service, as far as a client that shows plain notifications uses it.
constexpr const char* kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

} // namespace

// The constructor sets context and loop before the thread starts, and the thread sets bus before
// it fulfils the promise, so other threads may read those three without the mutex. The two lists
// change while the loop runs and need it.
struct TrayHost::State {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<std::string> items;
    std::vector<std::string> notifications;

    static void on_notifications_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                                      gpointer data) {
        auto* self = static_cast<State*>(data);
        if (g_strcmp0(method, "Notify") == 0) {
            const gchar* summary = nullptr;
            const gchar* body = nullptr;
            // "&s" borrows the text from params, so both strings must be copied before the call
            // returns.
            g_variant_get_child(params, 3, "&s", &summary);
            g_variant_get_child(params, 4, "&s", &body);
            std::lock_guard lock(self->mutex);
            self->notifications.push_back(std::string(summary ? summary : "") + ": " + (body ? body : ""));
            // The id is the list's size after the append, read under the same lock: the first
            // notification gets 1, the second 2. It is therefore never 0, which the notification
            // protocol does not allow as an id.
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(u)", static_cast<guint32>(self->notifications.size())));
        } else if (g_strcmp0(method, "GetCapabilities") == 0) {
            // "^as" reads a null-terminated array, so this one gives an empty list of
            // capabilities.
            const gchar* none[] = {nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", none));
        } else if (g_strcmp0(method, "GetServerInformation") == 0) {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(ssss)", "tray-host", "pylo tests", "1", "1.2"));
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    // Claims a bus name or throws. The reply 1 means this connection is now the primary owner;
    // with queueing turned off, a name held by someone else fails at once instead of leaving the
    // host waiting behind the owner.
    void own(const char* name, GError** error) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, error);
        if (!reply) throw std::runtime_error(*error ? (*error)->message : "RequestName failed");
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        if (result != 1) throw std::runtime_error(std::string("the name ") + name + " is taken");
    }

    static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer data) {
        auto* self = static_cast<State*>(data);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* item = nullptr;
            g_variant_get(params, "(&s)", &item);
            // An item may register with an object path alone; the caller's unique name then goes
            // in front, so "/org/x" from ":1.42" is kept as ":1.42/org/x". Anything else is kept
            // as sent. click_menu_item splits the two again.
            std::string name =
                item && item[0] == '/' ? std::string(sender) + item : std::string(item ? item : "");
            {
                // The lock ends before the signal goes out, so it covers the list and no bus
                // traffic.
                std::lock_guard lock(self->mutex);
                self->items.push_back(name);
            }
            g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                          "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                          g_variant_new("(s)", name.c_str()), nullptr);
        }
        // Host registration also ends here: it needs no more than the empty reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                            GError**, gpointer data) {
        auto* self = static_cast<State*>(data);
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        // The remaining declared property is the list of registered items, in order of
        // registration.
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        std::lock_guard lock(self->mutex);
        for (const std::string& item : self->items)
            g_variant_builder_add(&list, "s", item.c_str());
        return g_variant_builder_end(&list);
    }

    void run(std::promise<void>& ready) {
        // GDBus delivers calls on the context that is the thread's default when an object is
        // registered, so this must come before the registrations below; otherwise the loop would
        // never dispatch them.
        g_main_context_push_thread_default(context);
        try {
            GError* error = nullptr;
            gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            if (address) {
                // A connection of its own, not the process's shared one, so that closing it at the
                // end affects no other user of the bus.
                bus = g_dbus_connection_new_for_address_sync(
                    address,
                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, &error);
                g_free(address);
            }
            if (!bus) throw std::runtime_error(error ? error->message : "no session bus");
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
            static const GDBusInterfaceVTable vtable = {&State::on_call, &State::on_get, nullptr, {}};
            g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
            g_dbus_node_info_unref(node);
            GDBusNodeInfo* notifications_node = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
            static const GDBusInterfaceVTable notifications_vtable = {&State::on_notifications_call, nullptr,
                                                                      nullptr, {}};
            g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                              notifications_node->interfaces[0], &notifications_vtable, this,
                                              nullptr, nullptr);
            g_dbus_node_info_unref(notifications_node);
            // The names are claimed only after both objects exist: a client that reacts to a name
            // appearing can call the object straight away.
            own("org.kde.StatusNotifierWatcher", &error);
            own("org.freedesktop.Notifications", &error);
            ready.set_value();
        } catch (...) {
            // Hands the failure to the constructor, which rethrows it; the loop is never entered
            // on this path.
            ready.set_exception(std::current_exception());
            g_main_context_pop_thread_default(context);
            return;
        }
        g_main_loop_run(loop);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_main_context_pop_thread_default(context);
    }
};

// Returns once both names are held, or throws what the worker met. The promise lives on this
// stack, which is enough because the constructor waits for it and the worker does not touch it
// after fulfilling it.
TrayHost::TrayHost() : state_(std::make_unique<State>()) {
    state_->context = g_main_context_new();
    state_->loop = g_main_loop_new(state_->context, FALSE);
    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    state_->thread = std::thread([this, &ready] { state_->run(ready); });
    try {
        started.get();
    } catch (...) {
        // A std::thread destroyed while joinable ends the process, so it is joined before the
        // exception leaves.
        state_->thread.join();
        throw;
    }
}

TrayHost::~TrayHost() {
    // The quit is queued as a source on the worker's context, not called from here. It therefore
    // takes effect even if the worker has reported ready but not yet entered g_main_loop_run,
    // where a direct quit would be lost.
    g_main_context_invoke(
        state_->context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        state_->loop);
    if (state_->thread.joinable()) state_->thread.join();
    // Released only after the join, since the worker closes this connection on its way out.
    if (state_->bus) g_object_unref(state_->bus);
    g_main_loop_unref(state_->loop);
    g_main_context_unref(state_->context);
}

std::vector<std::string> TrayHost::notifications() const {
    std::lock_guard lock(state_->mutex);
    return state_->notifications;
}

namespace {

// The id of the menu entry labelled `label` in a dbusmenu layout (ia{sv}av), or -1.
int find_menu_entry(GVariant* layout, const std::string& label) {
    gint32 id = -1;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    g_variant_get(layout, "(i@a{sv}@av)", &id, &properties, &children);
    int found = -1;
    const gchar* text = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &text)) {
        std::string plain;
        // Underscores mark access keys in menu labels; without them "_Quit" matches "Quit".
        for (const char* c = text; *c; ++c)
            if (*c != '_') plain += *c;
        if (plain == label) found = id;
    }
    // Each child is wrapped in a variant and has the same shape as its parent, hence the unboxing
    // and the recursion. The loop stops at the first hit.
    for (gsize i = 0; found < 0 && i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        found = find_menu_entry(child, label);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
    return found;
}

} // namespace

// Runs on the caller's thread with blocking calls of up to five seconds each. Gives false when no
// item is registered, a call fails or no entry has the label; true means the item answered the
// event, not that its effect is complete.
bool TrayHost::click_menu_item(const std::string& label) const {
    std::vector<std::string> registered = items();
    if (registered.empty() || !state_->bus) return false;
    const std::string& item = registered.back();
    // The first slash parts service from path: ":1.42/org/x" gives ":1.42" and "/org/x". A bare
    // bus name gets the conventional path.
    const std::size_t slash = item.find('/');
    const std::string service = slash == std::string::npos ? item : item.substr(0, slash);
    const std::string path = slash == std::string::npos ? "/StatusNotifierItem" : item.substr(slash);
    GDBusConnection* bus = state_->bus;
    GVariant* menu =
        g_dbus_connection_call_sync(bus, service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
                                    "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!menu) return false;
    GVariant* boxed = nullptr;
    g_variant_get(menu, "(v)", &boxed);
    g_variant_unref(menu);
    std::string menu_path =
        g_variant_is_of_type(boxed, G_VARIANT_TYPE_OBJECT_PATH) ? g_variant_get_string(boxed, nullptr) : "";
    g_variant_unref(boxed);
    if (menu_path.empty()) return false;
    const gchar* no_properties[] = {nullptr};
    // Parent 0 is the root, depth -1 asks for all levels, and an empty list of names asks for
    // every property, labels included.
    GVariant* layout = g_dbus_connection_call_sync(
        bus, service.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii^as)", 0, -1, no_properties), G_VARIANT_TYPE("(u(ia{sv}av))"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!layout) return false;
    // Child 0 of the reply is the layout's revision; child 1 is the root entry.
    GVariant* root = g_variant_get_child_value(layout, 1);
    const int id = find_menu_entry(root, label);
    g_variant_unref(root);
    g_variant_unref(layout);
    if (id < 0) return false;
    GVariant* done = g_dbus_connection_call_sync(
        bus, service.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (!done) return false;
    g_variant_unref(done);
    return true;
}

std::vector<std::string> TrayHost::items() const {
    std::lock_guard lock(state_->mutex);
    return state_->items;
}

} // namespace pylo::testing
