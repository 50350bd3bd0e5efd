/*
 * Saves the settings form against a config file in a sandbox, then checks what the save left
 * behind: the stored record, the webhook secret, the autostart entry, the preferences mark, the
 * log and the events. A test usually reads the stored config into a form, edits a few fields,
 * saves and reads the config back from disk. The fixture's sandbox, app and runtime are shared by
 * these steps, so each save builds on the state the previous one stored. Many tests prove that a
 * refused save is all or nothing by comparing the raw file text; the locked keyring is the
 * exception, where the other settings are kept.
 */
#include "shell/core/save_settings.h"

#include "shell_test_support.h"
#include "state/config_store.h"
#include "state/managed_state.h"
#include "state/preferences_mark.h"
#include "state/secrets.h"
#include "state/snapshot.h"
#include "support/keyring_peer.h"
#include "support/program_files.h"
#include "support/recording_app.h"
#include "tools/render_platform.h"

#include <gtest/gtest.h>

#include <thread>

namespace pylo::shell {
namespace {

using boost::asio::awaitable;

// The worker's side of a save: records what the save hands it.
class FakeSync : public ServerPreferenceSync {
  public:
    // The flag becomes a word so that a test can compare the whole history of calls with a short
    // list.
    void preferences_saved(AppHandle&, const boost::asio::any_io_executor&, bool changed) override {
        calls.push_back(changed ? "changed" : "unchanged");
    }
    // One entry per call, in order. An empty list means that the save never turned to the worker,
    // which differs from "unchanged".
    std::vector<std::string> calls;
};

// Builds a form that changes nothing when saved, so a test alters just the fields it is about. The
// webhook is not copied: the config holds a flag for it, while the URL itself is kept as a secret.
SaveSettingsInput form_of(const AppConfig& c) {
    SaveSettingsInput in;
    in.api_url = c.api_url;
    in.frontend_url = c.frontend_url;
    in.resolution = c.resolution;
    in.auto_renderer = c.auto_renderer;
    in.discord_enabled = c.discord.enabled;
    in.server_name = c.server_name;
    in.renderer_override_path = c.renderer_override_path;
    in.autostart = c.autostart;
    in.start_minimized_to_tray = c.start_minimized_to_tray;
    in.show_discord_renderer_role = c.show_discord_renderer_role;
    in.show_gpu_in_status_image = c.show_gpu_in_status_image;
    in.connect_worker_on_launch = c.connect_worker_on_launch;
    in.close_to_tray_on_exit = c.close_to_tray_on_exit;
    return in;
}

class SaveSettingsTest : public ::testing::Test {
  protected:
    // The autostart entry is looked up under XDG_CONFIG_HOME, so pointing it into the sandbox
    // keeps the tests away from the real desktop session's entries.
    SaveSettingsTest() : app(box) { box.set_env("XDG_CONFIG_HOME", box.path("xdg").string()); }

    // Loads anew on each call, so it shows what a save stored and not what the test passed in.
    AppConfig stored() { return load_config(app.state()).value(); }
    SaveSettingsInput form() { return form_of(stored()); }
    // A fatal assertion in here ends this helper, not the test that called it.
    void change_stored(const std::function<void(AppConfig&)>& change) {
        ASSERT_TRUE(modify_config(app.state(), [&](AppConfig& c) {
                        change(c);
                        return ok();
                    }).ok());
    }
    // Runs the coroutine to its end before returning, so a test may look at the files right after.
    // Without a second argument the save runs with no worker.
    Status save(SaveSettingsInput input, ServerPreferenceSync* with = nullptr) {
        return block_on(tasks.runtime(), save_settings(app, std::move(input), with));
    }

    // A file in the sandbox with `text` and the owner's permissions `mode`.
    std::filesystem::path program_file(const std::string& name, const std::string& text,
                                       std::filesystem::perms mode = std::filesystem::perms::owner_all) {
        // The default mode includes the owner's execute bit, so whether such a file passes as a
        // program depends on `text`: a "#!/bin/sh" script is accepted, plain words are refused.
        std::filesystem::path file = box.path(name);
        testing::write_file(file, text);
        std::filesystem::permissions(file, mode);
        return file;
    }
    std::vector<std::string> log() { return app.log_messages(); }
    // The outer result is expected to succeed; an empty optional means that no webhook is stored.
    std::optional<std::string> webhook() {
        return read_secret(app.state(), SecretKind::DiscordWebhook).value();
    }

