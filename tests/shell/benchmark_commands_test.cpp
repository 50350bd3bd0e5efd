/*
 * Sends both benchmark commands, without arguments, through the table that build_command_table
 * fills, and compares the whole reply envelope. The two names must give the same authentication
 * failure.
 */
#include "shell/core/command_table.h"
#include "shell/core/commands.h"
#include "shell_test_support.h"
#include "support/recording_app.h"

#include <gtest/gtest.h>

#include <future>

namespace pylo::shell {
namespace {

// Both benchmark commands through the program's own table; signed out, they refuse before any
// request is made.
TEST(BenchmarkCommands, AnswerThroughTheCommandTable) {
    // The sandbox comes first because the app is built on it and must be destroyed before it.
    testing::Sandbox box;
    testing::RecordingApp app(box);
    test::RuntimeTasks tasks;
    CommandTable table = build_command_table({});
    for (const char* name : {"run_benchmark", "get_benchmark_download_plan"}) {
        // A promise can be set once, so each name gets its own.
        auto reply = std::make_shared<std::promise<std::string>>();
        auto future = reply->get_future();
        Dispatch d = table.dispatch(app, tasks, name, json::Value::object(),
                                    [reply](CommandReply r) { reply->set_value(envelope_text(r)); });
        ASSERT_EQ(d, Dispatch::Handled) << name;
        ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
        EXPECT_EQ(future.get(),
                  R"({"ok":false,"error":"authentication error: login required to run benchmark","kind":"Auth","message":"login required to run benchmark"})")
            << name;
    }
}

} // namespace
} // namespace pylo::shell
