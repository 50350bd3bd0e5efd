/*
 * Checks how a settings file that cannot be read is recognised and moved out of the way. Each test
 * works in its own sandbox, with the project folders created by the fixture before the body runs.
 * The tests write broken text to the settings path, ask for a copy name, set the file aside under
 * it, and then load again to see the defaults come back.
 */
#include "state/settings_damage.h"

#include "state/config_store.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

namespace pylo {
namespace {

class SettingsDamageTest : public ::testing::Test {
  protected:
    SettingsDamageTest() : paths(project_paths_under(box.path("roaming"), box.path("local"))) {
        EXPECT_TRUE(create_project_dirs(paths).ok());
    }
    testing::Sandbox box;
    ProjectPaths paths;
};

TEST_F(SettingsDamageTest, OnlyAFileThatDoesNotReadAsSettingsIsDamage) {
    EXPECT_FALSE(settings_file_damage(paths).has_value()); // missing: a load creates it
    ASSERT_TRUE(load_config(paths).ok());
    EXPECT_FALSE(settings_file_damage(paths).has_value());
    testing::write_file(paths.config_file, "\xEF\xBB\xBF" + testing::read_file(paths.config_file));
    EXPECT_FALSE(settings_file_damage(paths).has_value()); // a byte-order mark, as load_config takes it
    // In turn: an empty file, an object cut before its brace, a number where username takes text,
    // and a string holding the byte 0xFF, which is not valid UTF-8.
    for (const char* damaged : {"", "{\"username\": \"a\"", "{\"username\": 1}", "\"\xFF\""}) {
        testing::write_file(paths.config_file, damaged);
        EXPECT_TRUE(settings_file_damage(paths).has_value()) << damaged;
    }
}

TEST_F(SettingsDamageTest, TheDamagedFileIsKeptAndTheNextLoadStartsFromTheDefaults) {
    testing::write_file(paths.config_file, "{\"username\": \"cut");
    const std::filesystem::path copy = damaged_settings_copy(paths);
    ASSERT_TRUE(set_damaged_settings_aside(paths, copy).ok());
    EXPECT_EQ(testing::read_file(copy), "{\"username\": \"cut");
    Result<AppConfig> loaded = load_config(paths);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_EQ(loaded.value().username, default_app_config({}).username);

    // Never over a file that is there: both stay as they are.
    testing::write_file(paths.config_file, "[");
    const Status taken = set_damaged_settings_aside(paths, copy);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(testing::read_file(copy), "{\"username\": \"cut");
    EXPECT_EQ(testing::read_file(paths.config_file), "[");
    // With the first name taken, a new call has to offer another one, so a second damaged file can
    // be kept beside the first.
    EXPECT_NE(damaged_settings_copy(paths), copy);
}

} // namespace
} // namespace pylo
