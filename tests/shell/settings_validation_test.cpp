/*
 * Checks how entered settings are turned into the form that is kept: URLs, number rules, the auto
 * renderer's configuration, the server name and the Discord webhook, plus the JSON reader in front
 * of them. Most tests are tables or one-line cases that run an input through a validator and
 * compare its complete error text, where an empty text stands for success. Where a validator hands
 * back a value, the tests also compare it, because trimming, rounding and sorting happen during
 * validation. The reader leaves values as written, so cleaning them up is left to the validators.
 */
#include "shell/core/settings_validation.h"

#include "shell/core/save_settings_input.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pylo::shell {
namespace {

// Folds a result into one string, so a single comparison covers both whether the check failed and
// which text the user gets. It uses display(), which puts the error kind, such as "invalid input:
// ", in front of the message.
std::string failure(const Status& s) {
    return s.ok() ? "" : s.error().display();
}
// Same folding for checks that return a value. The value itself is dropped here, so a test that
// needs it has to keep the Result.
template <typename T> std::string failure(const Result<T>& r) {
    return r.ok() ? "" : r.error().display();
}

// The comparison is between parsed addresses, not raw text: letter case in scheme and host, the
// default port 443, outer blanks and trailing slashes make no difference. Text that does not parse
// is quoted back as an invalid URL, while text that parses to another address gets the "must be"
// error.
TEST(SettingsChecks, ServiceUrls) {
    const char* api = "https://pylo.app/api/v1";
    const char* web = "https://pylo.app";
    struct Case {
        const char* text;
        const char* built_in;
        const char* label;
        const char* error; // "" when it passes
    };
    // Refusals go beyond the host: a bare "?" with nothing after it, a fragment, user info or
    // another port fails too. The backslash row would resolve to the built-in address in a parser
    // that reads a backslash as a slash, as the URL standard does for https, and it must still be
    // refused. The frontend errors end in a slash that the constant lacks, because they show the
    // parsed form.
    const Case cases[] = {
        {"https://pylo.app/api/v1", api, "API URL", ""},
        {"https://pylo.app/api/v1/", api, "API URL", ""},
        {"  HTTPS://PYLO.APP:443/api/v1  ", api, "API URL", ""},
        {"https://user:pw@pylo.app:8443/api/v1", api, "API URL",
         "invalid input: API URL must be https://pylo.app/api/v1"},
        {"https://pylo.app\\@other.host/../api/v1", api, "API URL",
         "invalid input: API URL must be https://pylo.app/api/v1"},
        {"https://pylo.app/api/v1?", api, "API URL",
         "invalid input: API URL must be https://pylo.app/api/v1"},
        {"https://pylo.app/api/v1#top", api, "API URL",
         "invalid input: API URL must be https://pylo.app/api/v1"},
        {"http://pylo.app/api/v1", api, "API URL", "invalid input: API URL must be https://pylo.app/api/v1"},
        {"https://pylo.app/api/v2", api, "API URL", "invalid input: API URL must be https://pylo.app/api/v1"},
        {"https://evil.example/api/v1", api, "API URL",
         "invalid input: API URL must be https://pylo.app/api/v1"},
        {"not a url", api, "API URL", "invalid input: invalid URL: not a url"},
        {"", api, "API URL", "invalid input: invalid URL: "},
        {"https://", api, "API URL", "invalid input: invalid URL: https://"},
        {"https://pylo.app", web, "Frontend URL", ""},
        {"https://pylo.app/", web, "Frontend URL", ""},
        {"https://pylo.app//", web, "Frontend URL", ""},
        {"https://pylo.app/x", web, "Frontend URL", "invalid input: Frontend URL must be https://pylo.app/"},
        {"mailto:someone@pylo.app", web, "Frontend URL",
         "invalid input: Frontend URL must be https://pylo.app/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure(validate_service_url(c.text, c.built_in, c.label)), c.error) << c.text;
}

// Values are rounded to three decimals before the limit is applied: 100.0004 becomes 100 and
// passes a limit of 100. Disabling a rule lifts only the limit, so 150 is kept but -1, NaN and
// infinity still fail. For the overflow rows, 1e306 times 1000 would exceed the largest double,
// about 1.8e308.
TEST(SettingsChecks, NumberRules) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        bool enabled;
        double value;
        std::optional<double> max_value;
        double limit;
        const char* error;
        // Read only for rows that pass; in failing rows this and the next field are fillers.
        double stored_value;
        std::optional<double> stored_max;
    };
    const Case cases[] = {
        {true, 1.23456, std::nullopt, 100, "", 1.235, std::nullopt},
        {true, 0.0005, std::nullopt, 100, "", 0.001, std::nullopt},
        {true, 99.9996, std::nullopt, 100, "", 100, std::nullopt},
        {true, 100, std::nullopt, 100, "", 100, std::nullopt},
        {true, 100.0004, std::nullopt, 100, "", 100, std::nullopt},
        {false, 150, std::nullopt, 100, "", 150, std::nullopt},
        {true, 150, std::nullopt, 100, "invalid input: Accuracy is above the supported safety limit of 100", 0, {}},
        {false, -1, std::nullopt, 100, "invalid input: Accuracy must be a non-negative finite number", 0, {}},
        {true, -0.0, std::nullopt, 100, "", 0, std::nullopt},
        {false,
         nan,
         std::nullopt,
         100,
         "invalid input: Accuracy must be a non-negative finite number",
         0,
         {}},
        {false,
         inf,
         std::nullopt,
         100,
         "invalid input: Accuracy must be a non-negative finite number",
         0,
         {}},
        // Finite, but not once multiplied for the rounding: never stored (it would be written as null).
        {false,
         1e306,
         std::nullopt,
         100,
         "invalid input: Accuracy must be a non-negative finite number",
         0,
         {}},
        {false, 1, 1e306, 100, "invalid input: Accuracy max must be a non-negative finite number", 0, {}},
        {false, 1, -2, 100, "invalid input: Accuracy max must be a non-negative finite number", 0, {}},
        // A left-over max counts whatever the op.
        {true, 10, 150, 100, "invalid input: Accuracy is above the supported safety limit of 100", 0, {}},
        {true, 10, 20.00049, 100, "", 10, 20},
    };
    for (const Case& c : cases) {
        // The op is the same for each row, so a difference between rows comes from the numbers or
        // the enabled flag alone.
        CountRule rule{c.enabled, CountRuleOp::Gte, c.value, c.max_value};
        Result<CountRule> r = validate_number_rule(rule, "Accuracy", c.limit);
        EXPECT_EQ(failure(r), c.error) << c.value;
        // A failed result has no value to look at. The second condition also stops a rule that
        // passed unexpectedly from being compared with the fillers; the text comparison above has
        // already reported it.
        if (!r.ok() || *c.error) continue;
        EXPECT_EQ(r->value, c.stored_value) << c.value;
        // Negative zero compares equal to zero, so the check above cannot notice a sign that
        // survived; signbit can.
        EXPECT_FALSE(std::signbit(r->value)) << c.value;
        EXPECT_EQ(r->max_value, c.stored_max) << c.value;
        EXPECT_EQ(r->enabled, c.enabled);
        EXPECT_EQ(r->op, CountRuleOp::Gte);
    }
}

TEST(SettingsChecks, AutoRendererConfig) {
    testing::Sandbox sandbox;
    // Each case starts from a default configuration and changes only what it names. The defaults
    // themselves pass, so an error can be traced to the change.
    auto with = [](auto change) {
        AutoRendererConfig c;
        change(c);
        return validate_auto_renderer_config(c);
    };
    Result<AutoRendererConfig> keys = with([](AutoRendererConfig& c) { c.key_counts = {7, 4, 7}; });
    ASSERT_TRUE(keys.ok());
    // Key counts come back sorted and without duplicates: 7, 4, 7 is stored as 4, 7.
    EXPECT_EQ(keys->key_counts, (std::vector<std::uint8_t>{4, 7}));
    // One value out of range fails the list, even beside a valid one. This case tests below the
    // lower bound, the next one above the upper.
    EXPECT_EQ(failure(with([](AutoRendererConfig& c) {
                  c.key_counts = {4, 0};
              })),
              "invalid input: Key count filters must stay between 1K and 18K");
    EXPECT_EQ(failure(with([](AutoRendererConfig& c) { c.key_counts = {19}; })),
              "invalid input: Key count filters must stay between 1K and 18K");

    Result<AutoRendererConfig> ids = with([](AutoRendererConfig& c) {
        c.selected_preset_id = "  ";
        c.selected_skin_id = "   ";
    });
    ASSERT_TRUE(ids.ok());
    // A blank preset id means no selection, whereas a blank skin id falls back to "default", since
    // the skin is not optional.
    EXPECT_EQ(ids->selected_preset_id, std::nullopt);
    EXPECT_EQ(ids->selected_skin_id, "default");
    // Trimming comes before the length check: the preset is entered with 130 characters, and the
    // 128 left after trimming just fit.
    Result<AutoRendererConfig> kept = with([](AutoRendererConfig& c) {
        c.selected_preset_id = " " + std::string(128, 'p') + " ";
        c.selected_skin_id = std::string(128, 's');
    });
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->selected_preset_id, std::string(128, 'p'));
    EXPECT_EQ(failure(with([](AutoRendererConfig& c) { c.selected_preset_id = std::string(129, 'p'); })),
              "invalid input: Preset id is too long");
    // 43 three-byte characters: 129 bytes.
    std::string wide;
    for (int i = 0; i < 43; ++i)
        wide += "\xe3\x81\x82";
    // The id limit counts bytes, so 43 characters are already one byte over 128.
    EXPECT_EQ(failure(with([&](AutoRendererConfig& c) { c.selected_skin_id = wide; })),
              "invalid input: Skin id is too long");

