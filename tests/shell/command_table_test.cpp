/*
 * Exercises the table that turns a command name and JSON arguments into one reply envelope. The
 * fixture's tests use a small table whose commands answer at once, from a coroutine, or later
 * through a kept callback, and check how results, errors and thrown exceptions come out. Separate
 * tests use the program's full table to check the log lines of failed actions and the names it
 * holds, and parse the page's command messages. Replies arrive through callbacks, for tasks on
 * another thread, so promises carry them back to the test.
 */
#include "shell/core/command_table.h"

#include "shell/core/commands.h"
#include "shell_test_support.h"
#include "state/managed_state.h"
#include "state/runtime_state.h"
#include "support/recording_app.h"

#include <gtest/gtest.h>

#include <future>

namespace pylo::shell {
namespace {

using boost::asio::awaitable;

// Destruction runs in reverse, so the table and the tasks go before the app they work with, and
// the app before its sandbox.
class CommandTableTest : public ::testing::Test {
  protected:
    CommandTableTest() : app(box) {
        // read_page_argument either fills enabled or returns the text of the refusal, so the body
        // can stop before it uses the value.
        table.add_sync("echo_flag", [](AppHandle&, const json::Value& args) -> CommandReply {
            bool enabled = false;
            if (auto rejected = read_page_argument(args, "echo_flag", "enabled", enabled))
                return CommandReply::failure(*rejected);
            return CommandReply::success(enabled);
        });
        table.add_sync("fails", [](AppHandle&, const json::Value&) {
            return CommandReply::from(
                Status(AppError::process("failed to open logs directory: No such file")));
        });
        table.add_sync("nothing", [](AppHandle&, const json::Value&) { return CommandReply::from(ok()); });
        // This body throws instead of returning an error; the table has to turn the exception into
        // a reply, which carries no kind.
        table.add_sync("poisoned",
                       [](AppHandle&, const json::Value&) -> CommandReply { throw RuntimePoisoned(); });
        // A task takes its arguments by value because the coroutine goes on after dispatch has
        // returned, when the caller's value may be gone. The short sleep makes it suspend, so the
        // reply really comes later.
        table.add_task("slow_sum", [](AppHandle&, json::Value args) -> awaitable<CommandReply> {
            co_await sleep_for(std::chrono::milliseconds(20));
            co_return CommandReply::success(args.find("a")->as_unsigned() + args.find("b")->as_unsigned());
        });
        table.add_task("task_fails", [](AppHandle&, json::Value) -> awaitable<CommandReply> {
            co_return CommandReply::from(Result<json::Value>(AppError::auth("session expired")));
        });
        // The two HTTP failures differ in their code: Transport for a request that got no answer,
        // HttpStatus for an answer with a bad status. The number 503 gets no member of its own in
        // the reply.
        table.add_task("unreachable", [](AppHandle&, json::Value) -> awaitable<CommandReply> {
            co_return CommandReply::from(Result<json::Value>(
                AppError::http("Could not resolve host: pylo.app").with_code(AppError::Code::Transport)));
        });
        table.add_task("refused", [](AppHandle&, json::Value) -> awaitable<CommandReply> {
            co_return CommandReply::from(Result<json::Value>(
                AppError::http("503 Service Unavailable").with_code(AppError::Code::HttpStatus, 503)));
        });
    }

    // The reply text of one call, waiting for a task's reply; "NOT HANDLED" for an unknown name.
    std::string call(std::string_view name, std::string_view args_json = "{}") {
        auto reply = std::make_shared<std::promise<std::string>>();
        auto future = reply->get_future();
        Dispatch d = table.dispatch(app, tasks, name, json::parse(args_json).value(),
                                    [reply](CommandReply r) { reply->set_value(envelope_text(r)); });
        if (d == Dispatch::NotHandled) return "NOT HANDLED";
        EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return future.get();
    }

