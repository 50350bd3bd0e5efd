/*
 * Finds, stores, relabels and unlocks a protection key kept as an item in the desktop's Secret
 * Service, through libsecret and direct D-Bus calls. Each request sets up a main context, a time
 * limit and a service proxy in that order, so they are torn down in reverse, and goes on only when
 * opening the proxy answered Found. The proxy's class decides what becomes of a prompt: one
 * refuses it, the other shows it or asks a replaceable function. Requests block their thread and
 * share only that function, kept under a mutex; failures come back as KeyringAnswer values.
 */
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
    // GObject casts between a class and its parent by plain pointer, so the parent instance has to
    // be the first member.
    SecretService parent;
} PyloQuietService;
typedef struct _PyloQuietServiceClass {
    SecretServiceClass parent_class;
} PyloQuietServiceClass;

// Generates pylo_quiet_service_get_type(), which open_service passes to libsecret, and expects the
// class_init and init functions below under exactly these names.
G_DEFINE_TYPE(PyloQuietService, pylo_quiet_service, SECRET_TYPE_SERVICE)

namespace {

// The permission-denied code matters beyond the message: keyring_store_key tells a refused prompt
// from other failures by it and reports Locked.
void refuse_prompt(GError** error) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "the keyring asked to prompt");
}

// A null result with the error set is how a failed prompt is reported, so the libsecret call that
// wanted the prompt ends with this error at once instead of waiting for a user.
GVariant* refuse_prompt_sync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*, GError** error) {
    refuse_prompt(error);
    return nullptr;
}

// Even a refusal has to arrive through the callback, so it travels in a GTask that
// refuse_prompt_finish unpacks. The task calls back from the main context that was the thread's
// default when it was created, here the request's OwnContext.
void refuse_prompt_async(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                         GAsyncReadyCallback callback, gpointer user_data) {
    GTask* task = g_task_new(self, nullptr, callback, user_data);
    GError* error = nullptr;
    refuse_prompt(&error);
    g_task_return_error(task, error);
    // Drops only this function's reference; a returned task keeps itself alive until its callback
    // has run. The error now belongs to the task and must not be freed here.
    g_object_unref(task);
}

// The task was only ever given an error, so this hands that error over and returns null.
GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

} // namespace

// Replaces the synchronous and the asynchronous form together, so a prompt is refused whichever
// one libsecret takes. The async and finish functions are a pair: finish reads the GTask that
// async made.
static void pylo_quiet_service_class_init(PyloQuietServiceClass* klass) {
    SecretServiceClass* service = SECRET_SERVICE_CLASS(klass);
    service->prompt_sync = refuse_prompt_sync;
    service->prompt_async = refuse_prompt_async;
    service->prompt_finish = refuse_prompt_finish;
}

static void pylo_quiet_service_init(PyloQuietService*) {}

// A Secret Service proxy for the user's own action: the prompts the service asks for are shown,
// by the desktop's prompter or the stand-in a test set (set_keyring_prompter).
typedef struct _PyloPromptingService {
    SecretService parent;
} PyloPromptingService;
typedef struct _PyloPromptingServiceClass {
    SecretServiceClass parent_class;
} PyloPromptingServiceClass;

// Besides the type function, this defines pylo_prompting_service_parent_class, through which the
// overrides below reach libsecret's own prompting.
G_DEFINE_TYPE(PyloPromptingService, pylo_prompting_service, SECRET_TYPE_SERVICE)

namespace {

std::mutex g_prompter_mu;
pylo::platform::KeyringPrompter g_prompter; // guarded by g_prompter_mu

// Returns a copy, so the lock is released before the function is called. A prompter that takes
// long, or itself calls set_keyring_prompter, then blocks nobody on the mutex.
pylo::platform::KeyringPrompter current_prompter() {
    std::lock_guard lock(g_prompter_mu);
    return g_prompter;
}

// The stand-in's answer in the form the prompt's caller expects: an empty value of its type.
GVariant* stand_in_prompt(SecretPrompt* prompt, const pylo::platform::KeyringPrompter& prompter,
                          const GVariantType* return_type, GError** error) {
    const std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(prompt));
    // A refusal becomes a cancelled error. keyring_unlock does not read that error; it looks at
    // what is still locked afterwards.
    if (!prompter(path)) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, "the user declined the keyring's prompt");
        return nullptr;
    }
    // Unlocking expects an array of object paths, so for the type "ao" the element type is "o" and
    // the result is an array of that type with no entries. The new variants are floating, and
    // ref_sink turns that into a full reference the caller owns.
    if (return_type && g_variant_type_is_array(return_type))
        return g_variant_ref_sink(g_variant_new_array(g_variant_type_element(return_type), nullptr, 0));
    return g_variant_ref_sink(g_variant_new_string(""));
}

