#pragma once
// Notifications of changes inside folders (inotify on Linux), each folder watched on its own,
// not recursively. The watcher has one thread of its own that reads the notifications and hands
// them to the handler; destroying the watcher stops and joins that thread.

#include "base/error.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace pylo::platform {

enum class FileChangeKind : std::uint8_t { Created, Modified, Removed, Renamed, Other };

// One change of one entry of a watched folder: `path` is the folder joined with the entry's name
// (the folder itself for a change of the folder).
struct FileChange {
    FileChangeKind kind = FileChangeKind::Other;
    std::filesystem::path path;
};

// Called on the watcher's thread, one notification at a time: a change, or an error (kind Io)
// when the system's queue overflowed and changes were lost, or reading the notifications failed.
// It must be quick; it must not destroy the watcher.
using FileChangeHandler = std::function<void(Result<FileChange>)>;

class FileWatcher {
  public:
    // Starts the watcher's thread. Io errors when the system refuses a watcher.
    static Result<std::unique_ptr<FileWatcher>> create(FileChangeHandler handler);

    // Stops the thread and waits for it: once this returns the handler is never called again.
    // Not from the handler itself.
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // Starts watching the entries of `dir` (not its subfolders). Io errors (a missing folder,
    // one that is not a folder, the system's watch limit). Any thread.
    Status watch(const std::filesystem::path& dir);

  private:
    FileWatcher(int inotify_fd, int wake_fd, FileChangeHandler handler);
    void run();

    int inotify_fd_;
    int wake_fd_;
    FileChangeHandler handler_;
    std::mutex mutex_; // guards dirs_
    std::unordered_map<int, std::filesystem::path> dirs_;
    std::thread thread_;
};

} // namespace pylo::platform
