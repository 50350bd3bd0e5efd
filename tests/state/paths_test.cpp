/*
 * Pins down where the project's folders and files land, what a start creates, tightens or sweeps
 * away, and how errors turn into text. The path tests build a Sandbox first, because its home
 * folder and environment variables decide what the lookup returns. They then resolve or assemble a
 * ProjectPaths and inspect the real file system below it. Creation order, permission bits and the
 * clean-up of leftover temporaries are judged by what is on disk afterwards, not just by returned
 * values.
 */
#include "state/paths.h"

#include "base/error.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "state/config_store.h"
#include "state/history.h"
#include "state/log.h"
#include "state/managed_state.h"
#include "state/ordered_writer.h"
#include "state/secrets.h"
#include "support/recording_app.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <sys/stat.h>

namespace pylo {
namespace {

using testing::Sandbox;

TEST(ProjectPaths, FreshProfileGetsItsFoldersAndNoFiles) {
    Sandbox box;
    auto paths = resolve_project_paths();
    ASSERT_TRUE(paths.ok()) << paths.error().display();
    auto home = box.home();
    EXPECT_EQ(paths->config_dir, home / ".config/Pylo/Pylo Desktop Client/config");
    EXPECT_EQ(paths->data_dir, home / ".local/share/Pylo/Pylo Desktop Client/data");
    EXPECT_EQ(paths->config_file, paths->config_dir / "config.json");
    EXPECT_EQ(paths->secrets_dir, paths->config_dir / "secrets");
    EXPECT_EQ(paths->history_file, paths->data_dir / "history.json");
    EXPECT_EQ(paths->beatmap_cache_file, paths->data_dir / "beatmap-cache.json");
    // secrets_dir lies inside config_dir, so finding it proves its parent was made too.
    for (const auto& dir : {paths->secrets_dir, paths->bin_dir, paths->logs_dir})
        EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
    // The walk covers the whole home, not just the known folders, so a file dropped anywhere fails
    // the test. Folders add 0 to the count.
    std::size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(box.home()))
        files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 0u);
    // A second start changes nothing.
    EXPECT_TRUE(resolve_project_paths().ok());
}

// The variables replace only the base folders (.config and .local/share under home); the
// "Pylo/Pylo Desktop Client" tail and the final config or data folder stay the same.
TEST(ProjectPaths, XdgFoldersAreHonoured) {
    Sandbox box;
    box.set_env("XDG_CONFIG_HOME", box.path("cfg").string());
    box.set_env("XDG_DATA_HOME", box.path("data").string());
    auto paths = resolve_project_paths();
    ASSERT_TRUE(paths.ok());
    EXPECT_EQ(paths->config_dir, box.path("cfg") / "Pylo/Pylo Desktop Client/config");
    EXPECT_EQ(paths->data_dir, box.path("data") / "Pylo/Pylo Desktop Client/data");
}

// A plain file sits where the data folder belongs, so creating that folder must fail. What is left
// behind shows the order: config is made first, data fails, and secrets is never reached. Nothing
// is rolled back.
TEST(ProjectPaths, FileInPlaceOfDataStopsAfterConfig) {
    Sandbox box;
    auto project = box.home() / ".local/share/Pylo/Pylo Desktop Client";
    testing::write_file(project / "data", "not a folder");
    auto paths = resolve_project_paths();
    ASSERT_FALSE(paths.ok());
    EXPECT_EQ(paths.error().kind(), AppError::Kind::Io);
    // Only the prefix is compared, since the rest of the message comes from the failure itself.
    EXPECT_TRUE(paths.error().display().starts_with("I/O error: ")) << paths.error().display();
    EXPECT_TRUE(std::filesystem::is_directory(box.home() / ".config/Pylo/Pylo Desktop Client/config"));
    EXPECT_FALSE(std::filesystem::exists(box.home() / ".config/Pylo/Pylo Desktop Client/config/secrets"));
}