// The choice is made anew for each prompt: a set prompter answers on this thread, otherwise the
// parent class shows the real prompt and gets all arguments unchanged.
GVariant* prompting_sync(SecretService* self, SecretPrompt* prompt, GCancellable* cancellable,
                         const GVariantType* return_type, GError** error) {
    if (auto prompter = current_prompter()) return stand_in_prompt(prompt, prompter, return_type, error);
    return SECRET_SERVICE_CLASS(pylo_prompting_service_parent_class)
        ->prompt_sync(self, prompt, cancellable, return_type, error);
}

void prompting_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type,
                     GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
    // Taken once and kept, so the test for a prompter and the later call use the same function
    // even if another thread replaces it in between.
    auto prompter = current_prompter();
    if (!prompter) {
        SECRET_SERVICE_CLASS(pylo_prompting_service_parent_class)
            ->prompt_async(self, prompt, return_type, cancellable, callback, user_data);
        return;
    }
    GTask* task = g_task_new(self, nullptr, callback, user_data);
    // Marks the task as made here. The parent's asynchronous prompt ends in the same finish
    // function, and the tag is what tells the two kinds of result apart.
    g_task_set_source_tag(task, reinterpret_cast<gpointer>(prompting_async));
    GError* error = nullptr;
    // The prompter is asked right here, before this function returns; only the delivery of its
    // answer waits for the main context.
    GVariant* result = stand_in_prompt(prompt, prompter, return_type, &error);
    // The task takes over the result together with the means to free it, so the variant is
    // released even if nobody ever collects it.
    if (result)
        g_task_return_pointer(task, result, reinterpret_cast<GDestroyNotify>(g_variant_unref));
    else
        g_task_return_error(task, error);
    g_object_unref(task);
}

// Goes by the task's tag and not by whether a prompter is set now. A prompter set or removed while
// a prompt was running therefore cannot send a result to the wrong finish function.
GVariant* prompting_finish(SecretService* self, GAsyncResult* result, GError** error) {
    if (g_task_is_valid(result, self) &&
        g_task_get_source_tag(G_TASK(result)) == reinterpret_cast<gpointer>(prompting_async))
        return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
    return SECRET_SERVICE_CLASS(pylo_prompting_service_parent_class)->prompt_finish(self, result, error);
}

} // namespace

// All three are replaced together because prompting_finish has to accept results of both
// prompting_async and the parent's version.
static void pylo_prompting_service_class_init(PyloPromptingServiceClass* klass) {
    SecretServiceClass* service = SECRET_SERVICE_CLASS(klass);
    service->prompt_sync = prompting_sync;
    service->prompt_async = prompting_async;
    service->prompt_finish = prompting_finish;
}

static void pylo_prompting_service_init(PyloPromptingService*) {}

