// The account profile: the CurrentUser record, the rules that copy it into the settings, the
// profile request and the profile checks against a local service.

#include "auth/profile.h"
#include "auth/session.h"
#include "auth_fixture.h"
#include "records/json.h"

#include <gtest/gtest.h>

namespace pylo {
namespace {

using testing::TestReply;

// Decodes the bare record, without the `data` envelope that the service's replies have around it.
Result<CurrentUser> decode_user(std::string_view text) {
    return json::from_text<CurrentUser>(text);
}

// An account with an id, a name and maybe an avatar; no role, plan or linked accounts.
CurrentUser account(std::string id, std::string username, std::optional<std::string> avatar_url = std::nullopt) {
    CurrentUser user;
    user.id = std::move(id);
    user.username = std::move(username);
    user.avatar_url = std::move(avatar_url);
    return user;
}

// In the array form the fields go by position: id, name, avatar, role, plan, linked accounts.
// Exactly six are needed, so the rows with five and seven elements fail. In the object form
// unknown keys are ignored, but a repeated `id` is refused.
TEST(CurrentUserRecord, ObjectAndArrayForms) {
    auto full =
        decode_user(R"({"id":"u-1","username":"Al","avatarUrl":"https://a/x.png","role":{"name":"mod"},
        "plan":"pro","linkedAccounts":{"discord":true},"extra":[1,2]})");
    ASSERT_TRUE(full.ok()) << full.error().display();
    EXPECT_EQ(full->avatar_url, "https://a/x.png");
    EXPECT_TRUE(full->linked_accounts->discord);
    // The role is kept as the JSON it arrived as, here an object, and becomes a label only when it
    // is normalised.
    EXPECT_EQ(normalize_profile_label(full->role), "MOD");

    auto bare = decode_user(R"({"id":"u-1","username":"Al"})");
    ASSERT_TRUE(bare.ok());
    EXPECT_TRUE(bare->role.is_null());
    EXPECT_FALSE(bare->linked_accounts);

    auto array = decode_user(R"(["u-1","Al",null,"user",null,[]])");
    ASSERT_TRUE(array.ok()) << array.error().display();
    // An empty linked-accounts array counts as present with `discord` false. A `discord` that is
    // null or a string is an error instead, as the rows below show.
    EXPECT_FALSE(array->linked_accounts->discord);