    testing::Sandbox box;
    testing::RecordingApp app;
    test::RuntimeTasks tasks;
    CommandTable table;
};

// A command without a result answers null, and 2 + 40 comes back as 42 from the task. An error
// returned by a body brings its kind and message, while the thrown RuntimePoisoned brings the
// error text alone.
TEST_F(CommandTableTest, RepliesAsEnvelopes) {
    EXPECT_EQ(call("echo_flag", R"({"enabled":true,"other":1})"), R"({"ok":true,"value":true})");
    EXPECT_EQ(call("nothing"), R"({"ok":true,"value":null})");
    EXPECT_EQ(call("fails"),
              R"({"ok":false,"error":"process error: failed to open logs directory: No such file","kind":"Process","message":"failed to open logs directory: No such file"})");
    EXPECT_EQ(call("slow_sum", R"({"a":2,"b":40})"), R"({"ok":true,"value":42})");
    EXPECT_EQ(call("task_fails"), R"({"ok":false,"error":"authentication error: session expired","kind":"Auth","message":"session expired"})");
    EXPECT_EQ(call("poisoned"), R"({"ok":false,"error":"runtime state poisoned"})");
}

// The page tells a network failure from others by the code, which the display text does not carry.
TEST_F(CommandTableTest, FailuresCarryTheErrorsKindAndCode) {
    EXPECT_EQ(call("unreachable"),
              R"({"ok":false,"error":"HTTP error: Could not resolve host: pylo.app","kind":"Http","code":"Transport","message":"Could not resolve host: pylo.app"})");
    EXPECT_EQ(call("refused"),
              R"({"ok":false,"error":"HTTP error: 503 Service Unavailable","kind":"Http","code":"HttpStatus","message":"503 Service Unavailable"})");
}

// The rejection names both the argument and the command. A missing key, a string and a null get
// different reasons; neither the text "true" nor null is turned into a boolean.
TEST_F(CommandTableTest, RejectsArgumentsBeforeTheBodyRuns) {
    EXPECT_EQ(
        call("echo_flag", "{}"),
        R"({"ok":false,"error":"invalid args `enabled` for command `echo_flag`: command echo_flag missing )"
        R"(required key enabled"})");
    EXPECT_EQ(call("echo_flag", R"({"enabled":"true"})"),
              R"({"ok":false,"error":"invalid args `enabled` for command `echo_flag`: invalid type: string )"
              R"(\"true\", expected a boolean"})");
    EXPECT_EQ(call("echo_flag", R"({"enabled":null})"),
              R"({"ok":false,"error":"invalid args `enabled` for command `echo_flag`: invalid type: null, )"
              R"(expected a boolean"})");
}

TEST_F(CommandTableTest, UnknownNamesAreNotHandled) {
    EXPECT_EQ(call("Echo_flag"), "NOT HANDLED");
    // This name is in the program's own table but not in the fixture's, so the lookup must go by
    // the table it is called on.
    EXPECT_EQ(call("start_watcher"), "NOT HANDLED");
    EXPECT_EQ(envelope_text(CommandReply::failure(command_not_found_text("Echo_flag"))),
              R"({"ok":false,"error":"Command Echo_flag not found"})");
}

TEST_F(CommandTableTest, ConcurrentTasksEachReplyOnce) {
    std::vector<std::future<std::string>> replies;
    // Atomic because the callbacks run on another thread while this one waits. The count goes up
    // before the promise is set, so once the twenty futures have answered, those increments are
    // done as well.
    std::atomic<int> count{0};
    for (int i = 0; i < 20; ++i) {
        auto reply = std::make_shared<std::promise<std::string>>();
        replies.push_back(reply->get_future());
        json::Value args = json::Value::object();
        args.add("a", i).add("b", 1);
        table.dispatch(app, tasks, "slow_sum", args, [reply, &count](CommandReply r) {
            ++count;
            reply->set_value(envelope_text(r));
        });
    }
    // Call number i sends a = i and b = 1, so the first must answer 1 and the last 20. Since each
    // future belongs to one call, a reply sent to the wrong callback shows up as a wrong number.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(replies[i].get(), R"({"ok":true,"value":)" + std::to_string(i + 1) + "}");
    EXPECT_EQ(count.load(), 20);
}

