/*
 * Checks how AppConfig and the AutoRendererConfig nested in it travel between records and JSON.
 * Small helpers parse a text, edit one member of the tree and capture the error message of a
 * failed read, so most failure tests start from a valid object and spoil one thing. Two base
 * inputs drive the record tests: required_only() has just the required keys at default values, and
 * full_config() fills the record with values that are awkward to write. Error messages are
 * compared word for word, so a change of wording in the reader has to be matched in the tables.
 * Writing is checked both by exact text fragments and by reading the output back.
 */
#include "records/app_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pylo {
namespace {

// The order matters as much as the names: keys_of() keeps the writer's order and the result is
// compared element by element. The length 27 also appears in the message expected for the array
// form of AppConfig, so a new field changes both places.
constexpr std::array<std::string_view, 27> kAppConfigKeys{
    "machineId",
    "userId",
    "username",
    "userAvatarUrl",
    "userRole",
    "userPlan",
    "discordLinked",
    "apiUrl",
    "frontendUrl",
    "resolution",
    "autoRenderer",
    "discord",
    "isServer",
    "registeredUserId",
    "serverClientId",
    "serverStatus",
    "serverName",
    "serverGpu",
    "serverAutoReconnect",
    "showDiscordRendererRole",
    "showGpuInStatusImage",
    "connectWorkerOnLaunch",
    "rendererOverridePath",
    "autostart",
    "startMinimizedToTray",
    "closeToTrayOnExit",
    "importedLegacyConfig",
};

// Written order of the members of autoRenderer, compared the same way as the outer keys. Its 17
// entries match the "17 elements" expected when the record is given as an array.
constexpr std::array<std::string_view, 17> kAutoRendererKeys{
    "source",           "osuStablePathOverride",
    "selectedPresetId", "selectedSkinId",
    "keyCounts",        "longNoteRule",
    "normalNoteRule",   "totalNoteRule",
    "maxComboRule",     "accuracyRule",
    "ppRule",           "bpmRule",
    "hpRule",           "csRule",
    "odRule",           "durationRule",
    "judgmentRules",
};

// Keys without a fallback when absent. required_only() must hold these twelve, because the test
// that removes them one by one expects the removed key to be the only gap.
constexpr std::array<std::string_view, 12> kRequiredKeys{
    "username",
    "apiUrl",
    "frontendUrl",
    "resolution",
    "discord",
    "isServer",
    "serverName",
    "serverGpu",
    "serverAutoReconnect",
    "rendererOverridePath",
    "autostart",
    "importedLegacyConfig",
};

// EXPECT_TRUE does not stop the test, so a bad text is printed and a null value is returned, which
// keeps value() from being called on a failed result.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? std::move(v).value() : json::Value();
}

// Takes the keys in member order without sorting or merging, so repeated or misplaced keys show up
// in the comparison.
std::vector<std::string> keys_of(const json::Value& v) {
    std::vector<std::string> keys;
    for (const auto& m : v.as_object())
        keys.push_back(m.key);
    return keys;
}

// Turns the views into owned strings so that the table and the result of keys_of() have the same
// type and EXPECT_EQ can print both sides.
template <std::size_t N> std::vector<std::string> as_strings(const std::array<std::string_view, N>& keys) {
    return {keys.begin(), keys.end()};
}

// Replaces the value in place when the key exists. Calling add() on an existing key would leave
// two members with that name, and the reader would then report a duplicate field in place of the
// error under test.
void set_member(json::Value& object, std::string_view key, json::Value value) {
    if (json::Value* existing = object.find(key))
        *existing = std::move(value);
    else
        object.add(std::string(key), std::move(value));
}

// Erases each member with the key, not just the first, so the key is surely absent afterwards even
// if it was repeated.
void remove_member(json::Value& object, std::string_view key) {
    auto& members = object.as_object();
    std::erase_if(members, [&](const json::Member& m) { return m.key == key; });
}

