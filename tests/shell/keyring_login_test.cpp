// Login under a locked desktop keyring (the ctest `login_keyring`, tests/state/with_keyring.sh):
// the user's Login shows the keyring's prompt (a stand-in prompter here: the daemon cannot show
// its own without a display); declined, Login stops before the browser with the keyring's text.

#include "shell/core/command_table.h"
#include "shell/core/commands.h"
#include "shell_test_support.h"
#include "state/managed_state.h"
#include "state/secrets.h"
#include "support/keyring_peer.h"
#include "support/recording_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

namespace pylo::shell {
namespace {

CommandReply dispatch(const CommandTable& table, AppHandle& app, test::RuntimeTasks& tasks, const char* name) {
    auto done = std::make_shared<std::promise<CommandReply>>();
    auto answered = done->get_future();
    EXPECT_EQ(table.dispatch(app, tasks, name, json::parse("{}").value(),
                             [done](CommandReply r) { done->set_value(std::move(r)); }),
              Dispatch::Handled);
    EXPECT_EQ(answered.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    return answered.get();
}

TEST(KeyringLogin, TheUsersLoginAsksToUnlockTheKeyringAndADeclinedPromptStopsIt) {
    if (!std::getenv("PYLO_TEST_KEYRING")) GTEST_SKIP() << "needs a keyring: run through tests/state/with_keyring.sh";
    testing::Sandbox box;
    box.set_env("PATH", box.path("nowhere").string()); // no browser opens
    ManagedStateOptions options;
    // Nothing listens there: the sign-in itself fails to connect once it may go on.
    options.endpoints.api_base_url = "https://127.0.0.1:1/api/v1";
    options.endpoints.web_base_url = "https://127.0.0.1:1";
    testing::RecordingApp app(box, std::move(options));
    {
        // An earlier run stored the key in the keyring; this run has not read it.
        ProjectPaths earlier = app.state().paths;
        earlier.protection =
            std::make_shared<platform::UserProtection>(protection_key_file(earlier), earlier.data_dir);
        ASSERT_TRUE(write_secret(earlier, SecretKind::RefreshToken, "earlier sign-in").ok());
    }
    testing::KeyringPeer keyring;
    keyring.lock();
    ASSERT_TRUE(keyring.locked());
    std::atomic<int> prompts{0};
    std::atomic<bool> accept{false};
    platform::set_keyring_prompter([&](const std::string&) {
        ++prompts;
        if (accept) keyring.unlock();
        return accept.load();
    });
    test::RuntimeTasks tasks;
    const CommandTable table = build_command_table({});
    const std::string stored = testing::read_file(secret_file(app.state().paths, SecretKind::RefreshToken));

    CommandReply declined = dispatch(table, app, tasks, "login");
    ASSERT_FALSE(declined.ok());
    EXPECT_EQ(declined.error_code, AppError::Code::KeyringLocked);
    EXPECT_TRUE(declined.error.starts_with("configuration error: the desktop keyring that holds Pylo's key is locked: "))
        << declined.error;
    EXPECT_EQ(prompts, 1);
    EXPECT_TRUE(keyring.locked());
    EXPECT_EQ(testing::read_file(secret_file(app.state().paths, SecretKind::RefreshToken)), stored);

    accept = true;
    CommandReply unlocked = dispatch(table, app, tasks, "login");
    platform::set_keyring_prompter(nullptr);
    EXPECT_EQ(prompts, 2);
    EXPECT_FALSE(keyring.locked());
    // The sign-in went on (and fails here only at the service nobody runs).
    ASSERT_FALSE(unlocked.ok());
    EXPECT_NE(unlocked.error_code, AppError::Code::KeyringLocked) << unlocked.error;
    EXPECT_EQ(app.state().paths.protection->place(), platform::ProtectionKeyPlace::Keyring);
    EXPECT_EQ(*read_secret(app.state(), SecretKind::RefreshToken), std::optional<std::string>("earlier sign-in"));
}

// A first sign-in beside a second keyring that is locked (an old "Default keyring"), the login
// keyring unlocked: Login asks nothing of the user and goes on; its tokens are stored at once.
TEST(KeyringLogin, ALockedSecondKeyringNeitherPromptsNorStopsAFirstSignIn) {
    if (!std::getenv("PYLO_TEST_KEYRING")) GTEST_SKIP() << "needs a keyring: run through tests/state/with_keyring.sh";
    testing::Sandbox box;
    box.set_env("PATH", box.path("nowhere").string()); // no browser opens
    ManagedStateOptions options;
    options.endpoints.api_base_url = "https://127.0.0.1:1/api/v1";
    options.endpoints.web_base_url = "https://127.0.0.1:1";
    testing::RecordingApp app(box, std::move(options));
    testing::KeyringPeer keyring;
    if (keyring.locked()) keyring.unlock();
    const std::string other = keyring.make_locked_keyring("Default keyring");
    ASSERT_FALSE(other.empty());
    std::atomic<int> prompts{0};
    platform::set_keyring_prompter([&](const std::string&) {
        ++prompts;
        return false;
    });
    test::RuntimeTasks tasks;
    const CommandTable table = build_command_table({});

    CommandReply reply = dispatch(table, app, tasks, "login");
    // The sign-in went on (and fails here only at the service nobody runs).
    ASSERT_FALSE(reply.ok());
    for (AppError::Code keyring_case : {AppError::Code::KeyringLocked, AppError::Code::KeyringNotRunning,
                                        AppError::Code::KeyringNoDefault, AppError::Code::KeyringNotAnswering})
        EXPECT_NE(reply.error_code, keyring_case) << reply.error;
    ASSERT_TRUE(write_secret(app.state(), SecretKind::ApiToken, "first sign-in").ok());
    platform::set_keyring_prompter(nullptr);
    EXPECT_EQ(prompts, 0);
    EXPECT_EQ(app.state().paths.protection->place(), platform::ProtectionKeyPlace::Keyring);
    EXPECT_TRUE(keyring.locked(other));
    EXPECT_FALSE(std::filesystem::exists(protection_key_file(app.state().paths)));
    EXPECT_EQ(*read_secret(app.state(), SecretKind::ApiToken), std::optional<std::string>("first sign-in"));
    keyring.delete_keyring(other);
}

// The page's Unlock beside a KeyringLocked failure: the keyring's prompt once per press; declined,
// a text that says it is still locked and nothing changed; accepted, the stored secrets open.
TEST(KeyringUnlock, TheUnlockCommandAsksTheKeyringAndADeclinedPromptSaysItIsStillLocked) {
    if (!std::getenv("PYLO_TEST_KEYRING")) GTEST_SKIP() << "needs a keyring: run through tests/state/with_keyring.sh";
    testing::Sandbox box;
    testing::RecordingApp app(box);
    {
        ProjectPaths earlier = app.state().paths;
        earlier.protection =
            std::make_shared<platform::UserProtection>(protection_key_file(earlier), earlier.data_dir);
        ASSERT_TRUE(write_secret(earlier, SecretKind::DiscordWebhook, "https://discord.com/api/webhooks/1/t").ok());
    }
    testing::KeyringPeer keyring;
    keyring.lock();
    ASSERT_TRUE(keyring.locked());
    std::atomic<int> prompts{0};
    std::atomic<bool> accept{false};
    platform::set_keyring_prompter([&](const std::string&) {
        ++prompts;
        if (accept) keyring.unlock();
        return accept.load();
    });
    test::RuntimeTasks tasks;
    const CommandTable table = build_command_table({});

    CommandReply declined = dispatch(table, app, tasks, "unlock_keyring");
    ASSERT_FALSE(declined.ok());
    EXPECT_EQ(declined.error_code, AppError::Code::KeyringLocked);
    EXPECT_TRUE(declined.error.starts_with("configuration error: the desktop keyring is still locked: "))
        << declined.error;
    EXPECT_EQ(prompts, 1);
    EXPECT_TRUE(keyring.locked());
    EXPECT_FALSE(read_secret(app.state(), SecretKind::DiscordWebhook).ok());

    accept = true;
    app.clear();
    CommandReply unlocked = dispatch(table, app, tasks, "unlock_keyring");
    platform::set_keyring_prompter(nullptr);
    EXPECT_TRUE(unlocked.ok()) << unlocked.error;
    EXPECT_EQ(prompts, 2);
    EXPECT_FALSE(keyring.locked());
    EXPECT_EQ(app.state().paths.protection->place(), platform::ProtectionKeyPlace::Keyring);
    EXPECT_EQ(*read_secret(app.state(), SecretKind::DiscordWebhook),
              std::optional<std::string>("https://discord.com/api/webhooks/1/t"));
    // The page gets the state the key now opens.
    const std::vector<std::string> names = app.event_names();
    EXPECT_NE(std::find(names.begin(), names.end(), std::string("app:state")), names.end());
}

} // namespace
} // namespace pylo::shell
