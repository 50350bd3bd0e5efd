/*
 * These tests fix how the settings record is loaded, repaired, saved, changed and imported from an
 * older client, and how service addresses and old resolution strings are judged. A store test
 * writes a file below its own sandbox, calls load_config, save_config or modify_config, and then
 * compares both the returned record and the bytes on disk. The byte comparison tells a rewritten
 * file from an untouched one, which the record alone cannot show. Injected write failures stay
 * armed across calls, so a test that sets one switches it off with -1 before it goes on. The last
 * tests call the address and resolution functions directly and need no files.
 */
#include "state/config_store.h"

#include "platform/fs.h"
#include "records/text.h"
#include "state/secrets.h"
#include "state/service_url.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <thread>

namespace pylo {
namespace {

using testing::read_file;
using testing::write_file;

// Not blank, so a record that carries it gives load_config no id to repair, and tests of other
// fields can expect the file to stay as it was.
constexpr const char* kMachineId = "0b6f3a52-1f6e-4c44-9d7e-2f3c5a6b7c8d";

// Compared as a sequence with the top-level keys of a fresh config.json, so the order counts as
// much as the names. A new setting has to be entered here at the position where to_json writes it.
const std::vector<std::string> kKeys{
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

// Gives the exact text a save must leave on disk, without a final newline. Tests compare whole
// files with it, so a change in key order or spacing shows up as well as a wrong value.
std::string pretty(const AppConfig& c) {
    return json::to_pretty(to_json(c));
}

// A record that loads without any repair. Its id is fixed, so two calls give equal records, unlike
// a fresh load, which makes up a new id.
AppConfig stored_record() {
    AppConfig c = default_app_config();
    c.machine_id = kMachineId;
    c.username = "player";
    return c;
}

// Gives each test a separate folder tree, with no config.json until the test writes or loads one.
// Tests that need a stored file therefore call write_config first, and tests of the import leave
// it out.
class ConfigStoreTest : public ::testing::Test {
  protected:
    ConfigStoreTest() : paths(project_paths_under(box.path("roaming"), box.path("local"))) {}

    // config.json as a JSON value of the stored record, changed by `edit`.
    void write_config(const std::function<void(json::Value&)>& edit) {
        // The edit works on JSON and not on AppConfig, so it can store what the typed record
        // cannot hold, such as the resolution "1080p" or an unknown key.
        json::Value v = to_json(stored_record());
        edit(v);
        write_file(paths.config_file, json::to_pretty(v));
    }

    // Points APPDATA at the sandbox as well as writing the file, because the import looks for the
    // older client's settings through that variable. Call it before load_config.
    void put_legacy(std::string_view content) {
        box.set_env("APPDATA", box.path("appdata").string());
        write_file(box.path("appdata/pylo-client-nodejs/Config/config.json"), content);
    }

    // Has to stay declared before paths: members are initialised in order of declaration, and the
    // constructor computes paths from box.
    testing::Sandbox box;
    ProjectPaths paths;
};

// Replaces the value of a key that is already there and keeps its place in the object. The result
// of find is dereferenced unchecked, so the key must exist; tests that need a new key use add
// instead.
void set(json::Value& object, std::string_view key, json::Value value) {
    *object.find(key) = std::move(value);
}

// Goes through resolve_project_paths and not the fixture's paths, so the lookup of the folders in
// the environment is covered too.
TEST_F(ConfigStoreTest, FreshHomeEndsWithDefaultsAndAMachineId) {
    auto resolved = resolve_project_paths();
    ASSERT_TRUE(resolved.ok()) << resolved.error().display();
    auto loaded = load_config(*resolved);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();

    std::string bytes = read_file(resolved->config_file);
    EXPECT_TRUE(resolved->config_file.string().starts_with(box.home().string()));
    EXPECT_FALSE(bytes.ends_with("\n"));
    EXPECT_EQ(bytes, pretty(*loaded));
    auto parsed = json::parse(bytes);
    ASSERT_TRUE(parsed.ok());
    std::vector<std::string> keys;
    for (const auto& m : parsed->as_object())
        keys.push_back(m.key);
    EXPECT_EQ(keys, kKeys);
    const std::string& machine_id = parsed->find("machineId")->as_string();
    EXPECT_TRUE(text::is_uuid(machine_id)) << machine_id;
    EXPECT_EQ(machine_id, text::to_lower_ascii(machine_id));
    // Index 14 is the first character of the third group (8 digits, a dash, 4 digits, a dash),
    // which holds the UUID version; 4 stands for a random one.
    EXPECT_EQ(machine_id[14], '4');
    EXPECT_EQ(*parsed->find("importedLegacyConfig"), json::Value(false));

    // The id differs from run to run, so it is taken from the file; each other field has to equal
    // its default.
    AppConfig expected = default_app_config();
    expected.machine_id = machine_id;
    EXPECT_EQ(*loaded, expected);

    // A JSON tool reads the file back with the keys in the same order.
    if (std::system("python3 -c '' >/dev/null 2>&1") == 0) {
        // The probe above skips this part where python3 cannot be run, so the test does not depend
        // on it being installed.
        std::string out_file = box.path("keys.txt").string();
        std::string cmd =
            "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
            "print(\",\".join(d) + \"|\" + d[\"machineId\"] + \"|\" + str(d[\"importedLegacyConfig\"]))' '" +
            resolved->config_file.string() + "' > '" + out_file + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        std::string joined;
        for (const auto& k : kKeys)
            joined += (joined.empty() ? "" : ",") + k;
        // Python prints a JSON false as False, and print adds the newline.
        EXPECT_EQ(read_file(out_file), joined + "|" + machine_id + "|False\n");
    }

    // The second load finds nothing to repair and leaves the file alone.
    auto again = load_config(*resolved);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->machine_id, machine_id);
    EXPECT_EQ(read_file(resolved->config_file), bytes);
}

TEST_F(ConfigStoreTest, RepairsAndWhetherTheyRewriteTheFile) {
    const std::string api = kServiceApiBaseUrl;
    const std::string web = kServiceWebBaseUrl;
    // One key is changed per case. With saved true, the file must afterwards be the canonical text
    // of the loaded record; with saved false, its bytes must not change, which covers values that
    // are accepted as they stand.
    struct Case {
        const char* name;
        std::string key;
        json::Value stored;
        bool saved;
        std::function<void(const AppConfig&)> check;
    };
    // The inner lambdas capture the expected value by copy, because they are called long after the
    // parameter of the outer one is gone.
    auto resolution_is = [](Resolution r) { return [r](const AppConfig& c) { EXPECT_EQ(c.resolution, r); }; };
    auto api_is = [](std::string u) { return [u](const AppConfig& c) { EXPECT_EQ(c.api_url, u); }; };
    auto web_is = [](std::string u) { return [u](const AppConfig& c) { EXPECT_EQ(c.frontend_url, u); }; };
    auto machine_is = [](std::string id) {
        return [id](const AppConfig& c) { EXPECT_EQ(c.machine_id, id); };
    };
    // This is the check itself and not a maker of checks like the ones above: a generated id
    // cannot be predicted, only its form can be tested.
    auto new_machine = [](const AppConfig& c) { EXPECT_TRUE(text::is_uuid(c.machine_id)) << c.machine_id; };
    // An address that is equivalent to the built-in one keeps the user's spelling, be it a final
    // slash, another port or an upper-case host. One that differs in scheme, host, path or query
    // is replaced and saved. A machine id counts as missing only when it is empty or blank, so
    // "abc" and even " abc " stay untrimmed.
    std::vector<Case> cases = {
        {"p720 stays", "resolution", "p720", false, resolution_is(Resolution::P720)},
        {"p1080 stays", "resolution", "p1080", false, resolution_is(Resolution::P1080)},
        {"1080", "resolution", "1080", true, resolution_is(Resolution::P1080)},
        {"1080p", "resolution", "1080p", true, resolution_is(Resolution::P1080)},
        {"pp2160", "resolution", "pp2160", true, resolution_is(Resolution::P1080)},
        {"p1080 and a blank", "resolution", "p1080 ", true, resolution_is(Resolution::P1080)},
        {"720p", "resolution", "720p", true, resolution_is(Resolution::P720)},
        {"upper-case P", "resolution", "P1080", true, resolution_is(Resolution::P720)},
        {"abc", "resolution", "abc", true, resolution_is(Resolution::P720)},
        {"empty", "resolution", "", true, resolution_is(Resolution::P720)},
        {"beyond 32 bits", "resolution", "99999999999", true, resolution_is(Resolution::P720)},
        {"blank machine id", "machineId", "   ", true, new_machine},
        {"empty machine id", "machineId", "", true, new_machine},
        {"short machine id", "machineId", "abc", false, machine_is("abc")},
        {"padded machine id", "machineId", " abc ", false, machine_is(" abc ")},
        {"api with slash", "apiUrl", api + "/", false, api_is(api + "/")},
        {"api with port", "apiUrl", "https://pylo.app:8443/api/v1", false,
         api_is("https://pylo.app:8443/api/v1")},
        {"api upper-case host", "apiUrl", "HTTPS://PYLO.APP/api/v1", false,
         api_is("HTTPS://PYLO.APP/api/v1")},
        {"api over http", "apiUrl", "http://pylo.app/api/v1", true, api_is(api)},
        {"api other host", "apiUrl", "https://evil.example/api/v1", true, api_is(api)},
        {"api upper-case path", "apiUrl", "https://pylo.app/API/v1", true, api_is(api)},
        {"api with query", "apiUrl", api + "?x=1", true, api_is(api)},
        {"api with lone ?", "apiUrl", api + "?", true, api_is(api)},
        {"api with fragment", "apiUrl", api + "#", true, api_is(api)},
        {"api empty", "apiUrl", "", true, api_is(api)},
        {"web with slash", "frontendUrl", web + "/", false, web_is(web + "/")},
        {"web with path", "frontendUrl", web + "/api/v1", true, web_is(web)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_config([&](json::Value& v) { set(v, c.key, c.stored); });
        // Read anew for each case, since write_config has just replaced whatever the previous case
        // left behind.
        std::string before = read_file(paths.config_file);
        auto loaded = load_config(paths);
        ASSERT_TRUE(loaded.ok()) << loaded.error().display();
        c.check(*loaded);
        std::string after = read_file(paths.config_file);
        if (c.saved)
            EXPECT_EQ(after, pretty(*loaded));
        else
            EXPECT_EQ(after, before);
    }
}

TEST_F(ConfigStoreTest, LeadingByteOrderMarksAreIgnoredAndKept) {
    std::string canonical = pretty(stored_record());
    // EF BB BF is the UTF-8 byte-order mark. Two of them are used so that a loader which skips
    // just one would fail here.
    std::string with_marks = "\xEF\xBB\xBF\xEF\xBB\xBF" + canonical;
    write_file(paths.config_file, with_marks);
    auto loaded = load_config(paths);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_EQ(*loaded, stored_record());
    EXPECT_EQ(read_file(paths.config_file), with_marks);

    // With a repair the file is written without them.
    AppConfig blank = stored_record();
    // An empty id forces a repair, and with it a save.
    blank.machine_id = "";
    write_file(paths.config_file, "\xEF\xBB\xBF" + pretty(blank));
    loaded = load_config(paths);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(read_file(paths.config_file), pretty(*loaded));
}

TEST_F(ConfigStoreTest, WebhookFlagFollowsTheSecretStore) {
    // The flag claims a webhook although no secret is stored. The load has to work it out from the
    // secret store and not believe the file.
    write_config([](json::Value& v) { set(*v.find("discord"), "webhookSet", true); });
    std::string before = read_file(paths.config_file);
    auto loaded = load_config(paths);
    ASSERT_TRUE(loaded.ok());
    EXPECT_FALSE(loaded->discord.webhook_set);
    EXPECT_EQ(read_file(paths.config_file), before); // the flag alone saves nothing

    Status stored = write_secret(paths, SecretKind::DiscordWebhook, "https://discord.com/api/webhooks/1/x");
    ASSERT_TRUE(stored.ok()) << stored.error().display();
    // Puts the default flag back into the file, so the true expected below can come from the
    // secret store alone.
    write_config([](json::Value&) {});
    loaded = load_config(paths);
    ASSERT_TRUE(loaded.ok());
    EXPECT_TRUE(loaded->discord.webhook_set);

    // A block cut to an odd length is a webhook lost, never a settings file that cannot load.
    write_file(secret_file(paths, SecretKind::DiscordWebhook), "abc");
    loaded = load_config(paths);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_FALSE(loaded->discord.webhook_set);
    // The damaged block stays on disk; loading the settings neither deletes nor rewrites it.
    EXPECT_EQ(read_file(secret_file(paths, SecretKind::DiscordWebhook)), "abc");
    (void)take_undecryptable_secret_notices();
}

TEST_F(ConfigStoreTest, UnusableFilesFailAndAreLeftAlone) {
    // Unlike the repairs above, these contents give an error and no defaults, since replacing the
    // file would destroy what the user could still mend. Text that is not valid UTF-8 counts as a
    // read error (Io) and not as a parse error (Json).
    struct Case {
        const char* name;
        std::string content;
        AppError::Kind kind;
        std::optional<std::string> message; // none: the parser's own text
    } cases[] = {
        {"not JSON", "{", AppError::Kind::Json, std::nullopt},
        {"number resolution", "", AppError::Kind::Json,
         "invalid type: integer `1080`, expected string or map"},
        {"missing username", "", AppError::Kind::Json, "missing field `username`"},
        {"invalid UTF-8", "{\"username\":\"\xFF\"}", AppError::Kind::Io,
         "stream did not contain valid UTF-8"},
    };
    {
        // Fills in cases 1 and 2 from a valid record, so that each differs from it in one point;
        // the indexes depend on the order of the table. The resolution is set back to p720 before
        // username is taken out, otherwise the third case would have two errors and could report
        // the wrong one.
        json::Value v = to_json(stored_record());
        set(v, "resolution", 1080);
        cases[1].content = json::to_pretty(v);
        set(v, "resolution", "p720");
        std::erase_if(v.as_object(), [](const json::Member& m) { return m.key == "username"; });
        cases[2].content = json::to_pretty(v);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(paths.config_file, c.content);
        auto loaded = load_config(paths);
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().kind(), c.kind);
        if (c.message) {
            EXPECT_EQ(loaded.error().message(), *c.message);
        }
        EXPECT_EQ(read_file(paths.config_file), c.content);
    }

    // A folder in place of the file must be reported as a read error and not be taken for a
    // missing file, which would lead to defaults. The file goes first because a folder cannot be
    // created over it.
    std::filesystem::remove(paths.config_file);
    std::filesystem::create_directories(paths.config_file);
    auto loaded = load_config(paths);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().kind(), AppError::Kind::Io);
}

// What a newer version stored outlives the saves of this one: at the top and within objects.
TEST_F(ConfigStoreTest, UnknownKeysAreKeptAtEverySave) {
    // MachineId differs from the known machineId only in case, so it also shows that keys are
    // matched exactly. The additions sit at three depths: the top, discord, and ppRule inside
    // autoRenderer.
    write_config([](json::Value& v) {
        v.add("MachineId", "x").add("legacyThing", json::Array{1, 2});
        v.find("discord")->add("channel", "c");
        v.find("autoRenderer")->find("ppRule")->add("scale", 2);
    });
    auto loaded = load_config(paths);
    ASSERT_TRUE(loaded.ok());
    ASSERT_TRUE(save_config(paths, *loaded).ok());
    ASSERT_TRUE(modify_config(paths, {}, [](AppConfig& c) {
                    c.server_name = "renamed";
                    c.discord.enabled = true;
                    return ok();
                }).ok());
    // The unknown keys are appended to the JSON of the expected record, so in each object they
    // have to follow the known ones and keep their own order.
    AppConfig expected = stored_record();
    expected.server_name = "renamed";
    expected.discord.enabled = true;
    json::Value v = to_json(expected);
    v.add("MachineId", "x").add("legacyThing", json::Array{1, 2});
    v.find("discord")->add("channel", "c");
    v.find("autoRenderer")->find("ppRule")->add("scale", 2);
    EXPECT_EQ(read_file(paths.config_file), json::to_pretty(v));
}

// A store that changes nothing writes nothing, so a folder that cannot be written costs nothing
// that only looked; a real change still fails there.
TEST_F(ConfigStoreTest, AChangeThatChangesNothingWritesNothing) {
    write_config([](json::Value&) {});
    const std::string before = read_file(paths.config_file);
    // With 0 the very first write fails. The first change can then succeed only if it writes
    // nothing, because username is "player" already; the second really differs and has to fail.
    fs::inject_write_failure_after(0);
    auto same = modify_config(paths, {}, [](AppConfig& c) {
        c.username = "player";
        return ok();
    });
    auto changed = modify_config(paths, {}, [](AppConfig& c) {
        c.username = "other";
        return ok();
    });
    // Switched off before the assertions: a failing ASSERT leaves the test at once, and the
    // failure would stay armed for the tests that follow.
    fs::inject_write_failure_after(-1);
    ASSERT_TRUE(same.ok()) << same.error().display();
    EXPECT_EQ(same->username, "player");
    EXPECT_FALSE(changed.ok());
    EXPECT_EQ(read_file(paths.config_file), before);
}

TEST_F(ConfigStoreTest, ImportsTheOlderClientsSettings) {
    put_legacy(
        R"({"username":"old","apiUrl":"  https://pylo.app/api/v1//  ","frontendUrl":"https://other.example",
        "resolution":"1080p","serverName":"Rig","serverGpu":"GTX 1060","isServer":true,"serverAutoReconnect":true,
        "connectWorkerOnLaunch":false,"showDiscordRendererRole":false,"showGpuInStatusImage":false,
        "pyloRendererPath":"C:\\r\\pylo.exe","discord":{"enabled":true,"webhookSet":true,"webhook":"https://x"},
        "machineId":"legacy-id","apiToken":"secret","autostart":true})");
    std::string legacy_before = read_file(box.path("appdata/pylo-client-nodejs/Config/config.json"));
    auto loaded = load_config(paths);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();