// Reads into a fresh T and returns the failure message, or "<ok>" when the read succeeds, so an
// unexpected success shows up as a plain text mismatch. It also checks that the failure is of the
// Json kind, which the message alone would not reveal.
template <typename T> std::string read_error(const json::Value& v) {
    T out{};
    Status s = read(v, out);
    if (s.ok()) return "<ok>";
    EXPECT_EQ(s.error().kind(), AppError::Kind::Json);
    return s.error().message();
}

// A record with a non-default value in every field.
AppConfig full_config() {
    AppConfig c;
    c.machine_id = "3f0c1c2e-6a59-4bb5-9a53-1b8f8f1d2c3a";
    c.user_id = "user-1";
    // The bytes C3 A1 are the UTF-8 form of one accented letter, so the round trip also covers
    // text outside ASCII.
    c.username = "Pl\xC3\xA1yer";
    c.user_avatar_url = "https://a.example/x.png";
    c.user_role = "admin";
    c.user_plan = "pro";
    c.discord_linked = true;
    c.api_url = "https://pylo.app/api/v1/";
    c.frontend_url = "https://pylo.app/";
    c.resolution = Resolution::P1080;
    c.auto_renderer.osu_stable_path_override = "C:\\osu!";
    c.auto_renderer.selected_preset_id = "preset-9";
    // An empty id differs from the default "default", so a reader that treated empty as absent
    // would fail the round trip.
    c.auto_renderer.selected_skin_id = "";
    // Holds both ends of the 8-bit range, 0 and 255, in unsorted order, so sorting, dropping zero
    // or narrowing would be noticed.
    c.auto_renderer.key_counts = {7, 4, 255, 0};
    c.auto_renderer.long_note_rule = {true, CountRuleOp::Between, 10, 20.5};
    c.auto_renderer.normal_note_rule = {true, CountRuleOp::Gte, 1, std::nullopt};
    // A second bound is set although the operator is Lte, and accuracy_rule does the same with
    // Gte. The round trip therefore requires max_value to be kept whatever the operator is, not
    // only for Between.
    c.auto_renderer.total_note_rule = {false, CountRuleOp::Lte, -2.5, 3};
    // 1e19 is above the signed 64-bit maximum of about 9.22e18 but below the unsigned one of about
    // 1.84e19, so it breaks a writer that converts whole numbers through a signed integer.
    c.auto_renderer.max_combo_rule = {true, CountRuleOp::Eq, 1e19, std::nullopt};
    c.auto_renderer.accuracy_rule = {true, CountRuleOp::Gte, 97.5, 100};
    c.auto_renderer.pp_rule = {true, CountRuleOp::Lte, 0.1, std::nullopt};
    c.auto_renderer.bpm_rule = {false, CountRuleOp::Between, 180, 240};
    c.auto_renderer.hp_rule = {true, CountRuleOp::Eq, 8.5, std::nullopt};
    c.auto_renderer.cs_rule = {true, CountRuleOp::Eq, 7, std::nullopt};
    c.auto_renderer.od_rule = {true, CountRuleOp::Lte, 9.2, std::nullopt};
    c.auto_renderer.duration_rule = {true, CountRuleOp::Between, 60, 300};
    c.auto_renderer.judgment_rules.max = {true, CountRuleOp::Gte, 100, std::nullopt};
    c.auto_renderer.judgment_rules.n300 = {true, CountRuleOp::Lte, 50, std::nullopt};
    c.auto_renderer.judgment_rules.n200 = {true, CountRuleOp::Eq, 1, std::nullopt};
    c.auto_renderer.judgment_rules.n100 = {false, CountRuleOp::Between, 0, 2};
    c.auto_renderer.judgment_rules.n50 = {true, CountRuleOp::Lte, 3, std::nullopt};
    c.auto_renderer.judgment_rules.miss = {true, CountRuleOp::Eq, 0, std::nullopt};
    c.discord = {true, true};
    c.is_server = true;
    c.registered_user_id = "user-1";
    c.server_client_id = "client-7";
    c.server_status = "approved";
    // Combines a tab, quotes, a backslash and the control character 0x01, each of which JSON
    // requires to be escaped inside a string.
    c.server_name = "Tab\there \"quoted\" \\ \x01";
    c.server_gpu = "RTX \xE2\x84\xA2";
    c.server_auto_reconnect = true;
    // The switches set to false in this record are the ones whose default is true, so losing them
    // on the way would turn them back on.
    c.show_discord_renderer_role = false;
    c.show_gpu_in_status_image = false;
    c.connect_worker_on_launch = false;
    c.renderer_override_path = "/opt/renderer";
    c.autostart = true;
    c.start_minimized_to_tray = true;
    c.close_to_tray_on_exit = false;
    c.imported_legacy_config = true;
    return c;
}

