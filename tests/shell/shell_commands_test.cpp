#include "shell/core/shell_commands.h"

#include "shell/core/autostart.h"
#include "shell/core/commands.h"
#include "shell/core/pickers.h"
#include "shell_test_support.h"
#include "state/config_store.h"
#include "state/history.h"
#include "state/managed_state.h"
#include "state/runtime_state.h"
#include "support/fault_mounts.h"
#include "support/program_files.h"
#include "support/recording_app.h"
#include "tools/render_platform.h"

#include <gtest/gtest.h>

#include <thread>

namespace pylo::shell {
namespace {

using namespace std::chrono_literals;

class ShellCommandsTest : public ::testing::Test {
  protected:
    ShellCommandsTest() : app(box) { box.set_env("XDG_CONFIG_HOME", box.path("xdg").string()); }

    AppConfig config() { return load_config(app.state()).value(); }
    std::filesystem::path autostart_entry() { return box.path("xdg/autostart") / autostart_file_name(); }
    // What a stand-in program was started with (it writes them whole as it starts; a loaded
    // machine may take a while to start it).
    std::string args_of(const std::filesystem::path& program) {
        std::filesystem::path file = program.string() + ".args";
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(10ms);
        return testing::read_file(file);
    }
    // A folder that passes the osu!stable root check.
    std::filesystem::path make_osu_root(const std::string& name) {
        std::filesystem::path root = box.path(name);
        std::filesystem::create_directories(root / "Songs");
        std::filesystem::create_directories(root / "Data/r");
        testing::write_file(root / "osu!.db", std::string(64, '\0'));
        return root;
    }

    testing::Sandbox box;
    testing::RecordingApp app;
};

TEST_F(ShellCommandsTest, SetAutostart) {
    ASSERT_TRUE(set_autostart(app, false).ok());
    EXPECT_EQ(app.event_names(), (std::vector<std::string>{"app:state"}));
    EXPECT_FALSE(std::filesystem::exists(autostart_entry()));

    ASSERT_TRUE(modify_config(app.state(), [](AppConfig& c) {
                    c.start_minimized_to_tray = true;
                    return ok();
                }).ok());
    app.clear();
    ASSERT_TRUE(set_autostart(app, true).ok());
    EXPECT_TRUE(config().autostart);
    EXPECT_NE(testing::read_file(autostart_entry()).find("\" --minimized-to-tray\n"), std::string::npos);
    EXPECT_EQ(app.event_names(), (std::vector<std::string>{"app:state"}));

    ASSERT_TRUE(set_autostart(app, false).ok());
    EXPECT_FALSE(config().autostart);
    EXPECT_FALSE(std::filesystem::exists(autostart_entry()));
}

// The setting and the session agree: an entry that cannot be written or removed fails the
// command with its file and reason and leaves the setting as it was; an entry gone while the
// setting says on is written again.
TEST_F(ShellCommandsTest, SetAutostartKeepsTheSettingAndTheEntryInStep) {
    testing::write_file(box.path("xdg/autostart"), "a file in the folder's place");
    app.clear();
    Status failed = set_autostart(app, true);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().message().starts_with("failed to update the desktop session's autostart entry " +
                                                     autostart_entry().string() + ": "))
        << failed.error().message();
    EXPECT_FALSE(config().autostart);
    EXPECT_TRUE(app.event_names().empty());
    std::filesystem::remove(box.path("xdg/autostart"));

    ASSERT_TRUE(set_autostart(app, true).ok());
    std::filesystem::remove(autostart_entry());
    ASSERT_TRUE(set_autostart(app, true).ok());
    EXPECT_TRUE(std::filesystem::exists(autostart_entry()));

    std::string why_not;
    auto read_only = testing::FaultMount::read_only(box.path("xdg/autostart"), why_not);
    if (!read_only) GTEST_SKIP() << why_not;
    failed = set_autostart(app, false);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "failed to remove the desktop session's autostart entry " +
                                            autostart_entry().string() + ": Read-only file system (os error 30)");
    EXPECT_TRUE(config().autostart);
    EXPECT_TRUE(std::filesystem::exists(autostart_entry()));
    read_only.reset();

