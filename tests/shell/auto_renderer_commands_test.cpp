// The Auto Renderer's commands through the program's command table, and the tray's start task.

#include "shell/core/commands.h"
#include "shell/core/tray.h"
#include "shell_test_support.h"
#include "state/managed_state.h"
#include "state/runtime_state.h"
#include "support/recording_app.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace pylo::shell {
namespace {

// The members are declared in the order they depend on each other: the app is built on the
// sandbox, and because members are destroyed in reverse, the tasks go before the app and the app
// before the sandbox.
class AutoRendererCommandsTest : public ::testing::Test {
  protected:
    AutoRendererCommandsTest() : app(box), table(build_command_table({})) {}

    // Dispatches one command without arguments and blocks until its reply text is there. The
    // promise is shared with the callback because a task may answer after dispatch has returned.
    std::string call(std::string_view name) {
        auto reply = std::make_shared<std::promise<std::string>>();
        auto future = reply->get_future();
        EXPECT_EQ(table.dispatch(app, tasks, name, json::Value::object(),
                                 [reply](CommandReply r) { reply->set_value(envelope_text(r)); }),
                  Dispatch::Handled);
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return future.get();
    }

    testing::Sandbox box;
    testing::RecordingApp app;
    test::RuntimeTasks tasks;
    CommandTable table;
};

TEST_F(AutoRendererCommandsTest, LibrarySignedOutIsTheBuiltInSkin) {
    EXPECT_EQ(call("get_auto_renderer_library"),
              R"({"ok":true,"value":{"presets":[],"skins":[{"id":"default","name":"Default skin",)"
              R"("isDefault":true,"sizeBytes":null,"createdAt":null}]}})");
}

TEST_F(AutoRendererCommandsTest, StartWatcherSignedOutFailsWithTheStatusError) {
    EXPECT_EQ(
        call("start_watcher"),
        R"({"ok":false,"error":"authentication error: not logged in; log in to start the Auto Renderer","kind":"Auth","message":"not logged in; log in to start the Auto Renderer"})");
    // The failure is kept in the shared state as well as sent in the reply.
    EXPECT_EQ(app.state().runtime.lock()->watcher_status, WatcherStatus::Error);
}

TEST_F(AutoRendererCommandsTest, TrayStartTaskLogsAndRebuildsTheMenu) {
    const int before = app.tray_refreshes();
    spawn_start_auto_renderer_from_tray(tasks, app);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto logged = [&] {
        for (const std::string& line : app.log_messages())
            if (line.starts_with("Failed to start Auto Renderer from tray: authentication error: "))
                return true;
        return false;
    };
    // The tray task is given no reply callback, so its progress is read from the log and the
    // refresh count. More than before + 1 means at least two menu rebuilds since the start: from
    // 0, the count must reach 2.
    while (!(logged() && app.tray_refreshes() > before + 1) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(logged());
    EXPECT_GT(app.tray_refreshes(), before + 1);
}

} // namespace
} // namespace pylo::shell