json::Value required_only() {
    // Each value equals the built-in default. That lets one test compare the record read from this
    // object directly with default_app_config().
    return parse(R"({"username":"","apiUrl":"https://pylo.app/api/v1","frontendUrl":"https://pylo.app",
        "resolution":"p720","discord":{"enabled":false,"webhookSet":false},"isServer":false,"serverName":"",
        "serverGpu":"","serverAutoReconnect":false,"rendererOverridePath":"","autostart":false,
        "importedLegacyConfig":false})");
}

TEST(AppConfig, DefaultsTakeTheBuiltInValues) {
    AppConfig d = default_app_config();
    EXPECT_EQ(d.api_url, "https://pylo.app/api/v1");
    EXPECT_EQ(d.frontend_url, "https://pylo.app");
    EXPECT_EQ(d.resolution, Resolution::P720);
    // The four switches that start as true are joined in one expression, so a failure says that
    // one of them is off but not which.
    EXPECT_TRUE(d.show_discord_renderer_role && d.show_gpu_in_status_image && d.connect_worker_on_launch &&
                d.close_to_tray_on_exit);
    EXPECT_FALSE(d.discord_linked || d.start_minimized_to_tray || d.is_server || d.autostart ||
                 d.imported_legacy_config || d.discord.enabled || d.discord.webhook_set);
    EXPECT_EQ(d.auto_renderer, default_auto_renderer_config());
    EXPECT_EQ(d.auto_renderer.selected_skin_id, "default");
    EXPECT_FALSE(d.auto_renderer.selected_preset_id.has_value());

    // With endpoints passed in, both URLs come from the argument: api_url from api_base_url and
    // frontend_url from web_base_url.
    ServiceEndpoints local{"https://127.0.0.1:8443", "https://127.0.0.1:8443/api/v1"};
    AppConfig other = default_app_config(local);
    EXPECT_EQ(other.api_url, local.api_base_url);
    EXPECT_EQ(other.frontend_url, local.web_base_url);
}

TEST(AppConfig, TwelveRequiredKeysReadWithEveryOptionalAtItsDefault) {
    AppConfig out;
    // machineId is not in the input, so this text must disappear. It proves that a read replaces
    // the whole record and does not merge into what was there before.
    out.machine_id = "left over";
    ASSERT_TRUE(read(required_only(), out).ok());
    EXPECT_EQ(out, default_app_config());
}

TEST(AppConfig, EachRequiredKeyIsReportedWhenAbsent) {
    for (std::string_view key : kRequiredKeys) {
        json::Value v = required_only();
        remove_member(v, key);
        EXPECT_EQ(read_error<AppConfig>(v), "missing field `" + std::string(key) + "`");
    }
    // With two keys gone, the message names username although apiUrl was removed first. The reader
    // reports the first gap in its field order, and username stands before apiUrl in that order.
    json::Value v = required_only();
    remove_member(v, "apiUrl");
    remove_member(v, "username");
    EXPECT_EQ(read_error<AppConfig>(v), "missing field `username`");
}

