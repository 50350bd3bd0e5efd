// The server worker's commands through the real command table, and the settings save sending
// the worker preferences, against the local HTTPS service.

#include "shell/core/commands.h"
#include "shell/core/save_settings.h"
#include "shell/core/worker_preference_sync.h"

#include "shell_test_support.h"
#include "state/config_store.h"
#include "state/managed_state.h"
#include "state/secrets.h"
#include "support/https_server.h"
#include "support/recording_app.h"
#include "support/test_jwt.h"
#include "work/job/job_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace pylo::shell {
namespace {

using testing::HttpsServer;
using testing::TestReply;

// A JSON Web Token valid for another hour: the session hands it out without a request.
std::string fresh_access_token() {
    // The `exp` claim counts whole seconds since the epoch, while the system clock may tick finer,
    // hence the cast before the hour is added.
    const auto exp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() +
        3600;
    return testing::jwt_with_payload(R"({"exp":)" + std::to_string(exp) + "}");
}

// Points both service endpoints at the local server, accepts its certificate, and supplies a
// worker controller, so that the commands run their real path.
ManagedStateOptions options_for(const HttpsServer& server) {
    ManagedStateOptions options;
    options.endpoints = ServiceEndpoints{server.origin(), server.url("/api/v1")};
    options.extra_ca_pem = server.ca_pem();
    options.worker = make_worker_controller({});
    return options;
}

// Calls each command the way the page does: by name, with JSON arguments, and with the reply read
// as envelope text.
class WorkerCommandsTest : public ::testing::Test {
  protected:
    WorkerCommandsTest() : app(box, options_for(server)) {
        // Set before the table is built, since the table is made from these dependencies.
        deps.preference_sync = &sync;
        table = build_command_table(deps);
        // This id comes back in the header and the body of the preference request.
        change_stored([](AppConfig& c) { c.machine_id = "desktop:m-1"; });
    }

    // Signing in has two halves: the token in the secret store and the account's fields in the
    // settings. The commands that need a login are tried without either first.
    void sign_in() {
        ASSERT_TRUE(write_secret(app.state(), SecretKind::ApiToken, fresh_access_token()).ok());
        change_stored([](AppConfig& c) {
            c.user_id = "u-1";
            c.username = "Alice";
            c.user_role = "USER";
        });
    }
    // Wraps a change that cannot fail in the status that modify_config expects. A failed ASSERT
    // here leaves only this helper, not the test that called it.
    void change_stored(const std::function<void(AppConfig&)>& change) {
        ASSERT_TRUE(modify_config(app.state(), [&](AppConfig& c) {
                        change(c);
                        return ok();
                    }).ok());
    }
    AppConfig stored() { return load_config(app.state()).value(); }

    // The reply envelope of one call.
    std::string call(const std::string& name, const std::string& args_json = "{}") {
        // Shared with the callback, so the promise exists for as long as the handler may still
        // reply, whichever thread it replies on.
        auto reply = std::make_shared<std::promise<std::string>>();
        auto future = reply->get_future();
        // Dispatch only tells whether the name was known; the result arrives later through the
        // callback.
        Dispatch d = table.dispatch(app, tasks, name, json::parse(args_json).value(),
                                    [reply](CommandReply r) { reply->set_value(envelope_text(r)); });
        EXPECT_EQ(d, Dispatch::Handled) << name;
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
        return future.get();
    }

    // The settings form of the stored settings, as the page sends it.
    std::string settings_form(const std::string& server_name) {
        // The addresses and the renderer choice are carried over from the stored settings, so they
        // do not count as changes. The remaining fields are fixed, and the server name is what the
        // tests vary.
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
            .add("showDiscordRendererRole", false)
            .add("showGpuInStatusImage", true)
            .add("connectWorkerOnLaunch", true)
            .add("closeToTrayOnExit", true);
        // The commands take their form under the key `input`; a call without it is refused, as the
        // register_server test shows.
        return json::to_compact(json::Value::object().add("input", form));
    }

