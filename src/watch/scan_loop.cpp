#include "watch/scan_loop.h"

#include "osu/osu_stable.h"
#include "osu/utf8.h"
#include "platform/fs.h"
#include "records/text.h"
#include "state/app_handle.h"
#include "state/log.h"
#include "state/runtime_state.h"
#include "state/managed_state.h"
#include "state/snapshot.h"
#include "watch/outcomes.h"
#include "watch/watcher_start.h"

#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pylo {

namespace {

namespace stdfs = std::filesystem;
using boost::asio::awaitable;

// Wakes the loop's wait from any thread: the timer lives on the loop's strand and is only ever
// touched there; wakers hold it weakly, so a wake after the loop has ended goes nowhere.
struct LoopWaker {
    explicit LoopWaker(const asio::any_io_executor& strand) : strand(strand), timer(strand) {}
    asio::any_io_executor strand;
    asio::steady_timer timer;
};

std::function<void()> waker_of(const std::shared_ptr<LoopWaker>& waker) {
    // Holds neither the timer nor the strand: once the loop has ended nothing is posted, and
    // a callback that outlives the runtime (a stop signal dropped at the very end) owns nothing
    // of it.
    return [weak = std::weak_ptr<LoopWaker>(waker)] {
        if (auto w = weak.lock()) {
            asio::post(w->strand, [weak] {
                if (auto alive = weak.lock()) alive->timer.cancel();
            });
        }
    };
}

// A folder whose last change is younger than this is listed again at the next pass: a change
// made in the same tick of the file system's clock (as coarse as 2 s) would not move its time.
constexpr std::chrono::seconds kSettledAfter{3};

bool is_replay_name(std::string_view name) {
    // As has_replay_extension: a name that is only the extension (".osr") has none.
    return name.size() > 4 && name[name.size() - 4] == '.' && text::iequals_ascii(name.substr(name.size() - 3), "osr");
}

AppError folder_error(const stdfs::path& dir, int err) {
    return AppError::io(fmt::format("{}: {}", path_display_text(dir), fs::os_error_text(err))).with_os_error(err);
}

// A regular file, links followed; an entry whose kind cannot be read is none.
bool is_regular_entry(int dir_fd, const dirent& entry) {
    if (entry.d_type == DT_REG) return true;
    if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return false;
    struct stat st {};
    return ::fstatat(dir_fd, entry.d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
}

struct FolderEntry {
    std::string name;
    std::string key; // set when the listing was given a processed set
};

// Appends the replay key of the file name `name` to `key` (the key of its folder with its
// separator, as replay_key gives it: the folder's and the name's decodings join at the
// separator, an ASCII byte).
void append_name_key(std::string& key, std::string_view name, std::string& storage) {
    for (char c : view_utf8_lossy(name, storage))
        key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}

// Adds the regular replay files directly in `dir` to `out`, sorted by name. With `processed`,
// an entry whose key is in it is passed over before its kind is looked at (only its name is
// read), and the others carry their key. `opened` tells whether the folder could be opened.
// Blocking.
Status list_replay_folder(const stdfs::path& dir, const std::unordered_set<std::string>* processed,
                          std::vector<FolderEntry>& out, bool& opened) {
    opened = false;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return folder_error(dir, errno);
    DIR* const listing = ::fdopendir(fd);
    if (!listing) {
        const int err = errno;
        ::close(fd);
        return folder_error(dir, err);
    }
    opened = true;
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, &::closedir);
    const std::string prefix = (dir / "").native();
    const std::string key_prefix = processed ? replay_key(prefix) : std::string();
    std::string key;
    std::string storage;
    const std::size_t first = out.size();
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (!entry) {
            if (errno != 0) return folder_error(dir, errno);
            break;
        }
        const std::string_view name(entry->d_name);
        if (!is_replay_name(name)) continue;
        std::string exact;
        if (processed) {
            key.assign(key_prefix);
            append_name_key(key, name, storage);
            if (processed->contains(key)) continue;
        }
        if (!is_regular_entry(::dirfd(listing), *entry)) continue;
        if (processed) {
            // The key as the rest of the loop computes it: the quick one above only saves work.
            exact = replay_key(stdfs::path(prefix + std::string(name)));
            if (processed->contains(exact)) continue;
        }
        out.push_back(FolderEntry{std::string(name), std::move(exact)});
    }
    // Within one folder the path order is the order of the names' bytes.
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    return ok();
}

// What a folder's metadata said: which folder (device and inode), and its times.
struct FolderStamp {
    std::uint32_t dev_major = 0;
    std::uint32_t dev_minor = 0;
    std::uint64_t ino = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FolderStamp&) const = default;
    bool same_folder(const FolderStamp& other) const {
        return dev_major == other.dev_major && dev_minor == other.dev_minor && ino == other.ino;
    }
};

