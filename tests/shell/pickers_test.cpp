#include "shell/core/pickers.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

TEST(Pickers, DialogArguments) {
    // Every file first (a Linux renderer has no ".exe"), modal, attached to the main window.
    EXPECT_EQ(
        renderer_picker_argv("", 77u),
        (std::vector<std::string>{"zenity", "--file-selection", "--file-filter=All files (*.*) | *",
                                  "--file-filter=Executable (*.exe) | *.exe", "--modal", "--attach=77"}));
    std::vector<std::string> folder = osu_stable_picker_argv("/home/o'brien/osu!");
    EXPECT_EQ(folder, (std::vector<std::string>{"zenity", "--file-selection", "--directory",
                                                "--title=Select osu!stable root", "--modal",
                                                "--filename=/home/o'brien/osu!/"}));
}

TEST(Pickers, StartFolderFallsBackToHome) {
    testing::Sandbox sandbox;
    EXPECT_EQ(picker_start_or_home("/opt/renderer"), "/opt/renderer");
    EXPECT_EQ(picker_start_or_home(""), sandbox.home().string());
}

TEST(Pickers, ParentWindow) {
    EXPECT_EQ(dialog_parent_window(), std::nullopt);
    set_dialog_parent_window(0x2a00007u);
    EXPECT_EQ(dialog_parent_window(), 0x2a00007u);
    set_dialog_parent_window(std::nullopt);
    EXPECT_EQ(dialog_parent_window(), std::nullopt);
}

TEST(Pickers, ReadingTheOutcome) {
    struct Case {
        ChildOutput output;
        std::optional<std::string> chosen;
        std::string error; // display text when it fails
    };
    const Case cases[] = {
        {{0, "/home/me/osu!\n", ""}, "/home/me/osu!", ""},
        {{0, "  /home/me/a b  \n", "warning"}, "/home/me/a b", ""},
        {{0, "\n", ""}, std::nullopt, ""},
        {{1, "", "Gtk-WARNING: cannot open display"}, std::nullopt, ""},
        {{0, "\\\\?\\C:\\osu!\n", ""}, "C:\\osu!", ""},
        {{0, "\\\\?\\UNC\\server\\osu!\n", ""}, "\\\\?\\UNC\\server\\osu!", ""},
        {{5, "", "  timed out \n"},
         std::nullopt,
         "process error: failed to open the file chooser: timed out"},
        {{255, "", " \n"}, std::nullopt, "process error: failed to open the file chooser"},
    };
    for (const Case& c : cases) {
        Result<std::optional<std::string>> r = read_picker_result(c.output);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().display();
            EXPECT_EQ(*r, c.chosen);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
}

// A stand-in `zenity` on PATH that records its arguments and answers with a folder.
TEST(Pickers, RunsTheDialogProgramWithoutAShell) {
    testing::Sandbox sandbox;
    std::filesystem::create_directories(sandbox.path("bin"));
    const std::filesystem::path fake = sandbox.path("bin/zenity");
    {
        std::ofstream f(fake);
        f << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args\"\n"
             "echo '/picked/folder'\n";
    }
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    sandbox.set_env("PATH", sandbox.path("bin").string() + ":/usr/bin:/bin");

    Result<std::optional<std::string>> r = run_picker(osu_stable_picker_argv("/start; rm -rf $HOME"));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r, "/picked/folder");
    EXPECT_EQ(
        testing::read_file(sandbox.path("bin/args")),
        "--file-selection\n--directory\n--title=Select osu!stable root\n--modal\n--filename=/start; rm -rf "
        "$HOME/\n");

    sandbox.set_env("PATH", sandbox.path("empty").string());
    Result<std::optional<std::string>> missing = run_picker(osu_stable_picker_argv(""));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().display(), "I/O error: No such file or directory (os error 2)");
}

} // namespace
} // namespace pylo::shell
