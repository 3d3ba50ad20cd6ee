/*
 * Worker threads take jobs from one shared queue under a mutex and run them with the lock
 * released, so jobs can overlap and can submit more work. Stopping sets a flag, and a thread
 * leaves once the queue is empty.
 */
#include "brevane/net/server/worker_pool.h"

#include <exception>
#include <iostream>

namespace brevane::net {

namespace {

void run_reported(const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    std::cerr << "worker pool: job failed: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "worker pool: job failed" << std::endl;
  }
}

}  // namespace

WorkerPool::WorkerPool(unsigned threads) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    // With zero threads nothing would ever pop the queue, so the job then runs on the caller.
    if (!stopping_ && !threads_.empty()) {
      jobs_.push_back(std::move(job));
      ready_.notify_one();
      return;
    }
  }
  run_reported(job);
}

void WorkerPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // The wait ends with an empty queue only when stopping, so jobs still queued run first.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    run_reported(job);
  }
}

}  // namespace brevane::net
