/*
 * Checks how an osu! folder is found, validated and reported. Each test builds small installations
 * in a sandbox and compares three views of them: detect_osu_stable, which needs a usable folder
 * and otherwise returns an error; resolve_osu_stable_status, which reports what is there even when
 * detection fails; and the validate functions, which check a path given as text. Most calls pass
 * the override first and the local app data folder second. Without the second argument the
 * platform's own location is used, which the tests steer through environment variables.
 */
#include "osu/osu_stable.h"

#include "records/app_config.h"

#include "osu_files.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace pylo {
namespace {

namespace stdfs = std::filesystem;

// The parts of an installation to create, all by default. A test turns off the one whose absence
// it is about.
struct Layout {
    bool data_r = true;
    bool replays = true;
    bool songs = true;
    bool osu_db = true;
};

class OsuStable : public ::testing::Test {
  protected:
    // An installation at `root` with the folders `layout` asks for.
    stdfs::path make_install(const stdfs::path& root, Layout layout = {}) {
        stdfs::create_directories(root);
        if (layout.data_r) stdfs::create_directories(root / "Data" / "r");
        if (layout.replays) stdfs::create_directories(root / "Replays");
        if (layout.songs) stdfs::create_directories(root / "Songs");
        // The content is no real database; for these checks it is enough that the file exists.
        if (layout.osu_db) testing::write_file(root / "osu!.db", "db");
        // Detection returns canonical paths, so the expected ones are built from a canonical root
        // and stay equal even if the sandbox itself is reached through a link.
        return stdfs::canonical(root);
    }
    stdfs::path local_app_data() const { return sandbox_.path("local"); }

    // Compares the exact message along with the kind, since the text is what tells the user which
    // folder to choose.
    void expect_error(const Result<OsuStablePaths>& r, AppError::Kind kind, std::string_view message) {
        ASSERT_FALSE(r.ok()) << message;
        EXPECT_EQ(r.error().kind(), kind);
        EXPECT_EQ(r.error().message(), message);
    }