TEST(AppConfig, ReaderTexts) {
    // Each row puts one value into an otherwise valid object, replacing the member or appending it
    // if it is optional. Optional means that the key may be left out, not that null is accepted:
    // userId and autoRenderer both reject null. A nested object that is present must also be
    // complete, so an empty discord fails on its first field.
    struct Case {
        const char* key;
        const char* value;
        const char* error;
    } cases[] = {
        {"userId", "null", "invalid type: null, expected a string"},
        {"isServer", "\"true\"", "invalid type: string \"true\", expected a boolean"},
        {"autostart", "1", "invalid type: integer `1`, expected a boolean"},
        {"discord", "{}", "missing field `enabled`"},
        {"discord", "{\"enabled\":true}", "missing field `webhookSet`"},
        {"discord", "5", "invalid type: integer `5`, expected struct DiscordConfig"},
        {"discord", "[true]", "invalid length 1, expected struct DiscordConfig with 2 elements"},
        {"resolution", "\"1080p\"", "unknown variant `1080p`, expected `p720` or `p1080`"},
        {"resolution", "1080", "invalid type: integer `1080`, expected string or map"},
        {"autoRenderer", "null", "invalid type: null, expected struct AutoRendererConfig"},
        {"autoRenderer", "{}", "missing field `source`"},
        {"autoRenderer", "[]", "invalid length 0, expected struct AutoRendererConfig with 17 elements"},
    };
    for (const auto& c : cases) {
        // The object is rebuilt for each row so that an earlier bad value cannot cause the later
        // error.
        json::Value v = required_only();
        set_member(v, c.key, parse(c.value));
        EXPECT_EQ(read_error<AppConfig>(v), c.error) << c.key << " = " << c.value;
    }
    EXPECT_EQ(read_error<AppConfig>(parse("\"x\"")), "invalid type: string \"x\", expected struct AppConfig");
    // The array form is positional and the message asks for the full 27 elements, not for the
    // twelve that the object form requires.
    EXPECT_EQ(read_error<AppConfig>(parse("[\"\", \"\"]")),
              "invalid length 2, expected struct AppConfig with 27 elements");

    // add() appends without looking for an existing key, so the object now holds username twice.
    // The reader refuses this even though both values are valid strings.
    json::Value twice = required_only();
    twice.add("username", "again");
    EXPECT_EQ(read_error<AppConfig>(twice), "duplicate field `username`");

    // Unknown keys are skipped, so the error is about the absent name and not about "other".
    EXPECT_EQ(read_error<RegisterServerInput>(parse("{\"other\":1}")), "missing field `name`");
    RegisterServerInput input;
    ASSERT_TRUE(read(parse(R"({"name":"My PC","x":null})"), input).ok());
    EXPECT_EQ(input.name, "My PC");
}

TEST(AppConfig, ResolutionMapFormAndMisspelledKeysAreHandled) {
    json::Value v = required_only();
    // A variant without data may also be written as an object with the variant name as its only
    // key and null as the value.
    set_member(v, "resolution", parse(R"({"p1080":null})"));
    // Keys match by exact spelling. These three are unknown members, so neither the repeated
    // machine_id nor its null and integer values cause an error, and the record's machine_id stays
    // empty.
    v.add("MachineId", "x").add("machine_id", nullptr).add("machine_id", 5);
    AppConfig out;
    ASSERT_TRUE(read(v, out).ok());
    EXPECT_EQ(out.resolution, Resolution::P1080);
    EXPECT_EQ(out.machine_id, "");
    // The skipped keys are not written back.
    EXPECT_EQ(keys_of(to_json(out)), as_strings(kAppConfigKeys));
}

TEST(AppConfig, FailedReadLeavesTheRecordUnchanged) {
    AppConfig out = full_config();
    json::Value v = required_only();
    // autostart comes near the end of the object, after valid members such as username whose
    // values differ from full_config(). A reader that stored fields directly into the target would
    // have changed some of them before failing here.
    set_member(v, "autostart", 1);
    EXPECT_FALSE(read(v, out).ok());
    EXPECT_EQ(out, full_config());
}

TEST(AppConfig, CompactAndPrettyFormsRoundTrip) {
    // The two records cover opposite ends: one with optional values present and awkward text, the
    // other with empty strings, empty lists and nulls.
    for (const AppConfig& config : {full_config(), AppConfig{}}) {
        json::Value written = to_json(config);
        EXPECT_EQ(keys_of(written), as_strings(kAppConfigKeys));
        EXPECT_EQ(keys_of(*written.find("autoRenderer")), as_strings(kAutoRendererKeys));
        for (const std::string& text : {json::to_compact(written), json::to_pretty(written)}) {
            json::Value reparsed = parse(text);
            AppConfig back;
            ASSERT_TRUE(read(reparsed, back).ok()) << text;
            EXPECT_EQ(back, config);
            // Comparing the records tests the reader, while comparing the trees tests the text
            // itself: what was written must parse back to the same members and values, before any
            // field is interpreted.
            EXPECT_EQ(reparsed, written);
        }
    }
}