    // Comes before app, whose options are made from its address and certificate.
    HttpsServer server;
    testing::Sandbox box;
    testing::RecordingApp app;
    test::RuntimeTasks tasks;
    // Declared before deps and the table, which hold a pointer to it.
    WorkerPreferenceSync sync;
    CommandDependencies deps;
    CommandTable table;
};

TEST_F(WorkerCommandsTest, TheFiveCommandsAnswerThroughTheTable) {
    // The negative count is handed on unchanged, not clamped to zero.
    server.on("GET", "/api/v1/servers/slots", TestReply::json(200, R"({"data":{"slots":-2}})"));
    EXPECT_EQ(call("get_server_slots"), R"({"ok":true,"value":-2})");
    // Nobody is signed in yet, so this and the next two commands fail with an Auth error that
    // names what the login was needed for. The envelope carries the text twice: `error` with the
    // kind's prefix and `message` without it.
    EXPECT_EQ(call("get_worker_stats"),
              R"({"ok":false,"error":"authentication error: login required to load worker stats","kind":"Auth","message":"login required to load worker stats"})");
    EXPECT_EQ(call("get_worker_history"),
              R"({"ok":false,"error":"authentication error: login required to load worker history","kind":"Auth","message":"login required to load worker history"})");
    EXPECT_EQ(call("remove_server"),
              R"({"ok":false,"error":"authentication error: login required to remove server","kind":"Auth","message":"login required to remove server"})");
    // Three spaces would fit the 1-18 limit, so the name is measured after trimming. The name is
    // also checked before the login, since a signed-out caller gets InvalidInput here and not
    // Auth.
    EXPECT_EQ(call("register_server", R"({"input":{"name":"   "}})"),
              R"({"ok":false,"error":"invalid input: server name must be 1-18 characters","kind":"InvalidInput","message":"server name must be 1-18 characters"})");
    // Empty arguments fail already at the missing key, before any name can be checked.
    EXPECT_NE(call("register_server").find("missing required key input"), std::string::npos);

    sign_in();
    server.on("GET", "/api/v1/servers/me/history",
              TestReply::json(200, R"({"data":[{"id":"j","status":"DONE","title":"T"}]})"));
    // The service sent three fields; the rest appear as null, so the page finds every key.
    EXPECT_EQ(
        call("get_worker_history"),
        R"({"ok":true,"value":[{"id":"j","status":"DONE","replayName":null,"title":"T","difficulty":null,)"
        R"("outputSizeBytes":null,"queuedAt":null,"startedAt":null,"completedAt":null,"durationMs":null,)"
        R"("errorCode":null,"errorMessage":null}]})");
    // A 404 means this computer is not registered, which is a normal answer with zero counts and
    // not an error. The -2 is the slot count served above.
    server.on("GET", "/api/v1/servers/me/status", TestReply::json(404, ""));
    EXPECT_EQ(
        call("get_worker_stats"),
        R"({"ok":true,"value":{"registered":false,"status":"UNKNOWN","isOnline":false,"name":"","clientId":null,)"
        R"("jobsCompleted":0,"jobsFailed":0,"totalRenderTimeSeconds":0,"slotsAvailable":-2,"slotsTotal":5,)"
        R"("compliance":null}})");
    server.on("DELETE", "/api/v1/servers/me", TestReply::json(200, "{}"));
    // The service's empty object is not passed on; success is reported as null.
    EXPECT_EQ(call("remove_server"), R"({"ok":true,"value":null})");
}

TEST_F(WorkerCommandsTest, SavingTheSettingsOfARegisteredPcSendsThePreferences) {
    sign_in();
    // The registered id equals the user id from sign_in, which is what makes this computer count
    // as registered for the account.
    change_stored([](AppConfig& c) {
        c.is_server = true;
        c.registered_user_id = "u-1";
        c.server_name = "Old";
    });
    server.on("PATCH", "/api/v1/servers/me", TestReply::json(200, ""));
    // The blank name is replaced by the default: the request below carries `Pylo PC`, neither the
    // spaces nor the stored `Old`.
    EXPECT_TRUE(call("save_settings", settings_form("  ")).starts_with(R"({"ok":true,"value":{"settingsStores":)"));
    // The worker's task sends them after the reply.
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(20)));
    // One request means the registration already known from the settings was enough, without
    // asking the service for its status.
    ASSERT_EQ(server.request_count(), 1u);
    testing::RecordedRequest r = server.last_request();
    EXPECT_EQ(r.method, "PATCH");
    EXPECT_EQ(r.header("x-pylo-machine-id"), "desktop:m-1");
    EXPECT_EQ(
        r.body,
        R"({"machineId":"desktop:m-1","name":"Pylo PC","showDiscordRendererRole":false,"showGpuInStatusImage":true})");
}

TEST_F(WorkerCommandsTest, SavingAfterTheServiceConfirmsTheRegistrationSendsTheChangeMadeHere) {
    sign_in();
    // Unlike the previous test, is_server stays unset, so the registration has to be learned from
    // the service first.
    change_stored([](AppConfig& c) { c.server_name = "Desk"; });
    server.on("GET", "/api/v1/servers/me/status",
              TestReply::json(
                  200, R"({"data":{"registered":true,"status":"ACTIVE","slots":{"slots":1,"total":5},)"
                       R"("worker":{"clientId":"c-1","isOnline":false,"jobsCompleted":0,"jobsFailed":0,)"
                       R"("totalRenderTimeSeconds":0,"name":"From service"}}})"));
    server.on("PATCH", "/api/v1/servers/me", TestReply::json(204, ""));
    EXPECT_TRUE(call("save_settings", settings_form("Desk 2")).starts_with(R"({"ok":true,"value":{"settingsStores":)"));
    // Two requests are expected: the GET that confirms the registration, then the PATCH that
    // carries the change.
    ASSERT_TRUE(server.wait_for_requests(2, std::chrono::seconds(20)));
    // The service's confirmation was stored, so the computer now counts as registered.
    EXPECT_TRUE(stored().is_server);
    testing::RecordedRequest r = server.last_request();
    EXPECT_EQ(r.method, "PATCH");
    // The change waits, so the service's name does not replace it.
    EXPECT_NE(r.body.find(R"("name":"Desk 2")"), std::string::npos) << r.body;
    // Three names were in play: `Desk` stored, `From service` in the status reply and `Desk 2`
    // just saved. The one saved here has to win both in the request and in the settings.
    EXPECT_EQ(stored().server_name, "Desk 2");
}

} // namespace
} // namespace pylo::shell