    // Starts from the defaults and names each field that is taken over. What is not named must
    // keep its default: autostart, the webhook flag and both addresses. The API address comes down
    // to the built-in one once blanks and slashes are cut, and the other host of frontendUrl is
    // refused.
    AppConfig expected = default_app_config();
    // A new id is generated, so it is copied from the result; the UUID check below rules out that
    // "legacy-id" was taken over.
    expected.machine_id = loaded->machine_id;
    expected.username = "old";
    expected.resolution = Resolution::P1080;
    expected.server_name = "Rig";
    expected.server_gpu = "GTX 1060";
    expected.is_server = true;
    expected.server_auto_reconnect = true;
    expected.connect_worker_on_launch = false;
    expected.show_discord_renderer_role = false;
    expected.show_gpu_in_status_image = false;
    expected.renderer_override_path = "C:\\r\\pylo.exe";
    expected.discord.enabled = true;
    expected.imported_legacy_config = true;
    EXPECT_EQ(*loaded, expected);
    EXPECT_TRUE(text::is_uuid(loaded->machine_id));
    EXPECT_EQ(read_file(paths.config_file), pretty(expected));
    EXPECT_EQ(read_file(box.path("appdata/pylo-client-nodejs/Config/config.json")), legacy_before);
    // The older file holds an apiToken, which must not reach the secret store either.
    EXPECT_FALSE(std::filesystem::exists(secret_file(paths, SecretKind::ApiToken)));
}

