/*
 * Talks to the Secret Service on the session bus with blocking calls. KeyringPeer finds, changes,
 * locks and unlocks items and keyrings through keyring_call(), which reports a failed call as a
 * test failure and returns null; the methods then give an empty or false result.
 * SilentSecretService is the opposite side: it takes the service's name itself, so it needs a bus
 * where no keyring runs. Replies belong to whoever made the call, and strings read with "&"
 * formats point into them, so they are copied before the reply is released.
 */
#pragma once
// The desktop keyring of the keyring tests (tests/state/with_keyring.sh) as its user sees it,
// through the test's own D-Bus calls: the items of our schema, the login collection locked or not.

#include "platform/keyring.h"
#include "state/secrets.h"
#include "support/sandbox.h"

#include <fmt/format.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace pylo::testing {

inline constexpr const char* kKeyringSchema = "jol.pylo.desktop.ProtectionKey";
inline constexpr const char* kSecretsName = "org.freedesktop.secrets";
// The longest a single call may take, in milliseconds: two minutes.
inline constexpr int kKeyringCallMs = 120'000;

// Asks the bus itself and not the owner of the name, so it neither starts a service nor waits for
// one that does not answer. Any failure counts as not owned and does not fail the test.
inline bool name_owned(const char* name) {
    // Comes before g_bus_get_sync(), which may try to launch a bus where the environment names
    // none.
    if (!platform::session_bus_named()) return false;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kKeyringCallMs, nullptr,
                                                  nullptr);
    // Gives back only this function's reference; the session connection is shared within the
    // process.
    g_object_unref(bus);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// One call to the keyring on the test's own connection; fails the test when the call fails.
inline GVariant* keyring_call(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                       GVariant* args, const char* reply_type) {
    GError* error = nullptr;
    // Takes over args when they are floating, as g_variant_new() makes them, so callers do not
    // release them. A reply of another type than reply_type counts as a failed call, which lets
    // callers unpack without checking. The caller releases the reply.
    GVariant* reply = g_dbus_connection_call_sync(bus, kSecretsName, path, interface, method, args,
                                                  G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, kKeyringCallMs,
                                                  nullptr, &error);
    if (!reply) {
        // Not a fatal failure: the test goes on, so callers must handle the null.
        ADD_FAILURE() << method << ": " << (error ? error->message : "no reply");
        if (error) g_error_free(error);
    }
    return reply;
}

