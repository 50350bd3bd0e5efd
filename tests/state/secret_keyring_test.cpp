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
#include "support/keyring_peer.h"
#include "support/recording_app.h"
#include "support/sandbox.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
// A failing random source stands in for a block that cannot be sealed again.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <thread>

namespace pylo {
namespace {

using testing::KeyringPeer;
using testing::name_owned;
using testing::read_file;
using testing::RecordingApp;
using testing::Sandbox;
using testing::SilentSecretService;
using testing::write_keyring_blocks;

constexpr const char* kSecrets = testing::kSecretsName;

const std::map<SecretKind, std::string> kValues = {
    {SecretKind::ApiToken, "access-token"},
    {SecretKind::RefreshToken, " refresh token "},
    {SecretKind::WorkerToken, "worker-token"},
    {SecretKind::DiscordWebhook, "https://discord.com/api/webhooks/1/t"},
};

// The identifier beside the secrets that names their keyring item; empty when none was made.
std::string secrets_id(const ProjectPaths& paths) {
    std::error_code ec;
    if (!std::filesystem::exists(paths.protection->secrets_id_file(), ec)) return {};
    std::string id = read_file(paths.protection->secrets_id_file());
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
}

void expect_unavailable(const ProjectPaths& paths, SecretKind kind, AppError::Code code) {
    auto back = read_secret(paths, kind);
    ASSERT_FALSE(back.ok()) << secret_name(kind) << " read";
    EXPECT_TRUE(back.error().has(AppError::Kind::Config, code)) << back.error().display();
}

class SecretKeyringTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("PYLO_TEST_KEYRING") || std::getenv("PYLO_TEST_KEYRING_NO_LOGIN"))
            GTEST_SKIP() << "needs a keyring: run through tests/state/with_keyring.sh";
        ASSERT_TRUE(name_owned(kSecrets));
        (void)take_undecryptable_secret_notices();
    }
    void TearDown() override {
        platform::set_keyring_prompter(nullptr);
        if (std::getenv("PYLO_TEST_KEYRING") && !std::getenv("PYLO_TEST_KEYRING_NO_LOGIN") && keyring.locked())
            keyring.unlock();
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
    std::vector<std::string> items_of(const ProjectPaths& paths) { return keyring.items("secrets-id", secrets_id(paths)); }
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

TEST_F(SecretKeyringTest, SecretsRoundTripUnderTheKeyringsKeyAndACopiedConfigLosesNothing) {
    {
        ProjectPaths first = run();
        write_all(first);
        expect_all(first);
        EXPECT_EQ(first.protection->place(), platform::ProtectionKeyPlace::Keyring);
    }
    EXPECT_FALSE(any_key_file());
    const ProjectPaths paths = run();
    ASSERT_EQ(secrets_id(paths).size(), 32u);
    const std::vector<std::string> items = items_of(paths);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(keyring.label(items[0]), "Pylo Desktop Client: key of its saved sign-in and webhook");
    expect_all(paths); // the next start

    // The config and data folders copied into a home without the keyring open nothing, and
    // call nothing lost: the keyring that holds their key is not running there.
    std::filesystem::copy(box.path("home"), box.path("copy"), std::filesystem::copy_options::recursive);
    box.set_env("DBUS_SESSION_BUS_ADDRESS", "");
    const ProjectPaths copied = run("copy");
    EXPECT_EQ(copied.protection->open(), platform::ProtectionKeyPlace::KeyFile);
    for (const auto& [kind, value] : kValues) expect_unavailable(copied, kind, AppError::Code::KeyringNotRunning);
    const std::optional<AppError> why = secrets_unavailable(copied);
    ASSERT_TRUE(why);
    EXPECT_TRUE(why->message().starts_with("the desktop keyring that holds Pylo's key is not running: "))
        << why->message();
    EXPECT_TRUE(take_undecryptable_secret_notices().empty());
    EXPECT_EQ(blobs(copied), blobs(paths));
}

// The item is paired with the secrets by the identifier beside them: another data folder (a
// changed XDG_DATA_HOME, home reached by another path) finds the same key; an earlier version's
// item, found by its data folder's path, is given the identifier.
TEST_F(SecretKeyringTest, AMovedDataFolderKeepsTheKeyAndAnEarlierItemIsRekeyed) {
    write_all(run());
    {
        ProjectPaths moved = project_paths_under(box.path("home/.config"), box.path("elsewhere/.local/share"));
        expect_all(moved);
        ASSERT_TRUE(write_secret(moved, SecretKind::WorkerToken, "worker-token").ok());
    }
    const ProjectPaths paths = run();
    ASSERT_EQ(items_of(paths).size(), 1u) << "no second key was made";

    // As an earlier version left it: the item names the data folder, no identifier is beside
    // the secrets.
    const std::string item = items_of(paths).front();
    keyring.make_earlier_item(item, paths.data_dir);
    std::filesystem::remove(paths.protection->secrets_id_file());
    ASSERT_TRUE(keyring.items("secrets-id", "").empty());
    const ProjectPaths upgraded = run();
    expect_all(upgraded);
    const std::string id = secrets_id(upgraded);
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(keyring.items("secrets-id", id), std::vector<std::string>{item});
    expect_all(project_paths_under(box.path("home/.config"), box.path("third/.local/share")));
    EXPECT_TRUE(take_undecryptable_secret_notices().empty());
}

// The key file of a run without the keyring, moved at the next start with the keyring: intact, or
// with a copy already stored in the keyring by a run killed before it removed the file.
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
            testing::write_file(before.protection->secrets_id_file(), "0123456789abcdef0123456789abcdef\n");
            ASSERT_EQ(platform::keyring_store_key(platform::KeyringItem{secrets_id(before), {}, {}}, key),
                      platform::KeyringAnswer::Found);
            ASSERT_TRUE(std::filesystem::exists(key_file));
        }
        const auto stored = blobs(before);

        const ProjectPaths paths = run(home);
        EXPECT_EQ(paths.protection->open(), platform::ProtectionKeyPlace::Keyring);
        expect_all(paths);
        EXPECT_FALSE(std::filesystem::exists(key_file));
        ASSERT_EQ(items_of(paths).size(), 1u);
        platform::KeyringLookup found = platform::keyring_find_key(platform::KeyringItem{secrets_id(paths), {}, {}});
        ASSERT_EQ(found.answer, platform::KeyringAnswer::Found);
        EXPECT_EQ(found.key, key);
        // Each block now names the keyring as its key's place ('K', hex 4b), under the same key.
        const auto moved = blobs(paths);
        for (const auto& [kind, blob] : stored) {
            ASSERT_GE(moved.at(kind).size(), 28u);
            EXPECT_EQ(blob.substr(10, 2), "46") << secret_name(kind);
            EXPECT_EQ(moved.at(kind).substr(10, 2), "4b") << secret_name(kind);
            EXPECT_EQ(moved.at(kind).substr(12, 16), blob.substr(12, 16)) << secret_name(kind);
        }
        expect_all(run(home));
    }
}

