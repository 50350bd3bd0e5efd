/*
 * Sends the webhook test message through the real HTTP client to a local HTTPS server and checks
 * the three outcomes: true when delivered, false for another status, and an error when no usable
 * answer came. Most tests call the posting function directly, because the command first applies an
 * address rule that the local server's address does not pass. The error cases also check that the
 * webhook's token stays out of the text.
 */
#include "shell/core/webhook_test.h"

#include "platform/http_client.h"
#include "shell/core/session_commands.h"
#include "shell_test_support.h"
#include "state/managed_state.h"
#include "state/secrets.h"
#include "support/https_server.h"
#include "support/recording_app.h"

#include <gtest/gtest.h>

namespace pylo::shell {
namespace {

using namespace std::chrono_literals;

class WebhookTest : public ::testing::Test {
  protected:
    WebhookTest() : app(box, options()) {}

    // Adds the local server's certificate authority, so that the client accepts its HTTPS
    // connection.
    ManagedStateOptions options() {
        ManagedStateOptions o;
        o.extra_ca_pem = server.ca_pem();
        return o;
    }
    Result<bool> post(const std::string& address, std::chrono::milliseconds limit = 10s) {
        return block_on(tasks.runtime(), post_webhook_test_message(*app.state().http_client, address, limit));
    }

    // Has to come before app, whose options read this server's certificate.
    testing::HttpsServer server;
    testing::Sandbox box;
    testing::RecordingApp app;
    test::RuntimeTasks tasks;
    // The last segment is a marker that the tests search for in error texts.
    const std::string path = "/api/webhooks/123/s3cr3t-t0ken";
};

TEST_F(WebhookTest, PostsTheTestMessage) {
    server.on("POST", path, testing::TestReply::text(204, ""));
    Result<bool> sent = post(server.url(path));
    ASSERT_TRUE(sent.ok()) << sent.error().display();
    EXPECT_TRUE(*sent);
    testing::RecordedRequest r = server.last_request();
    EXPECT_EQ(r.body, R"({"content":"Pylo Desktop Client test notification"})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_FALSE(r.header("Authorization"));
}

TEST_F(WebhookTest, OtherStatusesAreFalseNotErrors) {
    for (int status : {404, 429, 500, 301}) {
        server.enqueue(testing::TestReply::text(status, "no"));
        Result<bool> sent = post(server.url(path));
        // Stops the test on an error, since the value is dereferenced next.
        ASSERT_TRUE(sent.ok()) << status << ": " << sent.error().display();
        EXPECT_FALSE(*sent) << status;
    }
}

TEST_F(WebhookTest, NoAnswerIsAnErrorWithoutTheAddress) {
    server.on("POST", path, testing::TestReply::text(204, "").with_delay(5s));
    Result<bool> slow = post(server.url(path), 300ms);
    ASSERT_FALSE(slow.ok());
    // The 300 ms limit appears as 1, so the text gives whole seconds rounded up, not 0.
    EXPECT_EQ(slow.error().display(), "HTTP error: no answer from the Discord webhook within 1 seconds");

    // A closed port: the client's own text, with the address masked wherever it appears.
    std::string closed = "https://127.0.0.1:1" + path;
    Result<bool> unreachable = post(closed);
    ASSERT_FALSE(unreachable.ok());
    EXPECT_TRUE(unreachable.error().display().starts_with("HTTP error: ")) << unreachable.error().display();
    EXPECT_EQ(unreachable.error().display().find("s3cr3t"), std::string::npos);

    // Texts of the client that quote an address: the token never shows.
    Result<bool> malformed = post("https://127.0.0.1:1/api/webhooks/123/s3cr3t t0ken");
    // The space in the token makes the address malformed, and the error still may not quote any
    // part of it.
    ASSERT_FALSE(malformed.ok());
    EXPECT_EQ(malformed.error().display().find("s3cr3t"), std::string::npos) << malformed.error().display();
    EXPECT_NE(malformed.error().display().find("[webhook]"), std::string::npos)
        << malformed.error().display();
    // Both the requested address and the redirect's target contain the token, so neither may show
    // up in the error.
    server.on("POST", "/hop" + path, testing::TestReply::redirect("http://127.0.0.1:1" + path));
    Result<bool> redirected = post(server.url("/hop" + path));
    ASSERT_FALSE(redirected.ok());
    EXPECT_EQ(redirected.error().display().find("s3cr3t"), std::string::npos) << redirected.error().display();
}

TEST_F(WebhookTest, CommandUsesTheStoredWebhook) {
    // With no webhook stored the answer is a plain false, not an error.
    Result<bool> none = block_on(tasks.runtime(), test_discord_webhook(app));
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none);

    // An address that no longer passes the rule: its error, and nothing is sent.
    ASSERT_TRUE(write_secret(app.state(), SecretKind::DiscordWebhook, server.url(path)).ok());
    // The secret was written directly to the store, so the command has to apply the rule itself
    // before posting.
    Result<bool> refused = block_on(tasks.runtime(), test_discord_webhook(app));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(),
              "invalid input: Discord webhook must be an HTTPS discord.com/discordapp.com URL");
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_TRUE(app.state().runtime.lock()->logs.empty());
}

} // namespace
} // namespace pylo::shell
