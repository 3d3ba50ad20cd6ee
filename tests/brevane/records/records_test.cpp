// Every record kind made from a payload shaped as the services answer today.
#include "brevane/records/live_records.h"
#include "brevane/records/lookup_records.h"
#include "brevane/records/service_records.h"

#include "brevane/text/lines.h"
#include "brevane/text/unicode.h"
#include "testing/env_guard.h"
#include "testing/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>

namespace brevane::records {
namespace {

using testing_support::EnvGuard;
using testing_support::TempDir;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A name without a matching file leaves the stream unopened, and parse then throws on the missing
// input, so a mistyped fixture name ends the test with an error instead of passing on an empty
// object.
Json fixture(const std::string& name) {
  std::ifstream in(std::string(BREVANE_SOURCE_DIR) + "/tests/fixtures/records/" + name + ".json");
  return Json::parse(in);
}

// The text is decoded first because splitlines takes code points, not UTF-8 bytes. A feedback of
// one heading and 8 entries counts as 9.
std::size_t line_count(const std::string& text) { return text::splitlines(text::to_code_points(text)).size(); }

// Detail files go to a folder of the test's own.
class RecordsTest : public ::testing::Test {
 protected:
  // Must stay declared before env: members are built in declaration order and env reads
  // temp.path() in its initializer. Destruction runs in reverse, so the variable is released
  // before the folder object goes away.
  TempDir temp;
  // googletest builds a fresh fixture object for each TEST_F, so detail files of one test are not
  // seen by another.
  EnvGuard env{{{"ZURAZA_FEEDBACK_DIR", (temp.path() / "feedback").string()}}};
};

using Make = std::function<std::shared_ptr<SDKResult>(const Json&)>;
// Hides the concrete record type behind one signature so that all kinds fit in one table. The word
// "ignored" goes in as the second argument of from_raw on purpose: no row expects it as a status
// or file prefix, so a kind that let this argument replace its own status would fail.
template <typename Record>
Make maker() {
  return [](const Json& raw) { return std::make_shared<Record>(Record::from_raw(raw, "ignored")); };
}

// One row of the table: which payload to load, how to build the record and what must come out. An
// empty feedback string turns off the text checks for that row, so such a row has to check
// feedback in its fields function if it cares.
struct FixtureCase {
  std::string fixture;
  Make make;
  // Compared with the record's status and also used as the start of the detail file's name, so a
  // row that spills must set it.
  std::optional<std::string> status;
  bool passed;
  // The whole feedback when it fits; its first line when it spills.
  std::string feedback;
  // True when the listing or text exceeds the bounds, so that the feedback is cut and its last
  // line names a detail file.
  bool spills;
  // The default does nothing, which lets a row such as setup end after spills.
  std::function<void(const SDKResult&)> fields = [](const SDKResult&) {};
};

// Adapts a body written for one record type to the base type that the table stores. Record has to
// be named at the call, since it cannot be deduced from a lambda passed as std::function.
template <typename Record>
std::function<void(const SDKResult&)> check(std::function<void(const Record&)> body) {
  return [body](const SDKResult& record) {
    const auto* typed = dynamic_cast<const Record*>(&record);
    // ASSERT_NE returns from this lambda alone: a wrong record type is reported without
    // dereferencing null, and the loop that called it goes on with the row's other checks.
    ASSERT_NE(typed, nullptr);
    body(*typed);
  };
}

// Feedback texts here are prefixes, so a row can stop after its first entry. Status and verdict
// are independent columns: path_missing expects "not_found" with passed true, while verify expects
// "verified" with passed false. A new row needs a fixture file of the same name.
std::vector<FixtureCase> cases() {
  return {
      {"manifest", maker<ManifestResult>(), "manifest", true,
       "KB nodes=372 edges=463 type_libs=3 build_confirmed=290 kb_only=15", false,
       check<ManifestResult>([](const ManifestResult& r) {
         EXPECT_EQ(r.served["node_count"], 372);
         EXPECT_EQ(r.type_libs.size(), 3u);
         EXPECT_EQ(r.build["available"], true);
       })},
      {"symbol", maker<SymbolResult>(), "valid", true,
       "IZurazaDocument3D.TopPart: IZurazaDocument3D.TopPart -> IPart7  [property_get]: build_status=build_confirmed",
       false, check<SymbolResult>([](const SymbolResult& r) {
         EXPECT_EQ(r.valid, true);
         EXPECT_EQ(r.source_typelib, "ZurazaAPI7");
         EXPECT_EQ(r.owner, std::nullopt);
       })},
      {"symbol_invalid", maker<SymbolResult>(), "invalid", false, "IPart7.ExtrudeOperation", false,
       check<SymbolResult>([](const SymbolResult& r) {
         EXPECT_TRUE(r.suggestions.empty());
         EXPECT_EQ(r.build_status, std::nullopt);
       })},
      {"members", maker<MembersResult>(), "members", true, "IPart7: 14 members", true,
       check<MembersResult>([](const MembersResult& r) {
         // A heading plus 14 member lines makes 15, above the bound of 12, which is why this row
         // spills although the listing itself is short.
         EXPECT_EQ(r.count, 14);
         EXPECT_EQ(r.members.size(), 14u);
         EXPECT_EQ(r.owner, "IPart7");
       })},
      {"owners", maker<OwnersResult>(), "owners", true,
       "Name: 3 owners\n  - IBody7.Name -> BSTR  [property_get]\n  - IFeature7.Name -> BSTR  [property_get]\n"
       "  - IFeature7.Name(Value: BSTR) -> void  [property_put]",
       false, check<OwnersResult>([](const OwnersResult& r) { EXPECT_EQ(r.count, 3); })},
      {"coclass", maker<CoclassResult>(), "coclass", true, "Application: IApplication, IZurazaAPIObject", false,
       check<CoclassResult>([](const CoclassResult& r) { EXPECT_EQ(r.library, "ZurazaAPI7"); })},
      {"enum", maker<EnumResult>(), "enum", true, "ksDocumentTypeEnum: 8 values\n  - ksDocumentUnknown=0", false,
       check<EnumResult>([](const EnumResult& r) {
         EXPECT_EQ(r.count, 8);
         EXPECT_EQ(r.enum_name, "ksDocumentTypeEnum");
         // A heading and 8 values give 9 lines, within the bound of 12, so the whole list stays in
         // the feedback. The row's prefix covers just the first value; this count covers the rest.
         EXPECT_EQ(line_count(*r.feedback), 9u);
       })},
      {"app_const", maker<AppConstResult>(), "app_const", true,
       "ZurazaStampCellEnum: 3 constants\n  - stName=1  Наименование изделия (графа 1)", false,
       check<AppConstResult>([](const AppConstResult& r) {
         EXPECT_EQ(r.version_info, "2025.1");
         EXPECT_EQ(r.count, 3);
       })},
      {"app_const_unknown", maker<AppConstResult>(), "app_const", false,
       "Stampz: 0 constants\nsuggestions: ZurazaLineStyle, ZurazaPropertyId, ZurazaStampCellEnum, "
       "ZurazaMessageBoxFlags, ZurazaDocumentCloseMode",
       false, check<AppConstResult>([](const AppConstResult& r) { EXPECT_EQ(r.source, std::nullopt); })},
      {"path", maker<PathResult>(), "found", true,
       "IApplication.ActiveDocument -> IZurazaDocument => cast(IZurazaDocument -> IZurazaDocument3D) => "
       "IZurazaDocument3D.TopPart -> IPart7",
       false, check<PathResult>([](const PathResult& r) {
         EXPECT_EQ(r.from_type, "IApplication");
         // The three steps match the three parts joined by " => " in the feedback: a property, a
         // cast and another property.
         EXPECT_EQ(r.steps.size(), 3u);
       })},
      {"path_missing", maker<PathResult>(), "not_found", true, "no path to INope", false,
       check<PathResult>([](const PathResult& r) {
         // A search that finds no path is still a valid answer: the row expects passed() to be
         // true, and callers have to read found to tell the two outcomes apart.
         EXPECT_EQ(r.found, false);
         EXPECT_EQ(r.text, "no path to INope");
       })},
      {"search", maker<SearchResult>(), "search", true, "[type] IZurazaDocument: kind type interface", false,
       check<SearchResult>([](const SearchResult& r) {
         EXPECT_EQ(r.hits.size(), 3u);
         EXPECT_EQ(r.backend, "hybrid");
         EXPECT_EQ(r.summary["total"], 3);
       })},
      {"context", maker<ContextResult>(), "context", true, "ZURAZA API context (verified from type libraries):", true,
       check<ContextResult>([](const ContextResult& r) {
         EXPECT_EQ(r.hits.size(), 2u);
         EXPECT_TRUE(r.paths.empty());
         EXPECT_EQ(r.retrieval_backend, "hybrid");
         EXPECT_EQ(r.primary_type, "ISketch");
       })},
      {"verify", maker<VerifyResult>(), "verified", false, "Your code fails STRUCTURAL type-checking", false,
       check<VerifyResult>([](const VerifyResult& r) {
         // The status word is "verified" even though the code failed the check, so the verdict has
         // to come from static_ok or passed(), not from status.
         EXPECT_EQ(r.static_ok, false);
         EXPECT_EQ(r.errors.size(), 1u);
         EXPECT_EQ(r.compiler_backend, "stubs");
         EXPECT_EQ(r.csharp, std::nullopt);
       })},
      {"classify", maker<ClassifyResult>(), "null_object", true,
       "Your previous `def run(app)` failed when executed against a LIVE ZURAZA instance.", false,
       check<ClassifyResult>([](const ClassifyResult& r) {
         EXPECT_EQ(r.failure_class, "null_object");
         // Exact comparison is fine here because 0.75 has an exact binary form.
         EXPECT_EQ(r.confidence, 0.75);
         EXPECT_EQ(r.hints.size(), 2u);
       })},
      {"run_pass", maker<RunResult>(), "pass", true, "", false, check<RunResult>([](const RunResult& r) {
         // The row's feedback string is empty, so the loop skips its text checks; the absence of
         // feedback is checked here instead.
         EXPECT_EQ(r.feedback, std::nullopt);
         EXPECT_EQ(r.result_repr, "'Деталь'");
         EXPECT_EQ(r.state_after["open_documents"], 1);
       })},
      {"run_exec_error", maker<RunResult>(), "exec_error", false, "Traceback (most recent call last):", true,
       check<RunResult>([](const RunResult& r) { EXPECT_EQ(r.exception_type, "AttributeError"); })},
      {"setup", maker<SetupResult>(), "setup", true,
       "state={'open_documents': 0, 'active_document_present': False, 'active_document_type': None}", false},
      {"introspect", maker<IntrospectResult>(), "introspect", true, "IPart7 (ZurazaAPI7): 25 members", true,
       check<IntrospectResult>([](const IntrospectResult& r) {
         EXPECT_EQ(r.count, 25);
         EXPECT_EQ(r.members.size(), 25u);
       })},
      {"introspect_live", maker<IntrospectResult>(), "introspect", true,
       "live IZurazaDocument3D: 2 members\n  - [property_get] TopPart\n  - [method] Close", false},
  };
}

// Builds each row's record through its maker and checks the parts common to all kinds before the
// row's own fields. Feedback is then judged in one of two ways, depending on whether it had to
// spill into a detail file.
TEST_F(RecordsTest, EachKindMapsItsServiceAnswer) {
  for (const auto& c : cases()) {
    // Adds the fixture name to failure messages, since all rows share the same assertion lines.
    SCOPED_TRACE(c.fixture);
    const Json raw = fixture(c.fixture);
    const auto record = c.make(raw);
    EXPECT_EQ(record->status, c.status);
    EXPECT_EQ(record->passed(), c.passed);
    EXPECT_EQ(record->request_id, raw["request_id"].get<std::string>());
    // The payload must be kept whole, including keys that no typed field picks up.
    EXPECT_EQ(record->raw, raw);
    c.fields(*record);
    if (c.feedback.empty()) continue;
    // Guards the dereference below. A failing ASSERT here leaves the whole test, so later rows are
    // not reached.
    ASSERT_TRUE(record->feedback);
    const std::string& feedback = *record->feedback;
    // The bounds hold for cut and uncut feedback alike, and the Details line counts towards them.
    EXPECT_LE(line_count(feedback), 12u);
    // Length is measured in code points, so a Cyrillic letter counts once although it takes two
    // bytes in UTF-8.
    EXPECT_LE(text::code_point_length(feedback), 1200u);
    if (!c.spills) {
      EXPECT_EQ(feedback.find("Details: "), std::string::npos);
      EXPECT_THAT(feedback, StartsWith(c.feedback));
      continue;
    }
    // The added newline demands that the first line be complete, where the uncut case accepts a
    // mere prefix.
    EXPECT_THAT(feedback, StartsWith(c.feedback + "\n"));
    // Taking what follows the last newline also proves that the Details line closes the feedback,
    // with no newline after it.
    const std::string details = feedback.substr(feedback.rfind('\n') + 1);
    ASSERT_THAT(details, StartsWith("Details: "));
    // 9 is the length of "Details: "; the rest of the line is the file's path.
    const fs::path file = details.substr(9);
    EXPECT_THAT(file.filename().string(), StartsWith(*c.status + "-"));
    const std::string content = testing_support::read_file(file);
    // The detail file opens with a heading made from the status, then repeats the feedback from
    // its beginning, and puts the payload after it.
    EXPECT_THAT(content, StartsWith("# " + *c.status + " details\n\n## Feedback\n\n" + c.feedback));
    EXPECT_THAT(content, HasSubstr("\n## Compact raw payload\n\n```json\n{\n  \""));
    // Pins the two-space indentation of the payload. The comma also requires another key after
    // request_id.
    EXPECT_THAT(content, HasSubstr("  \"request_id\": \"" + raw["request_id"].get<std::string>() + "\",\n"));
    EXPECT_THAT(content, EndsWith("\n```\n"));
  }
}

TEST_F(RecordsTest, AnAnswerWithoutOkHasNotPassed) {
  Json members = fixture("members");
  members.erase("ok");
  EXPECT_FALSE(MembersResult::from_raw(members).passed());
  EXPECT_FALSE(SDKResult::from_raw(Json::object()).passed());
  // The number 1 passes while the non-empty string "true" below does not, so the rule is neither a
  // strict boolean check nor plain truthiness.
  EXPECT_TRUE(SDKResult::from_raw({{"ok", 1}}).passed());
  EXPECT_FALSE(SDKResult::from_raw({{"ok", "true"}}).passed());
  // A symbol answer without ok takes its verdict from valid.
  EXPECT_TRUE(SymbolResult::from_raw({{"valid", true}, {"symbol", "IA"}}).passed());
}

// Appending goes through the same bounds as construction: 1 line plus 30 added ones would be 31,
// yet at most 12 may remain, with the oldest at the front.
TEST_F(RecordsTest, HealthFeedbackStaysBoundedWhenLinesAreAdded) {
  HealthResult health({.ok = true, .status = "health", .feedback = "hosted: ok"});
  for (int i = 0; i < 30; ++i) health.append_feedback("runner line " + std::to_string(i));
  ASSERT_TRUE(health.feedback);
  EXPECT_LE(line_count(*health.feedback), 12u);
  EXPECT_THAT(*health.feedback, StartsWith("hosted: ok\nrunner line 0\n"));
  const std::string details = health.feedback->substr(health.feedback->rfind('\n') + 1);
  ASSERT_THAT(details, StartsWith("Details: "));
  // The file named by the final feedback must hold the last appended line. A file written at the
  // first overflow and then left alone would lack it.
  EXPECT_THAT(testing_support::read_file(details.substr(9)), HasSubstr("runner line 29"));
}

TEST_F(RecordsTest, BaseRecordFeedbackAndKindWord) {
  // Both feedback and the error's message are empty strings, which count as missing, so the choice
  // falls through to the error's code.
  EXPECT_EQ(SDKResult::from_raw({{"feedback", ""}, {"error", {{"message", ""}, {"code", "not_found"}}}}).feedback,
            "not_found");
  // Text made of blanks alone is treated as no feedback.
  EXPECT_EQ(SDKResult::from_raw({{"feedback", "  "}}).feedback, std::nullopt);
  // An error that is a plain string, not an object with message or code, contributes nothing.
  EXPECT_EQ(SDKResult::from_raw({{"error", "text"}}).feedback, std::nullopt);
  std::string many;
  // 20 lines exceed the bound of 12, so each record below spills and its detail file's name
  // reveals which kind word was used.
  for (int i = 0; i < 20; ++i) many += "l\n";
  const auto sdk = SDKResult::from_raw({{"feedback", many}});
  // The slash ties the word to the start of the file name. Without a status or a given kind, the
  // base record uses "sdk".
  EXPECT_THAT(*sdk.feedback, HasSubstr("/sdk-"));
  const auto named = SDKResult::from_raw({{"feedback", many}}, "gost_search");
  EXPECT_THAT(*named.feedback, HasSubstr("/gost_search-"));
  // With no status the check record falls back to its own word "check"; the one below has a
  // status, and "fail" takes its place.
  CheckResult check({.status = std::nullopt, .feedback = many});
  EXPECT_THAT(*check.feedback, HasSubstr("/check-"));
  CheckResult failed({.status = "fail", .feedback = many});
  EXPECT_THAT(*failed.feedback, HasSubstr("/fail-"));
  EXPECT_FALSE(failed.run_result);
}

TEST_F(RecordsTest, SymbolSuggestionsAndOkFallback) {
  Json raw = {{"valid", false}, {"symbol", "IA.C"}, {"suggestions", Json::array()}};
  // Eight suggestions against a feedback that lists six: s7 and s8 must be missing from the text
  // but present in the field.
  for (int i = 1; i <= 8; ++i) raw["suggestions"].push_back("s" + std::to_string(i));
  const auto invalid = SymbolResult::from_raw(raw);
  EXPECT_EQ(invalid.feedback, "IA.C: suggestions: s1, s2, s3, s4, s5, s6");
  EXPECT_EQ(invalid.suggestions.size(), 8u);
  // The payload has no ok, so the value is taken from valid.
  EXPECT_EQ(invalid.ok, false);
  // An empty suggestions list makes the feedback use nearest_valid instead.
  const auto nearest = SymbolResult::from_raw(
      {{"valid", false}, {"symbol", "X"}, {"suggestions", Json::array()}, {"nearest_valid", {"a", "b"}}});
  EXPECT_EQ(nearest.feedback, "X: suggestions: a, b");
  // An ok that is present but null stays null; the fallback to valid applies when the key is
  // absent. The empty symbol gives way to name.
  const auto by_name = SymbolResult::from_raw({{"ok", nullptr}, {"valid", true}, {"symbol", ""}, {"name", "N"}});
  EXPECT_EQ(by_name.symbol, "N");
  EXPECT_TRUE(by_name.ok.is_null());
  // With neither valid nor symbol the answer counts as invalid, and the error's message becomes
  // the feedback.
  const auto empty = SymbolResult::from_raw({{"error", {{"message", "m"}}}});
  EXPECT_EQ(empty.status, "invalid");
  EXPECT_EQ(empty.feedback, "m");
}

TEST_F(RecordsTest, ListingsShowAtMostTheirShareAndCountFallsBack) {
  Json raw = {{"owner", "IA"}, {"members", Json::array()}};
  for (int i = 0; i < 55; ++i) raw["members"].push_back({{"name", "m" + std::to_string(i)}});
  // Pairs of a payload count and the expected field. Null, the number 0 and the unreadable "many"
  // give way to the list's length of 55, while a numeric string is parsed and kept, even when it
  // is "0".
  const std::vector<std::pair<Json, std::int64_t>> counts = {
      {55, 55}, {nullptr, 55}, {0, 55}, {"many", 55}, {"12", 12}, {"0", 0}};
  for (const auto& [count, expected] : counts) {
    raw["count"] = count;
    EXPECT_EQ(MembersResult::from_raw(raw).count, expected) << count.dump();
  }
  // 41 lines before bounding: the detail file holds all of them.
  const auto members = MembersResult::from_raw(raw);
  const std::string details = members.feedback->substr(members.feedback->rfind('\n') + 1);
  const std::string file = testing_support::read_file(details.substr(9));
  // raw still carries the count "0" from the last round, yet the heading must say 55, so it does
  // not repeat the count field.
  EXPECT_THAT(file, HasSubstr("IA: 55 members\n  - m0\n"));
  // m39 is the 40th entry. The payload section has to follow it directly, which proves that m40 to
  // m54 are left out of the listing.
  EXPECT_THAT(file, HasSubstr("  - m39\n\n## Compact raw payload"));

  // A failed lookup: the service's own feedback text is not taken over, count falls to 0 for the
  // empty list, and the suggestions stay available to the caller.
  const auto unknown = MembersResult::from_raw({{"ok", false}, {"owner", "INope"}, {"members", Json::array()},
                                                {"valid", false}, {"suggestions", {"IPart7"}},
                                                {"feedback", "type not found: INope"}});
  EXPECT_EQ(unknown.feedback, std::nullopt);
  EXPECT_EQ(unknown.count, 0);
  EXPECT_EQ(unknown.suggestions.size(), 1u);
}

TEST_F(RecordsTest, IntrospectCountsAndHeads) {
  // The JSON library turns braces holding key and value pairs into an object, so this is an array
  // of three objects. The second lacks a kind and the third a name; each gap prints as "?".
  const Json members = {{{"name", "A"}, {"kind", "method"}}, {{"name", "B"}}, {{"kind", "method"}}};
  EXPECT_EQ(IntrospectResult::from_raw({{"interface", "IX"}, {"members", members}}).feedback,
            "IX (?): 3 members\n  - [method] A\n  - [?] B\n  - [method] ?");
  EXPECT_EQ(IntrospectResult::from_raw({{"members", members}, {"count", "7"}}).count, 7);
  // An unreadable count makes the field use the list's length of 3, but the heading still prints
  // the "x" that was received.
  const auto odd = IntrospectResult::from_raw({{"members", members}, {"count", "x"}});
  EXPECT_EQ(odd.count, 3);
  EXPECT_THAT(*odd.feedback, StartsWith("introspect: x members"));
  // An empty interface gets the general "introspect" heading even though an expression is present,
  // and absent members count as 0.
  EXPECT_THAT(*IntrospectResult::from_raw({{"interface", ""}, {"expression", "app"}}).feedback,
              StartsWith("introspect: 0 members"));
}

TEST_F(RecordsTest, RunAndClassifyPickOneFeedbackSource) {
  // A non-empty message wins over the traceback; the next line shows the traceback used once the
  // message is empty.
  EXPECT_EQ(RunResult::from_raw({{"status", "x"}, {"message", "m"}, {"traceback_tail", "t"}}).feedback, "m");
  EXPECT_EQ(RunResult::from_raw({{"status", "x"}, {"message", ""}, {"traceback_tail", "t"}}).feedback, "t");
  // A missing status stays empty and is not replaced by a default word.
  const auto run = RunResult::from_raw({{"warnings", {"w1", "w2"}}});
  EXPECT_EQ(run.status, std::nullopt);
  EXPECT_EQ(run.warnings, (JsonList{"w1", "w2"}));
  const auto none = ClassifyResult::from_raw({{"ok", true}});
  EXPECT_EQ(none.status, std::nullopt);
  EXPECT_EQ(none.feedback, std::nullopt);
  // The verdict comes from ok alone, so an answer without any classification still passes.
  EXPECT_TRUE(none.passed());
  const auto cause = ClassifyResult::from_raw(
      {{"classification", {{"class", "unknown"}, {"confidence", 0.0}, {"cause", "c"}, {"hints", Json::array()}}}});
  EXPECT_EQ(cause.feedback, "c");
  EXPECT_TRUE(SetupResult::from_raw({{"state", Json::array()}}).state.empty());
}

// A verification that did not reach the C# compiler says so, and why, in
// the first line of its feedback.
TEST(VerifyNote, SaysWhyTheStructuralCheckDidNotRun) {
  const Json skipped = {{"code", "TRANSPILE_SKIPPED"}, {"severity", "warning"},
                        {"message", "the translation to C# does not cover a for loop (line 2)"}};
  const Json available = {{"backend", "stubs"}, {"available", true}, {"message", "ok (stubs: /kb/stubs)"}};
  const Json missing = {{"backend", "stubs"}, {"available", false}, {"message", "csc/mcs/Roslyn not found"}};
  // An empty note means that nothing is to be reported about the structural check.
  struct Case {
    Json raw;
    Text note;
  };
  // Fixes the order of reasons. In the third row both causes apply and the unusable compiler wins
  // over the skipped translation; the fourth has no diagnostic to quote and gets the general
  // sentence. A verified answer and a plain error answer give no note.
  for (const Case& c : std::vector<Case>{
           {{{"verified", false}, {"transpiled", false}, {"compiler", available}, {"diagnostics", {skipped}}},
            "Structural check did not run: the translation to C# does not cover a for loop (line 2)."},
           {{{"verified", false}, {"transpiled", true}, {"compiler", missing}, {"diagnostics", Json::array()}},
            "Structural check did not run: no usable C# compiler (csc/mcs/Roslyn not found)."},
           {{{"verified", false}, {"transpiled", true}, {"compiler", missing}, {"diagnostics", {skipped}}},
            "Structural check did not run: no usable C# compiler (csc/mcs/Roslyn not found)."},
           {{{"verified", false}, {"transpiled", false}, {"compiler", available}},
            "Structural check did not run: the script was not translated to C#."},
           {{{"verified", true}, {"transpiled", true}, {"compiler", available}}, std::nullopt},
           {{{"ok", false}, {"error", {{"code", "unauthorized"}, {"message", "no key"}}}}, std::nullopt},
       }) {
    EXPECT_EQ(structural_check_note(c.raw), c.note) << c.raw.dump();
  }
  // The note goes in front of the service's feedback on a line of its own. There is no compiler
  // entry here, and the skip diagnostic alone is enough to supply the reason.
  const auto record = VerifyResult::from_raw({{"ok", true},
                                              {"passed", true},
                                              {"verified", false},
                                              {"transpiled", false},
                                              {"diagnostics", {skipped}},
                                              {"feedback", "Static verifier warnings ..."}});
  EXPECT_EQ(record.feedback, "Structural check did not run: the translation to C# does not cover a for loop (line 2).\n"
                             "Static verifier warnings ...");
  // Follows passed, not verified: a skipped structural check does not turn the static verdict into
  // a failure.
  EXPECT_EQ(record.static_ok, true);
}

TEST_F(RecordsTest, ContextSummaryVerifyVerdictAndCopies) {
  // The summary is appended after a blank line, in Python dict notation. With no text before it,
  // as in the next case, the blank line is dropped too.
  const auto context = ContextResult::from_raw(
      {{"feedback", "block"}, {"summary", {{"context_chars", 3}, {"hit_count", 0}, {"ms", 1.0}}}});
  EXPECT_EQ(context.feedback, "block\n\nsummary: {'context_chars': 3, 'hit_count': 0, 'ms': 1.0}");
  EXPECT_EQ(ContextResult::from_raw({{"summary", {{"a", 1}}}}).feedback, "summary: {'a': 1}");
  // A null passed is kept as null, while an absent one, on the next line, takes its value from ok.
  EXPECT_TRUE(VerifyResult::from_raw({{"ok", true}, {"passed", nullptr}}).static_ok.is_null());
  EXPECT_EQ(VerifyResult::from_raw({{"ok", true}}).static_ok, true);
  // A compiler given as a string where an object is expected is dropped, not stored.
  EXPECT_TRUE(VerifyResult::from_raw({{"compiler", "mcs"}}).compiler.empty());

  const Json raw = fixture("search");
  // The typed fields are copies: clearing the hits and changing the total must leave raw as it was
  // received.
  auto search = SearchResult::from_raw(raw);
  search.hits.clear();
  search.summary["total"] = 99;
  EXPECT_EQ(search.raw, raw);
  // A hit without any text is printed with "None" in its place.
  EXPECT_EQ(SearchResult::from_raw({{"hits", {{{"kind", "type"}, {"symbol", "IA"}}}}}).feedback, "[type] IA: None");
}

TEST_F(RecordsTest, PrintedFormAndEquality) {
  const auto setup = SetupResult::from_raw(fixture("setup"));
  // The feedback holds single quotes, so it is printed inside double quotes, as Python's repr
  // does.
  EXPECT_EQ(setup.repr(),
            "SetupResult(ok=True, request_id='req_aa11bb22cc33dd44ee55ff66', status='setup', feedback=\"state="
            "{'open_documents': 0, 'active_document_present': False, 'active_document_type': None}\", "
            "state={'open_documents': 0, 'active_document_present': False, 'active_document_type': None})");
  // The two records come from separate parses, so equality has to compare contents, not identity.
  EXPECT_EQ(setup, SetupResult::from_raw(fixture("setup")));
  EXPECT_FALSE(setup == SetupResult::from_raw({{"ok", true}}));

  // Combines the caller's SDK version with the manifest's node and edge counts, here 372 and 463,
  // and nests the manifest both in the printed form and in raw.
  const auto version = VersionInfoResult::from_manifest("0.5.0", ManifestResult::from_raw(fixture("manifest")));
  EXPECT_EQ(version.feedback, "sdk=0.5.0 api=v1 kb_nodes=372 kb_edges=463");
  EXPECT_EQ(version.api_version, "v1");
  EXPECT_THAT(version.repr(), HasSubstr("manifest=ManifestResult(ok=True"));
  EXPECT_EQ(version.raw["manifest"], fixture("manifest"));
  // Missing counts print as None, absent libraries as 0, and a build object without the expected
  // keys as "unknown".
  EXPECT_EQ(ManifestResult::from_raw({{"build", {{"x", 1}}}}).feedback,
            "KB nodes=None edges=None type_libs=0 build=unknown");
}

}  // namespace
}  // namespace brevane::records