// The key file's blocks move under the keyring's key while the store's writers run: each writer
// starts while the move holds a block it has read and not yet written back.
TEST_F(SecretKeyringTest, TheMoveOfTheKeyFilesBlocksUndoesNoWriteAndKeepsABlockItCannotSealAgain) {
    using During = std::function<std::optional<std::string>(std::string_view, const platform::BlockRewrap&)>;
    // A run without the keyring leaves the secrets under a key file; the next run, with the
    // keyring, moves them, and `during` meets its `at`-th block (in the order ApiToken,
    // RefreshToken, WorkerToken, DiscordWebhook) between the block's read and its write.
    auto moving = [&](const std::string& home, int at, During during) {
        {
            Sandbox env;
            env.set_env("DBUS_SESSION_BUS_ADDRESS", "");
            write_all(run(home));
        }
        ProjectPaths paths = run(home);
        EXPECT_TRUE(std::filesystem::exists(protection_key_file(paths)));
        const ProjectPaths folders = paths;
        paths.protection = std::make_shared<platform::UserProtection>(
            protection_key_file(paths), paths.data_dir,
            [folders, at, during](const platform::BlockRewrap& rewrap, const std::function<void()>& done) {
                int seen = 0;
                return rewrite_secret_blocks(
                    folders, [&](std::string_view block) { return ++seen == at ? during(block, rewrap) : rewrap(block); },
                    done);
            });
        return paths;
    };
    const ProjectPaths* current = nullptr; // the run whose move is under way
    std::future<Status> writer;
    auto with_writer = [&](std::function<Status(const ProjectPaths&)> write) -> During {
        return [&, write](std::string_view block, const platform::BlockRewrap& rewrap) {
            writer = std::async(std::launch::async, [&current, write] { return write(*current); });
            // Time for the writer to end before the block is written back, as it could if the
            // two did not exclude each other; kept apart, it waits for the move's write.
            (void)writer.wait_for(std::chrono::seconds(2));
            return rewrap(block);
        };
    };
    auto expect_others = [&](const ProjectPaths& paths, SecretKind changed) {
        for (const auto& [kind, value] : kValues) {
            if (kind == changed) continue;
            auto back = read_secret(paths, kind);
            ASSERT_TRUE(back.ok()) << back.error().display();
            EXPECT_EQ(*back, std::optional<std::string>(value)) << secret_name(kind);
        }
    };

    {
        SCOPED_TRACE("a token refreshed during the move");
        const ProjectPaths paths = moving("refreshed", 1, with_writer([](const ProjectPaths& p) {
                                              return write_secret(p, SecretKind::ApiToken, "refreshed-token");
                                          }));
        current = &paths;
        EXPECT_EQ(paths.protection->open(), platform::ProtectionKeyPlace::Keyring);
        ASSERT_TRUE(writer.valid());
        EXPECT_TRUE(writer.get().ok());
        EXPECT_FALSE(std::filesystem::exists(protection_key_file(paths)));
        EXPECT_EQ(*read_secret(run("refreshed"), SecretKind::ApiToken), std::optional<std::string>("refreshed-token"));
        expect_others(run("refreshed"), SecretKind::ApiToken);
    }
    {
        SCOPED_TRACE("a worker token deleted during the move");
        const ProjectPaths paths = moving("deleted", 3, with_writer([](const ProjectPaths& p) {
                                              return delete_secret(p, SecretKind::WorkerToken);
                                          }));
        current = &paths;
        EXPECT_EQ(paths.protection->open(), platform::ProtectionKeyPlace::Keyring);
        ASSERT_TRUE(writer.valid());
        EXPECT_TRUE(writer.get().ok());
        EXPECT_FALSE(std::filesystem::exists(secret_file(paths, SecretKind::WorkerToken)));
        EXPECT_EQ(*read_secret(run("deleted"), SecretKind::WorkerToken), std::nullopt);
        expect_others(run("deleted"), SecretKind::WorkerToken);
    }
    {
        SCOPED_TRACE("a token sealed under the key file while the move passes it");
        // A writer whose protection found no keyring (as another process might): it seals under
        // the key file, which the move retires before the writer's block is in place.
        ProjectPaths beside = run("sealed");
        {
            Sandbox env;
            env.set_env("DBUS_SESSION_BUS_ADDRESS", "");
            write_all(run("sealed"));
            ASSERT_EQ(beside.protection->open(), platform::ProtectionKeyPlace::KeyFile);
        }
        const ProjectPaths paths = moving("sealed", 1, with_writer([&beside](const ProjectPaths&) {
                                              return write_secret(beside, SecretKind::ApiToken, "sealed-meanwhile");
                                          }));
        current = &paths;
        EXPECT_EQ(paths.protection->open(), platform::ProtectionKeyPlace::Keyring);
        ASSERT_TRUE(writer.valid());
        EXPECT_TRUE(writer.get().ok());
        EXPECT_EQ(*read_secret(run("sealed"), SecretKind::ApiToken), std::optional<std::string>("sealed-meanwhile"));
        expect_others(run("sealed"), SecretKind::ApiToken);
    }
    {
        SCOPED_TRACE("a block that cannot be sealed again");
        auto unsealable = [](std::string_view block, const platform::BlockRewrap& rewrap) {
            RAND_METHOD failing{};
            failing.bytes = [](unsigned char*, int) { return 0; };
            const RAND_METHOD* before = RAND_get_rand_method();
            RAND_set_rand_method(&failing);
            std::optional<std::string> again = rewrap(block);
            RAND_set_rand_method(before);
            EXPECT_FALSE(again);
            return again;
        };
        const ProjectPaths paths = moving("unsealed", 2, unsealable);
        EXPECT_EQ(paths.protection->open(), platform::ProtectionKeyPlace::Keyring);
        EXPECT_TRUE(std::filesystem::exists(protection_key_file(paths))) << "the key file stays for its block";
        EXPECT_EQ(read_file(secret_file(paths, SecretKind::RefreshToken)).substr(10, 2), "46");
        expect_all(paths);
        // The next run moves what is left, and only then lets the key file go.
        const ProjectPaths next = run("unsealed");
        EXPECT_EQ(next.protection->open(), platform::ProtectionKeyPlace::Keyring);
        EXPECT_FALSE(std::filesystem::exists(protection_key_file(next)));
        EXPECT_EQ(read_file(secret_file(next, SecretKind::RefreshToken)).substr(10, 2), "4b");
        expect_all(run("unsealed"));
    }
    EXPECT_TRUE(take_undecryptable_secret_notices().empty());
}

