// The renderer preferences of a registered PC against a local service that can be unreachable
// (connections closed without an answer), refuse them, or be renamed on its own: the settings
// save stores a change at once, the worker's task sends it when the service answers, and the
// status refresh keeps a change that waits.

#include "shell/core/commands.h"
#include "shell/core/worker_preference_sync.h"

#include "shell_test_support.h"
#include "state/config_store.h"
#include "state/managed_state.h"
#include "state/preferences_mark.h"
#include "state/secrets.h"
#include "platform/keyring.h"
#include "support/keyring_peer.h"
#include "support/lossy_http_server.h"
#include "support/recording_app.h"
#include "support/test_jwt.h"
#include "work/job/job_task.h"
#include "work/worker/preferences.h"
#include "work/worker/startup_sync.h"
#include "work/worker/worker_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace pylo::shell {
namespace {

using testing::LossyHttpServer;
using testing::LossyReply;
using testing::LossyRequest;
using namespace std::chrono_literals;

constexpr std::string_view kStatusPath = "/api/v1/servers/me/status";
constexpr std::string_view kPreferencesPath = "/api/v1/servers/me";

std::string fresh_access_token() {
    const auto exp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() +
        3600;
    return testing::jwt_with_payload(R"({"exp":)" + std::to_string(exp) + "}");
}

// The service's side: this PC registered under `name`, which a PATCH that is taken replaces.
struct Service {
    std::mutex mutex;
    std::string name = "E2E Desk";
    bool offline = false;
    int refusals = 0; // PATCHes still to be refused with 503; negative: every one

    LossyReply answer(const LossyRequest& r) {
        std::lock_guard lock(mutex);
        if (offline) return LossyReply::lost();
        if (r.method == "GET" && r.path == kStatusPath)
            return LossyReply::text(
                200, R"({"success":true,"data":{"registered":true,"status":"ACTIVE","slots":{"slots":1,"total":5},)"
                     R"("worker":{"clientId":"client-1","isOnline":false,"jobsCompleted":0,"jobsFailed":0,)"
                     R"("totalRenderTimeSeconds":0,"name":)" +
                         json::to_compact(json::Value(name)) + "}}}");
        if (r.method == "PATCH" && r.path == kPreferencesPath) {
            if (refusals != 0) {
                if (refusals > 0) --refusals;
                return LossyReply::text(503, R"({"error":{"code":"BUSY","message":"try later"}})");
            }
            name = json::parse(r.body).value().find("name")->as_string();
            return LossyReply::text(200, "{}");
        }
        return LossyReply::text(404, "{}");
    }
};

// One run of the program: its state over the sandbox's folders, its runtime and command table.
struct ProgramRun {
    ProgramRun(testing::Sandbox& box, ManagedStateOptions options)
        : app(box, with_worker(std::move(options)), testing::DefaultProbes::None) {
        deps.preference_sync = &sync;
        table = build_command_table(deps);
    }
    static ManagedStateOptions with_worker(ManagedStateOptions options) {
        options.worker = make_worker_controller({});
        return options;
    }
    testing::RecordingApp app;
    WorkerPreferenceSync sync;
    CommandDependencies deps;
    CommandTable table;
    // Last: its tasks (a retry waiting out its back-off among them) go before the state.
    test::RuntimeTasks tasks;
};

class PreferencesSyncTest : public ::testing::Test {
  protected:
    PreferencesSyncTest() {
        start();
        change_stored([](AppConfig& c) {
            c.machine_id = "desktop:m-1";
            c.user_id = "u-1";
            c.username = "Alice";
            c.user_role = "USER";
            c.is_server = true;
            c.registered_user_id = "u-1";
            c.server_client_id = "client-1";
            c.server_status = "ACTIVE";
            c.server_name = "E2E Desk";
            c.connect_worker_on_launch = false;
        });
        EXPECT_TRUE(write_secret(state(), SecretKind::ApiToken, fresh_access_token()).ok());
        // The service's copy matches the settings.
        EXPECT_TRUE(write_preferences_mark(state().paths, {.pending = false, .reason = std::nullopt}).ok());
    }