// The keyring as its user sees it: the items of our schema, the login collection locked or not.
class KeyringPeer {
  public:
    KeyringPeer() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}
    ~KeyringPeer() {
        if (bus_) g_object_unref(bus_);
    }
    KeyringPeer(const KeyringPeer&) = delete;
    KeyringPeer& operator=(const KeyringPeer&) = delete;

    // Object paths of our items (those with the attribute, or all), unlocked and locked alike.
    std::vector<std::string> items(const char* attribute = nullptr, const std::string& value = {}) {
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        // Always part of the search, so that items other programs keep in the same keyring are not
        // found. A given attribute narrows the search further, as an item must match all of them.
        g_variant_builder_add(&attributes, "{ss}", "xdg:schema", kKeyringSchema);
        if (attribute) g_variant_builder_add(&attributes, "{ss}", attribute, value.c_str());
        GVariant* reply = keyring_call(bus_, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                       "SearchItems", g_variant_new("(a{ss})", &attributes), "(aoao)");
        std::vector<std::string> paths;
        if (!reply) return paths;
        GVariantIter *unlocked = nullptr, *locked = nullptr;
        // The service answers with two lists, the unlocked items and the locked ones. Both
        // iterators are allocated here and freed below; the unlocked paths come first in the
        // result.
        g_variant_get(reply, "(aoao)", &unlocked, &locked);
        const gchar* path = nullptr;
        while (g_variant_iter_next(unlocked, "&o", &path))
            paths.emplace_back(path);
        while (g_variant_iter_next(locked, "&o", &path))
            paths.emplace_back(path);
        g_variant_iter_free(unlocked);
        g_variant_iter_free(locked);
        g_variant_unref(reply);
        return paths;
    }

    std::string label(const std::string& item) {
        GVariant* reply = keyring_call(bus_, item.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                       g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Label"), "(v)");
        if (!reply) return {};
        GVariant* value = nullptr;
        // The property comes wrapped in a variant, and unwrapping it gives a reference of its own,
        // so value and reply are both released once the text is copied.
        g_variant_get(reply, "(v)", &value);
        std::string text = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        g_variant_unref(reply);
        return text;
    }

    // As an earlier version stored it: found by the data folder's path alone.
    void make_earlier_item(const std::string& item, const std::filesystem::path& data_folder) {
        // Setting the property replaces the whole set of attributes, so whatever else the item was
        // found by is gone afterwards; only the schema and the folder remain.
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attributes, "{ss}", "xdg:schema", kKeyringSchema);
        g_variant_builder_add(&attributes, "{ss}", "data-folder", data_folder.c_str());
        if (GVariant* reply = keyring_call(bus_, item.c_str(), "org.freedesktop.DBus.Properties", "Set",
                                           g_variant_new("(ssv)", "org.freedesktop.Secret.Item", "Attributes",
                                                         g_variant_builder_end(&attributes)),
                                           "()"))
            g_variant_unref(reply);
    }

    // As the user does in Seahorse: the item goes.
    void delete_item(const std::string& item) {
        // The answer is the path of a prompt, or "/" when none is needed; only the success of the
        // call counts here.
        if (GVariant* reply = keyring_call(bus_, item.c_str(), "org.freedesktop.Secret.Item", "Delete", nullptr, "(o)"))
            g_variant_unref(reply);
    }

    std::string login_collection() {
        GVariant* reply = keyring_call(bus_, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                       "ReadAlias", g_variant_new("(s)", "default"), "(o)");
        if (!reply) return {};
        const gchar* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        std::string out = path;
        g_variant_unref(reply);
        return out;
    }

    // As the desktop does when the screen locks, or the user in Seahorse.
    void lock() {
        const std::string collection = login_collection();
        // "^ao" reads strings up to a null pointer, hence the last entry. The path is held in a
        // variable of its own so that the pointer stays valid.
        const gchar* paths[] = {collection.c_str(), nullptr};
        if (GVariant* reply = keyring_call(bus_, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                                           g_variant_new("(^ao)", paths), "(aoo)"))
            g_variant_unref(reply);
    }

    // As signing in to the desktop does: the login keyring unlocked with the user's password.
    void unlock() {
        const char* password = std::getenv("PYLO_TEST_KEYRING_PASSWORD");
        // ASSERT_NE leaves only this function: the calling test goes on with the keyring still
        // locked.
        ASSERT_NE(password, nullptr);
        GVariant* opened = keyring_call(bus_, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                        "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")),
                                        "(vo)");
        ASSERT_NE(opened, nullptr);
        GVariant* output = nullptr;
        const gchar* session = nullptr;
        // The session path points into opened, which is therefore kept until the end, after the
        // secret has been built and sent.
        g_variant_get(opened, "(v&o)", &output, &session);
        // A secret in the form the service takes: the session, the algorithm's parameters (no
        // bytes for "plain"), the value and its content type. The password goes without its
        // closing zero byte, since strlen() does not count it.
        GVariant* secret = g_variant_new(
            "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1), "text/plain");
        const std::string collection = login_collection();
        // An interface of gnome-keyring's own that takes the password in the call. The standard
        // Unlock would answer with a prompt for somebody to fill in, which a test cannot do.
        if (GVariant* reply = keyring_call(bus_, "/org/freedesktop/secrets",
                                           "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                           "UnlockWithMasterPassword",
                                           g_variant_new("(o@(oayays))", collection.c_str(), secret), "()"))
            g_variant_unref(reply);
        g_variant_unref(output);
        g_variant_unref(opened);
    }

    // A second keyring beside the login one (an old "Default keyring", another database), made
    // with the test password and then locked: its path. The login keyring stays the default.
    std::string make_locked_keyring(const char* label) {
        const char* password = std::getenv("PYLO_TEST_KEYRING_PASSWORD");
        // ASSERT_NE works only in functions that return void, so the failure is added by hand and
        // an empty path returned.
        if (!password) {
            ADD_FAILURE() << "no keyring password";
            return {};
        }
        GVariant* opened = keyring_call(bus_, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                        "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")),
                                        "(vo)");
        if (!opened) return {};
        GVariant* output = nullptr;
        const gchar* session = nullptr;
        g_variant_get(opened, "(v&o)", &output, &session);
        GVariant* secret = g_variant_new(
            "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1), "text/plain");
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                              g_variant_new_string(label));
        // Stays empty when the call below fails, so that the session's values are released either
        // way before the early return.
        std::string path;
        if (GVariant* reply = keyring_call(bus_, "/org/freedesktop/secrets",
                                           "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                           "CreateWithMasterPassword",
                                           g_variant_new("(a{sv}@(oayays))", &properties, secret), "(o)")) {
            const gchar* made = nullptr;
            g_variant_get(reply, "(&o)", &made);
            // Copied, since made points into the reply released on the next line.
            path = made;
            g_variant_unref(reply);
        }
        g_variant_unref(output);
        g_variant_unref(opened);
        if (path.empty()) return path;
        // Locked by its own path, because lock() works on the default keyring.
        const gchar* paths[] = {path.c_str(), nullptr};
        if (GVariant* reply = keyring_call(bus_, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                                           g_variant_new("(^ao)", paths), "(aoo)"))
            g_variant_unref(reply);
        return path;
    }

    // Removes the keyring at the given path with all its items; meant for what
    // make_locked_keyring() returned, so that later tests do not find it.
    void delete_keyring(const std::string& collection) {
        if (GVariant* reply = keyring_call(bus_, collection.c_str(), "org.freedesktop.Secret.Collection", "Delete",
                                           nullptr, "(o)"))
            g_variant_unref(reply);
    }

    // Without an argument the question is about the default keyring, looked up anew each time.
    bool locked() { return locked(login_collection()); }
    bool locked(const std::string& collection) {
        GVariant* reply = keyring_call(bus_, collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                       g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
        // False also stands for a failed call, which keyring_call() has already reported as a test
        // failure.
        if (!reply) return false;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        const bool out = g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        return out;
    }

  private:
    GDBusConnection* bus_;
};

