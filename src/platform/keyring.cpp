#include "platform/keyring.h"

#include "platform/runtime.h"

#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <vector>

// A Secret Service proxy that refuses every prompt the service asks for: the collection stays
// locked and the call that needed it fails, as with the data protection interface's flag that
// forbids any dialog.
typedef struct _PyloQuietService {
    SecretService parent;
} PyloQuietService;
typedef struct _PyloQuietServiceClass {
    SecretServiceClass parent_class;
} PyloQuietServiceClass;

G_DEFINE_TYPE(PyloQuietService, pylo_quiet_service, SECRET_TYPE_SERVICE)

namespace {

void refuse_prompt(GError** error) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "the keyring asked to prompt");
}

GVariant* refuse_prompt_sync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*, GError** error) {
    refuse_prompt(error);
    return nullptr;
}

void refuse_prompt_async(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                         GAsyncReadyCallback callback, gpointer user_data) {
    GTask* task = g_task_new(self, nullptr, callback, user_data);
    GError* error = nullptr;
    refuse_prompt(&error);
    g_task_return_error(task, error);
    g_object_unref(task);
}

GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

} // namespace

static void pylo_quiet_service_class_init(PyloQuietServiceClass* klass) {
    SecretServiceClass* service = SECRET_SERVICE_CLASS(klass);
    service->prompt_sync = refuse_prompt_sync;
    service->prompt_async = refuse_prompt_async;
    service->prompt_finish = refuse_prompt_finish;
}

static void pylo_quiet_service_init(PyloQuietService*) {}