    for (std::string_view bad : {R"({"id":7,"username":"Al"})", R"({"username":"Al"})", R"({"id":"u"})",
                                 R"({"id":"u","username":"Al","linkedAccounts":{"discord":null}})",
                                 R"({"id":"u","username":"Al","linkedAccounts":{"discord":"yes"}})",
                                 R"(["u-1","Al",null,"user",null])", R"(["u-1","Al",null,"user",null,[],1])",
                                 R"({"id":"u","id":"v","username":"Al"})"}) {
        EXPECT_FALSE(decode_user(bad).ok()) << bad;
    }
}

// A label is a trimmed string with only its ASCII letters raised, so `é` stays as it is. In an
// object, known keys are tried in a fixed order and empty results are skipped: `plan` comes before
// `role`, and an empty `plan` falls through to `tier`. Nested objects are searched the same way.
// Numbers, booleans, arrays and unknown keys give an empty label.
TEST(ProfileRules, Labels) {
    struct Case {
        std::string_view json;
        std::string_view label;
    } cases[] = {
        {R"("  moderator ")", "MODERATOR"},
        {R"("pro-été")", "PRO-éTé"},
        {R"({"name":"  admin "})", "ADMIN"},
        {R"({"role":{"slug":"staff"}})", "STAFF"},
        {R"({"plan":"","tier":"gold"})", "GOLD"},
        {R"({"role":"r","plan":"p"})", "P"},
        {R"({"id":5})", ""},
        {R"({"id":"x5"})", "X5"},
        {"12", ""},
        {"true", ""},
        {R"(["a"])", ""},
        {"null", ""},
        {R"({"other":"x"})", ""},
    };
    for (const auto& c : cases) {
        auto value = json::parse(c.json);
        ASSERT_TRUE(value.ok()) << c.json;
        EXPECT_EQ(normalize_profile_label(*value), c.label) << c.json;
    }
}

// The comparison ignores case and surrounding white space, including the ideographic space U+3000,
// but inner spacing must match exactly. An empty name is not a placeholder, so callers have to
// handle it separately.
TEST(ProfileRules, PlaceholderName) {
    EXPECT_TRUE(is_placeholder_username("pylo user"));
    EXPECT_TRUE(is_placeholder_username("  PYLO USER\u3000"));
    EXPECT_TRUE(is_placeholder_username("Pylo User"));
    EXPECT_FALSE(is_placeholder_username("pylo  user"));
    EXPECT_FALSE(is_placeholder_username("pylo user2"));
    EXPECT_FALSE(is_placeholder_username(""));
}

// The sent name wins unless it is empty or the placeholder. Then the stored name is kept, trimmed,
// unless that is a placeholder too: nothing sent over a stored `PYLO USER` leaves an empty name.
TEST(ProfileRules, ApplyUsernames) {
    struct Case {
        std::string_view sent;
        std::string_view stored;
        std::string_view result;
    } cases[] = {
        {"  Bob ", "Alice", "Bob"}, {" PyLo UsEr ", "Alice", "Alice"},
        {"", " Alice ", "Alice"},   {"", "PYLO USER", ""},
        {"pylo user", "", ""},
    };
    for (const auto& c : cases) {
        AppConfig config;
        config.username = c.stored;
        apply_user_profile(config, "https://pylo.app/api/v1", "https://pylo.app",
                           account("u", std::string(c.sent)));
        EXPECT_EQ(config.username, c.result) << c.sent << " / " << c.stored;
    }
}

TEST(ProfileRules, ApplyAvatarAddresses) {
    struct Case {
        std::optional<std::string> sent;
        std::string_view api_base;
        std::string_view frontend_base;
        std::string_view result;
    } cases[] = {
        {" https://cdn.example/a.png ", "https://pylo.app/api/v1", "https://pylo.app",
         "https://cdn.example/a.png"},
        {"HTTPS://cdn.example/a.png", "https://pylo.app/api/v1", "https://pylo.app", ""},
        {"http://cdn.example/a.png", "https://pylo.app/api/v1", "https://pylo.app", ""},
        {"/avatars/a.png", "https://pylo.app/api/v1", "https://pylo.app//", "https://pylo.app/avatars/a.png"},
        {"api/v1/avatars/a.png", "https://user@Pylo.App:8443/api/v1?x#y", "https://web",
         "https://pylo.app/api/v1/avatars/a.png"},
        {"api/a.png", "not a url", "https://web/", "https://web/api/a.png"},
        {"avatars/a.png", "https://pylo.app/api/v1", "https://pylo.app", ""},
        {"data:image/png;base64,AAAA", "https://pylo.app/api/v1", "https://pylo.app", ""},
        {std::nullopt, "https://pylo.app/api/v1", "https://pylo.app", ""},
    };
    for (const auto& c : cases) {
        AppConfig config;
        // Starting from an old address makes the empty results meaningful: an avatar that is
        // missing or refused clears the stored one.
        config.user_avatar_url = "https://old/avatar.png";
        apply_user_profile(config, c.api_base, c.frontend_base,
                           account("u", "n", c.sent));
        EXPECT_EQ(config.user_avatar_url, c.result) << c.sent.value_or("(none)");
    }
}

TEST(ProfileRules, ApplyTouchesOnlyAccountFields) {
    AppConfig config;
    config.user_role = "ADMIN";
    config.user_plan = "PRO";
    config.discord_linked = true;
    config.server_name = "Rig";
    config.machine_id = "m-1";
    // Comparing the whole record against a copy catches a change to any field that its equality
    // covers, not only to those listed below. The role, plan and Discord link are filled
    // beforehand so that their reset is visible.
    AppConfig expected = config;
    apply_user_profile(config, "https://pylo.app/api/v1", "https://pylo.app",
                       account(" u-2 ", "Bob"));
    // Unlike the user name, the id is stored exactly as sent, spaces included.
    EXPECT_EQ(config.user_id, " u-2 ");
    EXPECT_EQ(config.user_role, "");
    EXPECT_EQ(config.user_plan, "");
    EXPECT_FALSE(config.discord_linked);
    expected.user_id = " u-2 ";
    expected.username = "Bob";
    expected.user_role = "";
    expected.user_plan = "";
    expected.discord_linked = false;
    EXPECT_EQ(config, expected);
}

class ProfileTest : public testing::AuthTest {
  protected:
    Result<CurrentUser> fetch(const std::string& token) {
        return run(fetch_current_user(*app, server.url("/api/v1"), token));
    }
};

TEST_F(ProfileTest, FetchPresentsTheTokenAndJudgesTheReply) {
    server.enqueue(TestReply::json(200, R"({"success":true,"data":{"id":"u-9","username":"Zed"}})"));
    auto user = fetch("tok-1");
    ASSERT_TRUE(user.ok()) << user.error().display();
    EXPECT_EQ(user->id, "u-9");
    auto request = server.last_request();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/api/v1/users/me");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");

