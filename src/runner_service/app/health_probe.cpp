/*
 * Lets several health requests share one look at the application. A reader that finds no probe
 * running starts one on a detached thread, then waits like the others until the thread stores its
 * reading and wakes them. The state lives in Shared, which the object and the thread both own, and
 * its mutex guards everything that changes.
 */
#include "runner_service/app/health_probe.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace runner_service::app {

struct HealthProbe::Shared {
  std::shared_ptr<ZurazaGateway> gateway;
  std::mutex mutex;
  std::condition_variable done;
  bool running = false;
  std::uint64_t started = 0;
  std::uint64_t finished = 0;
  int waiters = 0;
  std::optional<Reading> last;
};

namespace {

HealthProbe::Reading probe_once(ZurazaGateway& gateway) {
  HealthProbe::Reading reading;
  try {
    auto app = gateway.connect_within(HealthProbe::PROBE_LIMIT);
    reading.application_name = app->application_name();
    reading.state = app->state();
    reading.reachable = true;
  } catch (const std::exception& e) {
    reading.failure = e.what();
  }
  return reading;
}

HealthProbe::Reading no_answer_yet() {
  HealthProbe::Reading reading;
  reading.failure = "no answer from ZURAZA within " + std::to_string(HealthProbe::PROBE_LIMIT.count() / 1000) + " s";
  return reading;
}

}  // namespace

HealthProbe::HealthProbe(std::shared_ptr<ZurazaGateway> gateway) : shared_(std::make_shared<Shared>()) {
  shared_->gateway = std::move(gateway);
}

HealthProbe::Reading HealthProbe::read() {
  std::unique_lock lock(shared_->mutex);
  Shared& s = *shared_;
  if (s.waiters >= MAX_WAITERS) return s.last.value_or(no_answer_yet());
  if (!s.running) {
    s.running = true;
    const std::uint64_t generation = ++s.started;
    std::thread([shared = shared_, generation] {
      // Runs before the mutex is taken, so other readers can still join or leave while the
      // application is slow.
      Reading reading = probe_once(*shared->gateway);
      std::lock_guard done(shared->mutex);
      shared->last = std::move(reading);
      shared->finished = generation;
      shared->running = false;
      shared->done.notify_all();
    }).detach();
  }
  // A reader arriving while probe 5 runs wants 5 and accepts any finished number from 5 up, so an
  // older reading never counts as its answer.
  const std::uint64_t wanted = s.started;
  ++s.waiters;
  // The probe bounds itself; the extra second covers its own bookkeeping.
  const bool answered = s.done.wait_for(lock, PROBE_LIMIT + std::chrono::seconds(1), [&] { return s.finished >= wanted; });
  --s.waiters;
  return answered ? *s.last : no_answer_yet();
}

}  // namespace runner_service::app
