#include "platform/folders.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace pylo::platform {
namespace {

namespace stdfs = std::filesystem;

// Where a Windows program of this user keeps its local data: LOCALAPPDATA when set, else the
// Wine prefix's folder when it exists, else the XDG data folder.
TEST(Folders, WindowsLocalAppDataFollowsLocalAppDataThenWineThenXdg) {
    testing::Sandbox box;
    box.set_env("USER", "keysmash");
    box.set_env("XDG_DATA_HOME", box.path("xdg-data").string());

    // No Wine prefix: the XDG data folder.
    EXPECT_EQ(windows_local_app_data_dir(), box.path("xdg-data"));

    // The default prefix in the home folder, once its user folder exists.
    stdfs::path wine_default = box.home() / ".wine/drive_c/users/keysmash/AppData/Local";
    stdfs::create_directories(wine_default);
    EXPECT_EQ(windows_local_app_data_dir(), wine_default);

    // WINEPREFIX names another prefix; a prefix without the folder falls through to XDG.
    box.set_env("WINEPREFIX", box.path("games/osu-prefix").string());
    EXPECT_EQ(windows_local_app_data_dir(), box.path("xdg-data"));
    stdfs::path wine_other = box.path("games/osu-prefix/drive_c/users/keysmash/AppData/Local");
    stdfs::create_directories(wine_other);
    EXPECT_EQ(windows_local_app_data_dir(), wine_other);

    // A relative WINEPREFIX is not used; the default prefix is.
    box.set_env("WINEPREFIX", "relative/prefix");
    EXPECT_EQ(windows_local_app_data_dir(), wine_default);

    // LOCALAPPDATA, when set, wins; set but empty or not UTF-8 gives none, as on Windows.
    box.set_env("LOCALAPPDATA", box.path("appdata").string());
    EXPECT_EQ(windows_local_app_data_dir(), box.path("appdata"));
    box.set_env("LOCALAPPDATA", "");
    EXPECT_EQ(windows_local_app_data_dir(), std::nullopt);
    box.set_env("LOCALAPPDATA", "/bad/\xff");
    EXPECT_EQ(windows_local_app_data_dir(), std::nullopt);
}

} // namespace
} // namespace pylo::platform