// The identifier beside the secrets lost (removed, emptied, cut, or naming no item, as a config
// folder restored from another backup): the item is the one whose key the blocks name, and the
// identifier is written again; no second key is made. An item made before items named their
// key is named at its first run.
TEST_F(SecretKeyringTest, ALostSecretsIdFindsTheKeyTheBlocksName) {
    write_all(run());
    const ProjectPaths first = run();
    const std::string id = secrets_id(first);
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(items_of(first).size(), 1u);
    const std::string item = items_of(first).front();
    // As items were stored until now: found by the identifier alone.
    ASSERT_EQ(platform::keyring_rekey_item(item, platform::KeyringItem{id, {}, {}}), platform::KeyringAnswer::Found);
    expect_all(run());
    const std::size_t items_before = keyring.items().size();

    const std::filesystem::path id_file = first.protection->secrets_id_file();
    const std::pair<const char*, std::function<void()>> losses[] = {
        {"removed", [&] { std::filesystem::remove(id_file); }},
        {"emptied", [&] { pylo::testing::write_file(id_file, ""); }},
        {"cut", [&] { pylo::testing::write_file(id_file, id.substr(0, 13)); }},
        {"another", [&] { pylo::testing::write_file(id_file, std::string(32, 'a') + "\n"); }},
    };
    for (const auto& [name, lose] : losses) {
        SCOPED_TRACE(name);
        lose();
        const ProjectPaths again = run();
        expect_all(again);
        EXPECT_EQ(secrets_id(again), id);
        ASSERT_TRUE(write_secret(again, SecretKind::WorkerToken, "worker-token").ok());
        EXPECT_EQ(keyring.items().size(), items_before) << "no second key was made";
        EXPECT_EQ(keyring.items("secrets-id", id), std::vector<std::string>{item});
    }
    EXPECT_TRUE(take_undecryptable_secret_notices().empty());
}

