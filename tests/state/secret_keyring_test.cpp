// The secrets' key in the desktop's keyring: a real GNOME Keyring on a session bus of its own
// (tests/state/with_keyring.sh, the ctest `secrets_keyring`); without that script these tests are
// skipped. Each ProjectPaths made here is one run of the program: its protection looks for the
// key once.

#include "platform/keyring.h"
#include "platform/protect.h"
#include "platform/runtime.h"
#include "state/log.h"
#include "state/secret_tasks.h"
#include "state/secrets.h"
#include "support/recording_app.h"
#include "support/sandbox.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>

namespace pylo {
namespace {

using testing::read_file;
using testing::RecordingApp;
using testing::Sandbox;

constexpr const char* kSchema = "jol.pylo.desktop.ProtectionKey";
constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr int kCallMs = 120'000;

const std::map<SecretKind, std::string> kValues = {
    {SecretKind::ApiToken, "access-token"},
    {SecretKind::RefreshToken, " refresh token "},
    {SecretKind::WorkerToken, "worker-token"},
    {SecretKind::DiscordWebhook, "https://discord.com/api/webhooks/1/t"},
};

bool name_owned(const char* name) {
    if (!platform::session_bus_named()) return false;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr,
                                                  nullptr);
    g_object_unref(bus);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// One call to the keyring on the test's own connection; fails the test when the call fails.
GVariant* keyring_call(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                       GVariant* args, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, kSecrets, path, interface, method, args,
                                                  G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, kCallMs,
                                                  nullptr, &error);
    if (!reply) {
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

    // Object paths of our items (for one data folder, or all), unlocked and locked alike.
    std::vector<std::string> items(const std::filesystem::path* data_folder = nullptr) {
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attributes, "{ss}", "xdg:schema", kSchema);
        if (data_folder) g_variant_builder_add(&attributes, "{ss}", "data-folder", data_folder->c_str());
        GVariant* reply = keyring_call(bus_, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                       "SearchItems", g_variant_new("(a{ss})", &attributes), "(aoao)");
        std::vector<std::string> paths;
        if (!reply) return paths;
        GVariantIter *unlocked = nullptr, *locked = nullptr;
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
        g_variant_get(reply, "(v)", &value);
        std::string text = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        g_variant_unref(reply);
        return text;
    }

    // As the user does in Seahorse: the item goes.
    void delete_item(const std::string& item) {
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
        const gchar* paths[] = {collection.c_str(), nullptr};
        if (GVariant* reply = keyring_call(bus_, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                                           g_variant_new("(^ao)", paths), "(aoo)"))
            g_variant_unref(reply);
    }

    // As signing in to the desktop does: the login keyring unlocked with the user's password.
    void unlock() {
        const char* password = std::getenv("PYLO_TEST_KEYRING_PASSWORD");
        ASSERT_NE(password, nullptr);
        GVariant* opened = keyring_call(bus_, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                        "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")),
                                        "(vo)");
        ASSERT_NE(opened, nullptr);
        GVariant* output = nullptr;
        const gchar* session = nullptr;
        g_variant_get(opened, "(v&o)", &output, &session);
        GVariant* secret = g_variant_new(
            "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1), "text/plain");
        const std::string collection = login_collection();
        if (GVariant* reply = keyring_call(bus_, "/org/freedesktop/secrets",
                                           "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                           "UnlockWithMasterPassword",
                                           g_variant_new("(o@(oayays))", collection.c_str(), secret), "()"))
            g_variant_unref(reply);
        g_variant_unref(output);
        g_variant_unref(opened);
    }

    bool locked() {
        const std::string collection = login_collection();
        GVariant* reply = keyring_call(bus_, collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                       g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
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

class SecretKeyringTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("PYLO_TEST_KEYRING")) GTEST_SKIP() << "needs a keyring: run through tests/state/with_keyring.sh";
        ASSERT_TRUE(name_owned(kSecrets));
        (void)take_undecryptable_secret_notices();
    }
    void TearDown() override {
        if (std::getenv("PYLO_TEST_KEYRING") && keyring.locked()) keyring.unlock();
    }

