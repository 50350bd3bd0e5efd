#include "state/ordered_writer.h"

#include <utility>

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
        queue_.push_back(std::move(work));
        ++posted_;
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
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return; // stopping, and nothing left
        std::function<void()> work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            work();
        } catch (...) {
            // Log and snapshot work reports nothing; a fault must not end the thread.
        }
        work = nullptr;
        lock.lock();
        ++finished_;
        done_.notify_all();
    }
}

} // namespace pylo