    // A setting that cannot be stored (the config folder read-only) puts the entry back; asking
    // for what is stored needs no write of the settings.
    auto config_read_only = testing::FaultMount::read_only(app.state().paths.config_dir, why_not);
    ASSERT_TRUE(config_read_only) << why_not;
    ASSERT_FALSE(set_autostart(app, false).ok());
    EXPECT_TRUE(config().autostart);
    EXPECT_TRUE(std::filesystem::exists(autostart_entry()));
    EXPECT_TRUE(set_autostart(app, true).ok());
}

TEST_F(ShellCommandsTest, GetHistoryAndStopWatcher) {
    Result<json::Value> empty = get_history(app);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(json::to_compact(*empty), "[]");
    ASSERT_TRUE(
        add_history_entry(app, new_history_entry("benchmark", "Benchmark passed", "d", "passed")).ok());
    Result<json::Value> one = get_history(app);
    ASSERT_TRUE(one.ok());
    ASSERT_EQ(one->as_array().size(), 1u);
    EXPECT_EQ(one->as_array()[0].find("title")->as_string(), "Benchmark passed");

    auto [stop, receiver] = StopSignal::create();
    {
        auto runtime = app.state().runtime.lock();
        runtime->watcher_status = WatcherStatus::Running;
        runtime->watcher_stop = std::move(stop);
    }
    app.clear();
    ASSERT_TRUE(stop_watcher(app).ok());
    EXPECT_TRUE(receiver.stopped());
    ASSERT_TRUE(stop_watcher(app).ok()); // nothing running: still logs and sends the state
    auto runtime = app.state().runtime.lock();
    EXPECT_EQ(runtime->watcher_status, WatcherStatus::Stopped);
    EXPECT_FALSE(runtime->watcher_stop.has_value());
    ASSERT_GE(runtime->logs.size(), 2u);
    EXPECT_TRUE(runtime->logs.back().ends_with(" Auto renderer watcher stopped"));
    EXPECT_TRUE(runtime->logs[runtime->logs.size() - 2].ends_with(" Auto renderer watcher stopped"));
}

TEST_F(ShellCommandsTest, OpenersStartTheDesktopOpener) {
    // The opener's end is awaited for as long as it takes here; it ends at once.
    constexpr std::chrono::milliseconds kLongEnough{60'000};
    const std::string logs_dir = app.state().paths.logs_dir.string();
    std::filesystem::path opener = test::install_fake_program(box, "xdg-open");
    Result<json::Value> opened = open_logs_dir(app, kLongEnough);
    ASSERT_TRUE(opened.ok());
    EXPECT_TRUE(opened->is_null());
    EXPECT_EQ(args_of(opener), logs_dir + "\n");
    std::filesystem::remove(opener.string() + ".args");
    ASSERT_TRUE(open_discord_invite(app).ok());
    EXPECT_EQ(args_of(opener), std::string(kDiscordInviteUrl) + "\n");

    // Unless the opener confirmed, the page is told where the folder is, and the log says why:
    // nothing on this desktop opens a folder (the opener fails), the opener is still busy when the
    // wait ends (a slow file manager may still open it), or there is no opener at all.
    auto fallback = [&](const char* opener) {
        return json::Value::object().add("logsDir", logs_dir).add("opener", opener);
    };
    auto last_log = [&] { return app.state().runtime.lock()->logs.back(); };
    test::install_fake_program(box, "xdg-open", "", 3);
    EXPECT_EQ(open_logs_dir(app, kLongEnough).value(), fallback("refused"));
    EXPECT_TRUE(last_log().ends_with(" xdg-open did not open the logs folder " + logs_dir)) << last_log();
    std::filesystem::path slow = test::install_fake_program(box, "xdg-open");
    testing::write_file(slow, "#!/bin/sh\nexec sleep 5\n");
    EXPECT_EQ(open_logs_dir(app, 50ms).value(), fallback("pending"));
    EXPECT_TRUE(last_log().ends_with(" xdg-open has not confirmed opening the logs folder " + logs_dir +
                                     " within 0.05 s"))
        << last_log();

    box.set_env("PATH", box.path("nowhere").string());
    EXPECT_EQ(open_logs_dir(app, kLongEnough).value(), fallback("notStarted"));
    EXPECT_TRUE(last_log().ends_with(" failed to open logs directory: No such file or directory (os error 2)"));
    Status invite = open_discord_invite(app);
    ASSERT_FALSE(invite.ok());
    EXPECT_EQ(invite.error().display(),
              "process error: failed to open Discord invite: No such file or directory (os error 2)");
}

// Only the release page of this run's update check is handed to the opener, which would open a
// file or another scheme as readily; an argument the opener could take for an option never
// reaches it.
TEST_F(ShellCommandsTest, ReleasePageOpensOnlyTheLastChecksPage) {
    std::filesystem::path opener = test::install_fake_program(box, "xdg-open");
    const std::string page = "https://example.com/pylo/releases/tag/v0.2.0";
    ASSERT_TRUE(open_release_page(page, page).ok());
    EXPECT_EQ(args_of(opener), page + "\n");

    struct Case {
        std::optional<std::string> kept;
        std::string url;
        std::string_view error;
    };
    const std::string_view not_kept = "this address is not the release page of the last update check";
    const std::string_view not_https = "the release page's address is not an https address";
    for (const Case& c : std::vector<Case>{
             {std::nullopt, page, "there is no release page to open yet"},
             {page, "https://example.com/pylo/releases/tag/v0.2.1", not_kept},
             {page, page + "x", not_kept},
             {page, "", not_kept},
             {page, "file:///etc/passwd", not_kept},
             {"file:///etc/passwd", "file:///etc/passwd", not_https},
             {"--help", "--help", not_https},
             {"https://", "https://", not_https},
             {"https://example.com/a b", "https://example.com/a b", not_https},
             {"https://example.com/\n--x", "https://example.com/\n--x", not_https},
             {"https://example.com/\xff", "https://example.com/\xff", not_https}}) {
        Status opened = open_release_page(c.kept, c.url);
        ASSERT_FALSE(opened.ok()) << c.url;
        EXPECT_EQ(opened.error().kind(), AppError::Kind::InvalidInput) << c.url;
        EXPECT_TRUE(opened.error().message().starts_with(c.error)) << c.url << ": " << opened.error().message();
    }
    box.set_env("PATH", box.path("nowhere").string());
    Status missing = open_release_page(page, page);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), AppError::Kind::Process);
}

