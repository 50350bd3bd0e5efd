/*
 * Plants files and folders with chosen names and ages in a sandboxed bin and data tree, runs the
 * clean-up of interrupted installs and checks what is left. The fixture builds the tree and its
 * helpers set the ages. One test reaches the clean-up through create_managed_state, the others
 * call the remove_stale functions directly. Between them they cover what spares an item: a name
 * that does not fit, a recent change, a lock held on it, or a folder reached through a link.
 */
#include "state/install_leftovers.h"

#include "state/managed_state.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace pylo {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUuid = "0f8e2a6c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
// A second id lets an old and a recent item of the same name pattern lie in one folder without
// being the same file.
constexpr const char* kOtherUuid = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";

class InstallLeftoversTest : public ::testing::Test {
  protected:
    void SetUp() override {
        paths = project_paths_under(sandbox.path("config"), sandbox.path("data"));
        ASSERT_TRUE(create_project_dirs(paths).ok());
        stdfs::create_directories(paths.bin_dir / "ffmpeg");
        stdfs::create_directories(paths.data_dir / "updates");
    }

    // A file last changed `age` ago.
    stdfs::path make(const stdfs::path& folder, const std::string& name, std::chrono::seconds age) {
        const stdfs::path p = folder / name;
        testing::write_file(p, "partial bytes");
        // Set after the write, since writing moves the time to now.
        stdfs::last_write_time(p, stdfs::file_time_type::clock::now() - age);
        return p;
    }
    // A staging folder with one file, all last changed `age` ago.
    stdfs::path make_folder(const stdfs::path& folder, const std::string& name, std::chrono::seconds age) {
        const stdfs::path p = folder / name;
        stdfs::create_directories(p);
        make(p, "ffmpeg.exe", age);
        // The folder's own time is set last, because creating the file inside it has just changed
        // it.
        stdfs::last_write_time(p, stdfs::file_time_type::clock::now() - age);
        return p;
    }

    testing::Sandbox sandbox;
    ProjectPaths paths;
};

TEST_F(InstallLeftoversTest, StartRemovesWhatInterruptedInstallsLeftAndNothingElse) {
    // For "pylo.exe" this gives a leading dot, the name, another dot, the id and ".part".
    auto partial = [&](const std::string& target) { return "." + target + "." + kOtherUuid + ".part"; };
    const std::string archive = std::string("ffmpeg-release-essentials-") + kUuid + ".zip";
    // Building the array also creates the items on disk. All are an hour old and differ in folder
    // and name pattern, so one that survives points to the pattern that was missed.
    const stdfs::path gone[] = {
        make(paths.data_dir, partial(archive), 1h),
        make(paths.data_dir, archive, 1h),
        make_folder(paths.data_dir, std::string("ffmpeg-install-") + kUuid, 1h),
        make(paths.bin_dir / "ffmpeg", partial("ffmpeg.exe"), 1h),
        make(paths.bin_dir, partial("pylo.exe"), 1h),
        make(paths.bin_dir, std::string(".pylo-renderer-manifest.json.pylo-") + kUuid + ".tmp", 1h),
        make(paths.data_dir / "updates", "Pylo Setup 1.2.exe.download", 1h),
    };
    // The first group has fitting names but is at most 60 seconds old. The second is an hour old,
    // so only the name protects it: "latest" stands where an id would be, and ".notes.part" has no
    // id at all.
    const stdfs::path kept[] = {
        // Recent: a running install of another start may own them.
        make(paths.data_dir, std::string("ffmpeg-release-essentials-") + kOtherUuid + ".zip", 60s),
        make_folder(paths.data_dir, std::string("ffmpeg-install-") + kOtherUuid, 60s),
        make(paths.bin_dir, "." + std::string("pylo.exe.") + kUuid + ".part", 5s),
        make(paths.data_dir / "updates", "Pylo Setup 1.3.exe.download", 60s),
        // Not ours, or not a leftover.
        make(paths.bin_dir, "pylo.exe", 1h),
        make(paths.bin_dir / "ffmpeg", "ffmpeg.exe", 1h),
        make(paths.data_dir, "ffmpeg-release-essentials-latest.zip", 1h),
        make(paths.data_dir, "history.json", 1h),
        make(paths.data_dir, ".notes.part", 1h),
        make(paths.data_dir / "updates", "Pylo Setup 1.2.exe", 1h),
    };

    ManagedStateOptions options;
    options.paths = paths;
    // The clean-up runs inside this call and must be finished when it returns, as the checks
    // follow at once.
    auto state = create_managed_state(std::move(options));
    ASSERT_TRUE(state.ok()) << state.error().display();
    for (const stdfs::path& p : gone)
        EXPECT_FALSE(stdfs::exists(p)) << p;
    for (const stdfs::path& p : kept)
        EXPECT_TRUE(stdfs::exists(p)) << p;
}

