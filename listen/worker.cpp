/*
 * Runs queued jobs one at a time on a single thread. One mutex guards the queue, the running count
 * and the quit flag; cv_ wakes the thread, while done_ and idle_ wake callers waiting for jobs to
 * finish.
 */
#include "listen/worker.h"

#include <utility>

namespace tolvane {

void WorkerLoop::operator()() const {
    w->loop();
}

Worker::Worker() : thread_(WorkerLoop{this}) {}

Worker::~Worker() {
    {
        std::lock_guard<std::mutex> lock(m_);
        quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void Worker::push(Job job) {
    {
        std::lock_guard<std::mutex> lock(m_);
        jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
}

void Worker::drain() {
    std::unique_lock<std::mutex> lock(m_);
    idle_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
}

void Worker::wait_at_most(size_t n) {
    std::unique_lock<std::mutex> lock(m_);
    done_.wait(lock, [&] { return jobs_.size() + running_ <= n; });
}

size_t Worker::pending() const {
    std::lock_guard<std::mutex> lock(m_);
    return jobs_.size() + running_;
}

void Worker::loop() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        cv_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
        // quit_ alone does not end the loop: the queue is emptied first.
        if (jobs_.empty()) return; // quit, nothing left
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
        // Unlocked while the job runs, so that push() is not held up; running_ keeps the job
        // counted as pending.
        lock.unlock();
        job();
        lock.lock();
        --running_;
        done_.notify_all();
        if (jobs_.empty() && running_ == 0) idle_.notify_all();
    }
}

} // namespace tolvane