// The chooser as the commands see it: records each request and answers when the test says.
class RecordingChooser : public FileChooser {
  public:
    void choose(PickRequest request, std::function<void(PickOutcome)> done) override {
        requests.push_back(std::move(request));
        pending = std::move(done);
    }
    void answer(PickOutcome outcome) {
        ASSERT_TRUE(pending) << "no chooser is open";
        auto done = std::move(pending);
        pending = nullptr;
        done(std::move(outcome));
    }
    std::vector<PickRequest> requests;
    std::function<void(PickOutcome)> pending;
};

// What a picker command answered, if it has.
struct PickerAnswer {
    std::optional<Result<json::Value>> result;
    PickerDone done() {
        return [this](Result<json::Value> r) { result = std::move(r); };
    }
};

TEST_F(ShellCommandsTest, RendererPicker) {
    const std::string program = testing::write_program_cases(box).front().file.string();
    std::filesystem::create_directories(box.path("tools"));
    testing::write_file(box.path("tools/renderer.exe"), "x");
    ASSERT_TRUE(modify_config(app.state(), [&](AppConfig& c) {
                    c.renderer_override_path = "  " + box.path("tools/renderer.exe").string() + " ";
                    return ok();
                }).ok());
    RecordingChooser chooser;
    PickerAnswer picked;
    select_renderer_path(app, chooser, picked.done());
    ASSERT_EQ(chooser.requests.size(), 1u);
    EXPECT_EQ(chooser.requests[0].title, "Select renderer binary");
    EXPECT_EQ(chooser.requests[0].start_dir, box.path("tools").string());
    EXPECT_FALSE(picked.result) << "the command answers only once the user has chosen";
    chooser.answer(std::optional<std::string>(program));
    ASSERT_TRUE(picked.result && picked.result->ok());
    EXPECT_EQ(**picked.result, json::Value(program));
    EXPECT_EQ(config().renderer_override_path.front(), ' ') << "a picked path is not saved";

    PickerAnswer cancelled;
    select_renderer_path(app, chooser, cancelled.done());
    chooser.answer(std::optional<std::string>());
    ASSERT_TRUE(cancelled.result && cancelled.result->ok());
    EXPECT_TRUE((*cancelled.result)->is_null());

    PickerAnswer refused;
    select_renderer_path(app, chooser, refused.done());
    chooser.answer(AppError::shell(std::string(kPickerBusy)));
    ASSERT_TRUE(refused.result && !refused.result->ok());
    EXPECT_EQ(refused.result->error().display(), "desktop shell error: a file chooser is already open");
}