    // One run of the program on the sandbox's folders (or another home's).
    ProjectPaths run(const std::string& home = "home") const {
        return project_paths_under(box.path(home + "/.config"), box.path(home + "/.local/share"));
    }
    void write_all(const ProjectPaths& paths) {
        for (const auto& [kind, value] : kValues) ASSERT_TRUE(write_secret(paths, kind, value).ok()) << secret_name(kind);
    }
    void expect_all(const ProjectPaths& paths) {
        for (const auto& [kind, value] : kValues) {
            auto back = read_secret(paths, kind);
            ASSERT_TRUE(back.ok()) << back.error().display();
            EXPECT_EQ(*back, std::optional<std::string>(value)) << secret_name(kind);
        }
    }
    // A run without any keyring: what a copy of the folders in another home has.
    ProjectPaths run_without_keyring(const std::string& home) {
        box.set_env("DBUS_SESSION_BUS_ADDRESS", "");
        ProjectPaths paths = run(home);
        EXPECT_EQ(paths.protection->open(), platform::ProtectionKeyPlace::KeyFile);
        return paths;
    }
    std::map<SecretKind, std::string> blobs(const ProjectPaths& paths) {
        std::map<SecretKind, std::string> out;
        for (const auto& [kind, value] : kValues) out[kind] = read_file(secret_file(paths, kind));
        return out;
    }
    bool any_key_file() const {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(box.root()))
            if (entry.path().filename() == "protection.key") return true;
        return false;
    }

    Sandbox box;
    KeyringPeer keyring;
};

TEST_F(SecretKeyringTest, SecretsRoundTripUnderTheKeyringsKeyAndACopiedConfigOpensNothing) {
    {
        ProjectPaths first = run();
        write_all(first);
        expect_all(first);
        EXPECT_EQ(first.protection->place(), platform::ProtectionKeyPlace::Keyring);
    }
    EXPECT_FALSE(any_key_file());
    const ProjectPaths paths = run();
    const std::vector<std::string> items = keyring.items(&paths.data_dir);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(keyring.label(items[0]), "Pylo Desktop Client: key of its saved sign-in and webhook");
    expect_all(paths); // the next start

    // The config and data folders copied into a home without the keyring open nothing.
    std::filesystem::copy(box.path("home"), box.path("copy"), std::filesystem::copy_options::recursive);
    const ProjectPaths copied = run_without_keyring("copy");
    for (const auto& [kind, value] : kValues) {
        auto back = read_secret(copied, kind);
        ASSERT_TRUE(back.ok()) << back.error().display();
        EXPECT_FALSE(back->has_value()) << secret_name(kind);
    }
    EXPECT_EQ(take_undecryptable_secret_notices().size(), kValues.size());
}

TEST_F(SecretKeyringTest, ADataFolderOfItsOwnHasAKeyOfItsOwn) {
    const ProjectPaths paths = run();
    write_all(paths);
    // The same config folder beside another data folder finds no key and makes its own.
    ProjectPaths other = project_paths_under(box.path("home/.config"), box.path("other/.local/share"));
    auto back = read_secret(other, SecretKind::ApiToken);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_FALSE(back->has_value());
    ASSERT_TRUE(write_secret(other, SecretKind::WorkerToken, "theirs").ok());
    EXPECT_EQ(keyring.items(&paths.data_dir).size(), 1u);
    EXPECT_EQ(keyring.items(&other.data_dir).size(), 1u);
    EXPECT_EQ(*read_secret(run(), SecretKind::ApiToken), std::optional<std::string>("access-token"));
    (void)take_undecryptable_secret_notices();
}

// The key file of a run without the keyring, moved at the first read: intact, or with a copy
// already stored in the keyring by a run killed before it removed the file.
TEST_F(SecretKeyringTest, AKeyFileMovesIntoTheKeyringAndAMoveCutShortLosesNothing) {
    for (const bool killed_after_store : {false, true}) {
        SCOPED_TRACE(killed_after_store ? "killed between store and removal" : "first move");
        const std::string home = killed_after_store ? "killed" : "moved";
        {
            Sandbox env; // the run without a keyring ends with its environment
            env.set_env("DBUS_SESSION_BUS_ADDRESS", "");
            write_all(run(home));
        }
        const ProjectPaths before = run(home);
        const std::filesystem::path key_file = protection_key_file(before);
        const std::string key = read_file(key_file);
        ASSERT_EQ(key.size(), 32u);
        if (killed_after_store) {
            ASSERT_EQ(platform::keyring_store_key(platform::KeyringItem{before.data_dir}, key),
                      platform::KeyringAnswer::Found);
            ASSERT_TRUE(std::filesystem::exists(key_file));
        }
        const auto stored = blobs(before);

        const ProjectPaths paths = run(home);
        expect_all(paths);
        EXPECT_FALSE(std::filesystem::exists(key_file));
        ASSERT_EQ(keyring.items(&paths.data_dir).size(), 1u);
        platform::KeyringLookup found = platform::keyring_find_key(platform::KeyringItem{paths.data_dir});
        ASSERT_EQ(found.answer, platform::KeyringAnswer::Found);
        EXPECT_EQ(found.key, key);
        EXPECT_EQ(blobs(paths), stored);
        expect_all(run(home));
    }
}