// Locked: nothing asks at start or on a read; the user's own action shows the keyring's prompt
// (here a stand-in prompter, which the daemon cannot show without a display), and a declined
// prompt changes nothing.
TEST_F(SecretKeyringTest, ALockedKeyringChangesNothingUntilTheUserUnlocksIt) {
    std::atomic<int> prompts{0};
    std::atomic<bool> accept{false};
    platform::set_keyring_prompter([&](const std::string&) {
        ++prompts;
        if (accept) keyring.unlock();
        return accept.load();
    });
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
    EXPECT_EQ(place, platform::ProtectionKeyPlace::KeyringLocked);
    EXPECT_EQ(secret_protection_text(place),
              "Secrets are protected by a key in the desktop keyring, which is locked: Unlock, Login or saving the "
              "webhook asks to unlock it; the secrets are read again at their next use");
    for (const auto& [kind, value] : kValues) {
        expect_unavailable(paths, kind, AppError::Code::KeyringLocked);
        Status written = write_secret(paths, kind, "new value");
        ASSERT_FALSE(written.ok());
        EXPECT_TRUE(written.error().has(AppError::Kind::Config, AppError::Code::KeyringLocked));
        EXPECT_TRUE(written.error().message().starts_with("the desktop keyring that holds Pylo's key is locked: "));
        // What only shows whether it is there still shows it, and why it cannot be used now.
        auto stored_flag = secret_stored(paths, kind);
        ASSERT_TRUE(stored_flag.ok());
        EXPECT_TRUE(*stored_flag);
        auto presence = secret_presence(paths, kind);
        ASSERT_TRUE(presence.ok());
        ASSERT_TRUE(presence->unavailable);
        EXPECT_EQ(presence->unavailable->code(), AppError::Code::KeyringLocked);
    }
    // A first run while the keyring is locked makes no key either.
    const ProjectPaths fresh = run("fresh");
    Status first_write = write_secret(fresh, SecretKind::ApiToken, "value");
    ASSERT_FALSE(first_write.ok());
    EXPECT_TRUE(first_write.error().has(AppError::Kind::Config, AppError::Code::KeyringLocked));
    EXPECT_FALSE(std::filesystem::exists(secret_file(fresh, SecretKind::ApiToken)));
    EXPECT_EQ(prompts, 0) << "nothing but the user's action prompts";

    // The user's Login, declined at the prompt.
    EXPECT_EQ(paths.protection->open(platform::KeyringPrompt::Allowed), platform::ProtectionKeyPlace::KeyringLocked);
    EXPECT_EQ(prompts, 1);
    EXPECT_TRUE(keyring.locked()) << "nothing unlocked the keyring";
    EXPECT_EQ(blobs(paths), stored);
    EXPECT_FALSE(any_key_file());
    EXPECT_EQ(items_of(paths).size(), 1u);
    EXPECT_TRUE(secrets_id(fresh).empty() || items_of(fresh).empty());
    EXPECT_TRUE(take_undecryptable_secret_notices().empty());

    // Accepted: the keyring is unlocked, the stored secrets open and the sign-in is stored.
    accept = true;
    EXPECT_EQ(paths.protection->open(platform::KeyringPrompt::Allowed), platform::ProtectionKeyPlace::Keyring);
    EXPECT_EQ(prompts, 2);
    EXPECT_FALSE(keyring.locked());
    expect_all(paths);
    ASSERT_TRUE(write_secret(paths, SecretKind::ApiToken, "after unlock").ok());
    EXPECT_EQ(*read_secret(run(), SecretKind::ApiToken), std::optional<std::string>("after unlock"));
}

