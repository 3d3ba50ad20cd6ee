/*
 * Checks how an argument list becomes either a ParsedArgs or an exit status, without starting the
 * program. parse hands parse_command_line two string streams in place of the standard ones, and
 * its Outcome carries the result together with the text written to both. parsed goes through parse
 * and unwraps the arguments for cases that should succeed. The tests then read values by
 * destination name, such as max_depth for --max-depth, and cover refusals, help, defaults,
 * repeated options and flags that share a destination.
 */
#include "brevane/cli/arguments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace brevane::cli {
namespace {

struct Outcome {
  ParseResult result;
  std::string out;
  std::string err;
};

Outcome parse(const std::vector<std::string>& argv) {
  std::ostringstream out, err;
  // The texts start empty because the streams are complete only after parse_command_line returns;
  // they are copied in afterwards.
  Outcome outcome{parse_command_line(argv, out, err), "", ""};
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

ParsedArgs parsed(const std::vector<std::string>& argv) {
  auto outcome = parse(argv);
  // A failed parse is reported here with its error text and the test goes on with default
  // arguments, since a function that returns a value cannot use ASSERT_TRUE.
  EXPECT_TRUE(outcome.result.args.has_value()) << outcome.err;
  return outcome.result.args.value_or(ParsedArgs{});
}

TEST(Arguments, CommandsInRegistrationOrder) {
  const auto names = command_names();
  ASSERT_EQ(names.size(), 38u);
  EXPECT_EQ(names.front(), "configure");
  EXPECT_EQ(names[22], "admin");
  EXPECT_EQ(names.back(), "restart");
}

TEST(Arguments, UsageErrorsExitTwoWithNothingOnStandardOutput) {
  // The cases cover a missing command, action or operand, an option the command does not take or
  // that stands in the wrong place, a value outside its choices, and a value that is not a whole
  // number, such as 1.5 for --depth.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"nope"},
      {"config"},
      {"admin"},
      {"symbol"},
      {"owners"},
      {"gost-section", "ГОСТ 2.104"},
      {"path"},
      {"classify"},
      {"check", "--task", "x"},
      {"configure", "--json-out"},
      {"analytics", "--hosted-url", "http://x"},
      {"sdk", "--api-key", "k"},
      {"config", "show", "--json-out"},
      {"tray", "--json-out"},
      {"--json-out", "doctor"},
      {"admin", "state", "--json-out"},
      {"search", "q", "--invalid-policy", "drop"},
      {"up", "--backend", "tpu"},
      {"restart", "--backend", "tpu"},
      {"admin", "shutdown", "--target", "both"},
      {"search", "q", "--k", "eight"},
      {"gost-refs", "X", "--depth", "1.5"},
      {"path", "--to", "IPart7", "--max-depth", "x"},
      {"run", "--timeout-s", "soon"},
      {"logs", "--tail", "-x"},
      {"sdk", "--section", "Quickstart"},
  };
  for (const auto& argv : cases) {
    const auto outcome = parse(argv);
    EXPECT_EQ(outcome.result.exit_status, 2) << testing::PrintToString(argv);
    EXPECT_FALSE(outcome.result.args.has_value());
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("brevane: error: "), std::string::npos) << outcome.err;
  }
  EXPECT_NE(parse({}).err.find("command"), std::string::npos);
  EXPECT_NE(parse({"config"}).err.find("config_action"), std::string::npos);
}

TEST(Arguments, HelpPrintsOnStandardOutputAndExitsZero) {
  for (const std::vector<std::string>& argv : {std::vector<std::string>{"-h"}, {"--help"}, {"up", "-h"}}) {
    const auto outcome = parse(argv);
    EXPECT_EQ(outcome.result.exit_status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_FALSE(outcome.out.empty());
  }
  EXPECT_NE(parse({"up", "--help"}).out.find("also start optional embed/llama.cpp server"), std::string::npos);
  EXPECT_NE(parse({"--help"}).out.find("probe context, runner, optional embed/llama.cpp, and retrieval"),
            std::string::npos);
}

TEST(Arguments, AdminCommonOptionsStandBeforeTheAction) {
  const auto args = parsed({"admin", "--json-out", "state", "--target", "runner"});
  EXPECT_EQ(args.command, "admin");
  EXPECT_EQ(args.text("admin_action"), "state");
  EXPECT_EQ(args.text("target"), "runner");
  EXPECT_TRUE(args.flag("json_out"));
  // reload-graph has no target at all, while shutdown falls back to hosted when none is given.
  const auto reload = parsed({"admin", "reload-graph"});
  EXPECT_FALSE(reload.has("target"));
  EXPECT_EQ(parsed({"admin", "shutdown"}).text("target"), "hosted");
}

TEST(Arguments, FlagsSharingADestinationTakeTheLastOne) {
  EXPECT_TRUE(parsed({"members", "IPart7"}).flag("via"));
  EXPECT_TRUE(parsed({"members", "IPart7", "--via"}).flag("via"));
  EXPECT_FALSE(parsed({"members", "IPart7", "--no-via"}).flag("via"));
  // cache_enabled has three states. With neither flag its key is present and holds monostate, so a
  // caller can tell "not given" from the false that --cache-disabled stores.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(parsed({"configure"}).values.at("cache_enabled")));
  EXPECT_TRUE(parsed({"configure", "--cache-disabled", "--cache-enabled"}).flag("cache_enabled"));
  const auto off = parsed({"configure", "--cache-enabled", "--cache-disabled"});
  EXPECT_TRUE(std::holds_alternative<bool>(off.values.at("cache_enabled")));
  EXPECT_FALSE(off.flag("cache_enabled"));
}

TEST(Arguments, DefaultsAndRepeatableOptions) {
  const auto run = parsed({"run", "--file", "a.py"});
  // An option without a default still has its key: has is true while list returns no value.
  EXPECT_FALSE(run.list("setup").has_value());
  EXPECT_TRUE(run.has("setup"));
  EXPECT_EQ(run.integer("timeout_s"), 20);
  EXPECT_EQ(run.text("risk"), "read");
  EXPECT_EQ(run.text("return_mode"), "repr");
  EXPECT_EQ(parsed({"run", "--setup", "close_all", "--setup=ensure_3d_doc"}).list("setup"),
            (std::vector<std::string>{"close_all", "ensure_3d_doc"}));
  const auto path = parsed({"path", "--to", "IPart7"});
  EXPECT_EQ(path.text("from_type"), "IApplication");
  EXPECT_EQ(path.integer("max_depth"), 5);
  const auto section = parsed({"gost-section", "ГОСТ 2.104", "--heading", "Общие"});
  EXPECT_EQ(section.text("gost_id"), "ГОСТ 2.104");
  EXPECT_EQ(section.integer("k"), 12);
  EXPECT_FALSE(section.flag("all"));
  // Passes whether the key is absent or present without a value.
  EXPECT_FALSE(section.has("hosted_url") && section.text("hosted_url").has_value());
  EXPECT_EQ(parsed({"gost-text-search", "q", "--gost-id", "G"}).text("gost_id"), "G");
  EXPECT_EQ(parsed({"context", "--task", "t"}).integer("k"), 8);
  EXPECT_EQ(parsed({"up"}).text("backend"), "auto");
  EXPECT_EQ(parsed({"sdk", "--section", "security", "--json-out"}).text("section"), "security");
  EXPECT_FALSE(parsed({"analytics"}).has("hosted_url"));
  // path is also a command word, but after search it is taken as the plain query.
  EXPECT_EQ(parsed({"search", "path", "--k", "3"}).text("query"), "path");
}

}  // namespace
}  // namespace brevane::cli
