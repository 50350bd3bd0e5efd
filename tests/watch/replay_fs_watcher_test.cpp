// The file watcher layer on a temporary folder, raw and as the replay watcher uses it.

#include "platform/file_watcher.h"
#include "watch/watcher_start.h"
#include "watch_fixture.h"

#include <gmock/gmock.h>

#include <atomic>
#include <set>
#include <thread>

namespace pylo::testing {
namespace {

namespace stdfs = std::filesystem;

// Follows file changes from real temporary folders through the watcher into the replay queue.
// FileWatcher hands each change or error to a handler, and forward_replay_fs_events lets only
// replay paths through to the queue, which drain empties without waiting. Events arrive at their
// own pace, so the tests poll with wait_until and gather what has come so far.
std::vector<stdfs::path> drain(ReplayEventQueue& queue) {
    std::vector<stdfs::path> out;
    while (auto p = queue.try_pop())
        out.push_back(*p);
    return out;
}

TEST(ReplayFsWatcher, QueuesEveryReplayPathOfTheWatchedFoldersOnly) {
    Sandbox box;
    const stdfs::path dir = box.path("r");
    const stdfs::path other = box.path("replays");
    stdfs::create_directories(dir / "sub");
    stdfs::create_directories(other);
    auto queue = std::make_shared<ReplayEventQueue>();
    auto watcher = create_replay_fs_watcher({dir, other}, queue);
    ASSERT_TRUE(watcher.ok()) << watcher.error().display();

    write_file(dir / "a.osr", "a");
    write_file(dir / "B.OSR", "b");
    write_file(dir / "c.txt", "c");
    // Missing from the expected set below: a watch covers the folder itself, not its subfolders.
    write_file(dir / "sub" / "d.osr", "d");
    write_file(other / "e.Osr", "e");
    stdfs::rename(dir / "a.osr", dir / "renamed.osr");
    stdfs::remove(dir / "B.OSR");
    // Serves as the end marker for the first folder, while the second folder is awaited through
    // its own file.
    write_file(dir / "last.osr", "end");

    // Kept outside the polling lambda because draining removes the paths; a later poll would not
    // see them again.
    std::vector<stdfs::path> seen;
    ASSERT_TRUE(wait_until([&] {
        for (auto& p : drain(*queue))
            seen.push_back(p);
        return std::find(seen.begin(), seen.end(), dir / "last.osr") != seen.end() &&
               std::find(seen.begin(), seen.end(), other / "e.Osr") != seen.end();
    }));
    // One write can announce the same path several times, so the paths are compared without their
    // counts.
    const std::set<stdfs::path> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct, (std::set<stdfs::path>{dir / "a.osr", dir / "B.OSR", dir / "renamed.osr",
                                               dir / "last.osr", other / "e.Osr"}));
    // The delete and the rename away are announced too.
    EXPECT_GE(std::count(seen.begin(), seen.end(), dir / "B.OSR"), 2);
}

TEST(ReplayFsWatcher, FailuresNameTheFolder) {
    Sandbox box;
    auto queue = std::make_shared<ReplayEventQueue>();
    auto missing = create_replay_fs_watcher({box.path("nowhere")}, queue);
    ASSERT_FALSE(missing.ok());
    EXPECT_THAT(missing.error().display(),
                ::testing::StartsWith("process error: failed to watch replay directory " +
                                      box.path("nowhere").string() + ": No such file or directory"));
}

TEST(ReplayFsWatcher, OverflowAndErrorsAreDropped) {
    // Feeds the filter by hand, so no timing is involved.
    ReplayEventQueue queue;
    forward_replay_fs_events(queue,
                             Result<platform::FileChange>(AppError::io("file change queue overflowed")));
    forward_replay_fs_events(queue, platform::FileChange{platform::FileChangeKind::Created, "/r/x.osrr"});
    // A name that is only ".osr" counts as a hidden file without an extension, so it is no replay.
    forward_replay_fs_events(queue, platform::FileChange{platform::FileChangeKind::Created, "/r/.osr"});
    // Passes although its kind is Other: the extension decides, in any letter case.
    forward_replay_fs_events(queue, platform::FileChange{platform::FileChangeKind::Other, "/r/y.oSR"});
    EXPECT_EQ(drain(queue), std::vector<stdfs::path>{"/r/y.oSR"});
}

TEST(FileWatcher, ReportsKindsAndShutsDownWhileEventsArrive) {
    Sandbox box;
    const stdfs::path dir = box.path("w");
    stdfs::create_directories(dir);
    // The handler runs on another thread, so `changes` needs the lock. These locals are declared
    // before the watcher and therefore outlive it, which the handler's references rely on.
    std::mutex mutex;
    std::vector<platform::FileChange> changes;
    std::atomic<int> calls{0};
    auto made = platform::FileWatcher::create([&](Result<platform::FileChange> change) {
        // Counts errors as well, since the shutdown check below is about any call at all.
        ++calls;
        if (!change.ok()) return;
        std::lock_guard lock(mutex);
        changes.push_back(*change);
    });
    ASSERT_TRUE(made.ok());
    std::unique_ptr<platform::FileWatcher> watcher = std::move(made).value();
    ASSERT_TRUE(watcher->watch(dir).ok());
    write_file(dir / "x.osr", "x");
    stdfs::rename(dir / "x.osr", dir / "y.osr");
    stdfs::remove(dir / "y.osr");
    // The removal is the last action, so once it is the newest change the earlier ones have been
    // delivered too.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return !changes.empty() && changes.back().path == dir / "y.osr" &&
               changes.back().kind == platform::FileChangeKind::Removed;
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(changes.front().kind, platform::FileChangeKind::Created);
        EXPECT_EQ(changes.front().path, dir / "x.osr");
        EXPECT_TRUE(std::any_of(changes.begin(), changes.end(), [](const platform::FileChange& c) {
            return c.kind == platform::FileChangeKind::Renamed;
        }));
    }

    // A writer keeps the events coming while the watcher goes; after its destructor returns
    // the handler is never called again, and no thread is left behind.
    std::atomic<bool> writing{true};
    // Rewrites the same 50 files in turn (i = 50 writes f0.osr again), so events never run dry
    // while the folder stays small.
    std::thread writer([&] {
        for (int i = 0; writing; ++i)
            write_file(dir / ("f" + std::to_string(i % 50) + ".osr"), "data");
    });
    // More than 20 calls prove that events are flowing when the watcher is destroyed.
    ASSERT_TRUE(wait_until([&] { return calls.load() > 20; }));
    watcher.reset();
    // Read only after the destructor has returned. The writer is still busy during the pause, so a
    // late call would raise the count.
    const int after = calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.load(), after);
    // The writer stops only after the check, and is joined before the locals it refers to go away.
    writing = false;
    writer.join();
}

} // namespace
} // namespace pylo::testing