    testing::Sandbox sandbox_;
};

TEST_F(OsuStable, DefaultRootIsTheOsuFolderOfLocalAppData) {
    const auto root = make_install(local_app_data() / "osu!");
    EXPECT_EQ(default_osu_stable_root("", local_app_data()), local_app_data() / "osu!");
    // An override of nothing but white space counts as no override.
    EXPECT_EQ(default_osu_stable_root(" \t", local_app_data()), local_app_data() / "osu!");

    const auto paths = detect_osu_stable("", local_app_data());
    ASSERT_TRUE(paths.ok()) << paths.error().display();
    EXPECT_EQ(paths->root, root);
    EXPECT_EQ(paths->replay_dir, root / "Data" / "r");
    EXPECT_EQ(paths->songs_dir, root / "Songs");
    EXPECT_EQ(paths->stable_replay_dir, root / "Replays");
    // The order is part of the expectation: Data/r comes first, Replays second.
    EXPECT_EQ(replay_watch_dirs(*paths), (std::vector<stdfs::path>{root / "Data" / "r", root / "Replays"}));

    // A link to a folder counts.
    stdfs::create_directories(sandbox_.path("other"));
    stdfs::create_directory_symlink(root, sandbox_.path("other") / "osu!");
    // The candidate is returned as the path of the link; resolving it is left to detection.
    EXPECT_EQ(default_osu_stable_root("", sandbox_.path("other")), sandbox_.path("other") / "osu!");
}

TEST_F(OsuStable, PlatformLocalAppDataIsTheDefault) {
    const auto root = make_install(sandbox_.path("xdg-data/osu!"));
    // Points the platform's data folder into the sandbox, so the calls without a second argument
    // find this installation and not one of the user running the tests.
    sandbox_.set_env("XDG_DATA_HOME", sandbox_.path("xdg-data").string());
    EXPECT_EQ(default_osu_stable_root(""), sandbox_.path("xdg-data/osu!"));
    const auto paths = detect_osu_stable(" ");
    ASSERT_TRUE(paths.ok()) << paths.error().display();
    EXPECT_EQ(paths->root, root);
    EXPECT_EQ(resolve_osu_stable_status("").osu_stable_root, root);

    AppConfig config;
    // With no override set, the overloads that take a config have to agree with those that take an
    // empty text.
    EXPECT_EQ(detect_osu_stable(config).value(), paths.value());
    EXPECT_EQ(resolve_osu_stable_status(config).osu_stable_root, root);
    const auto elsewhere = make_install(sandbox_.path("games/osu!"));
    // From here on two installations exist, and the one named in the config wins over the one in
    // the data folder.
    config.auto_renderer.osu_stable_path_override = elsewhere.string();
    EXPECT_EQ(detect_osu_stable(config)->root, elsewhere);
    EXPECT_EQ(resolve_osu_stable_status(config).osu_stable_root, elsewhere);

    sandbox_.set_env("XDG_DATA_HOME", std::nullopt); // ~/.local/share inside the sandbox's home
    // The fallback folder is empty at this point, which shows that the earlier result came from
    // the variable and was not remembered.
    EXPECT_EQ(default_osu_stable_root(""), std::nullopt);
    make_install(sandbox_.home() / ".local/share/osu!");
    EXPECT_EQ(default_osu_stable_root(""), sandbox_.home() / ".local/share/osu!");
}

TEST_F(OsuStable, NoCandidate) {
    stdfs::create_directories(local_app_data());
    // Two ways to have no candidate: a local app data folder without osu! in it, and no such
    // folder known at all. Passing an empty optional is not the same as leaving the argument out,
    // which would ask the platform.
    for (const auto& lad : {std::optional<stdfs::path>(local_app_data()), std::optional<stdfs::path>()}) {
        EXPECT_EQ(default_osu_stable_root("", lad), std::nullopt);
        expect_error(detect_osu_stable("  ", lad), AppError::Kind::Config,
                     "osu!stable was not found on this PC; choose its folder (the one with osu!.exe and osu!.db) in Settings");
        // Where detection returns an error, the status is simply the default one with nothing
        // detected.
        EXPECT_EQ(resolve_osu_stable_status("", lad), OsuStableStatus{});
    }
    // A file named osu! is not a folder.
    testing::write_file(local_app_data() / "osu!", "");
    EXPECT_EQ(default_osu_stable_root("", local_app_data()), std::nullopt);
}

TEST_F(OsuStable, OverrideIsTrimmedAndTakesPrecedence) {
    // A complete installation in the default place, so the test would notice if the override were
    // ignored.
    make_install(local_app_data() / "osu!");
    const auto root = make_install(sandbox_.path("games/osu!"));
    const auto paths =
        detect_osu_stable("  " + sandbox_.path("games/osu!").string() + " \n", local_app_data());
    ASSERT_TRUE(paths.ok()) << paths.error().display();
    EXPECT_EQ(paths->root, root);
    // Taken unchecked as the candidate.
    EXPECT_EQ(default_osu_stable_root(" relative ", local_app_data()), stdfs::path("relative"));
}

TEST_F(OsuStable, PathRules) {
    const auto root = make_install(sandbox_.path("osu!"));
    testing::write_file(sandbox_.path("file"), "");
    struct Case {
        std::string path;
        std::string message;
    };
    // The rules look at the text before the disk. The path with ".." leads back to an existing,
    // valid folder and is refused all the same, and both spellings of a network path get the
    // message about another computer instead of being looked up. The last three need the disk:
    // nothing there, a file in the middle of the path, and a file at its end.
    const Case cases[] = {
        {"", "no osu! folder was given; choose the osu! folder"},
        {"osu!", "osu! is not a whole folder path; choose the osu! folder with Select, or type its path from / on"},
        {"C:\\Games\\osu!", "C:\\Games\\osu! is not a whole folder path; choose the osu! folder with Select, "
                             "or type its path from / on"},
        {root.string() + "/../osu!", root.string() + "/../osu! goes through \"..\"; choose the osu! folder with "
                                                     "Select, or type its path without \"..\""},
        {"//server/share/osu!", "//server/share/osu! is on another computer, and Pylo watches only folders of this "
                                "PC; choose the osu! folder on this PC"},
        {"\\\\server\\share\\osu!", "\\\\server\\share\\osu! is on another computer, and Pylo watches only "
                                      "folders of this PC; choose the osu! folder on this PC"},
        // Where, and what to do: never the system's bare "os error 2".
        {sandbox_.path("missing").string(), "there is no folder at " +
                                                sandbox_.path("missing").string() +
                                                "; choose the osu! folder, or clear the field to detect it"},
        {sandbox_.path("file").string() + "/osu!", "a part of " +
                                                       sandbox_.path("file").string() +
                                                       "/osu! is a file, not a folder; choose the osu! folder"},
        {sandbox_.path("file").string(), sandbox_.path("file").string() + " is a file, not a folder; choose the osu! folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto r = validate_osu_stable_dir(c.path);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), AppError::invalid_input(c.message));
    }
    // A single leading slash is a local path; the result is the canonical form.
    const auto ok = validate_osu_stable_dir(sandbox_.path("osu!/./Songs/"));
    ASSERT_TRUE(ok.ok()) << ok.error().display();
    // The "." and the trailing slash are gone from the result, which can therefore be compared
    // with the canonical root.
    EXPECT_EQ(ok.value(), root / "Songs");
}

TEST_F(OsuStable, RelativeOverrideFailsDetectionButShowsInTheStatus) {
    const auto root = make_install(sandbox_.path("cwd/osu!"));
    // The working directory belongs to the whole process. Both calls are made first and it is put
    // back before any check, so a failed ASSERT cannot leave it changed for later tests.
    const auto saved = stdfs::current_path();
    stdfs::current_path(sandbox_.path("cwd"));
    const auto detected = detect_osu_stable("osu!", std::nullopt);
    const auto status = resolve_osu_stable_status("osu!", std::nullopt);
    stdfs::current_path(saved);

    expect_error(detected, AppError::Kind::InvalidInput,
                 "osu! is not a whole folder path; choose the osu! folder with Select, or type its path from / on");
    // The status resolves the same relative text against the working directory of the moment and
    // finds the folder, although detection refuses it.
    EXPECT_TRUE(status.osu_stable_detected);
    EXPECT_EQ(status.osu_stable_root, root);
}

TEST_F(OsuStable, MissingDataR) {
    const auto root = make_install(sandbox_.path("osu!"), {.data_r = false});
    const std::string no_data_r = root.string() + " has no Data/r folder for the replays osu! saves: play a map in "
                                                  "this osu! once, or choose the osu! you play";
    // Replays is present here, and detection still fails: it does not stand in for Data/r.
    expect_error(detect_osu_stable(root.string(), std::nullopt), AppError::Kind::InvalidInput, no_data_r);
    const auto check = validate_osu_stable_root(root.string());
    ASSERT_FALSE(check.ok());
    EXPECT_EQ(check.error(), AppError::invalid_input(no_data_r));

    const auto status = resolve_osu_stable_status(root.string(), std::nullopt);
    EXPECT_TRUE(status.osu_stable_detected);
    // The path is empty while the ready flag below is true, so the flag must not be read as proof
    // that replay_dir has a value.
    EXPECT_EQ(status.replay_dir, std::nullopt);
    EXPECT_EQ(status.stable_replay_dir, root / "Replays");
    EXPECT_TRUE(status.replay_dir_ready); // Replays is there to watch
    EXPECT_TRUE(status.stable_replay_dir_ready);

    stdfs::remove(root / "Replays");
    const auto without = resolve_osu_stable_status(root.string(), std::nullopt);
    // With Replays gone as well there is nothing left to watch, and both replay flags turn false.
    EXPECT_FALSE(without.replay_dir_ready);
    EXPECT_FALSE(without.stable_replay_dir_ready);
    // The Songs flag does not depend on the replay folders.
    EXPECT_TRUE(without.songs_dir_ready);
}

TEST_F(OsuStable, ReplaysFolderIsOptional) {
    const auto root = make_install(sandbox_.path("osu!"), {.replays = false});
    const auto paths = detect_osu_stable(root.string(), std::nullopt);
    ASSERT_TRUE(paths.ok()) << paths.error().display();
    // A missing Replays folder gives an empty optional and not a path that does not exist, so the
    // list of folders to watch holds Data/r alone.
    EXPECT_EQ(paths->stable_replay_dir, std::nullopt);
    EXPECT_EQ(replay_watch_dirs(*paths), std::vector<stdfs::path>{root / "Data" / "r"});

    const auto status = resolve_osu_stable_status(root.string(), std::nullopt);
    // Compares the whole status at once, so a wrong value in a field this test is not about would
    // show up too.
    EXPECT_EQ(status, (OsuStableStatus{
                          .osu_stable_root = root,
                          .replay_dir = root / "Data" / "r",
                          .stable_replay_dir = std::nullopt,
                          .songs_dir = root / "Songs",
                          .osu_stable_detected = true,
                          .replay_dir_ready = true,
                          .stable_replay_dir_ready = false,
                          .songs_dir_ready = true,
                      }));
}

TEST_F(OsuStable, MissingSongsFailsDetection) {
    const auto root = make_install(sandbox_.path("osu!"), {.songs = false});
    expect_error(detect_osu_stable(root.string(), std::nullopt), AppError::Kind::InvalidInput,
                 root.string() + " has no Songs folder: choose the osu! folder itself, the one with osu!.exe, "
                                 "osu!.db and Songs");
    // The status call still answers for a folder that detection refuses, and tells which part is
    // missing.
    EXPECT_FALSE(resolve_osu_stable_status(root.string(), std::nullopt).songs_dir_ready);
}

TEST_F(OsuStable, FoldersLinkedOutOfTheRootAreRefused) {
    const auto root = make_install(sandbox_.path("osu"), {.songs = false});
    // A sibling whose name extends the root's: inside only by text, not by component.
    stdfs::create_directories(sandbox_.path("osu2/Songs"));
    stdfs::create_directory_symlink(sandbox_.path("osu2/Songs"), root / "Songs");
    // This is a Config error, while a missing Data/r or Songs is InvalidInput.
    expect_error(detect_osu_stable(root.string(), std::nullopt), AppError::Kind::Config,
                 "a folder of " + root.string() + " (Data/r, Replays or Songs) is a link to a place outside it; "
                                                  "Pylo watches only folders inside the osu! folder: make them real "
                                                  "folders there");

    // A link inside the root is fine.
    stdfs::remove(root / "Songs");
    stdfs::create_directories(root / "Beatmaps");
    stdfs::create_directory_symlink(root / "Beatmaps", root / "Songs");
    const auto paths = detect_osu_stable(root.string(), std::nullopt);
    ASSERT_TRUE(paths.ok()) << paths.error().display();
    // The path returned is the target of the link, not root / "Songs".
    EXPECT_EQ(paths->songs_dir, root / "Beatmaps");

    // So is a root that is itself reached through a link.
    stdfs::create_directory_symlink(root, sandbox_.path("link"));
    const auto via_link = detect_osu_stable(sandbox_.path("link").string(), std::nullopt);
    ASSERT_TRUE(via_link.ok()) << via_link.error().display();
    // The root is resolved before its folders are compared with it; otherwise they would seem to
    // lie outside the link.
    EXPECT_EQ(via_link->root, root);
}

TEST_F(OsuStable, SettingsCheckOfARoot) {
    const auto root = make_install(sandbox_.path("osu!"), {.replays = false});
    auto check = [](const std::string& input) { return validate_osu_stable_root(input); };

    // Blank text is accepted and comes back as an empty string, so clearing the setting is no
    // error.
    EXPECT_EQ(check("  ").value(), "");
    // The spaces around the path and its trailing slash are removed, and the result is the
    // canonical path as text.
    EXPECT_EQ(check(" " + sandbox_.path("osu!/").string() + " ").value(), root.string());
    EXPECT_EQ(check("relative").error(),
              AppError::invalid_input("relative is not a whole folder path; choose the osu! folder with Select, or "
                                      "type its path from / on"));

    // The same sentence serves for both missing parts, so the tests below differ only in the name
    // that is put in.
    const auto missing = [&](std::string_view part) {
        return AppError::invalid_input(root.string() + " has no " + std::string(part) +
                                       ": choose the osu! folder itself, the one with osu!.exe, osu!.db and Songs");
    };
    const AppError no_db = missing("osu!.db");
    stdfs::remove(root / "osu!.db");
    EXPECT_EQ(check(root.string()).error(), no_db);
    // A folder with the right name is as good as no file: the message stays the same.
    stdfs::create_directory(root / "osu!.db");
    EXPECT_EQ(check(root.string()).error(), no_db);
    stdfs::remove(root / "osu!.db");
    testing::write_file(sandbox_.path("elsewhere.db"), "db");
    stdfs::create_symlink(sandbox_.path("elsewhere.db"), root / "osu!.db"); // a link to a file counts
    EXPECT_TRUE(check(root.string()).ok());

    stdfs::remove(root / "Songs");
    // osu!.db is valid again through its link, so the missing Songs folder is now the reason for
    // the refusal.
    EXPECT_EQ(check(root.string()).error(),
              missing("Songs folder"));
}

TEST_F(OsuStable, DisplayTextReplacesInvalidUtf8) {
    // The byte 0xff cannot occur in UTF-8, yet a file name may contain it. The folder is still
    // found and accepted.
    const auto root = make_install(sandbox_.path("osu\xff"));
    const auto check = validate_osu_stable_root(root.string());
    ASSERT_TRUE(check.ok()) << check.error().display();
    // EF BF BD is the UTF-8 form of U+FFFD, which replaces the bad byte. The returned text is for
    // display: it no longer names the folder on disk.
    EXPECT_EQ(check.value(), (sandbox_.root() / "osu\xEF\xBF\xBD").string());
}

// osu!stable under Wine: with no LOCALAPPDATA the default root is in the Wine prefix.
TEST_F(OsuStable, DefaultRootUnderWine) {
    // The name has to match the folder under drive_c/users in the path below, because the Wine
    // location is made up of the prefix and the user name.
    sandbox_.set_env("USER", "keysmash");
    sandbox_.set_env("WINEPREFIX", sandbox_.path("prefix").string());
    const auto root = make_install(sandbox_.path("prefix/drive_c/users/keysmash/AppData/Local/osu!"));
    // No override, no second argument and no osu! folder in the sandbox's data folder: the prefix
    // is the one place left where an installation exists.
    EXPECT_EQ(default_osu_stable_root(""), sandbox_.path("prefix/drive_c/users/keysmash/AppData/Local/osu!"));
    ASSERT_TRUE(detect_osu_stable("").ok());
    EXPECT_EQ(detect_osu_stable("").value().root, root);
    EXPECT_TRUE(resolve_osu_stable_status("").osu_stable_detected);
    // The dashboard's snapshot finds the same installation as the watcher.
    const OsuStableFacts facts = osu_stable_snapshot(AppConfig{});
    EXPECT_TRUE(facts.osu_stable_detected);
    // The snapshot gives the root as text, so it is compared with the string form of the canonical
    // path.
    EXPECT_EQ(facts.osu_stable_root, root.string());
}

} // namespace
} // namespace pylo
