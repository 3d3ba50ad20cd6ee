// A ZURAZA gateway for the runner's in-process tests: a document count, an
// active flag, switches for a missing COM client and a failing attach, and
// a fixed interface table.
#pragma once

#include "runner_service/app/gateway.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace runner_service::app::testing {

// The mutex covers documents and applied where FakeApplication touches them. The gateway reads the
// plain switches without it, so change them only while no request is in flight.
struct FakeZurazaState {
  std::mutex mutex;
  int documents = 0;
  bool com_missing = false;
  bool attach_fails = false;
  bool add_fails = false;
  // An attach that hangs this long (then fails), and how many hang at once.
  std::chrono::milliseconds attach_hang{0};
  // Counts the connect() calls now inside the hang; most_attaching keeps the highest value that
  // count has reached.
  std::atomic<int> attaching{0};
  std::atomic<int> most_attaching{0};
  std::vector<std::string> applied;
};

class FakeApplication : public ZurazaApplication {
 public:
  explicit FakeApplication(FakeZurazaState& s) : s_(s) {}
  std::optional<std::string> application_name() override { return "ZURAZA-3D (fake)"; }
  ordered_json state() override {
    std::lock_guard lock(s_.mutex);
    return {{"open_documents", s_.documents},
            {"active_document_present", s_.documents > 0},
            {"active_document_type", s_.documents > 0 ? ordered_json("Part1") : ordered_json()}};
  }
  void close_all() override {
    std::lock_guard lock(s_.mutex);
    s_.documents = 0;
  }
  std::vector<SetupStepResult> apply_setup(const std::vector<std::string>& steps) override {
    std::lock_guard lock(s_.mutex);
    std::vector<SetupStepResult> out;
    for (const auto& step : steps) {
      s_.applied.push_back(step);
      if (step == "close_all") s_.documents = 0;
      // An ensure step adds a document only when none is open: a count of 0 becomes 1, while a
      // count of 3 stays 3 and is still reported done. For that reason add_fails has an effect
      // only at a count of 0.
      if (step.rfind("ensure_", 0) == 0 && s_.documents == 0) {
        if (s_.add_fails) {
          out.push_back({step, "failed", "no active document"});
          // Skips the "done" entry but goes on with the next step, so the result keeps one entry
          // per step, in order.
          continue;
        }
        s_.documents = 1;
      }
      out.push_back({step, "done", ""});
    }
    return out;
  }

 private:
  FakeZurazaState& s_;
};

class FakeZuraza : public ZurazaGateway {
 public:
  FakeZurazaState s;
  std::optional<std::string> gencache;

  Availability com_available() override {
    if (s.com_missing) return {false, "pywin32 missing: No module named 'win32com'"};
    return {true, "pywin32 present"};
  }
  std::unique_ptr<ZurazaApplication> connect() override {
    if (s.attach_hang.count() > 0) {
      const int now = ++s.attaching;
      // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
      // now is stored or another thread has stored at least as much: with 2 already recorded, a
      // thread holding 1 stops at once.
      for (int seen = s.most_attaching; now > seen && !s.most_attaching.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(s.attach_hang);
      --s.attaching;
      throw AttachFailed("com_error(-2147417848, 'The call timed out', None, None)");
    }
    if (s.attach_fails) throw AttachFailed("com_error(-2147221005, 'Invalid class string', None, None)");
    // The application refers to this gateway's state, so it must not outlive the gateway;
    // successive attaches see the same documents.
    return std::make_unique<FakeApplication>(s);
  }
  ordered_json introspect_interface(const std::string& name) override {
    if (name == "IApplication") {
      return {{"interface", "IApplication"}, {"source_typelib", "ZurazaAPI7"},
              {"members", {{{"name", "Visible"}, {"kind", "property_get"}}}}, {"count", 1}};
    }
    throw InterfaceMissing("interface '" + name + "' not found in any installed .tlb under /bin");
  }
  std::optional<std::string> gencache_dir() override { return gencache; }
};

}  // namespace runner_service::app::testing