    // Members are built in this order, and `app` is constructed from `box`, so the sandbox has to
    // stay ahead of it.
    testing::Sandbox box;
    testing::RecordingApp app;
    test::RuntimeTasks tasks;
    FakeSync sync;
};

TEST_F(SaveSettingsTest, AConcurrentChangeOfTheSettingsIsNeverLost) {
    // Another task counts in `userId` while the form is saved again and again; a save that wrote
    // a record loaded before one of the counts would set the counter back.
    change_stored([](AppConfig& c) { c.user_id = "0"; });
    // Taken once, before the counter starts. The form has no user id, so a save has to keep the
    // one in the stored record at that moment.
    const SaveSettingsInput input = form();
    constexpr int kRounds = 100;
    std::thread counter([&] {
        for (int i = 0; i < kRounds; ++i)
            (void)modify_config(app.state(), [](AppConfig& c) {
                // std::stoi throws on text that is not a number, which is why the id is set to "0"
                // before the thread starts.
                c.user_id = std::to_string(std::stoi(c.user_id) + 1);
                return ok();
            });
    });
    // Calls the local, synchronous half of a save directly, so both threads do little else than
    // change the same file.
    for (int i = 0; i < kRounds; ++i)
        ASSERT_TRUE(save_settings_locally(app, input).ok());
    // The count is final once the thread has ended; reading it earlier could see fewer than 100
    // rounds.
    counter.join();
    EXPECT_EQ(stored().user_id, std::to_string(kRounds));
}

TEST_F(SaveSettingsTest, StoresTheNormalisedForm) {
    SaveSettingsInput in = form();
    // Loses its trailing slash: the stored URL ends in "/v1".
    in.api_url = "https://pylo.app/api/v1/";
    // Three corrections at once: the blanks go, the host becomes lower case and the closing slash
    // is dropped.
    in.frontend_url = "  https://PYLO.app/ ";
    in.resolution = Resolution::P1080;
    // Stored sorted and without the duplicate, as {4, 7}.
    in.auto_renderer.key_counts = {7, 4, 7};
    // A skin id of blanks counts as no choice and becomes "default", while the preset id below is
    // just trimmed.
    in.auto_renderer.selected_skin_id = "   ";
    in.auto_renderer.selected_preset_id = " preset-1 ";
    // Bounds are rounded to three decimals: 97.12345 becomes 97.123, and 99.99951 rounds up to
    // 100.0.
    in.auto_renderer.accuracy_rule = {true, CountRuleOp::Between, 97.12345, 99.99951};
    // Discord may be enabled without a webhook; `webhook_set` then stays false.
    in.discord_enabled = true;
    in.server_name = "  Ünïcödé PC  ";
    // The file has to exist, because a changed renderer path is checked during the save.
    const std::string renderer = program_file("renderer", "#!/bin/sh\n").string();
    // The blanks and the tab must be removed before the check, as the path with them names no
    // file.
    in.renderer_override_path = "  " + renderer + " \t";
    in.close_to_tray_on_exit = false;
    in.show_gpu_in_status_image = false;
    app.clear();
    ASSERT_TRUE(save(in).ok());

    AppConfig s = stored();
    EXPECT_EQ(s.api_url, "https://pylo.app/api/v1");
    EXPECT_EQ(s.frontend_url, "https://pylo.app");
    EXPECT_EQ(s.resolution, Resolution::P1080);
    EXPECT_EQ(s.auto_renderer.key_counts, (std::vector<std::uint8_t>{4, 7}));
    EXPECT_EQ(s.auto_renderer.selected_skin_id, "default");
    EXPECT_EQ(s.auto_renderer.selected_preset_id, "preset-1");
    EXPECT_EQ(s.auto_renderer.accuracy_rule, (CountRule{true, CountRuleOp::Between, 97.123, 100.0}));
    EXPECT_TRUE(s.discord.enabled);
    EXPECT_FALSE(s.discord.webhook_set);
    EXPECT_EQ(s.server_name, "Ünïcödé PC");
    EXPECT_EQ(s.renderer_override_path, renderer);
    EXPECT_FALSE(s.close_to_tray_on_exit);
    EXPECT_FALSE(s.show_gpu_in_status_image);
    EXPECT_EQ(log(), (std::vector<std::string>{"Settings saved"}));
    // Just the last event is pinned down, so a save may send others before it. The check for an
    // empty list comes first because back() on one is undefined.
    std::vector<std::string> names = app.event_names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "app:state");
}

// The form carries none of these fields, so a save has to merge into the stored record. Building a
// fresh record from the form would sign the user out and drop the registration.
TEST_F(SaveSettingsTest, KeepsTheAccountAndRegistrationFields) {
    change_stored([](AppConfig& c) {
        c.user_id = "u1";
        c.username = "player";
        c.is_server = true;
        c.registered_user_id = "u2";
        c.server_gpu = "RTX";
        c.server_auto_reconnect = true;
    });
    // The machine id is not set by the test, so it can be compared only with the value read before
    // the save.
    AppConfig before = stored();
    SaveSettingsInput in = form();
    in.server_name = "New";
    ASSERT_TRUE(save(in).ok());
    AppConfig after = stored();
    EXPECT_EQ(after.machine_id, before.machine_id);
    EXPECT_EQ(after.username, "player");
    EXPECT_EQ(after.registered_user_id, "u2");
    EXPECT_EQ(after.server_gpu, "RTX");
    EXPECT_TRUE(after.server_auto_reconnect);
    EXPECT_EQ(after.server_name, "New");
}

TEST_F(SaveSettingsTest, ChecksFailBeforeAnythingIsSaved) {
    // `change` spoils one field of an otherwise valid form, and `error` is the full text expected
    // for it.
    struct Case {
        std::function<void(SaveSettingsInput&)> change;
        std::string error;
    };
    // The strings with a NUL pass their length (18 and 5 characters), because construction from a
    // plain literal would stop at the NUL and test a shorter path. The BPM of 1e307 is a finite
    // double, but a thousand times that is not, which matters to code that rounds to three
    // decimals.
    const Case cases[] = {
        {[](auto& in) { in.api_url = "http://pylo.app/api/v1"; },
         "invalid input: API URL must be https://pylo.app/api/v1"},
        {[](auto& in) { in.frontend_url = "https://pylo.app/?x"; },
         "invalid input: Frontend URL must be https://pylo.app/"},
        {[](auto& in) { in.api_url = "::"; }, "invalid input: invalid URL: ::"},
        {[](auto& in) { in.auto_renderer.key_counts = {0}; },
         "invalid input: Key count filters must stay between 1K and 18K"},
        {[](auto& in) {
             // One above the limit of 20, so the boundary itself is what this case tests.
             in.auto_renderer.hp_rule = {true, CountRuleOp::Gte, 21, std::nullopt};
         },
         "invalid input: HP is above the supported safety limit of 20"},
        {[](auto& in) { in.auto_renderer.bpm_rule.value = 1e307; },
         "invalid input: BPM must be a non-negative finite number"},
        {[](auto& in) { in.discord_webhook = "http://discord.com/api/webhooks/1/secret"; },
         "invalid input: Discord webhook must be an HTTPS discord.com/discordapp.com URL"},
        // A NUL would cut the path where the system reads it.
        {[](auto& in) { in.renderer_override_path = std::string("/usr/bin\0/pylo.exe", 18); },
         "invalid input: Renderer path must not contain control characters"},
        {[](auto& in) { in.renderer_override_path = "/opt/pylo\n.exe"; },
         "invalid input: Renderer path must not contain control characters"},
        {[](auto& in) { in.auto_renderer.osu_stable_path_override = std::string("/\0osu", 5); },
         "invalid input: osu!stable path must not contain control characters"},
        {[this](auto& in) { in.renderer_override_path = program_file("notes.txt", "not a program").string(); },
         "invalid input: " + std::string(kRendererNotAProgram)},
    };
    (void)stored(); // the first load creates the file
    // Comparing the raw text also catches changes to fields that no expectation names.
    const std::string before = testing::read_file(app.state().paths.config_file);
    for (const Case& c : cases) {
        SaveSettingsInput in = form();
        // A valid change beside the invalid one: if a save stored the good fields before refusing
        // the bad one, the file would differ.
        in.server_name = "changed";
        c.change(in);
        app.clear();
        Status s = save(in);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().display(), c.error);
        EXPECT_EQ(testing::read_file(app.state().paths.config_file), before);
        EXPECT_FALSE(webhook());
        // With nothing saved there is no new state to announce.
        EXPECT_TRUE(app.event_names().empty());
    }
    EXPECT_TRUE(log().empty());
}

