#include "watch/scan_loop.h"

#include "osu/osu_stable.h"
#include "osu/utf8.h"
#include "platform/fs.h"
#include "records/text.h"
#include "state/app_handle.h"
#include "state/log.h"
#include "state/runtime_state.h"
#include "watch/outcomes.h"

#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

#include <algorithm>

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
    for (const stdfs::path& dir : dirs) {
        std::error_code ec;
        stdfs::directory_iterator it(dir, ec);
        if (ec) return fs::io_error(ec);
        for (; it != stdfs::directory_iterator(); it.increment(ec)) {
            if (ec) return fs::io_error(ec);
            std::error_code kind_ec;
            if (it->is_regular_file(kind_ec) && has_replay_extension(it->path())) found.push_back(it->path());
        }
        if (ec) return fs::io_error(ec);
    }
    std::sort(found.begin(), found.end());
    return found;
}

awaitable<void> process_replay_path(ScanLoop& loop, const stdfs::path& path) {
    if (!has_replay_extension(path)) co_return;
    const std::string key = replay_key(path);
    // Every rescan lists every replay again: the ones already done cost no file access.
    if (loop.processed.contains(key)) co_return;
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
        loop.processed.insert(key);
        co_return;
    }
    const AppError& error = result.error();
    if (error.has(AppError::Kind::Process, AppError::Code::CacheWarming)) {
        loop.pending.insert(key);
        co_return;
    }
    const std::string shown = path_display_text(path);
    if (error.has(AppError::Kind::Process, AppError::Code::NeverStable)) {
        push_log(*loop.app,
                 fmt::format("Replay {} is still being written; will retry on the next watcher pass", shown));
        co_return;
    }
    loop.pending.erase(key);
    loop.processed.insert(key);
    const std::string name = replay_file_name(path);
    co_await run_blocking([&] {
        record_auto_renderer_event(*loop.app, name, name, error.display(), kOutcomeFailed, kKindAutoRender);
    });
    push_log(*loop.app, fmt::format("Replay processing failed for {}: {}", shown, error.display()));
}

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

    auto next_tick = std::chrono::steady_clock::now();
    for (;;) {
        if (loop.stop.stopped()) break;
        if (auto path = loop.queue->try_pop()) {
            co_await process_replay_path(loop, *path);
            continue;
        }
        if (std::chrono::steady_clock::now() >= next_tick) {
            // Missed ticks are not skipped: they come one right after the other.
            next_tick += loop.options.rescan_interval;
            // Kept out of the co_await expression: GCC 12 mishandles temporaries with
            // destructors there.
            const std::vector<stdfs::path> dirs = replay_watch_dirs(loop.context.paths);
            Result<std::vector<stdfs::path>> listed =
                co_await run_blocking([&dirs] { return scan_replay_dirs(dirs); });
            if (!listed.ok()) {
                push_log(*loop.app,
                         fmt::format("Failed to scan replay directories: {}", listed.error().display()));
                set_watcher_status(*loop.app, WatcherStatus::Error);
                break;
            }
            for (const stdfs::path& path : *listed)
                co_await process_replay_path(loop, path);
            continue;
        }
        boost::system::error_code ec;
        waker->timer.expires_at(next_tick);
        co_await waker->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    loop.queue->close();
    loop.watcher.reset(); // joins the watcher's thread; no more pushes
    if (loop.options.on_end) loop.options.on_end();
}

} // namespace pylo