// The folder's metadata from its file system itself (a network or FUSE file system is asked,
// not its cache): errno on failure.
int read_folder_stamp(const stdfs::path& dir, FolderStamp& stamp) {
    struct statx stx {};
    if (::statx(AT_FDCWD, dir.c_str(), AT_STATX_FORCE_SYNC, STATX_TYPE | STATX_INO | STATX_MTIME | STATX_CTIME,
                &stx) != 0)
        return errno;
    if (!S_ISDIR(stx.stx_mode)) return ENOTDIR;
    stamp.dev_major = stx.stx_dev_major;
    stamp.dev_minor = stx.stx_dev_minor;
    stamp.ino = stx.stx_ino;
    stamp.mtime_ns = static_cast<std::int64_t>(stx.stx_mtime.tv_sec) * 1'000'000'000 + stx.stx_mtime.tv_nsec;
    stamp.ctime_ns = static_cast<std::int64_t>(stx.stx_ctime.tv_sec) * 1'000'000'000 + stx.stx_ctime.tv_nsec;
    return 0;
}

std::int64_t wall_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct ListedReplay {
    stdfs::path path;
    std::string key;
};

// The loop's rescans: what each watched folder held at its last listing. Owned by the loop
// task; its calls block (the blocking pool), one at a time.
class ReplayRescan {
  public:
    struct Pass {
        std::vector<ListedReplay> replays; // in path order
        bool folder_replaced = false;      // a folder is not the one the file-system watch follows
    };

    // The regular replays of the folders that are not in `processed`, as a full listing would
    // give them. Io error naming the folder that could not be read.
    Result<Pass> run(const std::vector<stdfs::path>& dirs, const std::unordered_set<std::string>& processed) {
        expect_off_io_thread("replay rescan");
        if (folders_.size() != dirs.size()) folders_.assign(dirs.size(), Folder{});
        const bool list_all = passes_++ % kFullRescanEvery == 0;
        Pass pass;
        for (std::size_t i = 0; i < dirs.size(); ++i) {
            Folder& folder = folders_[i];
            const std::int64_t now_ns = wall_clock_ns();
            FolderStamp stamp;
            if (const int err = read_folder_stamp(dirs[i], stamp)) {
                unopened_ = true;
                return folder_error(dirs[i], err);
            }
            if (!folder.watched) folder.watched = stamp;
            if (!folder.watched->same_folder(stamp)) pass.folder_replaced = true;
            folder.seen = stamp;
            if (list_all || !folder.settled || !(*folder.settled == stamp)) {
                folder.settled.reset();
                std::vector<FolderEntry> entries;
                bool opened = false;
                if (Status listed = list_replay_folder(dirs[i], &processed, entries, opened); !listed.ok()) {
                    unopened_ = !opened;
                    return std::move(listed).error();
                }
                folder.unfinished.clear();
                const std::string prefix = (dirs[i] / "").native();
                for (FolderEntry& e : entries)
                    folder.unfinished.push_back(ListedReplay{stdfs::path(prefix + e.name), std::move(e.key)});
                // Taken before the listing: a change after it moves the time past this one.
                if (stamp.mtime_ns < now_ns - std::chrono::nanoseconds(kSettledAfter).count()) folder.settled = stamp;
            } else {
                std::erase_if(folder.unfinished, [&](const ListedReplay& r) { return processed.contains(r.key); });
            }
            pass.replays.insert(pass.replays.end(), folder.unfinished.begin(), folder.unfinished.end());
        }
        unopened_ = false;
        if (dirs.size() > 1)
            std::stable_sort(pass.replays.begin(), pass.replays.end(),
                             [](const ListedReplay& a, const ListedReplay& b) { return a.path < b.path; });
        return pass;
    }

    // Whether the last failed pass could not open a folder (or read its metadata).
    bool folder_unopened() const { return unopened_; }

    // Whether every folder can be opened now (nothing is read). Blocking.
    static bool folders_open(const std::vector<stdfs::path>& dirs) {
        expect_off_io_thread("replay folders probe");
        FolderStamp stamp;
        return std::all_of(dirs.begin(), dirs.end(), [&](const stdfs::path& dir) {
            if (read_folder_stamp(dir, stamp) != 0) return false;
            const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) return false;
            ::close(fd);
            return true;
        });
    }

    // The file-system watch was made anew over the folders as the last pass found them.
    void watched_anew() {
        for (Folder& folder : folders_)
            folder.watched = folder.seen;
    }

  private:
    struct Folder {
        std::optional<FolderStamp> watched; // the folder the file-system watch follows
        std::optional<FolderStamp> seen;    // as the last pass found it
        // The stamp of the last listing when the folder had been still for a while then: while
        // the folder keeps it, that listing stands.
        std::optional<FolderStamp> settled;
        std::vector<ListedReplay> unfinished; // that listing's replays not processed yet
    };
    std::vector<Folder> folders_;
    unsigned passes_ = 0;
    bool unopened_ = false;
};