namespace pylo::platform {

namespace {

constexpr const char* kSchemaName = "jol.pylo.desktop.ProtectionKey";
constexpr const char* kDataFolderAttribute = "data-folder";
constexpr const char* kItemLabel = "Pylo Desktop Client: key of its saved sign-in and webhook";
constexpr const char* kServiceName = "org.freedesktop.secrets";
constexpr int kCallTimeoutMs = static_cast<int>(std::chrono::milliseconds(kKeyringTimeout).count());

const SecretSchema* schema() {
    static const SecretSchema s = {
        kSchemaName,
        SECRET_SCHEMA_NONE,
        {{kDataFolderAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

template <typename T, void (*Free)(T*)>
struct GFree {
    void operator()(T* p) const {
        if (p) Free(p);
    }
};
void unref_object(GObject* o) { g_object_unref(o); }
void free_value(SecretValue* v) { secret_value_unref(v); }
void free_string(gchar* s) { g_free(s); }
using ErrorPtr = std::unique_ptr<GError, GFree<GError, g_error_free>>;
using VariantPtr = std::unique_ptr<GVariant, GFree<GVariant, g_variant_unref>>;
using TablePtr = std::unique_ptr<GHashTable, GFree<GHashTable, g_hash_table_unref>>;
using ValuePtr = std::unique_ptr<SecretValue, GFree<SecretValue, free_value>>;
using StrvPtr = std::unique_ptr<gchar*, GFree<gchar*, g_strfreev>>;
using StringPtr = std::unique_ptr<gchar, GFree<gchar, free_string>>;

struct ObjectPtr {
    GObject* object = nullptr;
    ObjectPtr() = default;
    explicit ObjectPtr(gpointer o) : object(static_cast<GObject*>(o)) {}
    ObjectPtr(const ObjectPtr&) = delete;
    ObjectPtr& operator=(const ObjectPtr&) = delete;
    ~ObjectPtr() {
        if (object) unref_object(object);
    }
};

// Cancels the calls of one request when the keyring takes longer than kKeyringTimeout in all:
// a service that stopped answering holds nobody for longer.
class Deadline {
  public:
    Deadline() : cancellable_(g_cancellable_new()) {
        watcher_ = std::thread([this] {
            std::unique_lock lock(mu_);
            if (!done_cv_.wait_for(lock, kKeyringTimeout, [this] { return done_; }))
                g_cancellable_cancel(cancellable_);
        });
    }
    ~Deadline() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        done_cv_.notify_all();
        watcher_.join();
        g_object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    GCancellable* cancellable() const { return cancellable_; }

  private:
    GCancellable* cancellable_;
    std::mutex mu_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread watcher_;
};

// The calls of one request run with a main context of their own as the thread's default, so
// that what the proxies are told later (signals) never reaches another thread's loop (the
// window's); it goes with the context.
class OwnContext {
  public:
    OwnContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~OwnContext() {
        // What the bus delivered for the proxies, gone by now, is let go here.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    OwnContext(const OwnContext&) = delete;
    OwnContext& operator=(const OwnContext&) = delete;

  private:
    GMainContext* context_;
};

TablePtr item_attributes(const KeyringItem& item) {
    TablePtr attributes(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free));
    g_hash_table_insert(attributes.get(), const_cast<char*>(kDataFolderAttribute),
                        g_strdup(item.data_folder.c_str()));
    return attributes;
}

// Whether the Secret Service is registered on the session bus now; none when the bus itself
// cannot be reached. Unavailable when the bus does not answer.
KeyringAnswer service_registered(GCancellable* cancellable) {
    if (!session_bus_named()) return KeyringAnswer::NoService;
    ErrorPtr error;
    GError* raw = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &raw);
    error.reset(raw);
    if (!bus) return g_cancellable_is_cancelled(cancellable) ? KeyringAnswer::Unavailable : KeyringAnswer::NoService;
    ObjectPtr bus_ref(bus);
    raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "NameHasOwner",
                                                 g_variant_new("(s)", kServiceName), G_VARIANT_TYPE("(b)"),
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancellable, &raw));
    error.reset(raw);
    if (!reply) return KeyringAnswer::Unavailable;
    gboolean owned = FALSE;
    g_variant_get(reply.get(), "(b)", &owned);
    return owned ? KeyringAnswer::Found : KeyringAnswer::NoService;
}

// A service proxy that never prompts and never starts the service, its calls bounded; none
// (with the answer) when there is no service or it cannot be opened.
struct OpenedService {
    KeyringAnswer answer = KeyringAnswer::Unavailable;
    ObjectPtr service;
    SecretService* get() const { return reinterpret_cast<SecretService*>(service.object); }
};

void open_service(OpenedService& out, GCancellable* cancellable) {
    out.answer = service_registered(cancellable);
    if (out.answer != KeyringAnswer::Found) return;
    GError* raw = nullptr;
    SecretService* service =
        secret_service_open_sync(pylo_quiet_service_get_type(), nullptr, SECRET_SERVICE_NONE, cancellable, &raw);
    ErrorPtr error(raw);
    if (!service) {
        out.answer = KeyringAnswer::Unavailable;
        return;
    }
    out.service.object = G_OBJECT(service);
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(service), kCallTimeoutMs);
    raw = nullptr;
    if (!secret_service_ensure_session_sync(service, cancellable, &raw)) {
        error.reset(raw);
        out.answer = KeyringAnswer::Unavailable;
    }
}

// Whether any collection of the service is locked (so that an item may be in it unseen).
// Unavailable when that cannot be told.
KeyringAnswer any_collection_locked(SecretService* service, GCancellable* cancellable, bool& locked) {
    GDBusProxy* proxy = G_DBUS_PROXY(service);
    VariantPtr collections(g_dbus_proxy_get_cached_property(proxy, "Collections"));
    if (!collections || !g_variant_is_of_type(collections.get(), G_VARIANT_TYPE("ao")))
        return KeyringAnswer::Unavailable;
    locked = false;
    GVariantIter iter;
    g_variant_iter_init(&iter, collections.get());
    const gchar* path = nullptr;
    while (g_variant_iter_next(&iter, "&o", &path)) {
        GError* raw = nullptr;
        VariantPtr reply(g_dbus_connection_call_sync(
            g_dbus_proxy_get_connection(proxy), kServiceName, path, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancellable, &raw));
        ErrorPtr error(raw);
        if (!reply) return KeyringAnswer::Unavailable;
        VariantPtr value;
        GVariant* inner = nullptr;
        g_variant_get(reply.get(), "(v)", &inner);
        value.reset(inner);
        if (!g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) return KeyringAnswer::Unavailable;
        if (g_variant_get_boolean(inner)) locked = true;
    }
    return KeyringAnswer::Found;
}

std::vector<std::string> sorted_paths(gchar** paths) {
    std::vector<std::string> out;
    for (gchar** p = paths; p && *p; ++p)
        out.emplace_back(*p);
    std::sort(out.begin(), out.end());
    return out;
}

thread_local bool t_never_wait = false;

} // namespace

bool keyring_may_wait_here() {
    return !t_never_wait && !Runtime::on_io_thread() && !g_main_context_is_owner(g_main_context_default());
}

void never_wait_for_keyring_on_this_thread() { t_never_wait = true; }

bool session_bus_named() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address) {
        std::string_view a(address);
        return !a.empty() && !a.starts_with("autolaunch:");
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st {};
    return ::stat((std::filesystem::path(runtime) / "bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

KeyringLookup keyring_find_key(const KeyringItem& item) {
    KeyringLookup out;
    OwnContext context;
    Deadline deadline;
    GCancellable* cancellable = deadline.cancellable();
    OpenedService service;
    open_service(service, cancellable);
    if (service.answer != KeyringAnswer::Found) {
        out.answer = service.answer;
        return out;
    }
    out.answer = KeyringAnswer::Unavailable;
    TablePtr attributes = item_attributes(item);
    gchar** unlocked_raw = nullptr;
    gchar** locked_raw = nullptr;
    GError* raw = nullptr;
    if (!secret_service_search_for_dbus_paths_sync(service.get(), schema(), attributes.get(), cancellable,
                                                   &unlocked_raw, &locked_raw, &raw)) {
        ErrorPtr error(raw);
        return out;
    }
    StrvPtr unlocked_paths(unlocked_raw);
    StrvPtr locked_paths(locked_raw);
    std::vector<std::string> unlocked = sorted_paths(unlocked_raw);
    std::vector<std::string> locked = sorted_paths(locked_raw);
    if (unlocked.empty()) {
        // An item of ours in a locked collection is unavailable, not gone.
        if (!locked.empty()) return out;
        bool any_locked = false;
        if (any_collection_locked(service.get(), cancellable, any_locked) != KeyringAnswer::Found || any_locked)
            return out;
        out.answer = KeyringAnswer::NotFound;
        return out;
    }
    // With two items (two stores that raced before one looked again), every reader takes the
    // first by path, locked ones included, so that none takes a key another does not.
    std::vector<std::string> all = unlocked;
    all.insert(all.end(), locked.begin(), locked.end());
    std::sort(all.begin(), all.end());
    if (all.front() != unlocked.front()) return out;
    raw = nullptr;
    ValuePtr value(
        secret_service_get_secret_for_dbus_path_sync(service.get(), all.front().c_str(), cancellable, &raw));
    ErrorPtr error(raw);
    if (!value) return out;
    gsize size = 0;
    const gchar* bytes = secret_value_get(value.get(), &size);
    out.key.assign(bytes, size);
    out.answer = KeyringAnswer::Found;
    return out;
}

KeyringAnswer keyring_store_key(const KeyringItem& item, std::string_view key) {
    OwnContext context;
    Deadline deadline;
    GCancellable* cancellable = deadline.cancellable();
    OpenedService service;
    open_service(service, cancellable);
    if (service.answer != KeyringAnswer::Found) return service.answer;

    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&builder, "{ss}", "xdg:schema", kSchemaName);
    g_variant_builder_add(&builder, "{ss}", kDataFolderAttribute, item.data_folder.c_str());
    TablePtr properties(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                              reinterpret_cast<GDestroyNotify>(g_variant_unref)));
    g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                        g_variant_ref_sink(g_variant_new_string(kItemLabel)));
    g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                        g_variant_ref_sink(g_variant_builder_end(&builder)));
    ValuePtr value(secret_value_new(key.data(), static_cast<gssize>(key.size()), "application/octet-stream"));
    GError* raw = nullptr;
    StringPtr path(secret_service_create_item_dbus_path_sync(service.get(), "/org/freedesktop/secrets/aliases/default",
                                                             properties.get(), value.get(), SECRET_ITEM_CREATE_NONE,
                                                             cancellable, &raw));
    ErrorPtr error(raw);
    return path ? KeyringAnswer::Found : KeyringAnswer::Unavailable;
}

} // namespace pylo::platform
