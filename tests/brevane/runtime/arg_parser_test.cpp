/*
 * Checks how command lines become named values and how bad ones end. Each parse works on a fresh
 * parser from one shared builder, so no state passes between cases. Usage errors and the help
 * request both leave parse by throwing ExitRequest, told apart by status 2 or 0.
 */
#include "brevane/runtime/arg_parser.h"

#include "brevane/runtime/exit_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brevane::runtime {
namespace {

// Values are later read by names without the leading dashes and with inner dashes as underscores,
// so "--dry-run" becomes "dry_run".
ArgParser parser() {
  ArgParser p("tool");
  p.add_positional("role", {"embed", "chat"});
  p.add_option("--timeout", "600");
  p.add_option("--backend", std::nullopt, {"cpu", "cuda"});
  p.add_flag("--dry-run");
  return p;
}

TEST(ArgParser, ValuesDefaultsFlagsAndNegativeNumbers) {
  // "-5" must be taken as the timeout's value and not as an unknown option.
  const auto args = parser().parse({"--timeout", "-5", "chat", "--dry-run", "--backend=cuda"});
  EXPECT_EQ(args.value("role"), "chat");
  EXPECT_EQ(args.value("timeout"), "-5");
  EXPECT_EQ(args.value("backend"), "cuda");
  EXPECT_TRUE(args.flag("dry_run"));
  const auto defaults = parser().parse({"embed"});
  EXPECT_EQ(defaults.value("timeout"), "600");
  // An option declared without a default has no value at all.
  EXPECT_FALSE(defaults.value("backend"));
  EXPECT_FALSE(defaults.flag("dry_run"));
}

TEST(ArgParser, UsageErrorsEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {{}, "tool: error: the following arguments are required: role"},
           {{"vision"}, "tool: error: argument role: invalid choice: 'vision' (choose from 'embed', 'chat')"},
           {{"embed", "--backend", "gpu"}, "tool: error: argument --backend: invalid choice: 'gpu' (choose from 'cpu', 'cuda')"},
           {{"embed", "--timeout"}, "tool: error: argument --timeout: expected one argument"},
           {{"embed", "--gpu", "extra"}, "tool: error: unrecognized arguments: --gpu extra"},
       }) {
    try {
      parser().parse(c.args);
      FAIL() << c.message;
    } catch (const ExitRequest& stop) {
      EXPECT_EQ(stop.status(), 2);
      EXPECT_THAT(stop.message(), ::testing::StartsWith("usage: tool [-h] [--timeout TIMEOUT] [--backend {cpu,cuda}] [--dry-run] {embed,chat}\n"));
      EXPECT_THAT(stop.message(), ::testing::EndsWith(c.message));
    }
  }
  ::testing::internal::CaptureStdout();
  try {
    // Help is printed to standard output although the required role is present and valid.
    parser().parse({"embed", "-h"});
    FAIL();
  } catch (const ExitRequest& stop) {
    EXPECT_EQ(stop.status(), 0);
  }
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), ::testing::HasSubstr("  --dry-run"));
}

}  // namespace
}  // namespace brevane::runtime