// After C++ escaping the stored address holds a single backslash. It is treated like any other
// address that does not match: the built-in one takes its place and the file is rewritten.
TEST_F(ConfigStoreTest, AStoredAddressThatParsersReadApartIsPinned) {
    write_config(
        [](json::Value& v) { set(v, "apiUrl", json::Value("https://pylo.app\\@other.host/../api/v1")); });
    auto loaded = load_config(paths);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_EQ(loaded->api_url, kServiceApiBaseUrl);
    EXPECT_EQ(read_file(paths.config_file), pretty(*loaded));
}

TEST_F(ConfigStoreTest, ALinkedSettingsFileStaysALink) {
    // Settings kept elsewhere (a dotfiles folder) and linked in: a save writes through the link.
    const std::filesystem::path kept = box.path("dotfiles/pylo/config.json");
    write_config([](json::Value&) {});
    std::filesystem::create_directories(kept.parent_path());
    // Moves the real file away, which frees its path for the link made below.
    std::filesystem::rename(paths.config_file, kept);
    // A relative target is resolved from the folder of the link, here roaming, so it leads to
    // dotfiles beside it. The second link is absolute, and so both kinds are followed in one
    // chain.
    std::filesystem::create_symlink("../dotfiles/pylo/config.json", box.path("roaming/link.json"));
    std::filesystem::create_symlink(box.path("roaming/link.json"), paths.config_file); // a chain of two

    AppConfig changed = stored_record();
    changed.server_name = "through the link";
    ASSERT_TRUE(save_config(paths, changed).ok());
    // Replacing config.json by a rename onto its own path would turn the link into a plain file
    // and leave the kept copy out of date. Both links have to survive, and the new text has to
    // arrive at their end.
    EXPECT_TRUE(std::filesystem::is_symlink(paths.config_file));
    EXPECT_TRUE(std::filesystem::is_symlink(box.path("roaming/link.json")));
    EXPECT_EQ(read_file(kept), pretty(changed));
    EXPECT_EQ(load_config(paths)->server_name, "through the link");
    for (const auto& e : std::filesystem::directory_iterator(kept.parent_path()))
        EXPECT_EQ(e.path(), kept) << "no temporary left beside the target";
}