    // Only 401 is reported as an expired session, while 403 stays an HTTP error. A null `data` and
    // a missing one give the same message. Text after a complete JSON value makes the reply
    // undecodable. The oversized name alone fills the limit of 16 * 1024 * 1024 = 16777216 bytes,
    // so the JSON around it pushes the body past it.
    struct Case {
        TestReply reply;
        AppError::Kind kind;
        std::string_view message_start;
    } cases[] = {
        {TestReply::json(401, R"({"error":{"code":"X","message":"no"}})"), AppError::Kind::Auth,
         "session expired; log in again"},
        {TestReply::json(403, "{}"), AppError::Kind::Http, "HTTP status 403 Forbidden for "},
        {TestReply::json(200, R"({"data":null})"), AppError::Kind::Auth, "missing current user payload"},
        {TestReply::json(200, R"({"success":true})"), AppError::Kind::Auth, "missing current user payload"},
        {TestReply::json(200, R"({"data":{"id":1,"username":"x"}})"), AppError::Kind::Http, "error decoding"},
        {TestReply::json(200, R"({"data":{"id":"1","username":"x"}} x)"), AppError::Kind::Http,
         "error decoding"},
        // A reply larger than any profile is cut off rather than buffered whole.
        {TestReply::json(200, R"({"data":{"id":"1","username":")" + std::string(kServiceReplyMaxBytes, 'x') +
                                  R"("}})"),
         AppError::Kind::Http, "download exceeded 16777216 bytes"},
    };
    for (auto& c : cases) {
        server.enqueue(c.reply);
        auto failed = fetch("tok-1");
        ASSERT_FALSE(failed.ok()) << c.message_start;
        EXPECT_EQ(failed.error().kind(), c.kind) << failed.error().display();
        // Only the start is compared, because some messages continue with details such as the
        // address of the request.
        EXPECT_TRUE(failed.error().message().starts_with(c.message_start)) << failed.error().display();
    }
}

// The limits fill in a request that has none. A deadline of 5 s that is already set is shorter
// than the 60 s default and must not be lengthened.
TEST(ServiceReplyLimits, CapAndDeadline) {
    HttpRequest plain = HttpRequest::get("https://pylo.app/api/v1/users/me");
    with_service_reply_limits(plain);
    EXPECT_EQ(plain.max_body_bytes, std::optional<std::uint64_t>(16u * 1024 * 1024));
    EXPECT_EQ(plain.timeout, std::optional<std::chrono::milliseconds>(std::chrono::seconds(60)));
    HttpRequest shorter = HttpRequest::get("https://pylo.app/api/v1/users/me");
    shorter.with_timeout(std::chrono::seconds(5));
    with_service_reply_limits(shorter);
    EXPECT_EQ(shorter.timeout, std::optional<std::chrono::milliseconds>(std::chrono::seconds(5)));
}

