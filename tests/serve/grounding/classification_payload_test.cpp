/*
 * Run results in JSON go through classify_for_api, and the payload that comes back is compared
 * field by field: class, confidence, title, cause, hints and repair prompt. The shared failure
 * table covers what the result alone decides. The other tests add options, such as an index, a
 * build status or a member list, which can turn an attribute error into drift or lengthen the
 * hints. The hints carry most of the detail, because the cause repeats the first one and the
 * prompt lists them.
 */
#include "serve/grounding/classification_payload.h"

#include "failure_cases.h"
#include "sample_kb.h"

#include "brevane/text/json_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace serve::runtime_classify {
namespace {

using grounding_testing::sample_index;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string prompt_line(const ClassificationPayload& payload, int n) {
  return grounding_testing::line_of(payload.repair_prompt, n);
}

using grounding_testing::DRIFT_RESULT;
using grounding_testing::WRAPPER_RESULT;

TEST(ClassifyForApi, EachFailureKindGetsClassConfidenceTitleAndPrompt) {
  for (const auto& c : grounding_testing::failure_cases()) {
    // All rows share the same expectations, so the trace is what names the failing row.
    SCOPED_TRACE(c.name);
    const auto payload = classify_for_api(c.result);
    EXPECT_EQ(payload.failure_class, c.failure_class);
    EXPECT_DOUBLE_EQ(payload.confidence, c.confidence);
    EXPECT_EQ(payload.title, c.title);
    // This has to be fatal, because front() on an empty vector is undefined. It ends the whole
    // test, so later rows are not checked.
    ASSERT_FALSE(payload.hints.empty());
    EXPECT_EQ(payload.cause, payload.hints.front());
    EXPECT_EQ(prompt_line(payload, 0), grounding_testing::PROMPT_OPENING);
    EXPECT_EQ(prompt_line(payload, 1), c.kind_line);
    EXPECT_EQ(prompt_line(payload, 2), grounding_testing::PROMPT_FEEDBACK_HEADING);
    EXPECT_EQ(prompt_line(payload, 3), "  - " + payload.hints.front());
  }
}

TEST(ClassifyForApi, MissingMemberInTheInstalledBuildIsDrift) {
  // The error text names IPart7 and RebuildModel. The class becomes drift instead of
  // attribute_error because the index holds that member although the run could not find it.
  const auto payload = classify_for_api(DRIFT_RESULT, {.index = &sample_index(),
                                                       .available_members = std::vector<std::string>{"Name", "Parts"},
                                                       .available_members_source = "kb",
                                                       .build_status = "kb_only"});
  EXPECT_EQ(payload.failure_class, "kb_build_drift");
  EXPECT_DOUBLE_EQ(payload.confidence, 0.8);
  EXPECT_EQ(payload.title, "Member in KB but not in installed build");
  EXPECT_EQ(payload.cause, "'IPart7' object has no attribute 'RebuildModel' at runtime.");
  // The order matters: the status hint sits third and the member list last. The first hint drops
  // the "AttributeError: " prefix of the error text and gains "at runtime."
  EXPECT_THAT(payload.hints,
              ElementsAre("'IPart7' object has no attribute 'RebuildModel' at runtime.",
                          "'IPart7.RebuildModel' is present in the KB (validated statically) but raised AttributeError "
                          "at runtime => KB/build drift.",
                          "build_status for 'IPart7.RebuildModel': kb_only", StartsWith("The member may exist"),
                          StartsWith("Call `brevane introspect --interface IPart7`"),
                          "KB-known members of IPart7: Name, Parts (call introspect for the REAL build members)."));
  EXPECT_EQ(prompt_line(payload, 1), "Failure kind: member_not_in_build");
  EXPECT_THAT(*payload.repair_prompt, HasSubstr("  - KB-known members of IPart7: Name, Parts"));
}

TEST(ClassifyForApi, DriftNeedsAnIndexThatKnowsTheMember) {
  // The index has no IPart7.Explode, so the build status neither changes the class nor adds a
  // hint, and the three basic hints remain.
  const auto unknown_member = classify_for_api(WRAPPER_RESULT, {.index = &sample_index(), .build_status = "kb_only"});
  EXPECT_EQ(unknown_member.failure_class, "attribute_error");
  EXPECT_EQ(prompt_line(unknown_member, 1), "Failure kind: attribute_error_typed_wrapper");
  EXPECT_EQ(unknown_member.hints.size(), 3u);

  // Without an index the member cannot be looked up, so even the drift result stays a plain
  // attribute error.
  const auto no_index = classify_for_api(DRIFT_RESULT, {.build_status = "kb_only"});
  EXPECT_EQ(no_index.failure_class, "attribute_error");

  // An empty status leaves out its own hint. Of the six hints above, the status and the member
  // list are gone, which leaves four and moves "The member may exist" from position 3 to 2.
  const auto no_status = classify_for_api(DRIFT_RESULT, {.index = &sample_index(), .build_status = ""});
  EXPECT_EQ(no_status.failure_class, "kb_build_drift");
  EXPECT_EQ(no_status.hints.size(), 4u);
  EXPECT_THAT(no_status.hints[2], StartsWith("The member may exist"));

  // A value of an enumeration named like the "interface" counts as known.
  const auto enum_value = classify_for_api(
      {{"status", "exec_error"}, {"exec_error", "'ksDocumentTypeEnum' object has no attribute 'KSDOCUMENTPART'"}},
      {.index = &sample_index()});
  EXPECT_EQ(enum_value.failure_class, "kb_build_drift");
}

TEST(ClassifyForApi, MemberListHints) {
  auto names = [](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("M" + std::to_string(i));
    return out;
  };
  // Skips the three hints a wrapper error has without a list. A payload with fewer than three
  // would give an invalid range.
  auto member_hints = [](const ClassificationPayload& p) {
    return std::vector<std::string>(p.hints.begin() + 3, p.hints.end());
  };
  // 24 names, M0 to M23, are the most that fit in one hint without a remainder line.
  const auto live24 =
      classify_for_api(WRAPPER_RESULT, {.available_members = names(24), .available_members_source = "live"});
  ASSERT_EQ(member_hints(live24).size(), 1u);
  EXPECT_THAT(member_hints(live24)[0], StartsWith("Available members on the live IPart7: M0, M1, "));
  EXPECT_TRUE(member_hints(live24)[0].ends_with(", M23"));

  // One name over the limit adds a second hint counting 25 - 24 = 1. A list without a source gets
  // the KB wording.
  const auto kb25 = classify_for_api(WRAPPER_RESULT, {.available_members = names(25)});
  EXPECT_THAT(member_hints(kb25),
              ElementsAre(StartsWith("KB-known members of IPart7: M0, "),
                          "(...and 1 more \u2014 call introspect for the full list)"));
  // The source is matched by exact case: "LIVE" gets the KB ending, not the live one. The
  // remainder is 30 - 24 = 6.
  const auto other30 =
      classify_for_api(WRAPPER_RESULT, {.available_members = names(30), .available_members_source = "LIVE"});
  ASSERT_EQ(member_hints(other30).size(), 2u);
  EXPECT_THAT(member_hints(other30)[0], HasSubstr(", M23 (call introspect"));
  EXPECT_THAT(member_hints(other30)[0], ::testing::Not(HasSubstr("M24")));
  EXPECT_EQ(member_hints(other30)[1], "(...and 6 more \u2014 call introspect for the full list)");

  // Only attribute-error and drift classes list members; "object" when no interface is named.
  const Json com = {{"status", "exec_error"}, {"hresult", "0x80004005"}};
  EXPECT_EQ(classify_for_api(com, {.available_members = names(3)}).hints.size(), 3u);
  // An empty list adds no hint at all, not an empty one.
  EXPECT_EQ(classify_for_api(WRAPPER_RESULT, {.available_members = names(0)}).hints.size(), 3u);
  const auto not_callable = classify_for_api({{"status", "exec_error"}, {"exec_error", "'int' object is not callable"}},
                                             {.available_members = names(2), .available_members_source = "live"});
  EXPECT_EQ(not_callable.hints.back(), "Available members on the live object: M0, M1");
}

TEST(ClassifyForApi, UnclassifiedResultsGiveTheUnknownPayload) {
  const auto payload = classify_for_api({{"status", "pass"}, {"value", 1}});
  EXPECT_EQ(payload, unknown_payload());
  // The literals join into one JSON text, so the key order, the 0.0 and the null prompt are all
  // checked.
  EXPECT_EQ(brevane::text::dumps(payload.to_json()),
            R"({"class": "unknown", "confidence": 0.0, "title": "No actionable runtime failure", )"
            R"("cause": "The runner result did not indicate a classifiable failure.", "repair_prompt": null, )"
            R"("hints": []})");
  // A result that is a bare JSON string is rejected by an exception and does not become the
  // unknown payload.
  EXPECT_THROW(classify_for_api(Json("exec_error")), std::invalid_argument);
}

}  // namespace
}  // namespace serve::runtime_classify
