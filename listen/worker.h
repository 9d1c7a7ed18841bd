// A thread of its own that works through jobs in the order they were given, so that the thread
// giving them (the one reading the audio) never waits for one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tolvane {

class Worker;

// The worker thread's body, a named type (so that the thread's state type holds no writable
// data of the library's own).
struct WorkerLoop {
    Worker* w;
    void operator()() const;
};

class Worker {
  public:
    using Job = std::function<void()>;
    Worker();
    // Runs the jobs still queued, then joins the thread.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void push(Job job);
    // Waits until every job given so far has run.
    void drain();
    // Jobs given and not yet finished.
    size_t pending() const;
    // Waits until at most n jobs are pending.
    void wait_at_most(size_t n);

  private:
    friend struct WorkerLoop;
    void loop();

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::condition_variable idle_;
    std::condition_variable done_; // a job has finished
    std::deque<Job> jobs_;
    size_t running_ = 0;
    bool quit_ = false;
    std::thread thread_;
};

} // namespace tolvane
