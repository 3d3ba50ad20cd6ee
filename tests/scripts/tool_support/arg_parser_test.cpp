/*
 * Checks the command line parser of the build tools: what it accepts, the exact messages for what
 * it refuses, and its usage and help texts. A shared helper declares two single values, a list and
 * a flag, and the parsed result is then asked for each by its full option name.
 */
#include "scripts/tool_support/arg_parser.h"

#include <gtest/gtest.h>

using scripts::tool_support::ArgParser;
using scripts::tool_support::UsageError;

namespace {

ArgParser tlb_like_parser() {
  ArgParser parser("extract_tool", "Does one thing.");
  parser.add_value("--bin", "BIN", "ZURAZA Bin dir containing the .tlb files");
  parser.add_value("--kb", "KB", "");
  parser.add_list("--tlbs", "TLBS", "");
  parser.add_flag("--check", "validate only");
  return parser;
}

}  // namespace

TEST(ArgParser, ValuesListsFlagsAndPrefixes) {
  const ArgParser parser = tlb_like_parser();
  // --k and --ch are short forms that fit one option each, and the list ends at the next option.
  const auto parsed = parser.parse({"--k=data", "--tlbs", "a.tlb", "b.tlb", "--bin", "/opt/bin", "--ch"});
  EXPECT_EQ(parsed.value("--kb"), "data");
  EXPECT_EQ(parsed.value("--bin"), "/opt/bin");
  EXPECT_EQ(parsed.list("--tlbs"), (std::vector<std::string>{"a.tlb", "b.tlb"}));
  EXPECT_TRUE(parsed.flag("--check"));
  EXPECT_FALSE(parsed.help);

  const auto empty_list = parser.parse({"--tlbs", "--kb", ""});
  // A list option without values gives an empty list, while an option that was not given has no
  // value at all.
  EXPECT_EQ(empty_list.list("--tlbs"), std::vector<std::string>{});
  EXPECT_EQ(empty_list.value("--kb"), "");
  EXPECT_FALSE(empty_list.value("--bin"));
  EXPECT_FALSE(parser.parse({}).list("--tlbs"));
  EXPECT_TRUE(parser.parse({"-h"}).help);
  EXPECT_TRUE(parser.parse({"--he"}).help);
}

TEST(ArgParser, RefusesWhatArgparseRefuses) {
  const ArgParser parser = tlb_like_parser();
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--bogus"}, "unrecognized arguments: --bogus"},
      {{"stray"}, "unrecognized arguments: stray"},
      {{"--kb"}, "argument --kb: expected one argument"},
      {{"--kb", "--bin", "x"}, "argument --kb: expected one argument"},
      {{"--check=yes"}, "argument --check: ignored explicit argument 'yes'"},
  };
  for (const auto& [args, message] : cases) {
    try {
      parser.parse(args);
      // Reached only when parse did not throw.
      ADD_FAILURE() << "accepted " << args[0];
    } catch (const UsageError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
  ArgParser two("t");
  two.add_value("--kb", "KB", "");
  two.add_value("--kbx", "KBX", "");
  // --k now begins both options, so it is refused instead of picking one.
  EXPECT_THROW(two.parse({"--k", "x"}), UsageError);
}

TEST(ArgParser, UsageHelpAndErrorTexts) {
  const ArgParser parser = tlb_like_parser();
  EXPECT_EQ(parser.usage(), "usage: extract_tool [-h] [--bin BIN] [--kb KB] [--tlbs [TLBS ...]] [--check]\n");
  // Help texts start after 21 characters: two of indent, 17 for --tlbs [TLBS ...], the longest
  // entry, and a gap of two. Entries without help end without trailing spaces.
  EXPECT_EQ(parser.help(),
            parser.usage() +
                "\nDoes one thing.\n"
                "\noptions:\n"
                "  -h, --help         show this help message and exit\n"
                "  --bin BIN          ZURAZA Bin dir containing the .tlb files\n"
                "  --kb KB\n"
                "  --tlbs [TLBS ...]\n"
                "  --check            validate only\n");
  EXPECT_EQ(parser.error_text("boom"), parser.usage() + "extract_tool: error: boom\n");
}
