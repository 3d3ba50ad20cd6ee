// A measure and its reference taken in turn in one run, so the machine's
// load weighs on both alike: the medians of both and their ratio become the
// benchmark's counters.
//
//   SideBySide pair("curl");
//   for (auto _ : state) state.SetIterationTime(pair.measure(run_command, run_curl) / 1000);
//   pair.report(state);   // counters p50_ms, curl_p50_ms, x_curl
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace bench {

class SideBySide {
 public:
  explicit SideBySide(std::string reference_name) : reference_name_(std::move(reference_name)) {}

  // Times `subject`, then `reference`; the subject's milliseconds.
  template <class Subject, class Reference>
  double measure(Subject&& subject, Reference&& reference) {
    subject_ms_.push_back(timed(subject));
    reference_ms_.push_back(timed(reference));
    return subject_ms_.back();
  }

  void report(benchmark::State& state) const {
    const double subject = median(subject_ms_);
    const double reference = median(reference_ms_);
    state.counters["p50_ms"] = subject;
    state.counters[reference_name_ + "_p50_ms"] = reference;
    state.counters["x_" + reference_name_] = reference > 0 ? subject / reference : 0;
  }

 private:
  template <class Action>
  static double timed(Action& action) {
    const auto start = std::chrono::steady_clock::now();
    action();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  static double median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
  }

  std::string reference_name_;
  std::vector<double> subject_ms_;
  std::vector<double> reference_ms_;
};

}  // namespace bench