TEST_F(ConfigStoreTest, LegacyImportCases) {
    // imported is true as soon as the older file parses as JSON, even when it is an array with
    // nothing to take over. A broken or absent file gives false, but the load still succeeds with
    // a fresh record.
    struct Case {
        const char* name;
        std::optional<std::string> content; // none: no file
        bool imported;
        std::function<void(const AppConfig&)> check;
    };
    std::vector<Case> cases = {
        {"string instead of boolean", R"({"isServer":"true","username":"u"})", true,
         [](const AppConfig& c) {
             // A value of the wrong type is passed over and leaves the default, without costing
             // the other fields: username from the same file still arrives.
             EXPECT_FALSE(c.is_server);
             EXPECT_EQ(c.username, "u");
         }},
        {"array", "[1,2]", true, [](const AppConfig& c) { EXPECT_EQ(c.username, ""); }},
        {"not JSON", "{oops", false, [](const AppConfig&) {}},
        {"no file", std::nullopt, false, [](const AppConfig&) {}},
        {"byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"serverName\":\"bom\"}", true,
         [](const AppConfig& c) { EXPECT_EQ(c.server_name, "bom"); }},
        {"other api host", R"({"apiUrl":"https://evil.example/api/v1","resolution":"720"})", true,
         [](const AppConfig& c) {
             EXPECT_EQ(c.api_url, kServiceApiBaseUrl);
             EXPECT_EQ(c.resolution, Resolution::P720);
         }},
        {"api address that a browser and the HTTP client read apart",
         R"({"apiUrl":"https://pylo.app\\@other.host/../api/v1","frontendUrl":"https://pylo.app\\@other.host"})",
         true,
         [](const AppConfig& c) {
             EXPECT_EQ(c.api_url, kServiceApiBaseUrl);
             EXPECT_EQ(c.frontend_url, kServiceWebBaseUrl);
         }},
        {"discord without a boolean", R"({"discord":{"enabled":"yes"}})", true,
         [](const AppConfig& c) { EXPECT_FALSE(c.discord.enabled); }},
        {"repeated key, last wins", R"({"username":"first","username":"second"})", true,
         [](const AppConfig& c) { EXPECT_EQ(c.username, "second"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The import takes place only while there is no config.json, and the load of the previous
        // case has created one.
        std::filesystem::remove(paths.config_file);
        std::filesystem::remove_all(box.path("appdata"));
        // APPDATA is set in both branches. Unset, the search would go on to the roaming folder, as
        // the next test shows, and "no file" would no longer be certain.
        if (c.content)
            put_legacy(*c.content);
        else
            box.set_env("APPDATA", box.path("appdata").string());
        auto loaded = load_config(paths);
        ASSERT_TRUE(loaded.ok()) << loaded.error().display();
        EXPECT_EQ(loaded->imported_legacy_config, c.imported);
        EXPECT_TRUE(text::is_uuid(loaded->machine_id));
        c.check(*loaded);
    }
}

// With APPDATA unset, the same subpath is looked up below XDG_CONFIG_HOME.
TEST_F(ConfigStoreTest, WithoutAppdataTheRoamingFolderIsSearched) {
    box.set_env("APPDATA", std::nullopt);
    box.set_env("XDG_CONFIG_HOME", box.path("xdg").string());
    write_file(box.path("xdg/pylo-client-nodejs/Config/config.json"), R"({"serverName":"from xdg"})");
    auto loaded = load_config(paths);
    ASSERT_TRUE(loaded.ok());
    EXPECT_TRUE(loaded->imported_legacy_config);
    EXPECT_EQ(loaded->server_name, "from xdg");
}

TEST_F(ConfigStoreTest, ConcurrentChangesAreAllKept) {
    using Member = std::string AppConfig::*;
    // One thread per member, each changing only its own field. If modify_config did not read,
    // change and write as one step, a thread could save an old copy of the others' fields and undo
    // their work.
    const std::vector<Member> members = {
        &AppConfig::user_id,
        &AppConfig::username,
        &AppConfig::user_role,
        &AppConfig::user_plan,
        &AppConfig::server_name,
        &AppConfig::server_gpu,
        &AppConfig::registered_user_id,
        &AppConfig::server_status,
    };
    constexpr int kRounds = 25;
    // One set per thread, sized before the threads start, so they can insert without a lock.
    std::vector<std::set<std::string>> machine_ids(members.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < members.size(); ++t) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference, which holds because the threads are joined before these locals
        // end.
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                auto saved = modify_config(paths, {}, [&](AppConfig& c) {
                    c.*members[t] = "thread " + std::to_string(t) + " round " + std::to_string(round);
                    return ok();
                });
                // A failing ASSERT here returns from the lambda only: it ends the rounds of this
                // thread, not the test.
                ASSERT_TRUE(saved.ok()) << saved.error().display();
                machine_ids[t].insert(saved->machine_id);
            }
        });
    }
    for (auto& th : threads)
        th.join();

    auto final_config = load_config(paths);
    ASSERT_TRUE(final_config.ok());
    for (std::size_t t = 0; t < members.size(); ++t) {
        // Rounds count from 0, so the last value written is round 24.
        EXPECT_EQ((*final_config).*members[t],
                  "thread " + std::to_string(t) + " round " + std::to_string(kRounds - 1));
        // The test starts without a file, so the first change also creates the machine id. Each
        // thread must have seen just the one id that is stored at the end; a second id would mean
        // that two threads both took the file for missing.
        EXPECT_EQ(machine_ids[t], std::set<std::string>{final_config->machine_id});
    }
}