TEST_F(ProfileTest, SyncFetchesOnlyForAnIncompleteAccount) {
    store_account("u-1", "Alice", "USER");
    // A stale plan does not make the account incomplete, so the first check answers from the
    // stored settings and the plan stays `STALE`.
    change_config([](AppConfig& c) { c.user_plan = "STALE"; });
    auto complete = run(sync_account_profile(*app, "tok"));
    ASSERT_TRUE(complete.ok());
    EXPECT_TRUE(*complete);
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(config().user_plan, "STALE");

    // A role that normalises to empty leaves the account incomplete: every check fetches.
    change_config([](AppConfig& c) { c.user_role = " "; });
    // The role is a number, which normalises to an empty label. The account is therefore still
    // incomplete after the first fetch, and the second round of the loop has to ask again, giving
    // two requests.
    server.on("GET", "/api/v1/users/me", TestReply::json(200, R"({"data":{"id":"u-1","username":"Alice",
        "avatarUrl":"/a.png","role":5,"plan":{"tier":"gold"},"linkedAccounts":{"discord":true}}})"));
    for (int i = 0; i < 2; ++i) {
        auto fetched = run(sync_account_profile(*app, "tok"));
        ASSERT_TRUE(fetched.ok()) << fetched.error().display();
        EXPECT_TRUE(*fetched);
    }
    EXPECT_EQ(server.request_count(), 2u);
    AppConfig stored = config();
    EXPECT_EQ(stored.user_role, "");
    EXPECT_EQ(stored.user_plan, "GOLD");
    EXPECT_TRUE(stored.discord_linked);
    EXPECT_EQ(stored.user_avatar_url, server.origin() + "/a.png");
    EXPECT_FALSE(app->event_names().empty());
}

// A 401 is a normal outcome reported as `false`, with the stored account untouched. Other
// refusals, such as the 403 further down, come back as errors, so callers must tell the two apart.
TEST_F(ProfileTest, SyncKeepsTheAccountWhenTheServiceRejectsTheToken) {
    store_account("u-1", "Alice", "");
    server.on("GET", "/api/v1/users/me", TestReply::json(401, "{}"));
    // Taken before the call, so that the comparison below covers the whole of the settings and not
    // just the account fields.
    const AppConfig before = config();
    auto rejected = run(sync_account_profile(*app, "tok"));
    ASSERT_TRUE(rejected.ok());
    EXPECT_FALSE(*rejected);
    EXPECT_TRUE(logged("Desktop profile request was rejected; keeping cached local account"));
    EXPECT_EQ(config(), before);

    server.on("GET", "/api/v1/users/me", TestReply::json(403, "{}"));
    auto refused = run(sync_account_profile(*app, "tok"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Http);
}

TEST_F(ProfileTest, RefreshAccountProfile) {
    // Without a session nothing is asked and nothing is logged.
    ASSERT_TRUE(run(refresh_account_profile(*app)).ok());
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_TRUE(log_messages().empty());

    store_secret(SecretKind::ApiToken, testing::jwt_expiring_in(3600));
    store_account("u-1", "Alice", "USER");
    change_config([](AppConfig& c) { c.server_name = "Rig"; });
    server.on("GET", "/api/v1/users/me",
              TestReply::json(200, R"({"data":{"id":"u-1","username":"Alice","role":" moderator "}})"));
    ASSERT_TRUE(run(refresh_account_profile(*app)).ok());
    // The reply has no plan. The log shows that as `UNKNOWN`, which is wording for the log line,
    // while the role appears in its normalised form.
    EXPECT_TRUE(logged("Account profile refreshed: role=MODERATOR, plan=UNKNOWN, discordLinked=false"));
    EXPECT_EQ(config().user_role, "MODERATOR");
    EXPECT_EQ(config().server_name, "Rig");

    // Unchanged: fetched again, no log line.
    const std::size_t lines = log_messages().size();
    ASSERT_TRUE(run(refresh_account_profile(*app)).ok());
    // The second reply equals what is already stored, so the log line marks a changed profile and
    // not each refresh.
    EXPECT_EQ(log_messages().size(), lines);
    EXPECT_EQ(requests_to("/api/v1/users/me"), 2u); // the stored account is complete: no sync request

    server.on("GET", "/api/v1/users/me", TestReply::json(401, "{}"));
    // A rejected profile request still counts as success here: the caller sees no error, the
    // cached role stays, and only the log tells of it. Its wording differs from the line
    // `sync_account_profile` writes, so the two can be told apart.
    ASSERT_TRUE(run(refresh_account_profile(*app)).ok());
    EXPECT_TRUE(logged("Desktop profile sync was rejected; keeping cached local account"));
    EXPECT_EQ(config().user_role, "MODERATOR");
}

} // namespace
} // namespace pylo
