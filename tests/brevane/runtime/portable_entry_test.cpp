/*
 * Drives the dispatcher that picks a component by name, loads it on demand and turns its result
 * into an exit code. A table of fake components writes what it receives into a Recorder, which the
 * tests read afterwards. The fakes cover three ways of handing over arguments: passed along,
 * dropped, or placed in the process-wide argv, which must be put back after the call. The last
 * test goes through run_process, where exceptions become exit codes and messages on stderr.
 */
#include "brevane/runtime/portable_entry.h"

#include "brevane/runtime/exit_request.h"
#include "brevane/runtime/process_argv.h"

#include <gtest/gtest.h>

using namespace brevane::portable_entry;
using brevane::runtime::ExitRequest;

TEST(AsExitCode, FollowsTheResultRule) {
  EXPECT_EQ(as_exit_code(nullptr), 0);
  EXPECT_EQ(as_exit_code(3), 3);
  EXPECT_EQ(as_exit_code("7"), 7);
  EXPECT_EQ(as_exit_code(" 7 "), 7);
  // Text that is no number counts as success, as does the array at the end.
  EXPECT_EQ(as_exit_code("seven"), 0);
  EXPECT_EQ(as_exit_code(true), 1);
  EXPECT_EQ(as_exit_code(false), 0);
  EXPECT_EQ(as_exit_code(2.9), 2);
  // Fractions are cut towards zero; rounding down would give -3.
  EXPECT_EQ(as_exit_code(-2.9), -2);
  EXPECT_EQ(as_exit_code(nlohmann::json::array({1})), 0);
}

namespace {

// The table's lambdas hold this by reference, so it has to outlive the dispatcher built from them.
struct Recorder {
  int loads = 0;
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> argv_seen;
};

std::vector<Component> table(Recorder& r, ComponentResult result = nullptr) {
  return {
      {"brevane.__main__", Invocation::with_arguments,
       [&r, result] {
         // Runs when the component is loaded, not when it is called, which lets a test tell the
         // two apart.
         ++r.loads;
         return ListMain([&r, result](const std::vector<std::string>& args) {
           r.calls.push_back(args);
           return result;
         });
       }},
      {"brevane.mcp_server", Invocation::ignore_arguments,
       [&r] { return PlainMain([&r] { r.calls.push_back({}); return ComponentResult("4"); }); }},
      {"serve.run_server", Invocation::replaced_argv,
       [&r] {
         return PlainMain([&r]() -> ComponentResult {
           r.argv_seen = brevane::runtime::process_argv();
           // A lone module name leaves argv with one entry; throwing here lets a test check that
           // argv is restored on the failure path too.
           if (r.argv_seen.size() == 1) throw ExitRequest(2, "usage: serve.run_server kind");
           return nullptr;
         });
       }},
  };
}

}  // namespace

TEST(Dispatcher, EmptyArgumentsGiveTheUsageExit) {
  Recorder r;
  Dispatcher d(table(r));
  try {
    d.main({});
    FAIL();
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.status(), 1);
    EXPECT_EQ(e.message(),
              "usage: brevane-runtime <module> [args...]\nexample: brevane-runtime brevane.__main__ status");
  }
}

TEST(Dispatcher, NamesMatchExactly) {
  Recorder r;
  Dispatcher d(table(r));
  // A shortened name, another letter case and a leading space must all be refused.
  for (const char* name : {"brevane", "BREVANE.__main__", " brevane.__main__"}) {
    try {
      d.main({name});
      FAIL() << name;
    } catch (const ExitRequest& e) {
      EXPECT_EQ(e.status(), 1);
      EXPECT_EQ(e.message(), std::string("unknown portable entrypoint: ") + name);
      EXPECT_FALSE(d.is_loaded(name));
    }
  }
}

TEST(Dispatcher, PassesRemainingArgumentsAndLoadsOnce) {
  Recorder r;
  Dispatcher d(table(r, 3));
  EXPECT_EQ(d.main({"brevane.__main__"}), 3);
  // A leading "-m" is accepted and removed together with the module name, leaving two arguments.
  // The second call must reuse the first load.
  EXPECT_EQ(d.main({"-m", "brevane.__main__", "status", "--json"}), 3);
  EXPECT_EQ(r.loads, 1);
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_TRUE(r.calls[0].empty());
  EXPECT_EQ(r.calls[1], (std::vector<std::string>{"status", "--json"}));
}

TEST(Dispatcher, McpIgnoresArgumentsAndConvertsResult) {
  Recorder r;
  Dispatcher d(table(r));
  // The component returns the string "4", which has to arrive as the number 4.
  EXPECT_EQ(d.main({"brevane.mcp_server", "--x", "y"}), 4);
}

TEST(Dispatcher, ReplacesArgvForTheLauncherAndRestoresIt) {
  Recorder r;
  Dispatcher d(table(r));
  // A known starting value, so that the comparison after each call can detect a missing restore.
  brevane::runtime::set_process_argv({"exe", "serve.run_server", "combined"});
  EXPECT_EQ(d.main({"serve.run_server", "combined", "--port", "0"}), 0);
  EXPECT_EQ(r.argv_seen, (std::vector<std::string>{"serve.run_server", "combined", "--port", "0"}));
  EXPECT_EQ(brevane::runtime::process_argv(), (std::vector<std::string>{"exe", "serve.run_server", "combined"}));

  try {
    d.main({"serve.run_server"});
    FAIL();
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.status(), 2);
  }
  EXPECT_EQ(r.argv_seen, (std::vector<std::string>{"serve.run_server"}));
  EXPECT_EQ(brevane::runtime::process_argv(), (std::vector<std::string>{"exe", "serve.run_server", "combined"}));
}

TEST(RunProcess, FailuresEscapingAComponentEndWithStatusOne) {
  // A generic lambda keeps the failure's static type, so the component throws exactly the
  // runtime_error, int or ExitRequest it was given.
  auto throwing = [](auto failure) {
    return std::vector<Component>{{"brevane.__main__", Invocation::with_arguments, [failure] {
                                     return ListMain([failure](const std::vector<std::string>&) -> ComponentResult {
                                       throw failure;
                                     });
                                   }}};
  };
  char exe[] = "brevane-runtime";
  char name[] = "brevane.__main__";
  // The arrays are writable because argv is a char**; the closing null is not part of the count 2.
  char* argv[] = {exe, name, nullptr};

  Dispatcher std_failure(throwing(std::runtime_error("disk gone")));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_process(std_failure, 2, argv), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "brevane-runtime: disk gone\n");

  // An int is not a std::exception and has no text, so the test asks just for some message.
  Dispatcher other_failure(throwing(42));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_process(other_failure, 2, argv), 1);
  EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty());

  Dispatcher exit_request(throwing(ExitRequest(5, "bye")));
  ::testing::internal::CaptureStderr();
  // An exit request keeps its own status, and its message appears without the program's name in
  // front.
  EXPECT_EQ(run_process(exit_request, 2, argv), 5);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "bye\n");
}