// A Secret Service that owns its name and answers nothing: a connection of this process takes
// the name and drops every call that reaches it (the ctests `secrets_silent_keyring` and
// `shell_silent_keyring`, a session bus of their own without a keyring).
class SilentSecretService {
  public:
    // Each step that fails reports it and returns, leaving connection_ null when no connection was
    // made; the destructor allows for that.
    SilentSecretService() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!address) {
            ADD_FAILURE() << (error ? error->message : "no session bus");
            if (error) g_error_free(error);
            return;
        }
        // A connection of its own and not the shared one: the filter would drop calls meant for
        // the rest of the process, and closing it would cut off the other users. As a separate
        // peer on the bus it can also be called from this same process. The second flag has GLib
        // greet the bus, which gives the connection its unique name.
        connection_ = g_dbus_connection_new_for_address_sync(
            address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (!connection_) {
            ADD_FAILURE() << (error ? error->message : "no connection");
            if (error) g_error_free(error);
            return;
        }
        // Added before the name is requested, so that no call can get an answer between owning the
        // name and dropping calls.
        g_dbus_connection_add_filter(connection_, &drop_calls, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", kSecretsName, 4u /* do not queue */),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                                      kKeyringCallMs, nullptr, &error);
        if (!reply) {
            ADD_FAILURE() << (error ? error->message : "RequestName");
            if (error) g_error_free(error);
            return;
        }
        g_variant_unref(reply);
    }
    ~SilentSecretService() {
        if (connection_) {
            // Closing makes the bus release the name even if something else still holds a
            // reference to the connection.
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }
    SilentSecretService(const SilentSecretService&) = delete;
    SilentSecretService& operator=(const SilentSecretService&) = delete;

  private:
    static GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
        // Only incoming calls are dropped. Replies must pass, or RequestName above would never get
        // its own; without the filter GLib would answer unknown calls with an error, and the
        // caller would not be left waiting. The filter owns the message it is given, so it
        // releases one it drops and returns the others.
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(message);
            return nullptr;
        }
        return message;
    }
    GDBusConnection* connection_ = nullptr;
};

// Blocks under a key no file holds: only the keyring could open them.
inline void write_keyring_blocks(const ProjectPaths& paths) {
    // The escape ends at the K, which is not a hex digit, so this is six bytes. With the 41 filler
    // bytes below the block has 47 bytes, written as 94 hex digits.
    std::string block = "PYLO\x02K";
    block += std::string(8 + 12 + 5 + 16, '\x2a');
    std::string hex;
    // Unsigned, so that a byte is printed as its value from 0 to 255; padded to two digits, so
    // that \x02 becomes "02" and P becomes "50".
    for (unsigned char c : block) hex += fmt::format("{:02x}", c);
    for (SecretKind kind : {SecretKind::ApiToken, SecretKind::DiscordWebhook})
        write_file(secret_file(paths, kind), hex);
}

} // namespace pylo::testing