// A second keyring, locked, beside the unlocked login keyring: it neither hides a key nor keeps
// a new one out, and the user's action does not prompt for it.
TEST_F(SecretKeyringTest, ALockedSecondKeyringNeitherBlocksNorPrompts) {
    std::atomic<int> prompts{0};
    std::atomic<bool> accept{false};
    platform::set_keyring_prompter([&](const std::string&) {
        ++prompts;
        if (accept) keyring.unlock(); // the login keyring's password, as the user would give it
        return accept.load();
    });
    const std::string other = keyring.make_locked_keyring("Default keyring");
    ASSERT_FALSE(other.empty());
    ASSERT_TRUE(keyring.locked(other));
    ASSERT_FALSE(keyring.locked());
    struct Cleanup {
        KeyringPeer& keyring;
        std::string path;
        ~Cleanup() { keyring.delete_keyring(path); }
    } cleanup{keyring, other};

    // The store's first write, and the user's Login (its unlock first) on a fresh home.
    for (const bool by_user : {false, true}) {
        SCOPED_TRACE(by_user ? "Login" : "first write");
        const std::string home = by_user ? "login" : "write";
        const ProjectPaths paths = run(home);
        const auto prompt = by_user ? platform::KeyringPrompt::Allowed : platform::KeyringPrompt::Never;
        EXPECT_EQ(paths.protection->open(prompt), platform::ProtectionKeyPlace::Keyring);
        write_all(paths);
        ASSERT_EQ(items_of(paths).size(), 1u);
        EXPECT_EQ(items_of(paths)[0].rfind(keyring.login_collection() + "/", 0), 0u) << items_of(paths)[0];
        expect_all(run(home));
        EXPECT_EQ(run(home).protection->open(platform::KeyringPrompt::Allowed), platform::ProtectionKeyPlace::Keyring);
    }
    EXPECT_EQ(prompts, 0);
    EXPECT_TRUE(keyring.locked(other));
    EXPECT_FALSE(any_key_file());

    // Both locked: the user's action prompts once, for the login keyring, and that is enough.
    keyring.lock();
    accept = true;
    const ProjectPaths both = run("both");
    EXPECT_EQ(both.protection->open(platform::KeyringPrompt::Allowed), platform::ProtectionKeyPlace::Keyring);
    EXPECT_EQ(prompts, 1);
    EXPECT_FALSE(keyring.locked());
    EXPECT_TRUE(keyring.locked(other));
    write_all(both);
    expect_all(run("both"));
}

TEST_F(SecretKeyringTest, ADeletedItemIsALostKey) {
    write_all(run());
    const ProjectPaths paths = run();
    for (const std::string& item : items_of(paths)) keyring.delete_item(item);
    ASSERT_TRUE(items_of(paths).empty());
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
    EXPECT_EQ(items_of(paths).size(), 1u);
    EXPECT_EQ(*read_secret(run(), SecretKind::ApiToken), std::optional<std::string>("after sign-in"));
    EXPECT_FALSE(any_key_file());
}