namespace pylo::platform {

namespace {

constexpr const char* kSchemaName = "jol.pylo.desktop.ProtectionKey";
// Searched for but not written any more: attributes_of leaves it out, so only items labelled in
// the earlier way are found by it.
constexpr const char* kDataFolderAttribute = "data-folder";
constexpr const char* kSecretsIdAttribute = "secrets-id";
constexpr const char* kKeyIdAttribute = "key-id";
constexpr const char* kItemLabel = "Pylo Desktop Client: key of its saved sign-in and webhook";
constexpr const char* kServiceName = "org.freedesktop.secrets";
// GDBus takes its time-outs as an int of milliseconds. This bounds a single call, while Deadline
// bounds all calls of a request together.
constexpr int kCallTimeoutMs = static_cast<int>(std::chrono::milliseconds(kKeyringTimeout).count());

// Without the flag that ignores the name, libsecret matches the schema name too, as the attribute
// "xdg:schema". An item has to carry that attribute to be found, which is why attributes_of writes
// it by hand. The entry with a null name ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema s = {
        kSchemaName,
        SECRET_SCHEMA_NONE,
        {{kSecretsIdAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
         {kDataFolderAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
         {kKeyIdAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// Makes a deleter out of a C free function, so each GLib or libsecret result is released on every
// return path. The function is a template argument, so the pointer types carry no extra state.
template <typename T, void (*Free)(T*)>
struct GFree {
    void operator()(T* p) const {
        if (p) Free(p);
    }
};
// This and the next two wrap functions that take an untyped pointer, which would not match the
// typed signature GFree and its users ask for.
void unref_object(GObject* o) { g_object_unref(o); }
void free_value(SecretValue* v) { secret_value_unref(v); }
void free_string(gchar* s) { g_free(s); }
using ErrorPtr = std::unique_ptr<GError, GFree<GError, g_error_free>>;
using VariantPtr = std::unique_ptr<GVariant, GFree<GVariant, g_variant_unref>>;
using TablePtr = std::unique_ptr<GHashTable, GFree<GHashTable, g_hash_table_unref>>;
using ValuePtr = std::unique_ptr<SecretValue, GFree<SecretValue, free_value>>;
using StrvPtr = std::unique_ptr<gchar*, GFree<gchar*, g_strfreev>>;
using StringPtr = std::unique_ptr<gchar, GFree<gchar, free_string>>;

// Owns one reference to a GObject and gives it up at the end of the scope. It cannot be copied,
// since two owners would release the same reference twice.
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

// Cancels the calls of one request when the keyring takes longer than `limit` in all
// (kKeyringTimeout): a service that stopped answering holds nobody for longer.
class Deadline {
  public:
    // The watcher starts in the constructor's body, when the mutex, the condition variable and the
    // flag it uses all exist. A cancellable stays cancelled, so once the limit has passed, the
    // running call and every later one given it fail without a new wait.
    explicit Deadline(std::chrono::milliseconds limit = kKeyringTimeout) : cancellable_(g_cancellable_new()) {
        watcher_ = std::thread([this, limit] {
            std::unique_lock lock(mu_);
            if (!done_cv_.wait_for(lock, limit, [this] { return done_; }))
                g_cancellable_cancel(cancellable_);
        });
    }
    // Ends the watcher early instead of letting it sleep out the limit. The flag is set under the
    // mutex so the wake-up cannot be missed, and the join comes before the unref because the
    // watcher may still be using the cancellable.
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
    // Borrowed: valid only while the Deadline lives, so no call may keep it past that scope.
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
    // Has to be made before the proxies, since a GDBus proxy delivers its signals to the context
    // that is the thread's default when it is created.
    OwnContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    // Runs on the thread that made the object, after the proxies declared later in the same scope
    // are gone. The iteration does not block: it handles what is already pending and stops when
    // nothing is ready.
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

// The table frees its copy of the value but not the name, so the name has to outlive the table;
// the callers pass the constants above.
TablePtr one_attribute(const char* name, const std::string& value) {
    TablePtr attributes(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free));
    g_hash_table_insert(attributes.get(), const_cast<char*>(name), g_strdup(value.c_str()));
    return attributes;
}

// A call that failed: the time-out's cancel or the bus's own time-out is a service that does not
// answer; anything else is an answer (an error).
KeyringAnswer failed_call(const GError* error, GCancellable* cancellable) {
    // Asked before the error is looked at, because a call cut short by the Deadline may report its
    // end under another code, or with no error at all.
    if (g_cancellable_is_cancelled(cancellable)) return KeyringAnswer::NotAnswering;
    if (error && (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                  g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
                  g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                  g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                  g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT)))
        return KeyringAnswer::NotAnswering;
    return KeyringAnswer::Failed;
}

// Whether the Secret Service is registered on the session bus now; none when the bus itself
// cannot be reached. Unavailable when the bus does not answer.
KeyringAnswer service_registered(GCancellable* cancellable) {
    // Comes first so that GLib is not asked for a bus that the environment does not name, which
    // could make it try to launch one.
    if (!session_bus_named()) return KeyringAnswer::NoService;
    ErrorPtr error;
    GError* raw = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &raw);
    error.reset(raw);
    if (!bus) return g_cancellable_is_cancelled(cancellable) ? KeyringAnswer::NotAnswering : KeyringAnswer::NoService;
    ObjectPtr bus_ref(bus);
    raw = nullptr;
    // Asks the bus daemon itself and not the service, so the question starts nothing. A reply of
    // true gives Found, which here means only that the service is there, and false gives
    // NoService.
    VariantPtr reply(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "NameHasOwner",
                                                 g_variant_new("(s)", kServiceName), G_VARIANT_TYPE("(b)"),
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancellable, &raw));
    error.reset(raw);
    if (!reply) return failed_call(raw, cancellable);
    // The "b" format writes a gboolean, which is an int; the address of a C++ bool would be too
    // small for it.
    gboolean owned = FALSE;
    g_variant_get(reply.get(), "(b)", &owned);
    return owned ? KeyringAnswer::Found : KeyringAnswer::NoService;
}

// A service proxy that never prompts and never starts the service, its calls bounded; none
// (with the answer) when there is no service or it cannot be opened.
struct OpenedService {
    KeyringAnswer answer = KeyringAnswer::Failed;
    ObjectPtr service;
    SecretService* get() const { return reinterpret_cast<SecretService*>(service.object); }
};

// Fills its argument in place because ObjectPtr cannot be copied. The answer starts as the
// registration check's Found and is overwritten if a later step fails, so Found at the end means
// registered, opened and with a session.
void open_service(OpenedService& out, GCancellable* cancellable, KeyringPrompt prompt = KeyringPrompt::Never) {
    out.answer = service_registered(cancellable);
    if (out.answer != KeyringAnswer::Found) return;
    GError* raw = nullptr;
    const GType type =
        prompt == KeyringPrompt::Allowed ? pylo_prompting_service_get_type() : pylo_quiet_service_get_type();
    // Opens an instance of the given class, not libsecret's shared default proxy, so quiet and
    // prompting requests can run side by side without changing each other's behaviour.
    SecretService* service = secret_service_open_sync(type, nullptr, SECRET_SERVICE_NONE, cancellable, &raw);
    ErrorPtr error(raw);
    if (!service) {
        out.answer = failed_call(raw, cancellable);
        return;
    }
    out.service.object = G_OBJECT(service);
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(service), kCallTimeoutMs);
    raw = nullptr;
    // Secrets are passed within a session agreed with the service. Setting it up here makes a
    // failure show before any search or store begins.
    if (!secret_service_ensure_session_sync(service, cancellable, &raw)) {
        error.reset(raw);
        out.answer = failed_call(raw, cancellable);
    }
}

// The default collection's path (the alias "default"), empty when there is none.
KeyringAnswer default_collection(SecretService* service, GCancellable* cancellable, std::string& collection) {
    GDBusProxy* proxy = G_DBUS_PROXY(service);
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(g_dbus_proxy_get_connection(proxy), kServiceName,
                                                 "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                                 "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancellable, &raw));
    ErrorPtr error(raw);
    if (!reply) return failed_call(raw, cancellable);
    const gchar* path = nullptr;
    // The "&o" format lends a pointer into the reply, so the path is copied before the reply is
    // released.
    g_variant_get(reply.get(), "(&o)", &path);
    // The service answers "/" when the alias points nowhere. That is still Found with an empty
    // path, so callers have to test the string as well as the answer.
    collection = std::string_view(path) == "/" ? std::string() : std::string(path);
    return KeyringAnswer::Found;
}

// Whether the service has a default collection.
KeyringAnswer has_default_collection(SecretService* service, GCancellable* cancellable, bool& has) {
    std::string collection;
    const KeyringAnswer answer = default_collection(service, cancellable, collection);
    // Means something only together with Found: after a failed call the path is empty too, and
    // this gives false.
    has = !collection.empty();
    return answer;
}

// Takes a null-terminated list, or null, which gives an empty result. The strings are copied and
// the list stays with its owner. The order is that of plain text, so "/c/10" comes before "/c/9";
// what counts is that every process gets the same order.
std::vector<std::string> sorted_paths(gchar** paths) {
    std::vector<std::string> out;
    for (gchar** p = paths; p && *p; ++p)
        out.emplace_back(*p);
    std::sort(out.begin(), out.end());
    return out;
}

// Whether the collection or item at `path` is locked.
KeyringAnswer object_locked(SecretService* service, GCancellable* cancellable, const std::string& path,
                            const char* interface, bool& locked) {
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), kServiceName, path.c_str(),
        "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, "Locked"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancellable, &raw));
    ErrorPtr error(raw);
    if (!reply) return failed_call(raw, cancellable);
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    // Unpacking "(v)" gives a new reference to the inner value, which needs an owner of its own
    // besides the reply.
    VariantPtr value(inner);
    if (!g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) return KeyringAnswer::Failed;
    locked = g_variant_get_boolean(inner);
    return KeyringAnswer::Found;
}