TEST_F(InstallLeftoversTest, APartialDownloadThatARunningDownloadLocksStays) {
    const stdfs::path partial = make(paths.bin_dir, std::string(".pylo.exe.") + kUuid + ".part", 1h);
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A flock lock belongs to the open file description, so it holds off the clean-up's own
    // attempt even within this same process. LOCK_NB makes the test fail here instead of hanging
    // if the lock is taken.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    remove_stale_renderer_leftovers(paths);
    EXPECT_TRUE(stdfs::exists(partial));
    ::close(fd);
    // Closing the descriptor released the lock. The same call now removes the file, which shows
    // that the lock, not the age or name, had kept it.
    remove_stale_renderer_leftovers(paths);
    EXPECT_FALSE(stdfs::exists(partial));
}

// Another start's tool copy, written 40 s ago and still open: its lock keeps it, as it does a
// partial download (the copy locks it on a descriptor that only reads).
TEST_F(InstallLeftoversTest, AToolCopyInProgressStays) {
    const stdfs::path copy =
        make(paths.bin_dir / "ffmpeg", std::string(".ffmpeg.exe.") + kUuid + ".part", 40s);
    const int writing = ::open(copy.c_str(), O_WRONLY | O_CLOEXEC);
    // The lock sits on a separate read-only descriptor, as flock needs no write access.
    const int lock = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writing, 0);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    remove_stale_ffmpeg_leftovers(paths);
    EXPECT_TRUE(stdfs::exists(copy));
    ::close(lock);
    ::close(writing);
    // Removal now also proves that 40 seconds is old enough for this kind of file, so age was not
    // what saved it before.
    remove_stale_ffmpeg_leftovers(paths);
    EXPECT_FALSE(stdfs::exists(copy));
}

// A user's folder linked in place of bin/ffmpeg or of bin is not ours: nothing in it is removed,
// whatever its names.
TEST_F(InstallLeftoversTest, LinkedToolsOrBinFoldersAreNotFollowed) {
    const stdfs::path users = sandbox.path("user-folder");
    stdfs::create_directories(users);
    // Names and ages are such that the files could pass for leftovers; the link on the way to them
    // is what has to protect them.
    const stdfs::path files[] = {
        make(users, std::string(".x.") + kUuid + ".part", 1h),
        make(users, std::string(".pylo.exe.") + kUuid + ".part", 1h),
        make(users, std::string(".notes.txt.pylo-") + kUuid + ".tmp", 1h),
    };
    stdfs::remove_all(paths.bin_dir / "ffmpeg");
    stdfs::create_directory_symlink(users, paths.bin_dir / "ffmpeg");
    remove_stale_install_leftovers(paths);
    for (const stdfs::path& p : files)
        EXPECT_TRUE(stdfs::exists(p)) << "through bin/ffmpeg: " << p;

    // This deletes the link left inside bin but not the files it leads to, since remove_all does
    // not follow symbolic links. The same files can therefore serve for the second half.
    stdfs::remove_all(paths.bin_dir);
    stdfs::create_directory_symlink(users, paths.bin_dir);
    remove_stale_install_leftovers(paths);
    for (const stdfs::path& p : files)
        EXPECT_TRUE(stdfs::exists(p)) << "through bin: " << p;
}

} // namespace
} // namespace pylo