// A typed renderer path gets the check the renderer picker gives its choice, when it changes.
TEST_F(SaveSettingsTest, AChangedRendererPathMustNameAProgram) {
    const std::string refused = "invalid input: " + std::string(kRendererNotAProgram);
    std::vector<testing::ProgramCase> cases = testing::write_program_cases(box);
    // Here the folder is absent as well as the file.
    cases.push_back({"missing", box.path("missing/pylo.exe"), false});
    // An empty path is accepted: it means that no override is chosen.
    cases.push_back({"none", "", true});
    // Follows the last accepted path through the loop, since a refused case has to leave that one
    // in place.
    std::string kept = stored().renderer_override_path;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const testing::ProgramCase& c = cases[i];
        // A new name in each round shows whether this very save was stored; a fixed name could be
        // left over from an earlier case.
        const std::string name = "case " + std::to_string(i);
        SaveSettingsInput in = form();
        in.renderer_override_path = c.file.string();
        in.server_name = name;
        Status s = save(in);
        ASSERT_EQ(s.ok(), c.program) << c.name;
        if (!c.program) {
            EXPECT_EQ(s.error().display(), refused) << c.name;
        }
        // A refused path saves nothing: the stored path and the other settings stay.
        if (c.program) kept = c.file.string();
        EXPECT_EQ(stored().renderer_override_path, kept) << c.name;
        EXPECT_EQ(stored().server_name == name, c.program) << c.name;
    }

    // A stored renderer that is gone since it was chosen keeps no other setting from being saved.
    const std::filesystem::path gone = program_file("gone", "#!/bin/sh\n");
    SaveSettingsInput in = form();
    in.renderer_override_path = gone.string();
    // The path is accepted while the file still exists. The second save sends the same path, which
    // equals the stored one by then, so the check is skipped although the file is gone.
    ASSERT_TRUE(save(in).ok());
    std::filesystem::remove(gone);
    in.server_name = "changed";
    ASSERT_TRUE(save(in).ok());
    EXPECT_EQ(stored().server_name, "changed");
    EXPECT_EQ(stored().renderer_override_path, gone.string());
}

