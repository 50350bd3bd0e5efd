/*
 * Turns inotify events into FileChange values on a thread of the watcher's own. `create` opens two
 * descriptors, one for inotify and one eventfd for stopping, then starts `run`, which sleeps in
 * poll on both. `watch` may be called meanwhile from other threads; it shares `dirs_`, the map
 * from watch number to folder, with `run` under `mutex_`. The destructor signals the eventfd,
 * joins the thread and only then closes the descriptors.
 */
#include "platform/file_watcher.h"

#include "platform/fs.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace pylo::platform {

namespace {

// IN_ONLYDIR makes adding a watch fail for a path that is not a folder.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Tests single bits, since the mask can carry extra flags such as IN_ISDIR. A rename between two
// watched folders gives two Renamed changes, one for the old path and one for the new; IN_ATTRIB
// ends up as Other.
FileChangeKind kind_of(std::uint32_t mask) {
    if (mask & IN_CREATE) return FileChangeKind::Created;
    if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) return FileChangeKind::Modified;
    if (mask & (IN_DELETE | IN_DELETE_SELF)) return FileChangeKind::Removed;
    if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) return FileChangeKind::Renamed;
    return FileChangeKind::Other;
}

} // namespace

Result<std::unique_ptr<FileWatcher>> FileWatcher::create(FileChangeHandler handler) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return fs::io_error_errno(errno);
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return fs::io_error_errno(err);
    }
    std::unique_ptr<FileWatcher> watcher(new FileWatcher(fd, wake, std::move(handler)));
    try {
        watcher->thread_ = std::thread([w = watcher.get()] { w->run(); });
    } catch (const std::system_error& e) {
        // Returning destroys `watcher`; its thread never started, so the destructor skips the wake
        // and join and just closes both descriptors.
        return AppError::io(e.what());
    }
    return watcher;
}

FileWatcher::FileWatcher(int inotify_fd, int wake_fd, FileChangeHandler handler)
    : inotify_fd_(inotify_fd), wake_fd_(wake_fd), handler_(std::move(handler)) {}

FileWatcher::~FileWatcher() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    ::close(inotify_fd_);
    ::close(wake_fd_);
}

Status FileWatcher::watch(const std::filesystem::path& dir) {
    // The map is updated under the lock that the reader takes for each event, so an event of the
    // new watch is never looked up before its folder is known.
    std::lock_guard lock(mutex_);
    const int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kWatchMask);
    if (wd < 0) return fs::io_error_errno(errno);
    // Watching the same folder again yields the same number, so this replaces the entry instead of
    // adding one.
    dirs_[wd] = dir;
    return ok();
}

void FileWatcher::run() {
    alignas(struct inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            handler_(fs::io_error_errno(errno));
            return;
        }
        // Tested before the inotify descriptor, so a stop request wins over events still waiting
        // to be read.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            handler_(fs::io_error_errno(errno));
            return;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Records vary in length: `len` counts the name with its NUL padding. With a 16-byte
            // header and a `len` of 16, the next record starts 32 bytes on.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // An overflow event has watch number -1, so the lookup below would silently drop it.
            if (event->mask & IN_Q_OVERFLOW) {
                handler_(AppError::io("file change queue overflowed; changes were lost"));
                continue;
            }
            std::filesystem::path path;
            {
                std::lock_guard lock(mutex_);
                auto dir = dirs_.find(event->wd);
                if (dir == dirs_.end()) continue;
                // The kernel sends this last for a watch that is gone, for example after its
                // folder was deleted.
                if (event->mask & IN_IGNORED) {
                    dirs_.erase(dir);
                    continue;
                }
                path = dir->second;
            }
            if (event->len > 0) path /= std::string(event->name, ::strnlen(event->name, event->len));
            // Called with the lock released, so the handler itself may call `watch`.
            handler_(FileChange{kind_of(event->mask), std::move(path)});
        }
    }
}

} // namespace pylo::platform
