/*
 * Checks how window flags and the startup record are filled in, without starting a process.
 * merge_hidden takes the caller's StartOptions and a HiddenPolicy and returns a new record: flag
 * bits are added to the caller's, while a startup record from the caller wins over the hidden
 * default. With hide_window off, the caller's options pass through and a group request is ignored.
 */
#include "brevane/process/start_options.h"

#include <gtest/gtest.h>

using namespace brevane::process_manager;

namespace {

const StartupInfo HIDDEN{STARTF_USESHOWWINDOW, SW_HIDE};

StartOptions with_flags(int flags) {
  StartOptions options;
  options.creationflags = flags;
  return options;
}

}  // namespace

TEST(HiddenKwargs, SetsExactlyTheFlagsAndAHiddenStartupRecord) {
  EXPECT_EQ(windows_hidden_startupinfo(), HIDDEN);
  StartOptions plain = hidden_kwargs();
  // Literal numbers on purpose: comparing with the named constants would not notice a wrong
  // constant. A new group adds 0x200, giving 0x08000200.
  EXPECT_EQ(plain.creationflags, 0x08000000);
  EXPECT_EQ(plain.startupinfo, HIDDEN);
  EXPECT_FALSE(plain.cwd);
  EXPECT_FALSE(plain.env);
  EXPECT_EQ(hidden_kwargs(true).creationflags, 0x08000200);
}

TEST(MergeHidden, CombinesCallerFlagsWithThePolicy) {
  struct Case {
    const char* name;
    StartOptions caller;
    HiddenPolicy policy;
    // nullopt means that no flags were set at all, which is not the same as flags of 0.
    std::optional<int> flags;
  };
  const Case cases[] = {
      {"default", {}, {}, CREATE_NO_WINDOW},
      {"new group", {}, {.new_process_group = true}, CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP},
      {"caller bits kept", with_flags(0x10), {}, 0x10 | CREATE_NO_WINDOW},
      {"caller bits and group", with_flags(0x10), {.new_process_group = true},
       0x10 | CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP},
      {"not hidden: as given", {}, {.new_process_group = true, .hide_window = false}, std::nullopt},
      {"not hidden keeps caller flags", with_flags(0x10), {.new_process_group = true, .hide_window = false},
       0x10},
  };
  for (const auto& c : cases) {
    StartOptions merged = merge_hidden(c.caller, c.policy);
    EXPECT_EQ(merged.creationflags, c.flags) << c.name;
    // The answer comes from the merged flags, not from the policy: the rows that ask for a group
    // without hiding must give false.
    EXPECT_EQ(starts_process_group(merged),
              c.flags && (*c.flags & CREATE_NEW_PROCESS_GROUP))
        << c.name;
    if (c.policy.hide_window) EXPECT_EQ(merged.startupinfo, HIDDEN) << c.name;
    else EXPECT_FALSE(merged.startupinfo) << c.name;
  }
}

TEST(MergeHidden, KeepsTheCallersStartupRecordAndOtherOptions) {
  StartOptions caller;
  // These values differ from HIDDEN, so overwriting them with the default would show.
  caller.startupinfo = StartupInfo{0x80, 5};
  caller.cwd = "/tmp";
  caller.env = Environment{{"A", "1"}};
  caller.stdout_stream = Stream::pipe();
  caller.close_fds = false;
  StartOptions merged = merge_hidden(caller, {.new_process_group = true});
  EXPECT_EQ(merged.startupinfo, (StartupInfo{0x80, 5}));
  EXPECT_EQ(merged.creationflags, CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP);
  EXPECT_EQ(merged.cwd, caller.cwd);
  EXPECT_EQ(merged.env, caller.env);
  EXPECT_EQ(merged.stdout_stream, Stream::pipe());
  EXPECT_FALSE(merged.close_fds);
  // The caller's record is left as it was.
  EXPECT_FALSE(caller.creationflags);
}