// The locked places where the item can be: the default collection (where a new key goes) and
// every item of ours that the service lists as locked (their collections are unlocked with
// them). Other collections do not count: a locked second keyring neither hides our key nor keeps
// a new one from being stored.
KeyringAnswer locked_places(SecretService* service, GCancellable* cancellable, const KeyringItem& item,
                            std::vector<std::string>& locked) {
    // keyring_unlock passes the same list twice, so what the first look found must not remain in
    // the second.
    locked.clear();
    std::string collection;
    if (KeyringAnswer a = default_collection(service, cancellable, collection); a != KeyringAnswer::Found) return a;
    if (!collection.empty()) {
        bool is_locked = false;
        if (KeyringAnswer a = object_locked(service, cancellable, collection, "org.freedesktop.Secret.Collection",
                                            is_locked);
            a != KeyringAnswer::Found)
            return a;
        if (is_locked) locked.push_back(collection);
    }
    auto add_locked_items = [&](const char* name, const std::string& value) -> KeyringAnswer {
        // An item without this attribute value is not searched for, and that counts as success
        // with nothing to add.
        if (value.empty()) return KeyringAnswer::Found;
        TablePtr attributes = one_attribute(name, value);
        gchar** unlocked_raw = nullptr;
        gchar** locked_raw = nullptr;
        GError* raw = nullptr;
        if (!secret_service_search_for_dbus_paths_sync(service, schema(), attributes.get(), cancellable, &unlocked_raw,
                                                       &locked_raw, &raw)) {
            ErrorPtr error(raw);
            return failed_call(raw, cancellable);
        }
        StrvPtr unlocked_paths(unlocked_raw);
        StrvPtr locked_paths(locked_raw);
        // An item that matches both attributes turns up in both searches and is listed once. With
        // the collection "/c" locked and item "/c/1" matching twice, the result is "/c", "/c/1".
        for (std::string& path : sorted_paths(locked_raw))
            if (std::find(locked.begin(), locked.end(), path) == locked.end()) locked.push_back(std::move(path));
        return KeyringAnswer::Found;
    };
    if (KeyringAnswer a = add_locked_items(kSecretsIdAttribute, item.secrets_id); a != KeyringAnswer::Found) return a;
    return add_locked_items(kDataFolderAttribute, item.data_folder.string());
}