TEST(AppConfig, WrittenFormsLayOutMembersAndEscapes) {
    AppConfig c;
    c.server_name = "Caf\xC3\xA9\tPC";
    std::string compact = json::to_compact(to_json(c));
    // This works as a check for layout whitespace only because no string in the record contains a
    // space or a raw line break. The tab in server_name does not count, since it is written as an
    // escape. A name with a space in it would make the check fail.
    EXPECT_EQ(compact.find_first_of(" \n"), std::string::npos);
    // The accented letter stays as raw UTF-8 bytes, while the tab becomes a backslash followed by
    // t.
    EXPECT_NE(compact.find("\"serverName\":\"Caf\xC3\xA9\\tPC\""), std::string::npos);
    // An absent maxValue is written as null and not left out, and the whole number 0 has no
    // decimal point.
    EXPECT_NE(
        compact.find("\"longNoteRule\":{\"enabled\":false,\"op\":\"eq\",\"value\":0,\"maxValue\":null}"),
        std::string::npos);
    EXPECT_NE(compact.find("\"selectedPresetId\":null,\"selectedSkinId\":\"default\",\"keyCounts\":[]"),
              std::string::npos);

    std::string pretty = json::to_pretty(to_json(c));
    // Nesting adds two spaces per level, and a colon is followed by one space.
    EXPECT_TRUE(pretty.starts_with("{\n  \"machineId\": \"\",\n  \"userId\": \"\",\n"));
    EXPECT_NE(pretty.find("\n  \"discord\": {\n    \"enabled\": false,\n    \"webhookSet\": false\n  },\n"),
              std::string::npos);
    EXPECT_NE(pretty.find("\n  \"autoRenderer\": {\n    \"source\": \"osuStable\",\n"), std::string::npos);
    // Six spaces mean three levels down: autoRenderer, then judgmentRules, then max.
    EXPECT_NE(pretty.find("\n      \"max\": {\n        \"enabled\": false,\n"), std::string::npos);
    // The text ends at the closing brace, without a line break after it.
    EXPECT_TRUE(pretty.ends_with("\n  \"importedLegacyConfig\": false\n}"));
}

