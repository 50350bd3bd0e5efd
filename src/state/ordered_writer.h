#pragma once
// A thread of its own that runs file work handed to it one piece at a time, in the order given:
// the log file's appends, and snapshots asked for on an io thread. Whoever hands work over
// returns at once, so a slow disk holds up only this thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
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

    // Waits until everything queued before the call has run. From the writer's own thread it
    // returns at once (the work queued before is what is running).
    void drain();
    // drain(), giving up after `limit` (for the program's exit, which must not hang on a slow
    // disk); true when everything queued before the call has run.
    bool drain_for(std::chrono::milliseconds limit);
    // Drains, then drops whatever is posted later: for a handle whose work may no longer run.
    void close();

    bool on_writer_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<std::function<void()>> queue_;
    std::uint64_t posted_ = 0;   // pieces queued so far
    std::uint64_t finished_ = 0; // pieces run (or dropped) so far
    bool closed_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace pylo