    void start() {
        ManagedStateOptions options;
        options.endpoints = ServiceEndpoints{lossy.url(""), lossy.url("/api/v1")};
        options.extra_ca_pem = lossy.ca_pem();
        run = std::make_unique<ProgramRun>(box, std::move(options));
    }
    // The program ends and starts again over the same folders.
    void restart() {
        run.reset();
        start();
    }

    ManagedState& state() { return run->app.state(); }
    void back_off(std::chrono::milliseconds first, std::chrono::milliseconds max) {
        preferences_sender(run->app).set_back_off({.first = first, .max = max});
    }
    void change_stored(const std::function<void(AppConfig&)>& change) {
        ASSERT_TRUE(modify_config(state(), [&](AppConfig& c) {
                        change(c);
                        return ok();
                    }).ok());
    }
    AppConfig stored() { return load_config(state()).value(); }
    PreferencesMark mark() { return read_preferences_mark(state().paths).value().value_or(PreferencesMark{}); }
    void set_offline(bool offline) {
        std::lock_guard lock(service.mutex);
        service.offline = offline;
    }

    std::string call(const std::string& name, const std::string& args_json = "{}") {
        auto reply = std::make_shared<std::promise<std::string>>();
        auto future = reply->get_future();
        Dispatch d = run->table.dispatch(run->app, run->tasks, name, json::parse(args_json).value(),
                                         [reply](CommandReply r) { reply->set_value(envelope_text(r)); });
        EXPECT_EQ(d, Dispatch::Handled) << name;
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
        return future.get();
    }
    // The page's form of the stored settings with another renderer name.
    std::string save_form(const std::string& server_name) {
        AppConfig c = stored();
        json::Value form = json::Value::object();
        form.add("apiUrl", c.api_url)
            .add("frontendUrl", c.frontend_url)
            .add("resolution", "p720")
            .add("autoRenderer", to_json(c.auto_renderer))
            .add("discordEnabled", false)
            .add("serverName", server_name)
            .add("rendererOverridePath", "")
            .add("autostart", false)
            .add("startMinimizedToTray", false)
            .add("showDiscordRendererRole", c.show_discord_renderer_role)
            .add("showGpuInStatusImage", c.show_gpu_in_status_image)
            .add("connectWorkerOnLaunch", false)
            .add("closeToTrayOnExit", c.close_to_tray_on_exit);
        return call("save_settings", json::to_compact(json::Value::object().add("input", form)));
    }
    // A save's reply: stored, with the number of its store.
    static ::testing::AssertionResult stored_reply(const std::string& reply) {
        auto parsed = json::parse(reply);
        if (parsed.ok() && parsed->find("ok")->as_bool() && parsed->find("value")->find("settingsStores"))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << reply;
    }
    std::string worker_stats_name() {
        const std::string reply = call("get_worker_stats");
        auto parsed = json::parse(reply).value();
        if (!parsed.find("ok")->as_bool()) return "failed: " + reply;
        return parsed.find("value")->find("name")->as_string();
    }

    bool eventually(const std::function<bool()>& condition) {
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    std::vector<LossyRequest> sent(std::string_view method, std::string_view path) {
        std::vector<LossyRequest> out;
        for (LossyRequest& r : lossy.requests())
            if (r.method == method && r.path == path) out.push_back(std::move(r));
        return out;
    }
    std::size_t patches() { return sent("PATCH", kPreferencesPath).size(); }
    std::string last_patch_name() {
        auto all = sent("PATCH", kPreferencesPath);
        if (all.empty()) return "";
        return json::parse(all.back().body).value().find("name")->as_string();
    }
    // `preferencesSync` of the last snapshot sent.
    std::string sync_state() {
        auto events = run->app.events();
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->name == "app:state")
                return json::to_compact(*it->payload.find("runtime")->find("preferencesSync"));
        return "";
    }
    std::size_t logged(std::string_view line, bool prefix = false) {
        auto lines = run->app.log_messages();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return prefix ? l.starts_with(line) : l == line;
        });
    }

    Service service;
    LossyHttpServer lossy{[this](const LossyRequest& r) { return service.answer(r); }};
    testing::Sandbox box;
    std::unique_ptr<ProgramRun> run;
};