TEST(AutoRendererConfig, ReaderTexts) {
    // Only source is required, so each row adds one bad member to an object holding nothing else,
    // or replaces source itself. Number kinds follow the notation: 4e0 is a floating point value
    // and is refused as a key count although it equals 4. In rules, value and maxValue share one
    // short message for each non-number, and the array length messages differ for too few and too
    // many elements.
    struct Case {
        const char* key;
        const char* value;
        const char* error;
    } cases[] = {
        {"source", "\"osuLazer\"", "unknown variant `osuLazer`, expected `osuStable`"},
        {"source", "null", "invalid type: null, expected string or map"},
        {"source", "1", "invalid type: integer `1`, expected string or map"},
        {"osuStablePathOverride", "null", "invalid type: null, expected a string"},
        {"selectedSkinId", "null", "invalid type: null, expected a string"},
        {"selectedPresetId", "3", "invalid type: integer `3`, expected a string"},
        {"keyCounts", "null", "invalid type: null, expected a sequence"},
        {"keyCounts", "[4, 300]", "invalid value: integer `300`, expected u8"},
        {"keyCounts", "[-1]", "invalid value: integer `-1`, expected u8"},
        {"keyCounts", "[4.5]", "invalid type: floating point `4.5`, expected u8"},
        {"keyCounts", "[4e0]", "invalid type: floating point `4.0`, expected u8"},
        {"longNoteRule", "null", "invalid type: null, expected struct CountRule"},
        {"ppRule", "{\"enabled\":true,\"value\":5}", "missing field `op`"},
        {"ppRule", "{\"op\":\"eq\",\"value\":5}", "missing field `enabled`"},
        {"ppRule", "{\"enabled\":true,\"op\":\"eq\"}", "missing field `value`"},
        {"ppRule", "{\"enabled\":1,\"op\":\"eq\",\"value\":5}",
         "invalid type: integer `1`, expected a boolean"},
        {"bpmRule", "{\"enabled\":true,\"op\":\"GTE\",\"value\":5}",
         "unknown variant `GTE`, expected one of `eq`, `gte`, `lte`, `between`"},
        {"bpmRule", "{\"enabled\":true,\"op\":null,\"value\":5}",
         "invalid type: null, expected string or map"},
        {"hpRule", "{\"enabled\":true,\"op\":\"eq\",\"value\":\"5\"}", "expected numeric rule value"},
        {"hpRule", "{\"enabled\":true,\"op\":\"eq\",\"value\":null}", "expected numeric rule value"},
        {"hpRule", "{\"enabled\":true,\"op\":\"eq\",\"value\":true}", "expected numeric rule value"},
        {"hpRule", "{\"enabled\":true,\"op\":\"eq\",\"value\":[1]}", "expected numeric rule value"},
        {"csRule", "{\"enabled\":true,\"op\":\"eq\",\"value\":1,\"maxValue\":\"2\"}",
         "expected numeric rule value"},
        {"csRule", "{\"enabled\":true,\"op\":\"eq\",\"value\":1,\"maxValue\":{}}",
         "expected numeric rule value"},
        {"odRule", "[true, \"eq\"]", "invalid length 2, expected struct CountRule with 4 elements"},
        {"odRule", "[true, \"eq\", 1, null, 5]", "invalid length 5, expected fewer elements in array"},
        {"judgmentRules", "null", "invalid type: null, expected struct JudgmentRules"},
        {"judgmentRules", "{\"miss\":null}", "invalid type: null, expected struct CountRule"},
    };
    for (const auto& c : cases) {
        json::Value v = parse(R"({"source":"osuStable"})");
        set_member(v, c.key, parse(c.value));
        EXPECT_EQ(read_error<AutoRendererConfig>(v), c.error) << c.key << " = " << c.value;
    }
}

TEST(AutoRendererConfig, SourceAloneReadsAsTheDefaults) {
    AutoRendererConfig out;
    // source is the only known member of the input, so this changed id has to go back to
    // "default". The unknown member with nested content must be skipped as a whole.
    out.selected_skin_id = "changed";
    ASSERT_TRUE(read(parse(R"({"source":"osuStable","unknown":{"deep":[1]}})"), out).ok());
    EXPECT_EQ(out, default_auto_renderer_config());

    // Here source uses the map form, an empty judgmentRules object leaves its six rules at their
    // defaults, and a null selectedPresetId means no preset. The result must equal the defaults
    // again.
    ASSERT_TRUE(
        read(parse(R"({"source":{"osuStable":null},"judgmentRules":{},"selectedPresetId":null})"), out).ok());
    EXPECT_EQ(out, default_auto_renderer_config());
}