// Three runs of the program, each a process of its own (tests/state/keyring_runs.sh): with the
// keyring, without any Secret Service (no bus, then a bus without one), with the keyring again.
class KeyringComesAndGoes : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* dir = std::getenv("PYLO_TEST_RUNS_DIR");
        if (!dir) GTEST_SKIP() << "one of three runs: run through tests/state/keyring_runs.sh";
        root = dir;
    }
    ProjectPaths run() const { return project_paths_under(root / "config", root / "data"); }
    std::filesystem::path root;
};

TEST_F(KeyringComesAndGoes, FirstRunWithTheKeyring) {
    ASSERT_TRUE(name_owned(kSecrets));
    const ProjectPaths paths = run();
    for (const auto& [kind, value] : kValues) ASSERT_TRUE(write_secret(paths, kind, value).ok());
    EXPECT_EQ(paths.protection->place(), platform::ProtectionKeyPlace::Keyring);
}

TEST_F(KeyringComesAndGoes, SecondRunWithoutSecretService) {
    ASSERT_FALSE(name_owned(kSecrets));
    const ProjectPaths paths = run();
    EXPECT_EQ(paths.protection->open(), platform::ProtectionKeyPlace::KeyFile);
    // The first run's secrets: unavailable, untouched, and the reason told.
    for (SecretKind kind : {SecretKind::RefreshToken, SecretKind::WorkerToken, SecretKind::DiscordWebhook})
        expect_unavailable(paths, kind, AppError::Code::KeyringNotRunning);
    for (SecretKind kind : {SecretKind::RefreshToken, SecretKind::DiscordWebhook}) {
        auto flag = secret_stored(paths, kind);
        ASSERT_TRUE(flag.ok());
        EXPECT_TRUE(*flag);
    }
    EXPECT_TRUE(take_undecryptable_secret_notices().empty());
    // A sign-in here (this run may come twice) is stored under the key file and reads back.
    ASSERT_TRUE(write_secret(paths, SecretKind::ApiToken, "second run's token").ok());
    EXPECT_EQ(*read_secret(paths, SecretKind::ApiToken), std::optional<std::string>("second run's token"));
    EXPECT_TRUE(std::filesystem::exists(protection_key_file(paths)));
}

TEST_F(KeyringComesAndGoes, ThirdRunWithTheKeyring) {
    ASSERT_TRUE(name_owned(kSecrets));
    const ProjectPaths paths = run();
    EXPECT_EQ(paths.protection->open(), platform::ProtectionKeyPlace::Keyring);
    EXPECT_EQ(*read_secret(paths, SecretKind::ApiToken), std::optional<std::string>("second run's token"));
    for (SecretKind kind : {SecretKind::RefreshToken, SecretKind::WorkerToken, SecretKind::DiscordWebhook})
        EXPECT_EQ(*read_secret(paths, kind), std::optional<std::string>(kValues.at(kind))) << secret_name(kind);
    EXPECT_TRUE(take_undecryptable_secret_notices().empty());
    // The second run's block was protected again under the keyring's key before its file went.
    EXPECT_FALSE(std::filesystem::exists(protection_key_file(paths)));
    EXPECT_EQ(*read_secret(run(), SecretKind::ApiToken), std::optional<std::string>("second run's token"));
}

// GNOME Keyring without a login keyring (only its in-memory session collection, no default
// alias): with_keyring.sh with PYLO_TEST_KEYRING_NO_LOGIN.
class KeyringWithoutLoginKeyring : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("PYLO_TEST_KEYRING_NO_LOGIN"))
            GTEST_SKIP() << "needs a keyring without a login keyring: with_keyring.sh with PYLO_TEST_KEYRING_NO_LOGIN=1";
        ASSERT_TRUE(name_owned(kSecrets));
        (void)take_undecryptable_secret_notices();
    }
    ProjectPaths run(const std::string& home) const {
        return project_paths_under(box.path(home + "/.config"), box.path(home + "/.local/share"));
    }
    Sandbox box;
};