TEST_F(ConfigStoreTest, FailedChangeSavesNothing) {
    write_config([](json::Value&) {});
    std::string before = read_file(paths.config_file);
    // The callback changes the record before it reports an error, so the test shows that the
    // changed copy is dropped and the error is passed on.
    auto result = modify_config(paths, {}, [](AppConfig& c) {
        c.username = "changed";
        return Status(AppError::invalid_input("no"));
    });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "invalid input: no");
    EXPECT_EQ(read_file(paths.config_file), before);
}

TEST_F(ConfigStoreTest, FailedWriteLeavesTheOldFileByteForByte) {
    write_config([](json::Value&) {});
    std::string before = read_file(paths.config_file);
    AppConfig changed = stored_record();
    // Makes the new text far longer than the limit of 100 set below, so the failure strikes in the
    // middle of the write and not before it.
    changed.server_name = std::string(4096, 'x');
    fs::inject_write_failure_after(100);
    Status saved = save_config(paths, changed);
    fs::inject_write_failure_after(-1);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(read_file(paths.config_file), before);
    // Apart from folders, only config.json may remain: a failed save has to clear away its partly
    // written temporary.
    for (const auto& entry : std::filesystem::directory_iterator(paths.config_dir))
        EXPECT_TRUE(entry.path() == paths.config_file || entry.is_directory()) << entry.path();

    // A repair whose save fails returns no record.
    write_config([](json::Value& v) { set(v, "machineId", ""); });
    before = read_file(paths.config_file);
    fs::inject_write_failure_after(10);
    // The repair would generate an id that never reached the disk, and the next load would make up
    // a different one. The caller therefore gets the error and not a record with a passing
    // identity.
    auto loaded = load_config(paths);
    fs::inject_write_failure_after(-1);
    EXPECT_FALSE(loaded.ok());
    EXPECT_EQ(read_file(paths.config_file), before);
}

