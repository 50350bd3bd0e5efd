#pragma once
// A thread of its own that runs file work handed to it, in the order given: the log file's
// appends, and the snapshots for the page. Whoever hands work over returns at once, so a slow
// disk holds up only this thread. The thread takes up everything queued at once and runs it in
// order; work of which only the newest matters (post_latest) is dropped while a newer piece of
// the same kind waits behind it, and its place with it, so a burst costs the queue no more than
// one such piece.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace pylo {

class OrderedWriter {
public:
    // Starts the thread; std::system_error when it cannot start.
    OrderedWriter();
    // Runs what is queued, then ends the thread.
    ~OrderedWriter();
    OrderedWriter(const OrderedWriter&) = delete;
    OrderedWriter& operator=(const OrderedWriter&) = delete;

    // Queues `work` behind everything queued before. Any thread, also while holding a lock that
    // `work` does not take. Work queued after close() is dropped. An exception escaping `work`
    // is dropped too.
    void post(std::function<void()> work);

    // Queues `work` as post() does, as the newest state of something (the page's snapshot).
    // When the piece of the previous post_latest() call has not been taken up by the thread yet
    // and was queued with the same `tag`, it is dropped: `work` stands for it, later in the
    // queue. A piece queued with another tag always runs (a tag names what must not be skipped,
    // such as a change of step or status).
    void post_latest(std::string tag, std::function<void()> work);

    // Waits until everything queued before the call has run; a piece dropped for a newer one
    // counts as run once that newer one has. From the writer's own thread it returns at once
    // (the work queued before is what is running).
    void drain();
    // drain(), giving up after `limit` (for the program's exit, which must not hang on a slow
    // disk); true when everything queued before the call has run.
    bool drain_for(std::chrono::milliseconds limit);
    // Drains, then drops whatever is posted later: for a handle whose work may no longer run.
    void close();

    bool on_writer_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

    // The pieces waiting for the thread now (tests: a burst of merged pieces keeps one).
    std::size_t waiting() const;

private:
    void run();

    // One piece of the queue, with the number of the oldest piece it stands for: its own, or
    // that of the first piece a chain of post_latest() calls dropped for it.
    struct Place {
        std::function<void()> work;
        std::uint64_t stands_from = 0;
    };

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Place> queue_; // what the thread has not taken up yet
    // The queue's piece of the last post_latest() call while it waits there, and its tag.
    std::optional<std::size_t> latest_index_;
    std::string latest_tag_;
    std::uint64_t posted_ = 0;   // pieces queued so far
    // Pieces done so far, counted from the first: a piece that ran, or a dropped one whose
    // replacement ran (the pieces between wait for it to be counted).
    std::uint64_t finished_ = 0;
    bool closed_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace pylo
