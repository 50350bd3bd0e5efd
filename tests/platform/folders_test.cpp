#include "platform/folders.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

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

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST(PrivateFolder, MadeOrReusedOnlyWhenItIsOurs) {
    testing::Sandbox box;
    const std::filesystem::path parent = box.path("tmp");
    std::filesystem::create_directories(parent);

    auto made = private_folder_in(parent, "pylo-1");
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, parent / "pylo-1");
    EXPECT_EQ(mode_of(*made), 0700u);
    EXPECT_EQ(private_folder_in(parent, "pylo-1"), made) << "our own private folder is reused";

    // Folders that another user made, that anyone may write to, or a link: never used.
    std::vector<std::string> refused = {"open", "link"};
    std::filesystem::create_directories(parent / "theirs");
    ::chmod((parent / "theirs").c_str(), 0700);
    // Only root can give a folder away; elsewhere that case is left out.
    if (::chown((parent / "theirs").c_str(), ::geteuid() + 1000, ::getegid()) == 0)
        refused.push_back("theirs");
    std::filesystem::create_directories(parent / "open");
    ::chmod((parent / "open").c_str(), 0777);
    std::filesystem::create_directories(box.path("elsewhere"));
    ::chmod(box.path("elsewhere").c_str(), 0700);
    std::filesystem::create_directory_symlink(box.path("elsewhere"), parent / "link");
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        auto other = private_folder_in(parent, name);
        ASSERT_TRUE(other);
        EXPECT_NE(*other, parent / name);
        EXPECT_EQ(other->parent_path(), parent);
        EXPECT_TRUE(other->filename().string().starts_with(name + "-"));
        EXPECT_EQ(mode_of(*other), 0700u);
    }
    EXPECT_FALSE(private_folder_in(box.path("missing"), "x"));
}

} // namespace
} // namespace pylo::platform