    // The first failing rule in order wins; judgement rules come last.
    EXPECT_EQ(failure(with([](AutoRendererConfig& c) {
                  c.duration_rule = {true, CountRuleOp::Eq, 90000, std::nullopt};
                  // Would fail on its own although disabled, because a negative value is refused
                  // either way. That gives the input two faults and makes the order visible.
                  c.judgment_rules.miss = {false, CountRuleOp::Eq, -1, std::nullopt};
              })),
              "invalid input: Duration is above the supported safety limit of 86400");
    EXPECT_EQ(failure(with([](AutoRendererConfig& c) {
                  c.judgment_rules.n50 = {true, CountRuleOp::Eq, 5'000'001, std::nullopt};
              })),
              "invalid input: 50 count is above the supported safety limit of 5000000");
    EXPECT_EQ(failure(with([](AutoRendererConfig& c) {
                  c.cs_rule = {true, CountRuleOp::Lte, 18.5, std::nullopt};
              })),
              "invalid input: CS is above the supported safety limit of 18");
    // The limit is part of the text, so that the user knows what to enter.
    EXPECT_EQ(failure(with([](AutoRendererConfig& c) {
                  c.bpm_rule = {true, CountRuleOp::Eq, 99999, std::nullopt};
              })),
              "invalid input: BPM is above the supported safety limit of 10000");

