#include "shell/core/pickers.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace pylo::shell {
namespace {

TEST(Pickers, InitialFolder) {
    testing::Sandbox sandbox;
    std::filesystem::create_directories(sandbox.path("renderer"));
    testing::write_file(sandbox.path("renderer/pylo-renderer.exe"), "x");
    const std::string dir = sandbox.path("renderer").string();

    EXPECT_EQ(picker_initial_dir(""), std::nullopt);
    EXPECT_EQ(picker_initial_dir("  \t "), std::nullopt);
    EXPECT_EQ(picker_initial_dir(dir), std::filesystem::path(dir));
    EXPECT_EQ(picker_initial_dir("  " + dir + "  "), std::filesystem::path(dir));
    // A program file opens its folder; a missing file its parent, which need not exist.
    EXPECT_EQ(picker_initial_dir(dir + "/pylo-renderer.exe"), std::filesystem::path(dir));
    EXPECT_EQ(picker_initial_dir("/nowhere/at/all.exe"), std::filesystem::path("/nowhere/at"));
    EXPECT_EQ(picker_initial_dir("/nowhere/at/"), std::filesystem::path("/nowhere"));
    // A bare name has an empty parent, which the dialogs treat as no start folder.
    EXPECT_EQ(picker_initial_dir("renderer.exe"), std::filesystem::path());
    EXPECT_EQ(picker_start_text(std::filesystem::path()), "");
    EXPECT_EQ(picker_start_text(std::nullopt), "");
    EXPECT_EQ(picker_start_text(std::filesystem::path("/bad/\xff")), "");
    EXPECT_EQ(picker_start_text(std::filesystem::path("/home/o'brien")), "/home/o'brien");
}

TEST(Pickers, Requests) {
    // Every file first (a Linux renderer has no ".exe"); each chooser is named for what it picks.
    PickRequest renderer = renderer_pick_request("/opt/tools");
    EXPECT_EQ(renderer.target, PickTarget::File);
    EXPECT_EQ(renderer.title, "Select renderer binary");
    EXPECT_EQ(renderer.start_dir, "/opt/tools");
    EXPECT_EQ(renderer.filters,
              (std::vector<PickFilter>{{"All files", "*"}, {"Executable (*.exe)", "*.exe"}}));
    PickRequest folder = osu_stable_pick_request("/home/o'brien/osu!");
    EXPECT_EQ(folder.target, PickTarget::Folder);
    EXPECT_EQ(folder.title, "Select osu!stable folder");
    EXPECT_EQ(folder.start_dir, "/home/o'brien/osu!");
    EXPECT_TRUE(folder.filters.empty());
}

TEST(Pickers, StartFolderFallsBackToHome) {
    testing::Sandbox sandbox;
    EXPECT_EQ(picker_start_or_home("/opt/renderer"), "/opt/renderer");
    EXPECT_EQ(picker_start_or_home(""), sandbox.home().string());
}

// The osu! chooser with no folder of its own opens in the Wine prefix's drive_c (the prefix the
// detection reads: $WINEPREFIX, else ~/.wine) when there is one, else in the home folder.
TEST(Pickers, TheOsuChooserStartsInTheWinePrefixsDriveC) {
    testing::Sandbox sandbox;
    sandbox.set_env("WINEPREFIX", std::nullopt);
    EXPECT_EQ(osu_stable_picker_start("/games/osu!"), "/games/osu!");
    EXPECT_EQ(osu_stable_picker_start(""), sandbox.home().string()) << "no prefix yet";
    std::filesystem::create_directories(sandbox.home() / ".wine" / "drive_c");
    EXPECT_EQ(osu_stable_picker_start(""), (sandbox.home() / ".wine" / "drive_c").string());
    const std::filesystem::path other = sandbox.path("prefix");
    std::filesystem::create_directories(other / "drive_c");
    sandbox.set_env("WINEPREFIX", other.string());
    EXPECT_EQ(osu_stable_picker_start(""), (other / "drive_c").string());
}

} // namespace
} // namespace pylo::shell
