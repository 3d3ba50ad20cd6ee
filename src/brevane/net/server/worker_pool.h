// A fixed set of threads that run submitted jobs in order of submission.
//
//   WorkerPool pool(8);
//   pool.submit([] { slow_work(); });
//   pool.stop();            // runs every queued job, then joins
//
// A job's exception is reported on standard error and dropped. submit() is
// safe from any thread; after stop() it runs the job on the caller's thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brevane::net {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();  // stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> job);
  // Lets the queued jobs finish and joins the threads. Idempotent.
  void stop();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace brevane::net