TEST_F(KeyringWithoutLoginKeyring, ASignInIsStoredUnderTheKeyFileAndAnUpgradedKeyFileKeepsOpening) {
    {
        box.set_env("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
        RecordingApp app(box);
        auto runtime = Runtime::create(1, 1).value();
        ASSERT_TRUE(write_secret(app.state(), SecretKind::ApiToken, "fresh sign-in").ok());
        block_on(*runtime, open_secret_protection(app));
        EXPECT_EQ(app.state().paths.protection->place(), platform::ProtectionKeyPlace::KeyringNoDefault);
        const std::vector<std::string> lines = app.log_messages();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "Secrets are protected by the key file in the config folder: the desktop keyring has no "
                            "default keyring to hold the key (create a login keyring, in Passwords and Keys, and the "
                            "key moves there)");
        EXPECT_TRUE(std::filesystem::exists(protection_key_file(app.state().paths)));
        EXPECT_EQ(*read_secret(app.state(), SecretKind::ApiToken), std::optional<std::string>("fresh sign-in"));
    }
    // An earlier version's key file in the data folder, with the sign-in it protects.
    {
        Sandbox env;
        env.set_env("DBUS_SESSION_BUS_ADDRESS", "");
        const ProjectPaths before = run("upgraded");
        ASSERT_TRUE(write_secret(before, SecretKind::RefreshToken, "earlier sign-in").ok());
        std::filesystem::create_directories(before.data_dir);
        std::filesystem::rename(protection_key_file(before), earlier_protection_key_file(before));
    }
    const ProjectPaths upgraded = run("upgraded");
    adopt_earlier_protection_key(upgraded);
    EXPECT_EQ(*read_secret(upgraded, SecretKind::RefreshToken), std::optional<std::string>("earlier sign-in"));
    EXPECT_EQ(upgraded.protection->open(), platform::ProtectionKeyPlace::KeyringNoDefault);
    ASSERT_TRUE(write_secret(upgraded, SecretKind::ApiToken, "new sign-in").ok());
    EXPECT_EQ(*read_secret(run("upgraded"), SecretKind::ApiToken), std::optional<std::string>("new sign-in"));
    EXPECT_EQ(*read_secret(run("upgraded"), SecretKind::RefreshToken), std::optional<std::string>("earlier sign-in"));
    EXPECT_TRUE(take_undecryptable_secret_notices().empty());
}

// The four cases of a key that cannot be reached: four codes, four texts, each saying what
// happened and what to do in the desktop's own names, none with a kind's prefix.
TEST(KeyringErrors, EachCaseHasItsOwnCodeAndTextInTheDesktopsNames) {
    using Code = AppError::Code;
    struct Case {
        const char* desktop; // XDG_CURRENT_DESKTOP, none unset
        Code code;
        std::string text;
    };
    const std::string locked = "the desktop keyring that holds Pylo's key is locked: choose Unlock and give the "
                               "keyring's password when it asks (or unlock it in {}), then try again";
    const std::string not_running =
        "the desktop keyring that holds Pylo's key is not running: the saved sign-in cannot be read in this run; "
        "start {} and restart Pylo, or sign in again to keep it in a key file until then";
    const std::string no_default = "the desktop keyring has no default keyring to hold Pylo's key: create one ({}); "
                                   "until then Pylo keeps its key in the key file in the config folder";
    const std::string not_answering = "the desktop keyring that holds Pylo's key is not answering: restart {} (or "
                                      "sign out of the desktop and in again), then try again in a minute";
    auto four = [&](const char* desktop, const char* keyring, const char* manager, const char* new_default) {
        return std::vector<Case>{
            {desktop, Code::KeyringLocked, fmt::format(fmt::runtime(locked), manager)},
            {desktop, Code::KeyringNotRunning, fmt::format(fmt::runtime(not_running), keyring)},
            {desktop, Code::KeyringNoDefault, fmt::format(fmt::runtime(no_default), new_default)},
            {desktop, Code::KeyringNotAnswering, fmt::format(fmt::runtime(not_answering), keyring)},
        };
    };
    std::vector<Case> cases;
    for (const char* gnome : {"GNOME", "ubuntu:GNOME", "GNOME-Flashback:GNOME"})
        for (Case c : four(gnome, "GNOME Keyring", "Passwords and Keys", "a login keyring, in Passwords and Keys"))
            cases.push_back(c);
    for (Case c : four("KDE", "KDE Wallet", "KDE Wallet Manager", "a default wallet, in KDE Wallet Manager"))
        cases.push_back(c);
    for (const char* other : {"XFCE", "X-Cinnamon", "", static_cast<const char*>(nullptr)})
        for (Case c : four(other, "your desktop's keyring", "your desktop's password manager",
                           "a default keyring, in your desktop's password manager"))
            cases.push_back(c);
    for (const Case& c : cases) {
        Sandbox env;
        env.set_env("XDG_CURRENT_DESKTOP",
                    c.desktop ? std::optional<std::string>(c.desktop) : std::optional<std::string>());
        const AppError error = platform::keyring_error(c.code);
        SCOPED_TRACE(c.desktop ? c.desktop : "(unset)");
        EXPECT_TRUE(error.has(AppError::Kind::Config, c.code));
        EXPECT_EQ(error.message(), c.text);
        EXPECT_TRUE(platform::secret_unavailable(error));
    }
    EXPECT_FALSE(platform::secret_unavailable(AppError::config("DPAPI CryptUnprotectData failed")));
}

