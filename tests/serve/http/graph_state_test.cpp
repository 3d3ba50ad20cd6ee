/*
 * Checks how GraphState loads, keeps and replaces its two structures, the index and the transition
 * graph, using fake loaders that count their calls and fail or block on demand. Each test hands
 * such loaders to a GraphState, calls its require or ensure methods and compares the call counts,
 * the pointers and the text of the graph_not_loaded error. The fakes share their counters and
 * switches with the test through pointers, so a test can change the next result after the state
 * has been built. The last test adds threads: a gate holds the index loader while other callers
 * wait for the background load.
 */
#include "serve/http/graph_state.h"

#include "serve/foundation/config.h"
#include "serve/foundation/errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <memory>

namespace serve::api {
namespace {

using serve::errors::ApiError;

// Loaders whose next results the test decides.
struct FakeLoaders {
  // The counters and switches sit behind shared pointers because loaders() captures a copy of this
  // struct. With plain members the test would read and set its own copy, and the loaders would
  // never notice.
  std::shared_ptr<std::atomic<int>> index_calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> graph_calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> index_fails = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> graph_fails = std::make_shared<std::atomic<bool>>(false);
  // When valid, the index loader waits for it first.
  std::shared_future<void> index_gate{};

  // Capturing *this by value lets the loaders outlive the struct. The gate is copied at this
  // moment, so it must be set before this call, whereas the switches may be flipped later.
  GraphLoaders loaders() const {
    return {[*this] {
              // The call is counted before the gate, so a load that is still blocked already shows
              // in the count.
              ++*index_calls;
              // A default-constructed shared_future has no state and must not be waited on, hence
              // the valid() check for the tests that set no gate.
              if (index_gate.valid()) index_gate.wait();
              if (*index_fails) throw serve::config::KnowledgeBaseNotFound("Graph not found at /kb/graph/static_nodes.jsonl.");
              return std::make_shared<const serve::verify::Index>();
            },
            [*this] {
              ++*graph_calls;
              if (*graph_fails) throw std::runtime_error("edges unreadable");
              return std::make_shared<const serve::graph_search::TransitionGraph>();
            }};
  }
};

// Runs a call that has to raise graph_not_loaded with status 503 and returns its message. Another
// exception type passes through and fails the test, and a call that raises nothing is recorded as
// a failure here.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status_code(), 503);
    EXPECT_EQ(e.code(), "graph_not_loaded");
    return e.message();
  }
  ADD_FAILURE() << "no graph_not_loaded";
  return "";
}

TEST(GraphStateTest, LoadsOnlyWhatEachRequirementNeeds) {
  FakeLoaders fake;
  GraphState state(fake.loaders());
  // index() and graph() only read what is there. They start no load, so the tests can use them to
  // look at the state without changing it.
  EXPECT_EQ(state.index(), nullptr);
  auto index = state.require_index();
  EXPECT_NE(index, nullptr);
  EXPECT_EQ(*fake.index_calls, 1);
  EXPECT_EQ(*fake.graph_calls, 0);
  EXPECT_EQ(state.graph(), nullptr);

  // Needs both structures but loads just the missing one: the index is the same object as before
  // and its count stays at 1.
  auto [i, g] = state.require_graph();
  EXPECT_EQ(i, index);
  EXPECT_NE(g, nullptr);
  EXPECT_EQ(*fake.index_calls, 1);
  EXPECT_EQ(*fake.graph_calls, 1);

  state.require_transition_graph();
  EXPECT_EQ(*fake.graph_calls, 1);  // loaded once, kept
}

TEST(GraphStateTest, AFailedLoadIsReportedWithItsKindAndRetriedNextTime) {
  FakeLoaders fake;
  *fake.index_fails = true;
  GraphState state(fake.loaders());
  // The message joins general advice with the name of the failed load and the kind of error.
  // KnowledgeBaseNotFound appears there as FileNotFoundError.
  const std::string message = message_of([&] { state.require_index(); });
  EXPECT_EQ(message,
            "ZURAZA API graph is not loaded; retry after startup, call /v1/admin/reload_graph, or check "
            "ZURAZA_KB/data/graph. Details: Index.load failed: FileNotFoundError: Graph not found at "
            "/kb/graph/static_nodes.jsonl.");
  // A failure is not remembered: the second request calls the loader again, which makes two calls,
  // and a third succeeds once the cause is gone.
  message_of([&] { state.require_index(); });
  EXPECT_EQ(*fake.index_calls, 2);

  *fake.index_fails = false;
  EXPECT_NE(state.require_index(), nullptr);
}