TEST_F(ConfigStoreTest, SaveCreatesTheConfigurationFolder) {
    // Confirms the starting point: working out the paths creates no folder, so the save below has
    // to do it.
    ASSERT_FALSE(std::filesystem::exists(paths.config_dir));
    ASSERT_TRUE(save_config(paths, stored_record()).ok());
    EXPECT_EQ(read_file(paths.config_file), pretty(stored_record()));
}

TEST(ServiceUrl, MatchesTheBuiltInAddress) {
    // Blanks around the address, final slashes, the case of scheme and host, and the port do not
    // count; a port still has to be valid, so 99999 fails. Plain dot segments are resolved
    // (/api/x/../v1 gives /api/v1), but %2e is refused. An encoded host is decoded: %6F is "o".
    // The path is compared with its case. User info, a query or a fragment rule out a match, even
    // when empty, as do backslashes and control characters inside the address.
    struct Case {
        const char* text;
        bool matches;
    } cases[] = {
        {"https://pylo.app/api/v1", true},
        {"https://pylo.app/api/v1/", true},
        {"https://pylo.app/api/v1//", true},
        {"  https://pylo.app/api/v1 \t", true},
        {"HTTPS://PYLO.APP/api/v1", true},
        {"https://pylo.app:8443/api/v1", true},
        {"https://user:pw@pylo.app/api/v1", false},
        {"https://evil.example@pylo.app/api/v1", false},
        {"https://pyl%6F.app/api/v1", true},
        {"https:\\\\pylo.app\\api\\v1", false},
        {"https:pylo.app/api/v1", false},
        {"https://pylo.app/api/x/../v1", true},
        {"https://pylo.app/api/./v1/.", true},
        {"https://pylo.app/api/%2e/v1", false},
        {"https://pylo.app/api/v\n1", false},
        {"http://pylo.app/api/v1", false},
        {"wss://pylo.app/api/v1", false},
        {"https://pylo.app@evil.example/api/v1", false},
        // Where parsers disagree, nothing matches: a browser reads the first as pylo.app, the
        // HTTP client as other.host.
        {"https://pylo.app\\@other.host/../api/v1", false},
        {"https://pylo.app\\@pylo.app/api/v1", false},
        {"https://pylo.app/api/v1\\", false},
        {"https://pylo.app/api\t/v1", false},
        {"https://pylo.app/api/v1\x7f", false},
        {"https://@pylo.app/api/v1", false},
        {"https://pylo.app.evil.example/api/v1", false},
        {"https://evil.example/pylo.app/api/v1", false},
        {"https://pylo.app./api/v1", false},
        {"https://pylo.app/API/v1", false},
        {"https://pylo.app/api/v1/x", false},
        {"https://pylo.app/api", false},
        {"https://pylo.app/api/v1?", false},
        {"https://pylo.app/api/v1?x=1", false},
        {"https://pylo.app/api/v1#", false},
        {"https://pylo.app/api/v1#top", false},
        {"https://pylo.app:99999/api/v1", false},
        {"https://pylo.app:44x/api/v1", false},
        {"https://pylo app/api/v1", false},
        {"https:///api/v1", false},
        {"pylo.app/api/v1", false},
        {"", false},
        {"   ", false},
        {"/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matches_service_url(c.text, kServiceApiBaseUrl), c.matches) << c.text;

    EXPECT_TRUE(matches_service_url("https://pylo.app/", kServiceWebBaseUrl));
    // A base without a path accepts any of these final slashes, but no path segment, as the next
    // check shows.
    EXPECT_TRUE(matches_service_url("https://pylo.app///", kServiceWebBaseUrl));
    EXPECT_FALSE(matches_service_url("https://pylo.app/app", kServiceWebBaseUrl));
    // Numeric hosts are compared by value: 0x7f is 127, and the last part, 1, fills the remaining
    // three bytes, which gives 127.0.0.1.
    EXPECT_TRUE(matches_service_url("https://0x7f.1:8443/api/v1", "https://127.0.0.1:8443/api/v1"));
    EXPECT_FALSE(matches_service_url("https://127.0.0.2/api/v1", "https://127.0.0.1/api/v1"));
}

TEST(ServiceUrl, RequestsAreBuiltOnTheCheckedForm) {
    // The result is the parsed form and not the text given: blanks trimmed, host in lower case,
    // x/.. resolved and final slashes cut, with port 8443 kept. A request thus goes to the address
    // that was compared. An address that does not match gives the built-in base.
    EXPECT_EQ(checked_service_base("  https://PYLO.app:8443/api/x/../v1// ", kServiceApiBaseUrl),
              "https://pylo.app:8443/api/v1");
    EXPECT_EQ(checked_service_base("https://pylo.app/", kServiceWebBaseUrl), "https://pylo.app");
    EXPECT_EQ(checked_service_base("https://pylo.app\\@other.host/../api/v1", kServiceApiBaseUrl),
              kServiceApiBaseUrl);
    EXPECT_EQ(checked_service_base("https://other.host/api/v1", kServiceApiBaseUrl), kServiceApiBaseUrl);
}

TEST(ServiceUrl, NormalizeAndPin) {
    EXPECT_EQ(normalize_service_url("  https://pylo.app/api/v1//  ", kServiceApiBaseUrl),
              "https://pylo.app/api/v1");
    // Here the user's spelling survives: only blanks and final slashes go, while the upper-case
    // host stays, unlike in checked_service_base.
    EXPECT_EQ(normalize_service_url("https://PYLO.app:8443/api/v1/", kServiceApiBaseUrl),
              "https://PYLO.app:8443/api/v1");
    EXPECT_EQ(normalize_service_url("https://other.example/api/v1", kServiceApiBaseUrl), kServiceApiBaseUrl);
    // Nothing is left after trimming, so the built-in address is used.
    EXPECT_EQ(normalize_service_url(" / ", kServiceApiBaseUrl), kServiceApiBaseUrl);

    // Endpoints other than the built-in ones show that pinning compares with those passed in. The
    // default addresses do not match them, so both are replaced and the result is true.
    ServiceEndpoints local{"https://127.0.0.1:8443", "https://127.0.0.1:8443/api/v1"};
    AppConfig c = default_app_config();
    EXPECT_TRUE(pin_service_urls(c, local));
    EXPECT_EQ(c.api_url, local.api_base_url);
    EXPECT_EQ(c.frontend_url, local.web_base_url);
    c.frontend_url = "https://127.0.0.1:8443/";
    // False means that nothing was replaced: the final slash still matches, and the text keeps it.
    EXPECT_FALSE(pin_service_urls(c, local));
    EXPECT_EQ(c.frontend_url, "https://127.0.0.1:8443/");
}

TEST(LegacyResolution, ParsesTheLeadingNumber) {
    // Leading lower-case p's are skipped, then digits are read up to the first other character;
    // 1080 or more gives P1080, so 2160 does and 1079 does not. The number has to fit 32 bits:
    // 4294967295 just does, while 4294967296 falls back to P720. Without a digit at that point, as
    // in "P1080", " 1080" or "-1080", the result is P720 too.
    struct Case {
        const char* text;
        Resolution expected;
    } cases[] = {
        {"1080", Resolution::P1080},   {"1080p", Resolution::P1080},      {"pp2160", Resolution::P1080},
        {"p1080 ", Resolution::P1080}, {"4294967295", Resolution::P1080}, {"720p", Resolution::P720},
        {"P1080", Resolution::P720},   {"abc", Resolution::P720},         {"", Resolution::P720},
        {"p", Resolution::P720},       {"99999999999", Resolution::P720}, {"4294967296", Resolution::P720},
        {"1079", Resolution::P720},    {" 1080", Resolution::P720},       {"-1080", Resolution::P720},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_legacy_resolution(c.text), c.expected) << c.text;
}

} // namespace
} // namespace pylo