TEST(AutoRendererConfig, RulesReadNumbersOfEveryKind) {
    AutoRendererConfig out;
    // Mixes integers, a negative number, exponent notation and the largest unsigned 64-bit
    // integer. odRule is an array of three elements, which is accepted because the last position,
    // maxValue, may be left out; two elements are too few.
    ASSERT_TRUE(read(parse(R"({"source":"osuStable","keyCounts":[4,7],
        "ppRule":{"enabled":true,"op":"gte","value":5},
        "hpRule":{"enabled":false,"op":"between","value":-2,"maxValue":1.5e1,"extra":"skipped"},
        "odRule":[true,"lte",1e20],
        "judgmentRules":{"n50":{"enabled":true,"op":"eq","value":18446744073709551615,"maxValue":null}}})"),
                     out)
                    .ok());
    EXPECT_EQ(out.key_counts, (std::vector<std::uint8_t>{4, 7}));
    EXPECT_EQ(out.pp_rule, (CountRule{true, CountRuleOp::Gte, 5, std::nullopt}));
    EXPECT_EQ(out.hp_rule, (CountRule{false, CountRuleOp::Between, -2, 15}));
    EXPECT_EQ(out.od_rule, (CountRule{true, CountRuleOp::Lte, 1e20, std::nullopt}));
    // 18446744073709551615 has no exact double, so it rounds to 2^64. The literal on the right
    // rounds the same way, which is why exact equality holds.
    EXPECT_EQ(out.judgment_rules.n50.value, 18446744073709551615.0);
    EXPECT_EQ(out.judgment_rules.max, CountRule{});

    std::string compact = json::to_compact(to_json(out));
    EXPECT_NE(compact.find("\"keyCounts\":[4,7]"), std::string::npos);
    EXPECT_NE(compact.find("\"ppRule\":{\"enabled\":true,\"op\":\"gte\",\"value\":5,\"maxValue\":null}"),
              std::string::npos);
    // maxValue was read from 1.5e1 and is written as 15, since rule numbers are stored as doubles
    // and their original notation is not kept. The unknown member "extra" is gone too.
    EXPECT_NE(compact.find("\"hpRule\":{\"enabled\":false,\"op\":\"between\",\"value\":-2,\"maxValue\":15}"),
              std::string::npos);
}

TEST(AutoRendererConfig, RuleNumberWriter) {
    // Whole values are written without a fraction, so 3.0 becomes 3 and negative zero becomes 0,
    // and 1e20 is spelled out in digits although it exceeds the 64-bit range. Tiny values such as
    // 1e-17 collapse to 0, yet 1 - 2^-53, the closest double below one and about 1.1e-16 away from
    // it, must not become 1. That pair limits how wide any rounding to whole numbers may be.
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0"},
        {-0.0, "0"},
        {3.0, "3"},
        {7.0, "7"},
        {-2.0, "-2"},
        {97.5, "97.5"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {1e-17, "0"},
        {-1e-17, "0"},
        {5e6, "5000000"},
        {1e19, "10000000000000000000"},
        {1e20, "100000000000000000000"},
        {-1e20, "-100000000000000000000"},
        {-9223372036854775808.0, "-9223372036854775808"},
        {0.5, "0.5"},
        {1.0 - 0x1p-53, "0.9999999999999999"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        std::string text = json::to_compact(rule_number_to_json(c.value));
        EXPECT_EQ(text, c.text) << c.value;
        // NaN and the infinities are written as null, which is not accepted as a rule value, so
        // there is nothing to read back.
        if (!std::isfinite(c.value)) continue;
        // No row has the value -1, so a reader that reports success without storing a result is
        // noticed for the rows compared below.
        double back = -1;
        ASSERT_TRUE(read_rule_number(parse(text), back).ok()) << text;
        // The exact comparison is skipped for magnitudes under 1e-16, because 1e-17 was written as
        // 0 and cannot come back. The two zero rows are skipped by the same test.
        if (std::fabs(c.value) >= 1e-16) {
            EXPECT_EQ(back, c.value) << text;
        }
    }
    // Whole numbers beyond the 64-bit integer range still read back as the same value.
    for (double big : {1e20, -1e20, 1.7976931348623157e308}) {
        // The last value is the largest finite double, which is written and parsed without
        // overflowing to infinity.
        double back = 0;
        ASSERT_TRUE(read_rule_number(parse(json::to_compact(rule_number_to_json(big))), back).ok());
        EXPECT_EQ(back, big);
    }
}

TEST(AutoRendererConfig, EmptyIdsSurviveAReadAndAWrite) {
    AutoRendererConfig out;
    ASSERT_TRUE(read(parse(R"({"source":"osuStable","selectedPresetId":"","selectedSkinId":""})"), out).ok());
    // An empty id is a present value and differs from nullopt, which null or an absent key would
    // give.
    EXPECT_EQ(out.selected_preset_id, std::optional<std::string>(""));
    std::string compact = json::to_compact(to_json(out));
    // The empty strings must be written as they are, not turned into null or into the default skin
    // id.
    EXPECT_NE(compact.find("\"selectedPresetId\":\"\",\"selectedSkinId\":\"\""), std::string::npos);
}

} // namespace
} // namespace pylo