TEST(GraphStateTest, AnIndexThatLoadsStaysWhenTheGraphFails) {
  FakeLoaders fake;
  *fake.graph_fails = true;
  GraphState state(fake.loaders());
  // The index is kept although the graph load that follows it throws, so routes that need only the
  // index can still be served.
  const std::string message = message_of([&] { state.ensure_graph_loaded(); });
  EXPECT_NE(message.find("Details: TransitionGraph.load failed: RuntimeError: edges unreadable"), std::string::npos);
  EXPECT_NE(state.index(), nullptr);
  EXPECT_NE(state.require_index(), nullptr);  // symbol routes keep working
  message_of([&] { state.require_transition_graph(); });
}

TEST(GraphStateTest, AFailedForcedReloadKeepsTheWorkingGraph) {
  FakeLoaders fake;
  GraphState state(fake.loaders());
  state.ensure_graph_loaded();
  const IndexPtr index = state.index();
  const GraphPtr graph = state.graph();

  *fake.graph_fails = true;
  // In this forced reload the index loader succeeds and only the graph fails. The fresh index must
  // still be dropped, because both structures are replaced together or not at all.
  message_of([&] { state.ensure_graph_loaded({.force = true}); });
  EXPECT_EQ(state.index(), index);
  EXPECT_EQ(state.graph(), graph);

  *fake.graph_fails = false;
  state.ensure_graph_loaded({.force = true});
  // The test still holds the old pointers, so the old objects stay alive and the new ones cannot
  // reuse their addresses. Different pointers therefore prove a real replacement.
  EXPECT_NE(state.index(), index);
  EXPECT_NE(state.graph(), graph);
  // One call for the first load, one for the failed reload and one for the successful reload.
  EXPECT_EQ(*fake.index_calls, 3);
}

// The message of the graph_not_loaded `call` raised, empty when it raised nothing.
std::string outcome_of(const std::function<void()>& call) {
  try {
    call();
    return "";
  } catch (const ApiError& e) {
    return e.message();
  }
}

// While a background load runs, the structures read as null and callers
// wait for it instead of loading again; they are released only after `done`
// and meet the load's outcome. After a failed one the next caller loads anew.
TEST(GraphStateTest, CallersWaitForABackgroundLoadAndMeetItsOutcome) {
  using namespace std::chrono_literals;
  for (const bool fails : {false, true}) {
    FakeLoaders fake;
    *fake.index_fails = fails;
    std::promise<void> release;
    // The gate has to be in place before fake.loaders() copies it on the next line.
    fake.index_gate = release.get_future().share();
    GraphState state(fake.loaders());
    std::promise<std::string> reported;
    const std::shared_future<std::string> done = reported.get_future().share();
    std::jthread loading = state.load_in_background([&](std::exception_ptr failure) {
      // A null exception_ptr means that the load succeeded. It is tested first because
      // rethrow_exception must not be given a null pointer.
      reported.set_value(failure ? outcome_of([&] { std::rethrow_exception(failure); }) : "");
    });
    auto waiter = std::async(std::launch::async, [&] {
      const std::string outcome = outcome_of([&] { state.require_graph(); });
      // Waiting for zero seconds only polls: by the time require_graph returns or throws, the
      // callback must already have set its result.
      EXPECT_EQ(done.wait_for(0s), std::future_status::ready) << "released before done";
      return outcome;
    });
    auto settled = std::async(std::launch::async, [&] { state.await_background_load(); });
    // The gate is still closed, so the waiter has to be blocked. A timeout here is the expected
    // result.
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << fails;
    EXPECT_EQ(state.index(), nullptr);  // what /healthz reports meanwhile
    release.set_value();
    settled.get();
    EXPECT_EQ(waiter.get(), done.get()) << fails;
    EXPECT_EQ(done.get().empty(), !fails);
    EXPECT_EQ(*fake.index_calls, 1) << fails;
    // The graph loader runs once even in the round where the index loader threw, so a background
    // load tries both structures.
    EXPECT_EQ(*fake.graph_calls, 1) << fails;

    loading.join();
    // A later load is a request's, which may retry: the same failure, offered a retry.
    const std::string later = outcome_of([&] { state.require_index(); });
    // Cuts off the advice before the details, since the background message offers no retry and the
    // later one does. Without the marker, npos + 1 wraps to 0 and the whole message is compared.
    const auto details = [](const std::string& message) { return message.substr(message.find("Details: ") + 1); };
    EXPECT_EQ(fails ? details(later) : later, fails ? details(done.get()) : "");
    EXPECT_EQ(later.find("retry after startup") != std::string::npos, fails);
    EXPECT_EQ(done.get().find("retry"), std::string::npos);
    // After a failure the later require_index loads again, making 2 calls. After a success it uses
    // what the background load left, so the count stays at 1.
    EXPECT_EQ(*fake.index_calls, fails ? 2 : 1) << fails;
  }
}

}  // namespace
}  // namespace serve::api