    // A folder that is not an osu!stable root fails with the root check's own message.
    std::filesystem::create_directories(sandbox.path("not-osu"));
    Result<AutoRendererConfig> root =
        with([&](AutoRendererConfig& c) { c.osu_stable_path_override = sandbox.path("not-osu").string(); });
    ASSERT_FALSE(root.ok());
    // Only the kind is compared, because the wording belongs to the root check.
    EXPECT_EQ(root.error().kind(), AppError::Kind::InvalidInput);
    Result<AutoRendererConfig> blank =
        with([](AutoRendererConfig& c) { c.osu_stable_path_override = "   "; });
    ASSERT_TRUE(blank.ok());
    // A blank override is stored as empty and passes without naming any folder.
    EXPECT_EQ(blank->osu_stable_path_override, "");
}

// Unlike the ids, the name is measured in characters: 18 two-byte letters take 36 bytes and still
// fit. The "?" can only appear if the check failed, which keeps a failure distinct from the valid
// empty name.
TEST(SettingsChecks, ServerName) {
    std::string eighteen_wide;
    for (int i = 0; i < 18; ++i)
        eighteen_wide += "\xc3\xa9"; // é
    EXPECT_EQ(validate_server_name("  My PC  ").value_or("?"), "My PC");
    EXPECT_EQ(validate_server_name("").value_or("?"), "");
    EXPECT_EQ(validate_server_name(std::string(18, 'x')).value_or("?"), std::string(18, 'x'));
    EXPECT_EQ(validate_server_name(eighteen_wide).value_or("?"), eighteen_wide);
    EXPECT_EQ(failure(validate_server_name(std::string(19, 'x'))),
              "invalid input: server name must be 18 characters or fewer");
    EXPECT_EQ(failure(validate_server_name(eighteen_wide + "e")),
              "invalid input: server name must be 18 characters or fewer");
}

TEST(SettingsChecks, DiscordWebhook) {
    const char* https_message =
        "invalid input: Discord webhook must be an HTTPS discord.com/discordapp.com URL";
    struct Case {
        const char* text;
        const char* error;
    };
    // Host names are matched without regard to case and must be exactly one of the two, so a
    // longer name that merely starts with one fails. Port and path are left open. User info, a
    // backslash and line breaks are refused, and text without a scheme or host gets the separate
    // "invalid" error.
    const Case cases[] = {
        {"https://discord.com/api/webhooks/1/secret-token", ""},
        {"https://DiscordApp.com/api/webhooks/1/t?wait=true", ""},
        {"https://discord.com:8443/anything", ""},
        {"https://discord.com\\@evil.example/api/webhooks/1/t", https_message},
        {"https://discord.com@evil.example/api/webhooks/1/t", https_message},
        {"https://user@discord.com/api/webhooks/1/t", https_message},
        {"https://discord.com/api/webhooks/1/t\r\nX: y", https_message},
        {"http://discord.com/api/webhooks/1/t", https_message},
        {"https://discord.com.evil.example/api/webhooks/1/t", https_message},
        {"https://evil.example/discord.com", https_message},
        {"discord.com/api/webhooks/1/t", "invalid input: invalid Discord webhook URL"},
        {"https://", "invalid input: invalid Discord webhook URL"},
    };
    for (const Case& c : cases) {
        std::string error = failure(validate_discord_webhook_url(c.text));
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(error.find("token"), std::string::npos) << "the address never shows in the error";
    }
}