// A rescan that failed: the back-off, and the reason last logged.
struct RescanFailure {
    std::string shown;
    std::chrono::steady_clock::duration wait{};
    std::chrono::steady_clock::time_point next_attempt;
    bool folder_unopened = false;
};

// Sets the status while this loop is the watcher of record: once a Stop took its stop handle or
// a new start replaced it, the status is theirs.
void set_loop_status(ScanLoop& loop, WatcherStatus status) {
    {
        auto runtime = loop.app->state().runtime.lock();
        if (!runtime->watcher_stop || runtime->watcher_stop->id() != loop.stop.id()) return;
        runtime->watcher_status = status;
    }
    emit_app_state(*loop.app);
}

void note_rescan_failure(ScanLoop& loop, std::optional<RescanFailure>& failure, const AppError& error,
                         bool folder_unopened) {
    std::string shown = error.display();
    const bool first = !failure;
    if (first) {
        failure.emplace();
        failure->wait = loop.options.retry_first;
    } else {
        failure->wait = std::min(failure->wait * 2, loop.options.retry_max);
    }
    if (first || shown != failure->shown)
        push_log(*loop.app, fmt::format("Failed to scan replay directories: {}", shown));
    failure->shown = std::move(shown);
    failure->folder_unopened = folder_unopened;
    failure->next_attempt = std::chrono::steady_clock::now() + failure->wait;
    if (first) set_loop_status(loop, WatcherStatus::Error);
}

// Passing causes of the system: the same replay may well be read on a later pass.
bool is_system_cause(const AppError& error) {
    switch (error.os_error()) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOSPC:
    case EIO:
    case ENOENT:
        return true;
    default:
        return false;
    }
}

} // namespace

void ReplayEventQueue::push(stdfs::path path) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        items_.push_back(std::move(path));
        wake = wake_;
    }
    if (wake) wake();
}

std::optional<stdfs::path> ReplayEventQueue::try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    stdfs::path front = std::move(items_.front());
    items_.pop_front();
    return front;
}

void ReplayEventQueue::set_waker(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

void ReplayEventQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
    wake_ = nullptr;
}

std::string replay_key(const stdfs::path& path) {
    return ascii_lowercase(path_display_text(path));
}

bool has_replay_extension(const stdfs::path& path) {
    const std::string ext = path.extension().string();
    return ext.size() == 4 && text::iequals_ascii(std::string_view(ext).substr(1), "osr");
}

Result<std::vector<stdfs::path>> scan_replay_dirs(const std::vector<stdfs::path>& dirs) {
    expect_off_io_thread("scan_replay_dirs");
    std::vector<stdfs::path> found;
    std::vector<FolderEntry> entries;
    for (const stdfs::path& dir : dirs) {
        entries.clear();
        bool opened = false;
        PYLO_TRY(list_replay_folder(dir, nullptr, entries, opened));
        const std::size_t first = found.size();
        const std::string prefix = (dir / "").native();
        for (const FolderEntry& e : entries)
            found.emplace_back(prefix + e.name);
        // Each folder's run is in order already; merging them costs a path comparison per path.
        std::inplace_merge(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(first), found.end());
    }
    return found;
}

awaitable<void> process_replay_path(ScanLoop& loop, const stdfs::path& path) {
    if (!has_replay_extension(path)) co_return;
    const std::string key = replay_key(path);
    // Every rescan names the replays not done yet: those waiting for a retry cost no file access.
    if (loop.processed.contains(key)) co_return;
    const auto retry = loop.retrying.find(key);
    if (retry != loop.retrying.end() && std::chrono::steady_clock::now() < retry->second.due) co_return;
    const bool regular = co_await run_blocking([&path] {
        std::error_code ec;
        return stdfs::is_regular_file(path, ec);
    });
    if (!regular) co_return;
    const bool first_attempt = !loop.pending.contains(key);

    Status result;
    if (loop.options.process)
        result = co_await loop.options.process(loop, path, first_attempt);
    else
        result = co_await process_replay(*loop.app, path, loop.context, first_attempt);
    if (result.ok()) {
        loop.pending.erase(key);
        loop.retrying.erase(key);
        loop.processed.insert(key);
        co_return;
    }
    const AppError& error = result.error();
    const std::string shown = path_display_text(path);
    if (is_system_cause(error)) {
        ReplayRetry& next = loop.retrying[key];
        if (next.failures < kSystemCauseRetries) {
            auto wait = loop.options.retry_first;
            for (int i = 0; i < next.failures && wait < loop.options.retry_max; ++i)
                wait *= 2;
            ++next.failures;
            next.due = std::chrono::steady_clock::now() + std::min(wait, loop.options.retry_max);
            push_log(*loop.app, fmt::format("Replay {} could not be processed for now ({}); will retry on a "
                                            "later watcher pass",
                                            shown, error.display()));
            co_return;
        }
    } else {
        loop.retrying.erase(key);
    }
    if (error.has(AppError::Kind::Process, AppError::Code::CacheWarming)) {
        loop.pending.insert(key);
        co_return;
    }
    if (error.has(AppError::Kind::Process, AppError::Code::NeverStable)) {
        push_log(*loop.app,
                 fmt::format("Replay {} is still being written; will retry on the next watcher pass", shown));
        co_return;
    }
    loop.pending.erase(key);
    loop.retrying.erase(key);
    loop.processed.insert(key);
    const std::string name = replay_file_name(path);
    co_await run_blocking([&] {
        record_auto_renderer_event(*loop.app, name, name, error.display(), kOutcomeFailed, kKindAutoRender);
    });
    push_log(*loop.app, fmt::format("Replay processing failed for {}: {}", shown, error.display()));
}

