/*
 * Covers the start with the desktop session: escaping a program path for a desktop entry, building
 * the entry's text, finding its folder, and writing or removing the file. The text functions are
 * tested first, by value and then with the system's validator. The later tests let
 * apply_autostart_entry work on a sandbox folder and look at what is left on disk. They hold it to
 * two rules: a file system failure names the file and the reason, and a failed write leaves the
 * earlier contents alone.
 */
#include "shell/core/autostart.h"

#include "support/fault_mounts.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pylo::shell {
namespace {

// Two layers of escaping add up. Quoting puts a backslash before a double quote, backtick, dollar
// sign or backslash, and the entry's string format then doubles each backslash, so a double quote
// ends up behind two of them and a single backslash becomes four. A line feed or tab belongs to
// the second layer alone and is written with one backslash. A percent sign is doubled because it
// would otherwise start a field code such as %f.
TEST(DesktopEntry, ExecArgumentEscaping) {
    struct Case {
        const char* argument;
        const char* written;
    };
    const Case cases[] = {
        {"/usr/bin/pylo", R"("/usr/bin/pylo")"},
        {"/opt/Pylo Desktop/pylo", R"("/opt/Pylo Desktop/pylo")"},
        {R"(/opt/say "hi"/pylo)", R"("/opt/say \\"hi\\"/pylo")"},
        {"/home/o'brien/pylo", R"("/home/o'brien/pylo")"},
        {"/opt/$HOME/pylo", R"("/opt/\\$HOME/pylo")"},
        {"/opt/`id`/pylo", R"("/opt/\\`id\\`/pylo")"},
        {R"(/opt/back\slash/pylo)", R"("/opt/back\\\\slash/pylo")"},
        {"/opt/100%/pylo", R"("/opt/100%%/pylo")"},
        {"/opt/%f/pylo", R"("/opt/%%f/pylo")"},
        {"/opt/line\nfeed/pylo", R"("/opt/line\nfeed/pylo")"},
        {"/opt/tab\there", R"("/opt/tab\there")"},
        {"/opt/a;b|c&d<e>f~g*h?i#j(k)l/pylo", R"("/opt/a;b|c&d<e>f~g*h?i#j(k)l/pylo")"},
        {"/opt/ünïcödé/pylo", R"("/opt/ünïcödé/pylo")"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(desktop_exec_argument(c.argument), c.written) << c.argument;

    // Bytes that are not UTF-8 and control characters other than those in the table cannot be
    // written, so the function gives nothing.
    EXPECT_EQ(desktop_exec_argument("/opt/\xff/pylo"), std::nullopt);
    // The explicit length is needed because the text holds a NUL: five characters before it, the
    // NUL and five after make 11. Without it the view would end at "/opt/" and the NUL would not
    // be tested.
    EXPECT_EQ(desktop_exec_argument(std::string_view("/opt/\0/pylo", 11)), std::nullopt);
    EXPECT_EQ(desktop_exec_argument("/opt/\x01/pylo"), std::nullopt);
}

TEST(DesktopEntry, WholeEntry) {
    EXPECT_EQ(autostart_entry_text("/opt/Pylo Desktop/pylo", StartMode::Shown),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Pylo Desktop Client\n"
              "Comment=Desktop client for Pylo auto rendering and contributed render workers\n"
              "Exec=\"/opt/Pylo Desktop/pylo\"\n"
              "Icon=jol.pylo.DesktopClient\n"
              "Terminal=false\n"
              "StartupNotify=false\n");
    std::optional<std::string> minimized = autostart_entry_text("/usr/bin/pylo", StartMode::MinimizedToTray);
    ASSERT_TRUE(minimized);
    // The flag stands outside the quotes, so it is an argument of its own, and the line feeds on
    // both sides make the search match the whole line.
    EXPECT_NE(minimized->find("\nExec=\"/usr/bin/pylo\" --minimized-to-tray\n"), std::string::npos);
}

// Debian's desktop-file-validate reads the entries as the desktop will, for paths that need every
// escape.
TEST(DesktopEntry, PassesTheDesktopFileValidator) {
    testing::Sandbox sandbox;
    int i = 0;
    for (const char* program : {"/usr/bin/pylo", "/opt/Pylo Desktop/pylo", R"(/opt/say "hi"/pylo)",
                                "/opt/$HOME/a`b`/pylo", R"(/opt/back\slash/100%/pylo)"}) {
        for (StartMode mode : {StartMode::Shown, StartMode::MinimizedToTray}) {
            // The counter gives the ten entries, five paths in two modes, a file each.
            const std::filesystem::path file = sandbox.path("entry" + std::to_string(i++) + ".desktop");
            testing::write_file(file, autostart_entry_text(program, mode).value());
            // A missing validator also gives a nonzero status, so this test needs the tool to be
            // installed.
            const std::string command = "desktop-file-validate '" + file.string() + "'";
            EXPECT_EQ(std::system(command.c_str()), 0) << program << "\n" << testing::read_file(file);
        }
    }
}

TEST(Autostart, FolderFollowsXdgConfigHome) {
    testing::Sandbox sandbox;
    sandbox.set_env("HOME", sandbox.home().string());
    sandbox.set_env("XDG_CONFIG_HOME", sandbox.path("xdg").string());
    EXPECT_EQ(autostart_dir(), sandbox.path("xdg") / "autostart");
    sandbox.set_env("XDG_CONFIG_HOME", "relative/ignored");
    EXPECT_EQ(autostart_dir(), sandbox.home() / ".config" / "autostart");
    sandbox.set_env("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(autostart_dir(), sandbox.home() / ".config" / "autostart");
}

TEST(Autostart, EnableWritesDisableDeletes) {
    testing::Sandbox sandbox;
    const std::filesystem::path dir = sandbox.path("config/autostart");
    const std::filesystem::path entry = dir / "jol.pylo.DesktopClient.desktop";

    ASSERT_TRUE(
        apply_autostart_entry(Autostart::Enabled, StartMode::MinimizedToTray, "/opt/my pylo/pylo", dir).ok());
    EXPECT_EQ(testing::read_file(entry),
              *autostart_entry_text("/opt/my pylo/pylo", StartMode::MinimizedToTray));

    // Enabling again in the other mode replaces the text, so the flag of the first write has to be
    // gone.
    ASSERT_TRUE(apply_autostart_entry(Autostart::Enabled, StartMode::Shown, "/opt/my pylo/pylo", dir).ok());
    EXPECT_EQ(testing::read_file(entry).find("--minimized-to-tray"), std::string::npos);

    ASSERT_TRUE(apply_autostart_entry(Autostart::Disabled, StartMode::Shown, "/opt/my pylo/pylo", dir).ok());
    EXPECT_FALSE(std::filesystem::exists(entry));
    // Disabling without an entry, or without a folder at all, succeeds.
    EXPECT_TRUE(apply_autostart_entry(Autostart::Disabled, StartMode::Shown, "/opt/pylo", dir).ok());
    EXPECT_TRUE(apply_autostart_entry(Autostart::Disabled, StartMode::Shown, "/opt/pylo", std::nullopt).ok());
}

TEST(Autostart, EnableFailures) {
    testing::Sandbox sandbox;
    // A plain file in the folder's place makes the write fail with error 20, so the message can be
    // compared in full.
    testing::write_file(sandbox.path("blocker"), "a file where the folder should be");
    Status blocked =
        apply_autostart_entry(Autostart::Enabled, StartMode::Shown, "/opt/pylo", sandbox.path("blocker"));
    ASSERT_FALSE(blocked.ok());
    // The file and the system's reason are named.
    EXPECT_EQ(blocked.error().display(), "process error: failed to update the desktop session's autostart entry " +
                                             (sandbox.path("blocker") / autostart_file_name()).string() +
                                             ": Not a directory (os error 20)");

    // No entry text can be made for this path, so nothing may be written under "a".
    Status unwritable =
        apply_autostart_entry(Autostart::Enabled, StartMode::Shown, "/opt/\xff", sandbox.path("a"));
    ASSERT_FALSE(unwritable.ok());
    EXPECT_EQ(unwritable.error().kind(), AppError::Kind::Process);
    EXPECT_FALSE(std::filesystem::exists(sandbox.path("a") / autostart_file_name()));
}

// A disable that leaves an entry (the folder read-only, something in the entry's place that
// cannot go) fails with the file and the reason: the next log-in would still start the program.
TEST(Autostart, DisablingFailsWhileAnEntryStays) {
    testing::Sandbox sandbox;
    const std::filesystem::path dir = sandbox.path("autostart");
    const std::filesystem::path entry = dir / autostart_file_name();

    // A directory at the entry's path could be removed while empty; the file inside is what makes
    // the removal fail.
    std::filesystem::create_directories(entry);
    testing::write_file(entry / "held", "x");
    Status held = apply_autostart_entry(Autostart::Disabled, StartMode::Shown, "/opt/pylo", dir);
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error().kind(), AppError::Kind::Process);
    EXPECT_EQ(held.error().message(), "failed to remove the desktop session's autostart entry " + entry.string() +
                                          ": Directory not empty (os error 39)");
    std::filesystem::remove_all(entry);

    // The entry has to be written before the folder turns read-only, since both later attempts are
    // refused and the check at the end compares against this text.
    ASSERT_TRUE(apply_autostart_entry(Autostart::Enabled, StartMode::Shown, "/opt/pylo", dir).ok());
    std::string why_not;
    auto read_only = testing::FaultMount::read_only(dir, why_not);
    if (!read_only) GTEST_SKIP() << why_not;
    for (Autostart autostart : {Autostart::Disabled, Autostart::Enabled}) {
        Status refused = apply_autostart_entry(autostart, StartMode::MinimizedToTray, "/opt/pylo", dir);
        ASSERT_FALSE(refused.ok());
        EXPECT_NE(refused.error().message().find(entry.string() + ": Read-only file system (os error 30)"),
                  std::string::npos)
            << refused.error().message();
    }
    EXPECT_EQ(testing::read_file(entry), *autostart_entry_text("/opt/pylo", StartMode::Shown));
}

// An entry that an earlier version wrote under its own name is taken over by the next write, and
// removed by a disable, so that the session never starts the program twice or from an entry the
// program no longer removes; a failed write leaves it in place.
TEST(Autostart, ReplacesTheEntryOfTheEarlierName) {
    testing::Sandbox sandbox;
    const std::filesystem::path dir = sandbox.path("autostart");
    const std::filesystem::path earlier = dir / "PyloDesktopClient.desktop";
    const std::filesystem::path entry = dir / "jol.pylo.DesktopClient.desktop";
    // On the second pass the entry from the first still exists next to the recreated earlier one,
    // so the disable has to remove two files.
    for (Autostart autostart : {Autostart::Enabled, Autostart::Disabled}) {
        testing::write_file(earlier, "[Desktop Entry]\nType=Application\nName=Pylo\nExec=/old/pylo\n");
        ASSERT_TRUE(apply_autostart_entry(autostart, StartMode::Shown, "/opt/pylo", dir).ok());
        EXPECT_FALSE(std::filesystem::exists(earlier));
        EXPECT_EQ(std::filesystem::exists(entry), autostart == Autostart::Enabled);
    }

    testing::write_file(earlier, "kept");
    ASSERT_FALSE(apply_autostart_entry(Autostart::Enabled, StartMode::Shown, "/opt/\xff", dir).ok());
    EXPECT_EQ(testing::read_file(earlier), "kept");
}

} // namespace
} // namespace pylo::shell