TEST_F(SecretKeyringTest, ALockedKeyringChangesNothingAndOpensOnceUnlocked) {
    {
        const ProjectPaths first = run();
        write_all(first);
        keyring.lock();
        ASSERT_TRUE(keyring.locked());
        expect_all(first); // the key read once stays for the rest of the run
    }
    const ProjectPaths paths = run();
    const auto stored = blobs(paths);
    const platform::ProtectionKeyPlace place = paths.protection->open();
    EXPECT_EQ(place, platform::ProtectionKeyPlace::KeyringUnavailable);
    EXPECT_EQ(secret_protection_text(place),
              "Secrets are protected by a key in the desktop keyring, which is locked or not answering: unlock "
              "the desktop keyring; the secrets are read again at their next use");
    const std::string expected =
        "the desktop keyring that protects Pylo's secrets is locked or not answering: unlock the desktop keyring "
        "(sign in to the desktop again, or open Passwords and Keys), then try again";
    for (const auto& [kind, value] : kValues) {
        auto back = read_secret(paths, kind);
        ASSERT_FALSE(back.ok()) << secret_name(kind);
        EXPECT_TRUE(back.error().has(AppError::Kind::Config, AppError::Code::KeyringUnavailable));
        EXPECT_EQ(back.error().message(), expected);
        Status written = write_secret(paths, kind, "new value");
        ASSERT_FALSE(written.ok());
        EXPECT_TRUE(written.error().has(AppError::Kind::Config, AppError::Code::KeyringUnavailable));
        // What only shows whether it is there still shows it.
        auto stored_flag = secret_stored(paths, kind);
        ASSERT_TRUE(stored_flag.ok());
        EXPECT_TRUE(*stored_flag);
    }
    // A first run while the keyring is locked makes no key either.
    const ProjectPaths fresh = run("fresh");
    Status first_write = write_secret(fresh, SecretKind::ApiToken, "value");
    ASSERT_FALSE(first_write.ok());
    EXPECT_TRUE(first_write.error().has(AppError::Kind::Config, AppError::Code::KeyringUnavailable));
    EXPECT_FALSE(std::filesystem::exists(secret_file(fresh, SecretKind::ApiToken)));

    EXPECT_TRUE(keyring.locked()) << "nothing unlocked the keyring";
    EXPECT_EQ(blobs(paths), stored);
    EXPECT_FALSE(any_key_file());
    EXPECT_EQ(keyring.items(&paths.data_dir).size(), 1u);
    EXPECT_TRUE(keyring.items(&fresh.data_dir).empty());
    EXPECT_TRUE(take_undecryptable_secret_notices().empty());

    keyring.unlock();
    ASSERT_FALSE(keyring.locked());
    expect_all(paths); // the same run asks again
    EXPECT_EQ(paths.protection->place(), platform::ProtectionKeyPlace::Keyring);
}

TEST_F(SecretKeyringTest, ADeletedItemIsALostKey) {
    write_all(run());
    const ProjectPaths paths = run();
    for (const std::string& item : keyring.items(&paths.data_dir)) keyring.delete_item(item);
    ASSERT_TRUE(keyring.items(&paths.data_dir).empty());
    const auto stored = blobs(paths);

    for (const auto& [kind, value] : kValues) {
        auto back = read_secret(paths, kind);
        ASSERT_TRUE(back.ok()) << back.error().display();
        EXPECT_FALSE(back->has_value()) << secret_name(kind);
    }
    EXPECT_EQ(take_undecryptable_secret_notices().size(), kValues.size());
    EXPECT_EQ(blobs(paths), stored);
    // The next sign-in stores its tokens under a new key.
    ASSERT_TRUE(write_secret(paths, SecretKind::ApiToken, "after sign-in").ok());
    EXPECT_EQ(keyring.items(&paths.data_dir).size(), 1u);
    EXPECT_EQ(*read_secret(run(), SecretKind::ApiToken), std::optional<std::string>("after sign-in"));
    EXPECT_FALSE(any_key_file());
}

// Outside the keyring's script: no session bus at all (the normal test run), or one without a
// Secret Service (the ctest `secrets_bus_without_keyring`), where D-Bus could start one.
TEST(SecretProtectionWithoutKeyring, TheKeyFileProtectsAndTheStartSaysSo) {
    if (name_owned(kSecrets)) GTEST_SKIP() << "a Secret Service runs on this session bus";
    Sandbox box;
    RecordingApp app(box);
    auto runtime = Runtime::create(1, 1).value();
    block_on(*runtime, open_secret_protection(app));
    const std::vector<std::string> lines = app.log_messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Secrets are protected by the key file in the config folder: no desktop keyring (Secret "
                        "Service) runs on the session bus");
    ASSERT_TRUE(write_secret(app.state(), SecretKind::ApiToken, "token").ok());
    EXPECT_TRUE(std::filesystem::exists(protection_key_file(app.state().paths)));
    EXPECT_EQ(*read_secret(app.state(), SecretKind::ApiToken), std::optional<std::string>("token"));
    EXPECT_FALSE(name_owned(kSecrets)) << "no Secret Service was started for us";
}

} // namespace
} // namespace pylo