TEST_F(PreferencesSyncTest, ARenameMadeOfflineReachesTheServiceWhenItAnswersAndStays) {
    set_offline(true);
    EXPECT_TRUE(stored_reply(save_form("Train PC")));
    EXPECT_EQ(stored().server_name, "Train PC");
    ASSERT_TRUE(eventually([&] { return mark().reason.has_value(); }));
    EXPECT_EQ(patches(), 1u);
    EXPECT_TRUE(mark().pending);
    ASSERT_TRUE(eventually([&] { return sync_state().starts_with(R"({"state":"waiting","reason":")"); }))
        << sync_state();
    EXPECT_EQ(logged("Settings saved"), 1u);
    EXPECT_EQ(logged("Failed to save settings", true), 0u);
    // The reason is stored before the line is logged.
    EXPECT_TRUE(eventually([&] { return logged(kPreferencesWaitPrefix, true) == 1u; }));
    // The page's refreshes while the service stays away: no attempt of their own (its back-off
    // holds), and the name is kept.
    for (int i = 0; i < 3; ++i) EXPECT_NE(worker_stats_name(), "E2E Desk");
    EXPECT_EQ(patches(), 1u);

    set_offline(false);
    EXPECT_EQ(worker_stats_name(), "Train PC");
    EXPECT_EQ(patches(), 2u);
    EXPECT_EQ(last_patch_name(), "Train PC");
    EXPECT_EQ(stored().server_name, "Train PC");
    EXPECT_FALSE(mark().pending);
    ASSERT_TRUE(eventually([&] { return sync_state() == R"({"state":"sent","reason":null})"; })) << sync_state();
    // The mark is cleared before the line is logged.
    EXPECT_TRUE(eventually([&] { return logged(kPreferencesSentLog) == 1u; }));

    // Refreshes from now on send nothing and keep the name.
    EXPECT_EQ(worker_stats_name(), "Train PC");
    EXPECT_EQ(patches(), 2u);
    EXPECT_EQ(stored().server_name, "Train PC");
    EXPECT_EQ(logged(kPreferencesWaitPrefix, true), 1u);
    EXPECT_EQ(logged(kPreferencesSentLog), 1u);
}

TEST_F(PreferencesSyncTest, AChangeThatWaitsSurvivesARestartAndGoesFirstAtTheNextStart) {
    set_offline(true);
    EXPECT_TRUE(stored_reply(save_form("Train PC")));
    ASSERT_TRUE(eventually([&] { return mark().reason.has_value(); }));
    restart();
    set_offline(false);
    const std::size_t before = lossy.requests().size();

    block_on(run->tasks.runtime(), startup_sync(run->app));
    auto requests = lossy.requests();
    ASSERT_GE(requests.size(), before + 2);
    EXPECT_EQ(requests[before].method, "PATCH");
    EXPECT_EQ(json::parse(requests[before].body).value().find("name")->as_string(), "Train PC");
    EXPECT_EQ(requests[before + 1].path, kStatusPath);
    EXPECT_EQ(patches(), 2u);
    EXPECT_EQ(stored().server_name, "Train PC");
    EXPECT_FALSE(mark().pending);
    EXPECT_EQ(logged(kPreferencesSentLog), 1u);
}

// A name the status reply brings: taken when nothing waits here, kept out while a change waits.
TEST_F(PreferencesSyncTest, WhoWinsBetweenAWebsiteRenameAndAChangeHere) {
    struct Case {
        const char* what;
        bool waiting;
        std::string kept;
        std::size_t patches;
    };
    const Case cases[] = {
        {"nothing waits: the website's name is taken", false, "Web Name", 0},
        {"a change waits (the service refuses it): the local name stays", true, "Mine", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        change_stored([](AppConfig& s) { s.server_name = "Mine"; });
        ASSERT_TRUE(write_preferences_mark(state().paths, {.pending = c.waiting, .reason = std::nullopt}).ok());
        {
            std::lock_guard lock(service.mutex);
            service.name = "Web Name";
            service.refusals = -1;
        }
        const std::size_t before = lossy.requests().size();
        const std::size_t patches_before = patches();
        EXPECT_EQ(worker_stats_name(), c.kept);
        EXPECT_EQ(stored().server_name, c.kept);
        EXPECT_EQ(patches() - patches_before, c.patches);
        if (c.waiting) {
            EXPECT_EQ(lossy.requests()[before].method, "PATCH") << "sent before the status is asked for";
            EXPECT_TRUE(mark().pending);
            EXPECT_EQ(mark().reason, "503 Service Unavailable: BUSY: try later");
        } else {
            // An unrelated change here afterwards leaves the website's name as it is.
            EXPECT_TRUE(stored_reply(save_form("Web Name")));
            EXPECT_FALSE(mark().pending);
            EXPECT_EQ(stored().server_name, "Web Name");
            EXPECT_EQ(patches(), patches_before);
        }
    }
}

TEST_F(PreferencesSyncTest, ARefusedChangeIsNotSentInALoop) {
    {
        std::lock_guard lock(service.mutex);
        service.refusals = -1;
    }
    EXPECT_TRUE(stored_reply(save_form("Mine")));
    ASSERT_TRUE(eventually([&] { return mark().reason.has_value(); }));
    // Every refresh is answered, and none sends the refused change again within its back-off.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(worker_stats_name(), "Mine");
    EXPECT_EQ(patches(), 1u);
    EXPECT_EQ(stored().server_name, "Mine");
    ASSERT_TRUE(eventually([&] {
        return sync_state() == R"({"state":"waiting","reason":"503 Service Unavailable: BUSY: try later"})";
    })) << sync_state();
    // The reason is stored before the line is logged.
    EXPECT_TRUE(eventually([&] { return logged(kPreferencesWaitPrefix, true) == 1u; }));
    EXPECT_EQ(logged(kPreferencesSentLog), 0u);
}

TEST_F(PreferencesSyncTest, TheBackOffRetriesUntilTheServiceTakesIt) {
    back_off(100ms, 200ms);
    {
        std::lock_guard lock(service.mutex);
        service.refusals = 2;
    }
    EXPECT_TRUE(stored_reply(save_form("Mine")));
    ASSERT_TRUE(eventually([&] { return logged(kPreferencesSentLog) == 1; }));
    EXPECT_FALSE(mark().pending);
    EXPECT_EQ(patches(), 3u);
    EXPECT_EQ(last_patch_name(), "Mine");
    EXPECT_EQ(logged(kPreferencesWaitPrefix, true), 1u);
    // Nothing more is sent once it is taken.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(patches(), 3u);
}

// The retry of a failure to reach the service is moved, never dropped, by a refresh whose own
// send the service refuses within that back-off: the change goes once the service takes it, with
// nothing else asking.
TEST_F(PreferencesSyncTest, ARefusalWithinTheBackOffOfAnUnreachableServiceMovesTheRetry) {
    // The second failure's back-off equals the first's, so that the first retry comes before it.
    back_off(10s, 10s);
    set_offline(true);
    EXPECT_TRUE(stored_reply(save_form("Train PC")));
    ASSERT_TRUE(eventually([&] { return mark().reason.has_value(); }));
    // The failed attempt gives up its turn and sets its back-off after storing the reason, and
    // before the line is logged: a refresh any earlier would find it still sending.
    ASSERT_TRUE(eventually([&] { return logged(kPreferencesWaitPrefix, true) == 1u; }));
    {
        std::lock_guard lock(service.mutex);
        service.offline = false;
        service.refusals = 1;
    }
    // Answered: the change that could not reach the service goes after the status, and is refused.
    EXPECT_EQ(worker_stats_name(), "Train PC");
    ASSERT_EQ(patches(), 2u) << "the refresh came after the first back-off: the machine is too slow";
    EXPECT_EQ(mark().reason, "503 Service Unavailable: BUSY: try later");

    ASSERT_TRUE(eventually([&] { return !mark().pending; })) << "the retry was dropped";
    EXPECT_EQ(patches(), 3u);
    EXPECT_EQ(last_patch_name(), "Train PC");
    {
        std::lock_guard lock(service.mutex);
        EXPECT_EQ(service.name, "Train PC");
    }
    // The mark is cleared before the line is logged.
    EXPECT_TRUE(eventually([&] { return logged(kPreferencesSentLog) == 1u; }));
}

// A change held by the keyring (the session's token cannot be read) says so, in place of the
// network failure an earlier attempt left, and is sent by the retry once the token can be read.
TEST_F(PreferencesSyncTest, AKeyringThatHoldsTheSessionGivesTheReasonAndArmsTheRetry) {
    if (platform::session_bus_named()) GTEST_SKIP() << "needs a run without a session bus";
    back_off(300ms, 300ms);
    set_offline(true);
    EXPECT_TRUE(stored_reply(save_form("Train PC")));
    ASSERT_TRUE(eventually([&] { return mark().reason.has_value(); }));
    const std::string unreachable = *mark().reason;
    // The sign-in is now under a key only the keyring holds, and no keyring runs.
    testing::write_keyring_blocks(state().paths);
    set_offline(false);
    const std::string keyring = platform::keyring_error(AppError::Code::KeyringNotRunning).message();
    EXPECT_TRUE(stored_reply(save_form("Train PC 2")));
    ASSERT_TRUE(eventually([&] { return mark().reason == keyring; })) << mark().reason.value_or("none");
    EXPECT_NE(unreachable, keyring);
    ASSERT_TRUE(eventually([&] {
        return sync_state() == json::to_compact(json::Value::object().add("state", "waiting").add("reason", keyring));
    })) << sync_state();
    EXPECT_EQ(patches(), 1u);
    EXPECT_TRUE(mark().pending);

    // The token can be read again: the armed retry sends the change.
    ASSERT_TRUE(write_secret(state(), SecretKind::ApiToken, fresh_access_token()).ok());
    ASSERT_TRUE(eventually([&] { return !mark().pending; }));
    EXPECT_EQ(last_patch_name(), "Train PC 2");
    EXPECT_TRUE(eventually([&] { return logged(kPreferencesSentLog) == 1u; }));
}

// A change saved without a session waits for one, said once; the sign-in's status refresh sends it.
TEST_F(PreferencesSyncTest, WithoutASessionTheChangeWaitsQuietly) {
    ASSERT_TRUE(write_secret(state(), SecretKind::ApiToken, "").ok());
    EXPECT_TRUE(stored_reply(save_form("Mine")));
    EXPECT_TRUE(stored_reply(save_form("Mine 2")));
    ASSERT_TRUE(eventually([&] { return logged(kPreferencesWaitForLogin) == 1; }));
    EXPECT_EQ(lossy.requests().size(), 0u);
    EXPECT_TRUE(mark().pending);
    EXPECT_EQ(mark().reason, std::nullopt);
    EXPECT_EQ(logged("Settings saved"), 2u);
    EXPECT_EQ(logged(kPreferencesWaitForLogin), 1u);

    // The second save's task may still be on its way and send it: either way it goes once.
    ASSERT_TRUE(write_secret(state(), SecretKind::ApiToken, fresh_access_token()).ok());
    EXPECT_EQ(worker_stats_name(), "Mine 2");
    ASSERT_TRUE(eventually([&] { return !mark().pending; }));
    EXPECT_EQ(patches(), 1u);
    EXPECT_EQ(last_patch_name(), "Mine 2");
}

} // namespace
} // namespace pylo::shell