// The item's own "secrets-id" and "key-id" (each empty when it has none); best effort.
void read_item_attributes(SecretService* service, GCancellable* cancellable, KeyringLookup& out) {
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), kServiceName, out.path.c_str(),
        "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancellable, &raw));
    ErrorPtr error(raw);
    if (!reply) return;
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    VariantPtr value(inner);
    if (!g_variant_is_of_type(inner, G_VARIANT_TYPE("a{ss}"))) return;
    const gchar* secrets_id = nullptr;
    // The looked-up text belongs to the variant; the assignment copies it before the variant is
    // released.
    if (g_variant_lookup(inner, kSecretsIdAttribute, "&s", &secrets_id)) out.secrets_id = secrets_id;
    const gchar* key_id = nullptr;
    if (g_variant_lookup(inner, kKeyIdAttribute, "&s", &key_id)) out.key_id = key_id;
}

// Reads the item at `path` into `out` (Found), or the call's failure.
void read_item(SecretService* service, GCancellable* cancellable, const std::string& path, KeyringLookup& out) {
    GError* raw = nullptr;
    ValuePtr secret(secret_service_get_secret_for_dbus_path_sync(service, path.c_str(), cancellable, &raw));
    ErrorPtr error(raw);
    if (!secret) {
        out.answer = failed_call(raw, cancellable);
        return;
    }
    gsize size = 0;
    const gchar* bytes = secret_value_get(secret.get(), &size);
    // The size is given because a key is raw bytes and may contain zeros, at which a plain C
    // string would end.
    out.key.assign(bytes, size);
    out.path = path;
    out.answer = KeyringAnswer::Found;
    // Comes last, since it reads the item at the path that was set just above.
    read_item_attributes(service, cancellable, out);
}