// A chosen file that no renderer run could start is refused with the text the connect gives.
TEST_F(ShellCommandsTest, RendererPickerTakesOnlyPrograms) {
    RecordingChooser chooser;
    for (const testing::ProgramCase& c : testing::write_program_cases(box)) {
        PickerAnswer answer;
        select_renderer_path(app, chooser, answer.done());
        chooser.answer(std::optional<std::string>(c.file.string()));
        ASSERT_TRUE(answer.result) << c.name;
        if (c.program) {
            ASSERT_TRUE(answer.result->ok()) << c.name;
            EXPECT_EQ(**answer.result, json::Value(c.file.string())) << c.name;
        } else {
            ASSERT_FALSE(answer.result->ok()) << c.name;
            EXPECT_EQ(answer.result->error().display(), "invalid input: " + std::string(kRendererNotAProgram))
                << c.name;
        }
    }
}

TEST_F(ShellCommandsTest, PickersWithoutAChooserOrSettings) {
    CommandTable table = build_command_table({});
    std::vector<std::string> replies;
    test::RuntimeTasks tasks;
    for (const char* name : {"select_renderer_path", "select_osu_stable_path"})
        table.dispatch(app, tasks, name, json::Value::object(),
                       [&replies](CommandReply r) { replies.push_back(envelope_text(r)); });
    EXPECT_EQ(replies, std::vector<std::string>(
                           2, R"({"ok":false,"error":"process error: failed to open the file chooser","kind":"Process","message":"failed to open the file chooser"})"));
    // Each failure is a log line (and the snapshot sent after it is out before the settings break).
    EXPECT_EQ(app.log_messages(),
              (std::vector<std::string>{
                  "Failed to choose the renderer: process error: failed to open the file chooser",
                  "Failed to choose the osu!stable folder: process error: failed to open the file chooser"}));

    // Settings that cannot be read answer before any chooser opens.
    testing::write_file(app.state().paths.config_file, "{ not json");
    RecordingChooser chooser;
    PickerAnswer renderer, folder;
    select_renderer_path(app, chooser, renderer.done());
    select_osu_stable_path(app, chooser, folder.done());
    EXPECT_TRUE(chooser.requests.empty());
    ASSERT_TRUE(renderer.result && folder.result);
    EXPECT_FALSE(renderer.result->ok());
    EXPECT_FALSE(folder.result->ok());
}

TEST_F(ShellCommandsTest, OsuStablePickerChecksTheChosenFolder) {
    std::filesystem::path root = make_osu_root("games/osu!");
    // The checked, canonical folder is the result, not the chooser's text.
    std::filesystem::create_directory_symlink(root, box.path("link-to-osu"));
    RecordingChooser chooser;
    PickerAnswer picked;
    select_osu_stable_path(app, chooser, picked.done());
    EXPECT_EQ(chooser.requests.at(0).title, "Select osu!stable folder");
    EXPECT_EQ(chooser.requests.at(0).target, PickTarget::Folder);
    chooser.answer(std::optional<std::string>(box.path("link-to-osu").string()));
    ASSERT_TRUE(picked.result && picked.result->ok()) << picked.result->error().display();
    EXPECT_EQ(**picked.result, json::Value(std::filesystem::canonical(root).string()));

    std::filesystem::create_directories(box.path("empty"));
    PickerAnswer rejected;
    select_osu_stable_path(app, chooser, rejected.done());
    chooser.answer(std::optional<std::string>(box.path("empty").string()));
    ASSERT_TRUE(rejected.result && !rejected.result->ok());
    EXPECT_EQ(rejected.result->error().kind(), AppError::Kind::InvalidInput);

    // Without an override the chooser opens in the installation the status finds.
    box.set_env("XDG_DATA_HOME", box.path("local").string());
    std::filesystem::path found = make_osu_root("local/osu!");
    PickerAnswer cancelled;
    select_osu_stable_path(app, chooser, cancelled.done());
    EXPECT_EQ(chooser.requests.back().start_dir, std::filesystem::canonical(found).string());
    chooser.answer(std::optional<std::string>());
    ASSERT_TRUE(cancelled.result && cancelled.result->ok());
    EXPECT_TRUE((*cancelled.result)->is_null());
}

} // namespace
} // namespace pylo::shell
