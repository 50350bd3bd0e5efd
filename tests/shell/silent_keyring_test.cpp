// The commands that read or store a secret under a Secret Service that owns its name and answers
// nothing (the ctest `shell_silent_keyring`, a session bus of its own without a keyring): while
// one asks, the others wait off the blocking pool, which keeps answering other work.

#include "platform/runtime.h"
#include "shell/core/save_settings.h"
#include "shell/core/session_commands.h"
#include "state/config_store.h"
#include "state/managed_state.h"
#include "support/keyring_peer.h"
#include "support/recording_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace pylo::shell {
namespace {

TEST(SilentKeyring, TheWebhookTestAndATypedWebhookHoldOnePoolThread) {
    if (!std::getenv("PYLO_TEST_SILENT_KEYRING")) GTEST_SKIP() << "runs in the ctest shell_silent_keyring";
    testing::SilentSecretService silent;
    ASSERT_TRUE(testing::name_owned(testing::kSecretsName));
    testing::Sandbox box;
    testing::RecordingApp app(box);
    testing::write_keyring_blocks(app.state().paths);
    auto runtime = Runtime::create(1, 2).value();
    auto webhook_test = [&] { return block_on(*runtime, test_discord_webhook(app)); };

    using Clock = std::chrono::steady_clock;
    std::vector<std::future<Result<bool>>> tests;
    tests.push_back(std::async(std::launch::async, webhook_test));
    const auto start = Clock::now();
    while (!app.state().paths.protection->asking() && Clock::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(app.state().paths.protection->asking());
    // Meanwhile a second webhook test, and a save with a webhook typed beside a quality change.
    tests.push_back(std::async(std::launch::async, webhook_test));
    SaveSettingsInput in;
    const AppConfig before = load_config(app.state()).value();
    in.api_url = before.api_url;
    in.frontend_url = before.frontend_url;
    in.auto_renderer = before.auto_renderer;
    in.resolution = before.resolution == Resolution::P720 ? Resolution::P1080 : Resolution::P720;
    in.discord_webhook = "https://discord.com/api/webhooks/1/typed-while-silent";
    auto saved = std::async(std::launch::async, [&] { return block_on(*runtime, save_settings(app, in, nullptr)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Two pool threads: one asks, the other is free for the next task.
    const auto other_at = Clock::now();
    EXPECT_EQ(block_on(*runtime, run_blocking([] { return 7; })), 7);
    EXPECT_LT(Clock::now() - other_at, std::chrono::seconds(5));

    for (auto& t : tests) {
        Result<bool> sent = t.get();
        ASSERT_FALSE(sent.ok());
        EXPECT_TRUE(sent.error().has(AppError::Kind::Config, AppError::Code::KeyringNotAnswering))
            << sent.error().display();
    }
    Status s = saved.get();
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().has(AppError::Kind::InvalidInput, AppError::Code::KeyringNotAnswering))
        << s.error().display();
    EXPECT_EQ(load_config(app.state()).value().resolution, in.resolution);
    // One time-out for all, not one each (the bound is far beyond a busy machine's delay).
    EXPECT_LT(Clock::now() - start, platform::kKeyringTimeout + std::chrono::seconds(15));
}

} // namespace
} // namespace pylo::shell
