/*
 * Checks the advice shown when the program cannot start, using real files and folders in a
 * sandbox. Each test first brings the disk into a faulty or healthy state, then hands an error and
 * the project paths to the functions that word the advice. The error texts are mostly arbitrary,
 * so what the advice names has to come from the kind of error and from what is found on disk.
 * Expected results are paths and a few fixed phrases, not whole sentences.
 */
#include "shell/core/start_failure.h"

#include "state/config_store.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <climits>

namespace pylo::shell {
namespace {

// Matches the path as plain text, so a folder also counts as named when the advice only mentions a
// file inside it.
bool names(const std::string& advice, const std::filesystem::path& p) {
    return advice.find(p.string()) != std::string::npos;
}

class StartFailureTest : public ::testing::Test {
  protected:
    StartFailureTest() : paths(project_paths_under(box.path("roaming"), box.path("local"))) {}

    // A config.json as the program writes it, then changed by `edit`.
    void store_settings_then(const std::function<void(std::string&)>& edit) {
        ASSERT_TRUE(create_project_dirs(paths).ok());
        // Without the removal the load would meet the damage of the previous case. With no file
        // there, the load leaves a fresh one behind, which the read below depends on.
        std::filesystem::remove(paths.config_file);
        ASSERT_TRUE(load_config(paths).ok());
        std::string text = testing::read_file(paths.config_file);
        edit(text);
        testing::write_file(paths.config_file, text);
    }

    // Has to stay above paths, whose initializer asks it for the two folders.
    testing::Sandbox box;
    ProjectPaths paths;
};

TEST_F(StartFailureTest, DamagedSettingsAreNamedAndOfferedToBeKeptAside) {
    struct Case {
        const char* damage;
        std::function<void(std::string&)> edit;
    };
    // The invalid UTF-8 case inserts 0xC3 right behind the opening quote of the username, 13
    // characters after the key starts. That byte opens a two-byte sequence, and no continuation
    // byte follows it.
    const std::vector<Case> cases{
        {"empty", [](std::string& t) { t.clear(); }},
        {"cut", [](std::string& t) { t.resize(t.size() / 2); }},
        {"wrong type",
         [](std::string& t) {
             const auto at = t.find("\"isServer\": false");
             ASSERT_NE(at, std::string::npos);
             // 17 is the length of the text searched for, so the boolean is swapped for a string
             // and the file stays well-formed JSON.
             t.replace(at, 17, "\"isServer\": \"no\"");
         }},
        {"invalid UTF-8", [](std::string& t) { t.insert(t.find("\"username\": \"") + 13, "\xC3"); }},
        {"not an object", [](std::string& t) { t = "[]"; }},
    };
    const AppError load_error = AppError::json("whatever the load said");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        store_settings_then(c.edit);
        const SetupFailure failure = describe_setup_failure(paths, load_error);
        EXPECT_TRUE(names(failure.advice, paths.config_file)) << failure.advice;
        // Has to stop the test when empty, because the value is dereferenced below.
        ASSERT_TRUE(failure.keep_settings_as.has_value());
        EXPECT_EQ(*failure.keep_settings_as, paths.config_dir / "config.json.corrupt");
        EXPECT_TRUE(names(failure.advice, *failure.keep_settings_as)) << failure.advice;
    }
    // A copy kept by an earlier start is never replaced.
    testing::write_file(paths.config_dir / "config.json.corrupt", "earlier");
    // With the plain name and `.1` both taken, the next free name is `.2`.
    testing::write_file(paths.config_dir / "config.json.corrupt.1", "earlier");
    EXPECT_EQ(describe_setup_failure(paths, load_error).keep_settings_as, paths.config_dir / "config.json.corrupt.2");
}

TEST_F(StartFailureTest, SettingsThatReadAreNotBlamed) {
    // The empty edit writes the file back as it was loaded.
    store_settings_then([](std::string&) {});
    // A load that failed with the settings readable failed at saving a repair: the folder is named.
    const SetupFailure saved = describe_setup_failure(paths, AppError::io("Permission denied (os error 13)"));
    EXPECT_FALSE(saved.keep_settings_as.has_value());
    // Checked along with the folder, since a mention of the file would satisfy the folder check by
    // itself.
    EXPECT_FALSE(names(saved.advice, paths.config_file)) << saved.advice;
    EXPECT_TRUE(names(saved.advice, paths.config_dir)) << saved.advice;
    // The tray icon's library.
    const SetupFailure tray = describe_setup_failure(paths, AppError::shell("no AppIndicator"));
    EXPECT_FALSE(tray.keep_settings_as.has_value());
    // The package name is absent from the error's text, so the advice has to add it for this kind
    // of error.
    EXPECT_NE(tray.advice.find("libayatana-appindicator3-1"), std::string::npos);
    EXPECT_FALSE(names(tray.advice, paths.config_file));
}

TEST_F(StartFailureTest, StateFailureNamesTheFolderAtFault) {
    const AppError io = AppError::io("whatever the system said");
    {
        SCOPED_TRACE("logs is a file");
        std::filesystem::create_directories(paths.data_dir);
        testing::write_file(paths.logs_dir, "not a folder");
        ASSERT_FALSE(create_project_dirs(paths).ok());
        const std::string advice = state_failure_advice(io, paths);
        EXPECT_TRUE(names(advice, paths.logs_dir)) << advice;
        EXPECT_NE(advice.find("is a file, not a folder"), std::string::npos) << advice;
        EXPECT_EQ(advice.find("config.json"), std::string::npos) << advice;
        std::filesystem::remove(paths.logs_dir);
    }
    {
        SCOPED_TRACE("a file above the data folder");
        // The earlier block created this folder, and a file can take the name only once the whole
        // tree is gone.
        std::filesystem::remove_all(box.path("local"));
        testing::write_file(box.path("local"), "not a folder");
        ProjectPaths blocked = project_paths_under(box.path("roaming"), box.path("local"));
        ASSERT_FALSE(create_project_dirs(blocked).ok());
        const std::string advice = state_failure_advice(io, blocked);
        // The advice names the ancestor that is in the way, not the data folder below it that
        // could not be made.
        EXPECT_TRUE(names(advice, box.path("local"))) << advice;
        EXPECT_NE(advice.find("is a file, not a folder"), std::string::npos) << advice;
    }
    {
        SCOPED_TRACE("a configuration path past PATH_MAX");
        std::filesystem::path deep = box.path("deep");
        // Each turn adds 201 characters, a slash and a 200-character name, so the path as a whole
        // is too long while its single names stay moderate.
        while (deep.native().size() < PATH_MAX)
            deep /= std::string(200, 'd');
        ProjectPaths too_long = project_paths_under(deep, box.path("local2"));
        ASSERT_FALSE(create_project_dirs(too_long).ok());
        const std::string advice = state_failure_advice(io, too_long);
        EXPECT_TRUE(names(advice, too_long.config_dir)) << advice;
        EXPECT_NE(advice.find("longer than this system allows"), std::string::npos) << advice;
        EXPECT_NE(advice.find("XDG_CONFIG_HOME"), std::string::npos) << advice;
    }
    // Without any paths there is no folder to name, so the advice turns to the environment
    // instead.
    EXPECT_NE(state_failure_advice(AppError::config("could not resolve"), std::nullopt).find("Set HOME"),
              std::string::npos);
}

} // namespace
} // namespace pylo::shell