namespace {

// A rescan at a tick of the rescan timer or when the retry of a failed one is due. Between the
// retries a tick only tries to open the folders when that was what failed: once they open, the
// wait ends.
awaitable<void> rescan_tick(ScanLoop& loop, ReplayRescan& rescan, std::optional<RescanFailure>& failure) {
    const std::vector<stdfs::path> dirs = replay_watch_dirs(loop.context.paths);
    if (failure && std::chrono::steady_clock::now() < failure->next_attempt) {
        if (!failure->folder_unopened) co_return;
        const bool open = co_await run_blocking([&dirs] { return ReplayRescan::folders_open(dirs); });
        if (!open) co_return;
    }
    const std::unordered_set<std::string>& processed = loop.processed;
    Result<ReplayRescan::Pass> pass = co_await run_blocking([&] { return rescan.run(dirs, processed); });
    if (!pass.ok()) {
        note_rescan_failure(loop, failure, pass.error(), rescan.folder_unopened());
        co_return;
    }
    if (failure || pass->folder_replaced) {
        // The watch of a folder that went away went with it: a new one over the folders as they
        // are now. The old one goes once the new one stands (it may still watch the others).
        Result<std::unique_ptr<platform::FileWatcher>> watcher = create_replay_fs_watcher(dirs, loop.queue);
        if (!watcher.ok()) {
            note_rescan_failure(loop, failure, watcher.error(), false);
            co_return;
        }
        loop.watcher = std::move(watcher).value();
        rescan.watched_anew();
    }
    if (failure) {
        failure.reset();
        push_log(*loop.app, "Replay directories can be read again; the watcher resumed");
        set_loop_status(loop, WatcherStatus::Running);
    }
    for (const ListedReplay& replay : pass->replays)
        co_await process_replay_path(loop, replay.path);
    // A replay due for its retry that this pass did not name has gone: it gives its entry back.
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(loop.retrying, [&](const auto& entry) {
        return entry.second.due <= now &&
               std::none_of(pass->replays.begin(), pass->replays.end(),
                            [&](const ListedReplay& r) { return r.key == entry.first; });
    });
}

} // namespace

awaitable<void> run_replay_scan_loop(ScanLoop loop) {
    const auto strand = co_await asio::this_coro::executor;
    auto waker = std::make_shared<LoopWaker>(strand);
    const std::function<void()> wake = waker_of(waker);
    loop.queue->set_waker(wake);
    CancelToken cancel = loop.context.cancel;
    loop.stop.on_stop([wake, cancel] {
        cancel.cancel();
        wake();
    });
    if (loop.options.sleep && !loop.context.sleep) loop.context.sleep = loop.options.sleep;

    ReplayRescan rescan;
    std::optional<RescanFailure> failure;
    auto next_tick = std::chrono::steady_clock::now();
    for (;;) {
        if (loop.stop.stopped()) break;
        if (auto path = loop.queue->try_pop()) {
            co_await process_replay_path(loop, *path);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        const bool tick = now >= next_tick;
        if (tick || (failure && now >= failure->next_attempt)) {
            // Missed ticks are not skipped: they come one right after the other.
            if (tick) next_tick += loop.options.rescan_interval;
            co_await rescan_tick(loop, rescan, failure);
            continue;
        }
        boost::system::error_code ec;
        waker->timer.expires_at(failure ? std::min(next_tick, failure->next_attempt) : next_tick);
        co_await waker->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    loop.queue->close();
    loop.watcher.reset(); // joins the watcher's thread; no more pushes
    if (loop.options.on_end) loop.options.on_end();
}

} // namespace pylo