// Either outcome is accepted, because the machine's account data can supply a home. Only a failure
// has its exact texts checked.
TEST(ProjectPaths, NoHomeMeansUnresolvable) {
    Sandbox box;
    box.set_env("HOME", "relative/home");
    auto paths = resolve_project_paths();
    // Without an absolute home the system's account database decides; in a sandbox with a
    // relative HOME the XDG rules still need an absolute folder.
    if (!paths.ok()) {
        EXPECT_EQ(paths.error().display(), "configuration error: could not resolve Pylo project directories");
        EXPECT_EQ(paths.error().debug(), "Config(\"could not resolve Pylo project directories\")");
    }
}

// Each kind has its own prefix, joined to the message by a colon and a space. The empty
// invalid_input message shows that the prefix stays whole, trailing space included.
TEST(AppErrorText, DisplayAndDebugForms) {
    struct Case {
        AppError error;
        const char* display;
    } cases[] = {
        {AppError::io("No such file or directory (os error 2)"), "I/O error: No such file or directory (os error 2)"},
        {AppError::http("timeout"), "HTTP error: timeout"},
        {AppError::json("missing field `x`"), "JSON error: missing field `x`"},
        {AppError::url("bad"), "URL error: bad"},
        {AppError::zip("bad"), "ZIP error: bad"},
        {AppError::websocket("closed"), "WebSocket error: closed"},
        {AppError::invalid_input(""), "invalid input: "},
        {AppError::auth("no session"), "authentication error: no session"},
        {AppError::api("refused"), "API error: refused"},
        {AppError::config("could not resolve Pylo project directories"),
         "configuration error: could not resolve Pylo project directories"},
        {AppError::binary("size"), "binary error: size"},
        {AppError::process("failed"), "process error: failed"},
        {AppError::shell("gone"), "desktop shell error: gone"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
    // The debug form of Config quotes its message and escapes inner quotes: a "b" becomes
    // Config("a \"b\""). Io, checked next, prints its message bare.
    EXPECT_EQ(AppError::config("a \"b\"").debug(), "Config(\"a \\\"b\\\"\")");
    EXPECT_EQ(AppError::io("x").debug(), "Io(x)");
}

// A leftover is removed only when both its name and its age fit. The stale files satisfy both, the
// kept files fail on the name, and the fresh file fails on the age.
TEST(ProjectPaths, TemporariesOfAKilledWriterAreRemovedAtStart) {
    Sandbox box;
    ProjectPaths paths = project_paths_under(box.path("roaming"), box.path("local"));
    ASSERT_TRUE(create_project_dirs(paths).ok());
    // The atomic writer's temporaries carry the recognisable form.
    const std::filesystem::path sibling = fs::temporary_sibling(paths.config_file);
    // The temporary must share the target's folder, because a rename replaces a file in one step
    // only within a single file system.
    EXPECT_EQ(sibling.parent_path(), paths.config_dir);
    EXPECT_TRUE(fs::is_writer_temporary_name(sibling.filename().native())) << sibling;

    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // The leftovers are spread over the config, secrets and data folders, so a sweep that skips
    // one of them fails.
    const std::vector<std::filesystem::path> stale = {
        paths.config_dir / (".config.json.pylo-" + uuid + ".tmp"),
        paths.config_dir / ("config.json." + uuid + ".tmp"), // the form of earlier versions
        paths.secrets_dir / (".api_token.dpapi.pylo-" + uuid + ".tmp"),
        paths.data_dir / (".history.json.pylo-" + uuid + ".tmp"),
    };
    // Near misses: the real file, a .tmp without an identifier, an identifier cut to 35 of its 36
    // characters, and 36 characters of the right length but the wrong alphabet.
    const std::vector<std::filesystem::path> kept = {
        paths.config_dir / "config.json",
        paths.config_dir / "notes.tmp",
        paths.config_dir / ("mine." + std::string(uuid, 0, 35) + ".tmp"),
        paths.data_dir / (".history.json.pylo-" + std::string(36, 'x') + ".tmp"),
    };
    for (const auto& p : stale)
        testing::write_file(p, "partial");
    for (const auto& p : kept)
        testing::write_file(p, "keep");
    // The name matches the writer's form exactly and the time stays at the moment of writing, so
    // age alone keeps this file.
    const std::filesystem::path fresh = paths.data_dir / (".beatmap-cache.json.pylo-" + uuid + ".tmp");
    testing::write_file(fresh, "being written right now");
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& p : stale)
        std::filesystem::last_write_time(p, old);
    // The kept files are aged as well; otherwise they might survive for being young, and the name
    // check would go untested.
    for (const auto& p : kept)
        std::filesystem::last_write_time(p, old);

    ManagedStateOptions options;
    options.paths = paths;
    auto state = create_managed_state(std::move(options));
    ASSERT_TRUE(state.ok()) << state.error().display();
    for (const auto& p : stale)
        EXPECT_FALSE(std::filesystem::exists(p)) << p;
    for (const auto& p : kept)
        EXPECT_TRUE(std::filesystem::exists(p)) << p;
    EXPECT_TRUE(std::filesystem::exists(fresh)) << "a temporary this young may belong to a live writer";
}

TEST(ProjectPaths, FoldersAndFilesAreTheUsersAlone) {
    Sandbox box;
    // An earlier version left the configuration folder readable by everyone.
    const std::filesystem::path old_config = box.home() / ".config/Pylo/Pylo Desktop Client/config";
    // create_directories is subject to the umask, so the chmod that follows sets exactly 0755.
    // Both must come before the app is built, whose start has to tighten the folder.
    std::filesystem::create_directories(old_config);
    ::chmod(old_config.c_str(), 0755);

    testing::RecordingApp app(box);
    const ProjectPaths& paths = app.state().paths;
    // The mask drops the file type bits and leaves the permissions. A failed stat returns 0 from
    // the zeroed struct, which also fails the caller's comparison.
    auto mode_of = [](const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    };
    // The list includes the "Pylo" folder above data_dir, so folders made only on the way to a
    // deeper one must be private too.
    for (const auto& dir : {paths.config_dir, paths.data_dir, paths.secrets_dir, paths.logs_dir,
                            paths.bin_dir, box.home() / ".local/share/Pylo"})
        EXPECT_EQ(mode_of(dir), 0700u) << dir;

    // These calls bring the files checked below into being: the config, the log, the history, and
    // the secret with its protection key. Without them stat would find nothing.
    ASSERT_TRUE(load_config(app.state()).ok());
    push_log(app, "a line");
    ASSERT_TRUE(add_history_entry(app, new_history_entry("benchmark", "t", "d", "passed")).ok());
    ASSERT_TRUE(write_secret(app.state(), SecretKind::ApiToken, "x").ok());
    // The log line reaches its file on the state's writer thread.
    app.state().writer().drain();
    for (const auto& file : {paths.config_file, paths.history_file, paths.logs_dir / "latest.log",
                             secret_file(paths, SecretKind::ApiToken), protection_key_file(paths)})
        EXPECT_EQ(mode_of(file), 0600u) << file;
}

// Eight threads race to make the same five levels. A thread that finds a level just made by
// another must treat it as success.
TEST(ProjectPaths, FoldersCreatedAtOnceByManyThreadsAllSucceed) {
    Sandbox box;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            if (!fs::create_dir_all(box.path("a/b/c/d/e")).ok()) ++failures;
        });
    // Joining comes before the count is read, and a std::thread destroyed while still joinable
    // would end the process.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    testing::write_file(box.path("file"), "x");
    // Tolerating an existing entry applies to folders only: a regular file fails both as a parent
    // and as the target itself.
    EXPECT_FALSE(fs::create_dir_all(box.path("file/sub")).ok());
    EXPECT_FALSE(fs::create_dir_all(box.path("file")).ok());
}

} // namespace
} // namespace pylo