// Searches one attribute: the answer, and the key when Found.
void search(SecretService* service, GCancellable* cancellable, const char* name, const std::string& value,
            KeyringLookup& out) {
    out.answer = KeyringAnswer::Failed;
    TablePtr attributes = one_attribute(name, value);
    gchar** unlocked_raw = nullptr;
    gchar** locked_raw = nullptr;
    GError* raw = nullptr;
    if (!secret_service_search_for_dbus_paths_sync(service, schema(), attributes.get(), cancellable, &unlocked_raw,
                                                   &locked_raw, &raw)) {
        ErrorPtr error(raw);
        out.answer = failed_call(raw, cancellable);
        return;
    }
    StrvPtr unlocked_paths(unlocked_raw);
    StrvPtr locked_paths(locked_raw);
    std::vector<std::string> unlocked = sorted_paths(unlocked_raw);
    std::vector<std::string> locked = sorted_paths(locked_raw);
    if (unlocked.empty()) {
        // An item of ours in a locked collection is unavailable, not gone.
        out.answer = locked.empty() ? KeyringAnswer::NotFound : KeyringAnswer::Locked;
        return;
    }
    // With two items (two stores that raced before one looked again), every reader takes the
    // first by path, locked ones included, so that none takes a key another does not.
    std::vector<std::string> all = unlocked;
    all.insert(all.end(), locked.begin(), locked.end());
    std::sort(all.begin(), all.end());
    // Example: with "/a" locked and "/b" unlocked, the first of all is "/a", so the answer is
    // Locked although "/b" could be read. With the two states swapped, "/a" is read and "/b" is
    // ignored.
    if (all.front() != unlocked.front()) {
        out.answer = KeyringAnswer::Locked;
        return;
    }
    read_item(service, cancellable, all.front(), out);
}

// One flag for each thread, false at its start. Nothing here sets it back, so a thread that opted
// out stays so until it ends.
thread_local bool t_never_wait = false;

} // namespace

// Keyring requests block for as long as their limits allow. The answer is therefore no on a thread
// that opted out, on the runtime's I/O thread, and on the thread that currently runs the default
// main context, whose loop would stand still meanwhile.
bool keyring_may_wait_here() {
    return !t_never_wait && !Runtime::on_io_thread() && !g_main_context_is_owner(g_main_context_default());
}

void never_wait_for_keyring_on_this_thread() { t_never_wait = true; }