// The address to send to is the parsed one, not the user's text: blanks and the fragment are gone,
// the host is in lower case and "x/../t" has become "t", while the query stays.
TEST(SettingsChecks, WebhookIsSentAsChecked) {
    EXPECT_EQ(checked_discord_webhook_url("  https://Discord.com/api/webhooks/1/x/../t?wait=true#f ").value(),
              "https://discord.com/api/webhooks/1/t?wait=true");
    EXPECT_FALSE(checked_discord_webhook_url("https://discord.com\\@evil.example/x").ok());
}

TEST(SaveSettingsInputReader, ObjectAndArrayForms) {
    // Holds 13 known keys and leaves out the webhook, which may be absent. It also has an unknown
    // key, which is ignored, and a maxValue that is null in one rule and missing in the others.
    const char* object =
        R"({"apiUrl":"https://pylo.app/api/v1","frontendUrl":"https://pylo.app","resolution":"p1080",
        "autoRenderer":{"source":"osuStable","osuStablePathOverride":"","selectedPresetId":null,
        "selectedSkinId":"default","keyCounts":[4],"longNoteRule":{"enabled":false,"op":"eq","value":0,"maxValue":null},
        "normalNoteRule":{"enabled":false,"op":"eq","value":0},"totalNoteRule":{"enabled":false,"op":"eq","value":0},
        "maxComboRule":{"enabled":false,"op":"eq","value":0},"accuracyRule":{"enabled":true,"op":"gte","value":97.5},
        "ppRule":{"enabled":false,"op":"eq","value":0},"bpmRule":{"enabled":false,"op":"eq","value":0},
        "hpRule":{"enabled":false,"op":"eq","value":0},"csRule":{"enabled":false,"op":"eq","value":0},
        "odRule":{"enabled":false,"op":"eq","value":0},"durationRule":{"enabled":false,"op":"eq","value":0},
        "judgmentRules":{"max":{"enabled":false,"op":"eq","value":0},"n300":{"enabled":false,"op":"eq","value":0},
        "n200":{"enabled":false,"op":"eq","value":0},"n100":{"enabled":false,"op":"eq","value":0},
        "n50":{"enabled":false,"op":"eq","value":0},"miss":{"enabled":false,"op":"eq","value":0}}},
        "discordEnabled":true,"serverName":" PC ","rendererOverridePath":"","autostart":false,
        "startMinimizedToTray":true,"showDiscordRendererRole":true,"showGpuInStatusImage":false,
        "connectWorkerOnLaunch":true,"closeToTrayOnExit":true,"unknownKey":[1,2]})";
    Result<json::Value> v = json::parse(object);
    ASSERT_TRUE(v.ok()) << v.error().display();
    SaveSettingsInput input;
    Status read_ok = read(*v, input);
    ASSERT_TRUE(read_ok.ok()) << read_ok.error().display();
    EXPECT_EQ(input.resolution, Resolution::P1080);
    EXPECT_EQ(input.discord_webhook, std::nullopt);
    // The blanks survive reading; validate_server_name is what trims them.
    EXPECT_EQ(input.server_name, " PC ");
    EXPECT_EQ(input.auto_renderer.accuracy_rule.value, 97.5);
    EXPECT_TRUE(input.start_minimized_to_tray);

    // Compares message(), so these texts carry no kind prefix. The text given must be well-formed
    // JSON, as the parse result is unwrapped unchecked.
    auto error_of = [](const char* text) {
        SaveSettingsInput in;
        Status s = read(json::parse(text).value(), in);
        return s.ok() ? std::string() : s.error().message();
    };
    // An array is accepted as a form of its own, so an empty one fails for its length and not for
    // its type.
    EXPECT_EQ(error_of("[]"), "invalid length 0, expected struct SaveSettingsInput with 14 elements");
    EXPECT_EQ(error_of("\"x\""), "invalid type: string \"x\", expected struct SaveSettingsInput");
    EXPECT_EQ(error_of(R"({"frontendUrl":"x"})"), "missing field `apiUrl`");
    // A repeated key is an error instead of the last one winning. It is reported ahead of the
    // other fields this object lacks.
    EXPECT_EQ(error_of(R"({"apiUrl":"a","apiUrl":"b"})"), "duplicate field `apiUrl`");
}

} // namespace
} // namespace pylo::shell