// The webhook field has three meanings: text replaces the secret, null keeps it and blank text
// deletes it. The flag in the config has to follow the secret each time. One form is reused
// throughout, so later steps inherit what earlier ones set.
TEST_F(SaveSettingsTest, Webhook) {
    SaveSettingsInput in = form();
    in.discord_webhook = "  https://discord.com/api/webhooks/1/secret  ";
    ASSERT_TRUE(save(in).ok());
    EXPECT_EQ(webhook(), "https://discord.com/api/webhooks/1/secret");
    EXPECT_TRUE(stored().discord.webhook_set);

    in.discord_webhook = std::nullopt; // null keeps it
    ASSERT_TRUE(save(in).ok());
    EXPECT_TRUE(webhook());

    // A new webhook with a name that is too long: a failed save changes nothing, the webhook
    // neither.
    const std::string before = testing::read_file(app.state().paths.config_file);
    // Valid on its own, with the second accepted host, so the refusal comes from the name alone.
    in.discord_webhook = "https://discordapp.com/api/webhooks/2/other";
    // 19 characters, one more than the limit of 18.
    in.server_name = std::string(19, 'x');
    Status s = save(in);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().display(), "invalid input: server name must be 18 characters or fewer");
    // Still the first webhook: the secret must not be written before the rest of the form has
    // passed.
    EXPECT_EQ(webhook(), "https://discord.com/api/webhooks/1/secret");
    EXPECT_EQ(testing::read_file(app.state().paths.config_file), before);

    // The overlong name is still in the form and would fail this save too.
    in.server_name = "";
    in.discord_webhook = "   "; // blank deletes it
    ASSERT_TRUE(save(in).ok());
    EXPECT_FALSE(webhook());
    EXPECT_FALSE(stored().discord.webhook_set);
}