bool session_bus_named() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A variable that is set decides alone, even when empty; the socket is looked for only when it
    // is unset. "unix:path=/run/user/1000/bus" gives true, "autolaunch:" gives false.
    if (address) {
        std::string_view a(address);
        return !a.empty() && !a.starts_with("autolaunch:");
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st {};
    // Checks only that a socket of that name exists and does not connect, so a bus that no longer
    // answers shows up later, in service_registered.
    return ::stat((std::filesystem::path(runtime) / "bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Tries the secrets id first and the data folder only after a clear NotFound. A locked or failed
// first search ends the lookup, so an older item is never taken while the proper one may merely be
// out of reach.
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
    // The starting value for the case that the secrets id is empty and the first search is
    // skipped; the folder search and the checks after it then still run.
    out.answer = KeyringAnswer::NotFound;
    if (!item.secrets_id.empty()) search(service.get(), cancellable, kSecretsIdAttribute, item.secrets_id, out);
    if (out.answer == KeyringAnswer::NotFound && !item.data_folder.empty()) {
        search(service.get(), cancellable, kDataFolderAttribute, item.data_folder.string(), out);
        // Tells the caller that only the folder led to this key. keyring_rekey_item can then give
        // the item at the returned path its present attributes.
        out.earlier = out.answer == KeyringAnswer::Found;
    }
    if (out.answer != KeyringAnswer::NotFound) return out;
    // No item of ours, locked or not: only a locked default collection keeps a new key out.
    std::string collection;
    out.answer = default_collection(service.get(), cancellable, collection);
    if (out.answer != KeyringAnswer::Found) return out;
    if (collection.empty()) {
        out.answer = KeyringAnswer::NoDefault;
        return out;
    }
    bool locked = false;
    out.answer = object_locked(service.get(), cancellable, collection, "org.freedesktop.Secret.Collection", locked);
    // A final NotFound therefore says more than that no item exists: there is a default collection
    // and it is unlocked, so a new key can be stored.
    if (out.answer == KeyringAnswer::Found) out.answer = locked ? KeyringAnswer::Locked : KeyringAnswer::NotFound;
    return out;
}

// Several items may carry the same key id, so each readable one is shown to the caller's test, in
// path order, until one is accepted. The test runs inside the request's time limit.
KeyringLookup keyring_find_key_by_id(const std::string& key_id,
                                     const std::function<bool(std::string_view key)>& is_it) {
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
    TablePtr attributes = one_attribute(kKeyIdAttribute, key_id);
    gchar** unlocked_raw = nullptr;
    gchar** locked_raw = nullptr;
    GError* raw = nullptr;
    if (!secret_service_search_for_dbus_paths_sync(service.get(), schema(), attributes.get(), cancellable,
                                                   &unlocked_raw, &locked_raw, &raw)) {
        ErrorPtr error(raw);
        out.answer = failed_call(raw, cancellable);
        return out;
    }
    StrvPtr unlocked_paths(unlocked_raw);
    StrvPtr locked_paths(locked_raw);
    for (const std::string& path : sorted_paths(unlocked_raw)) {
        KeyringLookup item;
        read_item(service.get(), cancellable, path, item);
        if (item.answer != KeyringAnswer::Found) {
            // A key that is not handed on is wiped, since freeing a string leaves its bytes in
            // memory. OPENSSL_cleanse is used because a plain memset just before the end of a
            // lifetime may be optimized away.
            OPENSSL_cleanse(item.key.data(), item.key.size());
            // A service that stopped answering would fail the remaining reads too, so the loop
            // ends here; an item that failed for another reason is passed over.
            if (item.answer == KeyringAnswer::NotAnswering) return item;
            continue;
        }
        if (is_it(item.key)) return item;
        OPENSSL_cleanse(item.key.data(), item.key.size());
    }
    // Reached when no readable item was accepted. A locked item with this id may still hold the
    // key, so that is reported as Locked and not as gone.
    out.answer = sorted_paths(locked_raw).empty() ? KeyringAnswer::NotFound : KeyringAnswer::Locked;
    return out;
}

namespace {

// The one place that decides how an item is labelled, for new items and relabelled ones alike. The
// key id is left out when empty. The result is floating: a caller either sinks it or puts it into
// another variant that does.
GVariant* attributes_of(const KeyringItem& item) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&builder, "{ss}", "xdg:schema", kSchemaName);
    g_variant_builder_add(&builder, "{ss}", kSecretsIdAttribute, item.secrets_id.c_str());
    if (!item.key_id.empty()) g_variant_builder_add(&builder, "{ss}", kKeyIdAttribute, item.key_id.c_str());
    return g_variant_builder_end(&builder);
}

} // namespace