// A command that answers later (a chooser): the call returns first, the reply comes once.
TEST_F(CommandTableTest, LaterBodiesAnswerOnceWhenTheirWorkEnds) {
    // Keeps the reply callback beyond the body's return, the way a command waiting for the user
    // would.
    ReplyFn held;
    table.add_later("later",
                    [&held](AppHandle&, const json::Value&, ReplyFn reply) { held = std::move(reply); });
    table.add_later("throws_first", [](AppHandle&, const json::Value&, ReplyFn) { throw RuntimePoisoned(); });
    // Here the answer is already out when the exception comes, so the exception may not produce a
    // second reply; in throws_first it has to become the reply.
    table.add_later("answers_then_throws", [](AppHandle&, const json::Value&, ReplyFn reply) {
        reply(CommandReply::success("chosen"));
        throw RuntimePoisoned();
    });
    std::vector<std::string> replies;
    auto record = [&replies](CommandReply r) { replies.push_back(envelope_text(r)); };

    EXPECT_EQ(table.dispatch(app, tasks, "later", json::Value::object(), record), Dispatch::Handled);
    EXPECT_TRUE(replies.empty());
    ASSERT_TRUE(held);
    held(CommandReply::success(nullptr));
    // A second call of the same callback is dropped, so the page keeps the first answer.
    held(CommandReply::success("again"));
    EXPECT_EQ(replies, (std::vector<std::string>{R"({"ok":true,"value":null})"}));

    replies.clear();
    table.dispatch(app, tasks, "throws_first", json::Value::object(), record);
    table.dispatch(app, tasks, "answers_then_throws", json::Value::object(), record);
    EXPECT_EQ(replies, (std::vector<std::string>{R"({"ok":false,"error":"runtime state poisoned"})",
                                                 R"({"ok":true,"value":"chosen"})"}));
}

// A failed action of the user is one log line, written before the page has its answer; the page's
// own reads and a body that logs its own failure add none.
TEST(CommandTableLog, FailedActionsAreLogLines) {
    testing::Sandbox box;
    box.set_env("XDG_CONFIG_HOME", box.path("xdg").string());
    // No program is to be found on this path, so the commands that start an opener or a chooser
    // must fail.
    box.set_env("PATH", box.path("nowhere").string());
    // Together with XDG_CONFIG_HOME above, this file blocks the autostart folder and makes
    // set_autostart fail.
    testing::write_file(box.path("xdg/autostart"), "a file in the folder's place");
    ManagedStateOptions options;
    // Nothing listens there: every request fails to connect.
    options.endpoints.api_base_url = "https://127.0.0.1:1/api/v1";
    options.endpoints.web_base_url = "https://127.0.0.1:1";
    testing::RecordingApp app(box, std::move(options));
    test::RuntimeTasks tasks;
    const CommandTable table = build_command_table({});

    struct Case {
        const char* name;
        const char* args;
        // The log line's start, before ": " and the reply's error text; none when no line is due.
        const char* line;
        // Compared as a prefix, since the rest of some texts depends on the system, the sandbox
        // path or the network library.
        const char* error_start;
    };
    const Case cases[] = {
        {"login", "{}", "Login failed", "HTTP error: "},
        {"register_server", R"({"input":{"name":"PC"}})", "Server registration failed",
         "authentication error: login required to register server"},
        {"set_autostart", R"({"enabled":true})", "Failed to change the start with the desktop session",
         "process error: failed to update the desktop session's autostart entry"},
        {"open_discord_invite", "{}", "Failed to open the Discord invite",
         "process error: failed to open Discord invite: No such file or directory"},
        {"open_release_page", R"({"url":"file:///etc"})", "Failed to open the release page",
         "invalid input: there is no release page to open yet"},
        {"select_renderer_path", "{}", "Failed to choose the renderer", "process error: "},
        {"save_settings", "{}", "Failed to save settings", "invalid args `input` for command `save_settings`"},
        // Read again by the page after every action: its failure is the page's to show.
        {"get_worker_stats", "{}", nullptr, "authentication error: login required to load worker stats"},
    };
    for (const Case& c : cases) {
        // The log grows over the whole table of cases, so each case looks at the lines beyond this
        // count.
        const std::size_t before = app.log_messages().size();
        // The log's length is taken inside the callback and travels with the reply. Reading it
        // after the wait would not show whether the line was there before the answer.
        auto done = std::make_shared<std::promise<std::pair<CommandReply, std::size_t>>>();
        auto answered = done->get_future();
        ASSERT_EQ(table.dispatch(app, tasks, c.name, json::parse(c.args).value(),
                                 [&app, done](CommandReply r) {
                                     // What the log holds when the page gets the answer.
                                     const std::size_t lines = app.state().runtime.lock()->logs.size();
                                     done->set_value({std::move(r), lines});
                                 }),
                  Dispatch::Handled);
        ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.name;
        auto [reply, lines_at_reply] = answered.get();
        ASSERT_FALSE(reply.ok()) << c.name;
        EXPECT_TRUE(reply.error.starts_with(c.error_start)) << c.name << ": " << reply.error;
        std::vector<std::string> log = app.log_messages();
        std::vector<std::string> added(log.begin() + static_cast<std::ptrdiff_t>(before), log.end());
        if (c.line) {
            // Comparing the whole list demands exactly one line, made of the case's start, a colon
            // and the reply's own error text, as in "Login failed: HTTP error: " and so on.
            EXPECT_EQ(added, (std::vector<std::string>{std::string(c.line) + ": " + reply.error})) << c.name;
            EXPECT_EQ(lines_at_reply, log.size()) << c.name;
        } else {
            // front() is evaluated just when the expectation fails, and then the list is not
            // empty.
            EXPECT_TRUE(added.empty()) << c.name << ": " << added.front();
        }
    }

    // The logs folder's opener is missing: the command logs that itself, once, and answers with
    // the folder's path.
    const std::size_t before = app.log_messages().size();
    auto done = std::make_shared<std::promise<CommandReply>>();
    auto answered = done->get_future();
    table.dispatch(app, tasks, "open_logs_dir", json::Value::object(),
                   [done](CommandReply r) { done->set_value(std::move(r)); });
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(answered.get().ok());
    std::vector<std::string> log = app.log_messages();
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_TRUE(log.back().starts_with("failed to open logs directory: ")) << log.back();
}