TEST_F(SaveSettingsTest, AutostartFollowsItsPairOnly) {
    const std::filesystem::path entry = box.path("xdg/autostart/jol.pylo.DesktopClient.desktop");
    SaveSettingsInput in = form();
    // Changes a setting outside the pair of `autostart` and `start_minimized_to_tray`, so no entry
    // may appear.
    in.close_to_tray_on_exit = false;
    ASSERT_TRUE(save(in).ok());
    EXPECT_FALSE(std::filesystem::exists(entry));

    in.autostart = true;
    ASSERT_TRUE(save(in).ok());
    // The entry exists now, but starts the program without the flag.
    EXPECT_EQ(testing::read_file(entry).find("--minimized-to-tray"), std::string::npos);
    in.start_minimized_to_tray = true;
    ASSERT_TRUE(save(in).ok());
    // The search text includes the closing quote and the line end, so the flag must stand outside
    // the quoted program path and be the last argument.
    EXPECT_NE(testing::read_file(entry).find("\" --minimized-to-tray\n"), std::string::npos);

    // Unchanged pair: the entry is not touched, even when it went missing meanwhile.
    std::filesystem::remove(entry);
    ASSERT_TRUE(save(in).ok());
    EXPECT_FALSE(std::filesystem::exists(entry));

    // Only the minimised flag changes while autostart is off: the entry is deleted again.
    in.autostart = false;
    ASSERT_TRUE(save(in).ok());
    // Written by hand after autostart was switched off, so its absence below proves that the next
    // save deleted it.
    testing::write_file(entry, "stale");
    in.start_minimized_to_tray = false;
    ASSERT_TRUE(save(in).ok());
    EXPECT_FALSE(std::filesystem::exists(entry));
}

// A session's start that cannot be written fails the save with the entry's file and reason, and
// the save changes nothing: the settings are put back and the webhook is not written.
TEST_F(SaveSettingsTest, AnEntryThatCannotBeWrittenPutsTheSettingsBack) {
    (void)stored(); // the first load creates the file
    const std::string before = testing::read_file(app.state().paths.config_file);
    // With a plain file where the folder belongs, the entry cannot be created whatever rights the
    // test runs with; a read-only folder would not stop root.
    testing::write_file(box.path("xdg/autostart"), "a file in the folder's place");
    SaveSettingsInput in = form();
    in.autostart = true;
    in.server_name = "changed";
    // Part of the form so that the order shows: had the secret been written before the entry
    // failed, it would be found below.
    in.discord_webhook = "https://discord.com/api/webhooks/1/secret";
    Status s = save(in);
    ASSERT_FALSE(s.ok());
    // The system's reason after the colon is left open, as its wording can vary.
    EXPECT_TRUE(s.error().message().starts_with("failed to update the desktop session's autostart entry " +
                                                box.path("xdg/autostart/jol.pylo.DesktopClient.desktop").string() +
                                                ": "))
        << s.error().message();
    EXPECT_FALSE(stored().autostart);
    EXPECT_EQ(stored().server_name, "");
    // Putting the settings back has to restore the file byte for byte, not just the fields checked
    // above.
    EXPECT_EQ(testing::read_file(app.state().paths.config_file), before);
    EXPECT_FALSE(webhook());
}

// The stored osu!stable folder is looked at only when the form changes it: one that is gone
// since it was chosen keeps no other setting from being saved, and the status shows it as not
// found.
TEST_F(SaveSettingsTest, AStoredOsuFolderThatIsGoneKeepsNoSettingFromBeingSaved) {
    const std::filesystem::path root = box.path("osu!");
    std::filesystem::create_directories(root / "Songs");
    std::filesystem::create_directories(root / "Data/r");
    // Together with the two folders this is enough for the save to accept the path; the content is
    // just 64 zero bytes.
    testing::write_file(root / "osu!.db", std::string(64, '\0'));
    SaveSettingsInput in = form();
    in.auto_renderer.osu_stable_path_override = root.string();
    ASSERT_TRUE(save(in).ok());
    ASSERT_EQ(stored().auto_renderer.osu_stable_path_override, root.string());

    // From here on the form's path equals the stored one but names nothing on disk.
    std::filesystem::remove_all(root);
    in.server_name = "changed";
    Status s = save(in);
    ASSERT_TRUE(s.ok()) << s.error().display();
    EXPECT_EQ(stored().server_name, "changed");
    EXPECT_EQ(stored().auto_renderer.osu_stable_path_override, root.string());
    // The state reports the missing folder without failing, and the stored path is kept.
    Result<AppState> state = build_app_state(app);
    ASSERT_TRUE(state.ok());
    EXPECT_FALSE(state->runtime.osu_stable.osu_stable_detected);

    // A changed folder is still checked.
    in.auto_renderer.osu_stable_path_override = box.path("elsewhere").string();
    // Neither this folder nor the old one exists; what makes this save fail is that the path
    // differs from the stored one.
    EXPECT_FALSE(save(in).ok());
}

