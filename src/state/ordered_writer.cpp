#include "state/ordered_writer.h"

#include "platform/keyring.h"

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
        queue_.push_back(Place{std::move(work)});
        ++posted_;
    }
    wake_.notify_one();
}

void OrderedWriter::post_latest(std::string tag, std::function<void()> work) {
    std::function<void()> superseded; // destroyed once the lock is released
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        // An emptied place stays in the queue, done once the piece that stands for it has run.
        if (latest_index_ && latest_tag_ == tag) {
            Place& place = queue_[*latest_index_];
            superseded = std::exchange(place.work, nullptr);
            place.replaced_by = queue_.size();
        }
        queue_.push_back(Place{std::move(work)});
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
        lock.unlock();
        // Per place, the place whose run makes it done: itself, or for an emptied place the piece
        // that finally stands for it. A replacement lies further on in the same round, so one
        // pass from the back finds them all.
        std::vector<std::size_t> done_with(taken.size());
        for (std::size_t i = taken.size(); i-- > 0;)
            done_with[i] = taken[i].replaced_by > i ? done_with[taken[i].replaced_by] : i;
        std::size_t counted = 0; // places of this round counted in finished_
        for (std::size_t i = 0; i < taken.size(); ++i) {
            if (std::function<void()> work = std::move(taken[i].work)) {
                try {
                    work();
                } catch (...) {
                    // Log and snapshot work reports nothing; a fault must not end the thread.
                }
            }
            const std::size_t before = counted;
            while (counted < taken.size() && done_with[counted] <= i)
                ++counted;
            if (counted == before) continue;
            std::lock_guard count(mutex_);
            finished_ += counted - before;
            done_.notify_all();
        }
        lock.lock();
    }
}

} // namespace pylo