KeyringAnswer keyring_store_key(const KeyringItem& item, std::string_view key) {
    OwnContext context;
    Deadline deadline;
    GCancellable* cancellable = deadline.cancellable();
    OpenedService service;
    open_service(service, cancellable);
    if (service.answer != KeyringAnswer::Found) return service.answer;
    // The item is created under the "default" alias, which leads nowhere without a default
    // collection; asking first gives that case its own answer.
    bool has_default = false;
    if (KeyringAnswer a = has_default_collection(service.get(), cancellable, has_default); a != KeyringAnswer::Found)
        return a;
    if (!has_default) return KeyringAnswer::NoDefault;

    // The keys are string literals and are not freed. The table holds a full reference to each
    // value, which is why both are sunk as they go in.
    TablePtr properties(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                              reinterpret_cast<GDestroyNotify>(g_variant_unref)));
    g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                        g_variant_ref_sink(g_variant_new_string(kItemLabel)));
    g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                        g_variant_ref_sink(attributes_of(item)));
    ValuePtr value(secret_value_new(key.data(), static_cast<gssize>(key.size()), "application/octet-stream"));
    GError* raw = nullptr;
    // Created without the replace flag, so the request does not ask for an existing item with the
    // same attributes to be overwritten. Two programs storing at once can leave two items, which
    // search settles by path.
    StringPtr path(secret_service_create_item_dbus_path_sync(service.get(), "/org/freedesktop/secrets/aliases/default",
                                                             properties.get(), value.get(), SECRET_ITEM_CREATE_NONE,
                                                             cancellable, &raw));
    ErrorPtr error(raw);
    if (path) return KeyringAnswer::Found;
    // A default collection locked meanwhile asks for a prompt, which is refused.
    if (raw && g_error_matches(raw, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED)) return KeyringAnswer::Locked;
    return failed_call(raw, cancellable);
}

// Sends the whole attribute map in one call and leaves the secret alone. The map has no data
// folder, so an item found by its folder is meant to be found by its secrets id from then on.
KeyringAnswer keyring_rekey_item(const std::string& path, const KeyringItem& item) {
    OwnContext context;
    Deadline deadline;
    GCancellable* cancellable = deadline.cancellable();
    OpenedService service;
    open_service(service, cancellable);
    if (service.answer != KeyringAnswer::Found) return service.answer;
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get())), kServiceName, path.c_str(),
        "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.freedesktop.Secret.Item", "Attributes", attributes_of(item)), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancellable, &raw));
    ErrorPtr error(raw);
    // The reply to a property set carries no value, so its mere presence is the success.
    return reply ? KeyringAnswer::Found : failed_call(raw, cancellable);
}

KeyringAnswer keyring_unlock(const KeyringItem& item, KeyringPrompt prompt) {
    OwnContext context;
    // The service is bounded as every request; only the user's answer to the prompt may take
    // longer.
    Deadline deadline;
    GCancellable* cancellable = deadline.cancellable();
    OpenedService service;
    open_service(service, cancellable, prompt);
    if (service.answer != KeyringAnswer::Found) return service.answer;
    std::vector<std::string> locked;
    // With nothing locked the request ends as Found without a prompt. Found says only that the
    // places are open, not that a key exists.
    if (KeyringAnswer a = locked_places(service.get(), cancellable, item, locked); a != KeyringAnswer::Found) return a;
    if (locked.empty()) return KeyringAnswer::Found;
    if (prompt == KeyringPrompt::Never) return KeyringAnswer::Locked;
    // Holds pointers into the strings of the locked list, closed by the null libsecret expects.
    // That list must not change until the unlock call has returned.
    std::vector<const gchar*> paths;
    for (const std::string& p : locked) paths.push_back(p.c_str());
    paths.push_back(nullptr);
    GError* raw = nullptr;
    gchar** unlocked_raw = nullptr;
    {
        // A limit of its own, so time the user spends on the prompt is not cut off by the
        // service's shorter bound. The inner scope ends its watcher as soon as the call returns.
        Deadline answered(kKeyringPromptTimeout);
        (void)secret_service_unlock_dbus_paths_sync(service.get(), paths.data(), answered.cancellable(), &unlocked_raw,
                                                    &raw);
    }
    StrvPtr unlocked(unlocked_raw);
    ErrorPtr error(raw);
    // The first Deadline has been running since before the prompt and may have cancelled by now,
    // so the second look needs a fresh one.
    Deadline after;
    // Success is judged by the state afterwards and not by the unlock call's result. A declined
    // prompt, a time-out or only some places unlocked all leave entries in the list and give
    // Locked.
    if (KeyringAnswer a = locked_places(service.get(), after.cancellable(), item, locked); a != KeyringAnswer::Found)
        return a;
    return locked.empty() ? KeyringAnswer::Found : KeyringAnswer::Locked;
}

// An empty function brings back the desktop's own prompter. A prompt already being answered keeps
// the copy it took, so the change applies from the next prompt on.
void set_keyring_prompter(KeyringPrompter prompter) {
    std::lock_guard lock(g_prompter_mu);
    g_prompter = std::move(prompter);
}

} // namespace pylo::platform