// The save marks a change the service does not have yet and hands it to the worker; it never
// waits for the service itself.
TEST_F(SaveSettingsTest, WorkerPreferences) {
    enum class Change { None, Name, Role, Gpu, ConnectOnLaunch };
    // Stands for an absent mark file, which is not the same as a mark with nothing pending.
    const std::optional<PreferencesMark> no_record;
    const PreferencesMark sent{.pending = false, .reason = std::nullopt};
    const PreferencesMark waiting{.pending = true, .reason = std::nullopt};
    // A mark left by a failed attempt; a save without changes must keep the reason.
    const PreferencesMark failed{.pending = true, .reason = "Could not resolve host: pylo.app"};
    // `before` and `after` are the mark around the save, and `calls` is what the worker is handed.
    struct Case {
        const char* what;
        std::string user_id, registered_user_id;
        bool is_server;
        Change change;
        std::optional<PreferencesMark> before;
        std::optional<PreferencesMark> after;
        std::vector<std::string> calls;
    };
    // A new name, role or graphics card setting marks the change and hands over "changed", even on
    // a machine that is not registered. With nothing of that kind changed, a registered machine
    // hands over "unchanged" if its mark is absent or pending, and makes no call if the copy was
    // sent. Registered here means that both ids match after trimming and are not empty: "u1"
    // matches "u1 ", but two empty ids do not count.
    const Case cases[] = {
        {"signed out, not registered, renamed", "", "x", false, Change::Name, no_record, waiting, {"changed"}},
        {"signed in, not registered, unchanged", "u1", "", false, Change::None, no_record, no_record, {}},
        {"registered here, nothing known of the service's copy", "u1", "u1", true, Change::None, no_record, waiting,
         {"unchanged"}},
        {"registered here, the copy sent, unchanged", "u1", "u1", true, Change::None, sent, sent, {}},
        {"registered here, only connect-on-launch changed", "u1", "u1", true, Change::ConnectOnLaunch, sent, sent, {}},
        {"registered here, renamed", "u1", "u1", true, Change::Name, sent, waiting, {"changed"}},
        {"registered here, role changed", "u1", "u1", true, Change::Role, sent, waiting, {"changed"}},
        {"registered here, graphics card changed", "u1", "u1", true, Change::Gpu, sent, waiting, {"changed"}},
        {"registered here, a change waits: it keeps its reason and is handed on", "u1", "u1", true, Change::None,
         failed, failed, {"unchanged"}},
        {"ids only differ by a blank: registered here", "u1", "u1 ", true, Change::None, no_record, waiting,
         {"unchanged"}},
        {"empty ids: no account owns it", "", "", true, Change::None, no_record, no_record, {}},
    };
    const std::filesystem::path mark_file = preferences_mark_file(app.state().paths);
    for (const Case& c : cases) {
        // The name goes back to empty each round, so "changed" is a real change in every row that
        // uses it.
        change_stored([&](AppConfig& s) {
            s.user_id = c.user_id;
            s.registered_user_id = c.registered_user_id;
            s.is_server = c.is_server;
            s.server_name = "";
        });
        std::filesystem::remove(mark_file);
        if (c.before) {
            ASSERT_TRUE(write_preferences_mark(app.state().paths, *c.before).ok());
        }
        // The log is compared as a whole below, so lines from earlier rows have to go.
        app.state().runtime.lock()->logs.clear();
        // Read after the row's settings are stored; an older form would differ from them and count
        // as a change.
        SaveSettingsInput in = form();
        if (c.change == Change::Name) in.server_name = "changed";
        // Flipped against the stored value, since an earlier row may have left the flag either
        // way.
        if (c.change == Change::Role) in.show_discord_renderer_role = !in.show_discord_renderer_role;
        if (c.change == Change::Gpu) in.show_gpu_in_status_image = !in.show_gpu_in_status_image;
        if (c.change == Change::ConnectOnLaunch) in.connect_worker_on_launch = !in.connect_worker_on_launch;
        sync = FakeSync();
        ASSERT_TRUE(save(in, &sync).ok()) << c.what;
        EXPECT_EQ(sync.calls, c.calls) << c.what;
        // An absent file reads as an empty optional, so rows that expect no record also prove that
        // none was written.
        EXPECT_EQ(read_preferences_mark(app.state().paths).value(), c.after) << c.what;
        EXPECT_EQ(log(), std::vector<std::string>{"Settings saved"}) << c.what;
    }
    // Without the worker the change is marked all the same.
    std::filesystem::remove(mark_file);
    SaveSettingsInput in = form();
    in.server_name = "no worker";
    ASSERT_TRUE(save(in).ok());
    EXPECT_EQ(read_preferences_mark(app.state().paths).value(), waiting);
}