TEST(SilentKeyring, ReadsAtOnceShareOneTimeOutAndTheSnapshotAnswersMeanwhile) {
    if (!std::getenv("PYLO_TEST_SILENT_KEYRING")) GTEST_SKIP() << "runs in the ctest secrets_silent_keyring";
    SilentSecretService silent;
    ASSERT_TRUE(name_owned(kSecrets));
    Sandbox box;
    const ProjectPaths paths = project_paths_under(box.path("home/.config"), box.path("home/.local/share"));
    write_keyring_blocks(paths);

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::vector<std::future<Result<std::optional<std::string>>>> reads;
    for (int i = 0; i < 3; ++i)
        reads.push_back(std::async(std::launch::async, [&paths] { return read_secret(paths, SecretKind::ApiToken); }));
    // Meanwhile what only shows that a secret is there answers at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto shown_at = Clock::now();
    auto shown = secret_stored(paths, SecretKind::DiscordWebhook);
    ASSERT_TRUE(shown.ok());
    EXPECT_TRUE(*shown);
    EXPECT_LT(Clock::now() - shown_at, std::chrono::seconds(5));
    for (auto& read : reads) {
        Result<std::optional<std::string>> back = read.get();
        ASSERT_FALSE(back.ok());
        EXPECT_TRUE(back.error().has(AppError::Kind::Config, AppError::Code::KeyringNotAnswering))
            << back.error().display();
    }
    // One time-out for all three, not one each (the bound is far beyond a busy machine's delay).
    EXPECT_LT(Clock::now() - start, platform::kKeyringTimeout + std::chrono::seconds(15));
    // "Not answering" is remembered: the next read does not wait again.
    const auto again = Clock::now();
    expect_unavailable(paths, SecretKind::ApiToken, AppError::Code::KeyringNotAnswering);
    EXPECT_LT(Clock::now() - again, std::chrono::seconds(5));
}

// The session's refresh and the sign-in read from coroutines: while one asks the silent keyring,
// the others wait off the blocking pool, which keeps answering other work.
TEST(SilentKeyring, CoroutinesWaitingForTheKeyringHoldOnePoolThread) {
    if (!std::getenv("PYLO_TEST_SILENT_KEYRING")) GTEST_SKIP() << "runs in the ctest secrets_silent_keyring";
    SilentSecretService silent;
    ASSERT_TRUE(name_owned(kSecrets));
    Sandbox box;
    RecordingApp app(box);
    write_keyring_blocks(app.state().paths);
    auto runtime = Runtime::create(1, 2).value();
    auto read = [&] { return block_on(*runtime, read_secret_async(app, SecretKind::ApiToken)); };
    std::vector<std::future<Result<std::optional<std::string>>>> reads;
    reads.push_back(std::async(std::launch::async, read));
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    while (!app.state().paths.protection->asking() && Clock::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(app.state().paths.protection->asking());
    // What wakes a waiting coroutine: told once, by the thread that got the answer.
    std::atomic<int> told{0};
    Clock::time_point until{};
    ASSERT_TRUE(app.state().paths.protection->when_answered(platform::KeyringPrompt::Never, [&] { ++told; }, until));
    EXPECT_GT(until, Clock::now());
    reads.push_back(std::async(std::launch::async, read));
    reads.push_back(std::async(std::launch::async, read));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(told, 0);
    // Two pool threads: one asks, the other is free for the next task.
    const auto other_at = Clock::now();
    EXPECT_EQ(block_on(*runtime, run_blocking([] { return 7; })), 7);
    EXPECT_LT(Clock::now() - other_at, std::chrono::seconds(5));
    for (auto& r : reads) {
        Result<std::optional<std::string>> back = r.get();
        ASSERT_FALSE(back.ok());
        EXPECT_TRUE(back.error().has(AppError::Kind::Config, AppError::Code::KeyringNotAnswering))
            << back.error().display();
    }
    EXPECT_LT(Clock::now() - start, platform::kKeyringTimeout + std::chrono::seconds(15));
    EXPECT_EQ(told, 1);
    EXPECT_FALSE(app.state().paths.protection->when_answered(platform::KeyringPrompt::Never, [&] { ++told; }, until))
        << "no ask is under way";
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