// A message without args gets an empty object, so a command body still has an object to look keys
// up in. Text that is not JSON, a name that is not a string and a root that is not an object give
// no call at all.
TEST(CommandMessage, Parsing) {
    auto call = parse_command_message(R"({"cmd":"get_app_state","args":{"x":1}})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->name, "get_app_state");
    EXPECT_EQ(json::to_compact(call->args), R"({"x":1})");
    auto bare = parse_command_message(R"({"cmd":"get_history"})");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->args.is_object());
    EXPECT_FALSE(parse_command_message("get_history"));
    EXPECT_FALSE(parse_command_message(R"({"cmd":5})"));
    EXPECT_FALSE(parse_command_message(R"(["get_history"])"));
}

// The check runs in one direction: a listed command that is missing fails it, an additional one
// does not. Names are compared exactly, so GET_HISTORY and the empty name are not found.
TEST(CommandTableContents, HoldsTheCommandsOfThisProgram) {
    CommandTable table = build_command_table({});
    for (const char* name :
         {"get_history", "stop_watcher", "open_logs_dir", "set_autostart", "open_discord_invite",
          "select_renderer_path", "select_osu_stable_path", "get_app_state", "save_settings",
          "test_discord_webhook", "login", "logout", "register_server", "remove_server", "get_server_slots",
          "get_worker_stats", "get_worker_history", "check_client_update", "install_client_update",
          "start_watcher", "get_auto_renderer_library", "run_benchmark", "get_benchmark_download_plan",
          "ensure_renderer", "check_renderer_update", "install_renderer_update", "connect_worker",
          "disconnect_worker", "open_release_page", "unlock_keyring"})
        EXPECT_TRUE(table.contains(name)) << name;
    // Any other name gets the table's "not found".
    for (const char* name : {"start_watchers", "", "GET_HISTORY"})
        EXPECT_FALSE(table.contains(name)) << name;
}

} // namespace
} // namespace pylo::shell