TEST_F(SaveSettingsTest, CommandReadsItsArgument) {
    json::Value args = json::Value::object();
    // A missing argument comes back as an error in the reply.
    CommandReply missing = block_on(tasks.runtime(), save_settings_command(app, args, nullptr));
    EXPECT_EQ(
        missing.error,
        "invalid args `input` for command `save_settings`: command save_settings missing required key input");
    // The key exists now, so the complaint moves on to the first field missing inside it.
    args.add("input", json::Value::object());
    CommandReply wrong = block_on(tasks.runtime(), save_settings_command(app, args, nullptr));
    EXPECT_EQ(wrong.error, "invalid args `input` for command `save_settings`: missing field `apiUrl`");
    EXPECT_TRUE(log().empty());
}

// A real desktop keyring (the ctest `save_settings_keyring`, tests/state/with_keyring.sh), locked:
// the webhook typed beside a quality change fails its own field, the quality change is stored.
TEST_F(SaveSettingsTest, AWebhookTheLockedKeyringCannotTakeFailsItsFieldOnly) {
    if (!std::getenv("PYLO_TEST_KEYRING")) GTEST_SKIP() << "needs a keyring: run through tests/state/with_keyring.sh";
    testing::KeyringPeer keyring;
    {
        // An earlier run stored a key in the keyring; this run has not read it.
        ProjectPaths earlier = app.state().paths;
        // This copy of the paths gets its own protection object, so the key it loads is not held
        // by the app's. The save below then has to ask the keyring.
        earlier.protection =
            std::make_shared<platform::UserProtection>(protection_key_file(earlier), earlier.data_dir);
        ASSERT_TRUE(write_secret(earlier, SecretKind::ApiToken, "a key in the keyring").ok());
    }
    keyring.lock();
    ASSERT_TRUE(keyring.locked());
    int prompts = 0;
    // The callback refers to the local counter, so it must be removed before this test returns.
    platform::set_keyring_prompter([&](const std::string&) {
        ++prompts;
        return false; // the user declines
    });
    const std::string before = testing::read_file(app.state().paths.config_file);
    SaveSettingsInput in = form();
    // Picks whichever of the two differs from the stored value, so the change is real with any
    // default.
    const Resolution other = in.resolution == Resolution::P720 ? Resolution::P1080 : Resolution::P720;
    in.resolution = other;
    in.discord_webhook = "https://discord.com/api/webhooks/1/typed-while-locked";
    Status s = save(in);
    // Restored before the first assertion: a fatal failure returns at once and would leave a
    // callback to a dead variable and a locked keyring.
    platform::set_keyring_prompter(nullptr);
    keyring.unlock();

    ASSERT_FALSE(s.ok());
    // The page's per-field marking: an InvalidInput that names the field; the code tells why.
    EXPECT_TRUE(s.error().has(AppError::Kind::InvalidInput, AppError::Code::KeyringLocked)) << s.error().display();
    EXPECT_TRUE(s.error().message().starts_with("Discord webhook not saved: the desktop keyring that holds Pylo's "
                                                "key is locked: "))
        << s.error().message();
    EXPECT_EQ(prompts, 1) << "saving a typed webhook is the user's action: the keyring may ask once";
    // The save reports a failure, yet this setting is stored. Other refused saves leave the config
    // as it was.
    EXPECT_EQ(stored().resolution, other);
    EXPECT_NE(testing::read_file(app.state().paths.config_file), before);
    EXPECT_FALSE(stored().discord.webhook_set);
    // Flag and file have to agree: no webhook is claimed and none is left on disk.
    EXPECT_FALSE(std::filesystem::exists(secret_file(app.state().paths, SecretKind::DiscordWebhook)));
}

} // namespace
} // namespace pylo::shell
