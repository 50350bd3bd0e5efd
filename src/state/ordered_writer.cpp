#include "state/ordered_writer.h"

#include "platform/keyring.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace pylo {

OrderedWriter::OrderedWriter() : thread_([this] { run(); }) {}

OrderedWriter::~OrderedWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void OrderedWriter::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        queue_.push_back(Place{std::move(work), posted_});
        ++posted_;
    }
    wake_.notify_one();
}

void OrderedWriter::post_latest(std::string tag, std::function<void()> work) {
    std::function<void()> superseded; // destroyed once the lock is released
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        // The dropped piece leaves the queue; the new one, further on, stands for it and for what
        // that one stood for.
        std::uint64_t stands_from = posted_;
        if (latest_index_ && latest_tag_ == tag) {
            const auto at = queue_.begin() + static_cast<std::ptrdiff_t>(*latest_index_);
            superseded = std::move(at->work);
            stands_from = at->stands_from;
            queue_.erase(at);
        }
        queue_.push_back(Place{std::move(work), stands_from});
        ++posted_;
        latest_index_ = queue_.size() - 1;
        latest_tag_ = std::move(tag);
    }
    wake_.notify_one();
}

void OrderedWriter::drain() {
    if (on_writer_thread()) return;
    std::unique_lock lock(mutex_);
    const std::uint64_t target = posted_;
    done_.wait(lock, [&] { return finished_ >= target; });
}

bool OrderedWriter::drain_for(std::chrono::milliseconds limit) {
    if (on_writer_thread()) return true;
    std::unique_lock lock(mutex_);
    const std::uint64_t target = posted_;
    return done_.wait_for(lock, limit, [&] { return finished_ >= target; });
}

std::size_t OrderedWriter::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void OrderedWriter::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    drain();
}

void OrderedWriter::run() {
    // Log lines and snapshots never wait for the desktop's keyring: a key not read yet shows as
    // the secrets' files alone (state/secrets.h, secret_stored).
    platform::never_wait_for_keyring_on_this_thread();
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return; // stopping, and nothing left
        // Everything waiting is taken up at once: what is queued meanwhile waits for the next
        // round, so a piece that newer ones keep replacing still runs once per round.
        std::deque<Place> taken;
        taken.swap(queue_);
        latest_index_.reset();
        const std::uint64_t round_end = posted_;
        lock.unlock();
        // Once the places before i have run, every piece numbered below the oldest that a place
        // from i on stands for is done. A piece dropped for another always has its replacement
        // in the same round, so the round's end is where all of it is done.
        std::vector<std::uint64_t> done_below(taken.size() + 1, round_end);
        for (std::size_t i = taken.size(); i-- > 0;)
            done_below[i] = std::min(done_below[i + 1], taken[i].stands_from);
        for (std::size_t i = 0; i < taken.size(); ++i) {
            if (std::function<void()> work = std::move(taken[i].work)) {
                try {
                    work();
                } catch (...) {
                    // Log and snapshot work reports nothing; a fault must not end the thread.
                }
            }
            std::lock_guard count(mutex_);
            if (done_below[i + 1] <= finished_) continue;
            finished_ = done_below[i + 1];
            done_.notify_all();
        }
        lock.lock();
    }
}

} // namespace pylo
