/*
 * Pins down the JSON contract of the runner's request and response records without starting a
 * server. A request goes either through parse, which fills defaults and drops an unknown key, or
 * through validate, which collects errors in an array. A response goes through serialize, which
 * writes the full field list in a fixed order whatever subset it was given. Several expectations
 * compare dumped text or key order, so reordering a field or changing a default fails here.
 */
#include "runner_service/protocol/protocol.h"

#include "brevane/net/wire/http_error.h"

#include <gtest/gtest.h>

namespace runner_service::protocol {
namespace {

// validate reports by appending to the array it is handed, so an empty array afterwards means the
// input was accepted. The ["body"] argument is the location given for the input.
ordered_json errors_of(const Record& record, const ordered_json& input) {
  ordered_json errors = ordered_json::array();
  record.validate(input, ordered_json::array({"body"}), errors);
  return errors;
}

TEST(RunRequest, DefaultsAreFilledAndEachRecordGetsItsOwnSetupList) {
  ordered_json a = RUN_REQUEST.parse({{"code", "x"}, {"extra", 1}});
  ordered_json b = RUN_REQUEST.parse({{"code", "y"}});
  EXPECT_EQ(a.dump(), R"({"job_id":null,"code":"x","setup":["zuraza_running"],"timeout_s":20,"risk":"read","return_mode":"repr"})");
  // The list is changed in one parsed record only. If both records shared one default list,
  // "close_all" would turn up in b as well.
  a["setup"].push_back("close_all");
  EXPECT_EQ(b["setup"], default_setup());
}

TEST(RunRequest, RejectsBadValues) {
  // The cases are a missing, null and non-string code, a timeout just outside each end of the
  // range, enum words with wrong case or unknown value, and null for fields that have a default. A
  // default therefore stands in for an absent key, not for an explicit null.
  const ordered_json cases[] = {
      ordered_json::object(),
      {{"code", nullptr}},
      {{"code", 5}},
      {{"code", "x"}, {"timeout_s", 0}},
      {{"code", "x"}, {"timeout_s", 301}},
      {{"code", "x"}, {"risk", "Read"}},
      {{"code", "x"}, {"return_mode", "json"}},
      {{"code", "x"}, {"setup", nullptr}},
      {{"code", "x"}, {"timeout_s", nullptr}},
      {{"code", "x"}, {"setup", {"Close_All"}}},
  };
  for (const auto& input : cases) EXPECT_FALSE(errors_of(RUN_REQUEST, input).empty()) << input.dump();
  // 1 and 300 pass while 0 and 301 above fail, so the range includes both ends.
  EXPECT_TRUE(errors_of(RUN_REQUEST, {{"code", "x"}, {"timeout_s", 1}}).empty());
  EXPECT_TRUE(errors_of(RUN_REQUEST, {{"code", "x"}, {"timeout_s", 300}}).empty());
  // A numeric string is converted: "45" must come back as the number 45, since a JSON string would
  // not compare equal to it.
  EXPECT_EQ(RUN_REQUEST.parse({{"code", "x"}, {"timeout_s", "45"}})["timeout_s"], 45);
}

TEST(RunResponse, WritesEveryFieldInOrder) {
  const ordered_json out = RUN_RESPONSE.serialize({{"ok", true}, {"status", "pass"}, {"bogus", 1}});
  std::vector<std::string> keys;
  // ordered_json iterates in insertion order, so the vector checks the order of the keys as well
  // as their presence. Two known fields went in and seventeen come out, without "bogus".
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "request_id", "job_id", "status", "duration_ms", "result_repr",
                                            "result_json", "exception_type", "message", "hresult", "traceback_tail",
                                            "state_after", "worker_id", "worker_pid", "worker_uptime_s",
                                            "worker_restarted", "result_truncated"}));
}

TEST(OtherRecords, DefaultsOfSetupResetAndIntrospect) {
  EXPECT_EQ(SETUP_REQUEST.parse(ordered_json::object())["steps"], default_setup());
  // Repeated steps are kept as given rather than merged, so two "close_all" entries stay two.
  EXPECT_EQ(SETUP_REQUEST.parse({{"steps", {"close_all", "close_all"}}})["steps"].size(), 2u);
  EXPECT_EQ(RESET_REQUEST.parse({{"kill_hung_operations", true}})["close_documents"], true);
  const ordered_json intro = INTROSPECT_REQUEST.parse(ordered_json::object());
  EXPECT_TRUE(intro["interface"].is_null());
  EXPECT_TRUE(intro["expression"].is_null());
  EXPECT_EQ(INTROSPECT_RESPONSE.serialize({{"ok", true}}).dump(),
            R"({"ok":true,"request_id":null,"interface":null,"expression":null,"source_typelib":null,"object_type":null,"members":[],"count":0,"message":null})");
}

}  // namespace
}  // namespace runner_service::protocol
