/*
 * Checks records, the declared shapes that turn JSON input into typed values, write JSON answers
 * and describe themselves as a schema. The declarations at the top are shared, read-only fixtures;
 * they are built from top to bottom, so a record used as a base or nested in another has to stand
 * above it. Parsing tests mostly go through errors_of, which turns the thrown failures into an
 * array, while the conversion table calls a single type's validate directly. The serializing and
 * schema tests then reuse the answer records.
 */
#include "brevane/net/wire/records.h"

#include "brevane/net/wire/http_error.h"

#include <gtest/gtest.h>

namespace brevane::net {
namespace {

using namespace types;

// Declared the way the services declare theirs: a base answer record with
// extra keys carried, a derived one, a nested record with a wire name.
const Record LEGACY{"LegacyResponse", {field("request_id", text().or_null()).with_default(nullptr)},
                    {.extra = ExtraKeys::allow}};
// Adds its fields after LEGACY's, so answers start with request_id, ok, version. The option to
// carry extra keys is inherited too.
const Record V1{"V1Response", LEGACY,
                {field("ok", boolean().or_null()).with_default(true), field("version", text()).with_default("v1")}};
// Sets no option for extra keys, so unlisted ones are dropped here even when the enclosing record
// carries its own.
const Record CLASSIFICATION{"RuntimeClassification",
                            {field("class_", text()).wire("class"), field("confidence", number()),
                             field("hints", list_of(text()))}};
const Record CLASSIFY_RESPONSE{"RuntimeClassifyResponse", V1,
                               {field("classification", record(CLASSIFICATION)), field("summary", object())}};
// Declares ok a second time to change its default from true to null; the field stays in V1's
// position, before version.
const Record VERIFY_CODE_RESPONSE{"VerifyCodeResponse", V1,
                                  {field("ok", boolean().or_null()).with_default(nullptr), field("passed", boolean())}};
const Record PATH_RESPONSE{"PathResponse", V1, {field("from_", text()).wire("from"), field("to", text())}};

// The query field can arrive as "query" or "task" and is the only one without a default, hence the
// only required one. Tests below rely on the bounds, the defaults and this field order.
const Record CONTEXT_REQUEST{
    "ContextRequest",
    {field("query", text()).inputs({"query", "task"}).describe("User task"),
     field("k", integer().ge(1).le(50)).with_default(8),
     field("max_members", integer().ge(1).le(80)).with_default(14),
     field("include_retrieval", boolean()).with_default(true)},
    {.populate_by_name = true, .examples = ordered_json::array({{{"task", "extrude"}}})}};

const Record SYMBOL_REF{"SymbolRef", {field("symbol", text().or_null()).with_default(nullptr),
                                      field("owner", text().or_null()).with_default(nullptr)}};
const Record VERIFY_REQUEST{"VerifyRequest", {field("symbols", list_of(record(SYMBOL_REF)))}};

const Record RUNNER_RESULT{"RunnerResult",
                           {field("status", text().or_null()).with_default(nullptr),
                            field("value", any()).with_default(nullptr)},
                           {.extra = ExtraKeys::allow}};

const Record RUN_REQUEST{"RunRequest",
                         {field("code", text()), field("timeout_s", integer().ge(1).le(300)).with_default(20),
                          field("risk", one_of({"read", "query", "modify"})).with_default("read"),
                          field("setup", list_of(one_of({"zuraza_running", "close_all"})))
                              .with_default(ordered_json::array({"zuraza_running"}))}};

// Returns the collected failures, or an empty array when the input is accepted, so callers assert
// the size before they look at an entry. The "body" prefix becomes the first element of each
// reported location.
ordered_json errors_of(const Record& record, const ordered_json& input) {
  try {
    record.parse(input, {"body"});
  } catch (const RequestValidationError& e) {
    return e.errors();
  }
  return ordered_json::array();
}

TEST(RecordParse, FillsDefaultsAndReadsInputNamesInOrder) {
  // The result is keyed by field name, whichever input name was used. Comparing two ordered_json
  // objects also compares key order, so this checks that the fields come out as declared.
  EXPECT_EQ(CONTEXT_REQUEST.parse({{"task", "t"}}),
            (ordered_json{{"query", "t"}, {"k", 8}, {"max_members", 14}, {"include_retrieval", true}}));
  // When both names are sent, "query" wins although "task" comes first in the input.
  EXPECT_EQ(CONTEXT_REQUEST.parse({{"task", "t"}, {"query", "q"}})["query"], "q");
}

TEST(RecordParse, CollectsEveryFailureWithLocationMessageAndType) {
  // Four faults in one body: query is absent, 0 is below the minimum of 1, and two texts cannot be
  // converted. Parsing must not stop at the first, and the failures follow the order of
  // declaration, not of the input.
  ordered_json errors = errors_of(CONTEXT_REQUEST, {{"k", 0}, {"max_members", "many"}, {"include_retrieval", "maybe"}});
  ASSERT_EQ(errors.size(), 4u) << errors.dump();
  // An absent field has no value to show, so its "input" is the whole enclosing object.
  EXPECT_EQ(errors[0], (ordered_json{{"type", "missing"},
                                     {"loc", {"body", "query"}},
                                     {"msg", "Field required"},
                                     {"input", {{"k", 0}, {"max_members", "many"}, {"include_retrieval", "maybe"}}}}));
  EXPECT_EQ(errors[1], (ordered_json{{"type", "greater_than_equal"},
                                     {"loc", {"body", "k"}},
                                     {"msg", "Input should be greater than or equal to 1"},
                                     {"input", 0},
                                     {"ctx", {{"ge", 1}}}}));
  EXPECT_EQ(errors[2]["type"], "int_parsing");
  EXPECT_EQ(errors[2]["loc"], (ordered_json{"body", "max_members"}));
  EXPECT_EQ(errors[3]["type"], "bool_parsing");
}

TEST(RecordParse, NonObjectBodyIsOneFailure) {
  // With no object to look into, the per-field checks are skipped; otherwise the absent query
  // would add a second failure.
  ordered_json errors = errors_of(CONTEXT_REQUEST, ordered_json::array({1}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["type"], "model_attributes_type");
  EXPECT_EQ(errors[0]["loc"], (ordered_json{"body"}));
}

TEST(RecordParse, NestedRecordsAndListsReportPositions) {
  EXPECT_EQ(VERIFY_REQUEST.parse({{"symbols", ordered_json::array({ordered_json::object()})}}),
            (ordered_json{{"symbols", {{{"symbol", nullptr}, {"owner", nullptr}}}}}));
  // Element 0 is an object with a bad field, so its location goes down to "symbol"; element 1 is
  // no object at all, so its location ends at the index. List positions are numbers, not text.
  ordered_json errors = errors_of(VERIFY_REQUEST, {{"symbols", {{{"symbol", 5}}, "x"}}});
  ASSERT_EQ(errors.size(), 2u) << errors.dump();
  EXPECT_EQ(errors[0]["loc"], (ordered_json{"body", "symbols", 0, "symbol"}));
  EXPECT_EQ(errors[0]["type"], "string_type");
  EXPECT_EQ(errors[1]["loc"], (ordered_json{"body", "symbols", 1}));
  EXPECT_EQ(errors[1]["type"], "model_type");
  EXPECT_EQ(errors[1]["msg"], "Input should be a valid dictionary or instance of SymbolRef");
}

TEST(RecordParse, UndeclaredKeysAreDroppedOrCarriedInInputOrder) {
  EXPECT_EQ(CONTEXT_REQUEST.parse({{"query", "q"}, {"extra", 1}}).contains("extra"), false);
  // Declared fields come first, with value filled in as null although it was not sent, then the
  // extras as they arrived: duration_ms before a.
  EXPECT_EQ(RUNNER_RESULT.parse({{"duration_ms", 5}, {"status", "exec_error"}, {"a", {1}}}).dump(),
            R"({"status":"exec_error","value":null,"duration_ms":5,"a":[1]})");
}

TEST(RecordParse, NullIsRefusedWhereTheTypeIsNotNullable) {
  // A default replaces an absent key, not an explicit null: timeout_s and setup both have defaults
  // and are still refused, while the absent risk causes no failure.
  ordered_json errors = errors_of(RUN_REQUEST, {{"code", "x"}, {"timeout_s", nullptr}, {"setup", nullptr}});
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0]["type"], "int_type");
  EXPECT_EQ(errors[1]["type"], "list_type");
}

TEST(RecordParse, ChoicesAreExactAndListDefaultsAreFresh) {
  // Choices are case-sensitive. "Read" fails as a whole, but in setup only the second element
  // fails, which gives index 1 in its location.
  ordered_json errors = errors_of(RUN_REQUEST, {{"code", "x"}, {"risk", "Read"}, {"setup", {"close_all", "Close_all"}}});
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0]["msg"], "Input should be 'read', 'query' or 'modify'");
  EXPECT_EQ(errors[0]["ctx"]["expected"], "'read', 'query' or 'modify'");
  EXPECT_EQ(errors[1]["loc"], (ordered_json{"body", "setup", 1}));
  EXPECT_EQ(RUN_REQUEST.parse({{"code", "x"}})["setup"], ordered_json::array({"zuraza_running"}));
}

struct Conversion {
  const char* name;
  ValueType type;
  ordered_json input;
  ordered_json expected;  // null: refused
  // Null means the conversion must succeed. This field, not expected, selects the branch:
  // text_or_null expects null as a valid result.
  const char* error_type;
};

class ValueConversion : public ::testing::TestWithParam<Conversion> {};

TEST_P(ValueConversion, ConvertsOrRefuses) {
  const Conversion& c = GetParam();
  ordered_json errors = ordered_json::array();
  // Failures are appended to errors rather than thrown, so the array must start out empty for the
  // checks below to hold.
  ordered_json value = c.type.validate(c.input, {"query", "x"}, errors);
  if (c.error_type == nullptr) {
    EXPECT_TRUE(errors.empty()) << errors.dump();
    // Compared as text because the JSON library treats 1 and 1.0 as equal; the dump shows whether
    // number() really turned the integer 1 into 1.0.
    EXPECT_EQ(value.dump(), c.expected.dump());
  } else {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["type"], c.error_type) << errors.dump();
    // For a container the failure may lie deeper: with {"a": "x"} the reported input would be the
    // inner "x", not the whole map.
    if (!c.input.is_structured()) {
      EXPECT_EQ(errors[0]["input"], c.input);
    }
  }
}

// Integers accept the float 3.0 and padded text such as " 12 ", but refuse 1.5, the text "1.5" and
// booleans; each refusal has its own error type. The name of a row becomes part of the test name,
// so it must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ValueConversion,
    ::testing::Values(Conversion{"int_text", types::integer(), "45", 45, nullptr},
                      Conversion{"int_text_blank", types::integer(), " 12 ", 12, nullptr},
                      Conversion{"int_whole_float", types::integer(), 3.0, 3, nullptr},
                      Conversion{"int_fraction", types::integer(), 1.5, nullptr, "int_from_float"},
                      Conversion{"int_bad_text", types::integer(), "1.5", nullptr, "int_parsing"},
                      Conversion{"int_bool", types::integer(), true, nullptr, "int_type"},
                      Conversion{"int_upper_bound", types::integer().le(50), 51, nullptr, "less_than_equal"},
                      Conversion{"number_int", types::number(), 1, 1.0, nullptr},
                      Conversion{"number_text", types::number(), "0.5", 0.5, nullptr},
                      Conversion{"number_bad", types::number(), "x", nullptr, "float_parsing"},
                      Conversion{"bool_on", types::boolean(), "on", true, nullptr},
                      Conversion{"bool_TRUE", types::boolean(), "TRUE", true, nullptr},
                      Conversion{"bool_zero", types::boolean(), 0, false, nullptr},
                      Conversion{"bool_maybe", types::boolean(), "maybe", nullptr, "bool_parsing"},
                      Conversion{"text_number", types::text(), 5, nullptr, "string_type"},
                      Conversion{"text_null", types::text(), nullptr, nullptr, "string_type"},
                      Conversion{"text_or_null", types::text().or_null(), nullptr, nullptr, nullptr},
                      Conversion{"min_length_code_points", types::text().min_length(2), "яя", "яя", nullptr},
                      Conversion{"too_short", types::text().min_length(1), "", nullptr, "string_too_short"},
                      Conversion{"pattern_ok", types::text().pattern("^(demote|filter|keep)$"), "keep", "keep",
                                 nullptr},
                      Conversion{"pattern_bad", types::text().pattern("^(demote|filter|keep)$"), "drop", nullptr,
                                 "string_pattern_mismatch"},
                      Conversion{"int_map_value", types::object_of(types::integer()), {{"a", "x"}}, nullptr,
                                 "int_parsing"},
                      Conversion{"object_list", types::object(), ordered_json::array(), nullptr, "dict_type"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordSerialize, WritesDeclaredFieldsInOrderThenExtras) {
  // The input is out of order on purpose to show that declaration order decides the output. The
  // outer "timing" is carried to the end, the nested "extra" is dropped, and confidence 1 is
  // written as 1.0.
  ordered_json out = CLASSIFY_RESPONSE.serialize({{"summary", {{"ms", 1.5}}},
                                                  {"timing", 3},
                                                  {"request_id", "req_1"},
                                                  {"classification",
                                                   {{"hints", ordered_json::array()},
                                                    {"class", "attribute_error"},
                                                    {"confidence", 1},
                                                    {"extra", true}}}});
  EXPECT_EQ(out.dump(),
            R"({"request_id":"req_1","ok":true,"version":"v1","classification":{"class":"attribute_error",)"
            R"("confidence":1.0,"hints":[]},"summary":{"ms":1.5},"timing":3})");
}

TEST(RecordSerialize, RedeclaredFieldKeepsItsPlaceWithTheNewDefault) {
  EXPECT_EQ(VERIFY_CODE_RESPONSE.serialize({{"passed", false}}).dump(),
            R"({"request_id":null,"ok":null,"version":"v1","passed":false})");
  // LEGACY does not declare ok, so here both keys are plain extras behind request_id.
  EXPECT_EQ(LEGACY.serialize({{"ok", false}, {"valid", false}}).dump(), R"({"request_id":null,"ok":false,"valid":false})");
}

TEST(RecordSerialize, WireNamesAreTheOnlyAcceptedKeys) {
  EXPECT_EQ(PATH_RESPONSE.serialize({{"from", "IApplication"}, {"to", "IPart7"}}).dump(),
            R"({"request_id":null,"ok":true,"version":"v1","from":"IApplication","to":"IPart7"})");
  // Extra keys are allowed on this record, yet "from_" does not stand in for the required "from".
  EXPECT_THROW(PATH_RESPONSE.serialize({{"from_", "IApplication"}, {"to", "IPart7"}}), ResponseShapeError);
}

TEST(RecordSchema, DescribesFieldsDefaultsNestedRecordsAndExamples) {
  ordered_json schema = CONTEXT_REQUEST.json_schema();
  EXPECT_EQ(schema["title"], "ContextRequest");
  // Fields with a default are left out of "required".
  EXPECT_EQ(schema["required"], ordered_json::array({"query"}));
  EXPECT_EQ(schema["properties"]["query"]["description"], "User task");
  // The ge and le bounds appear as minimum and maximum, and the title is derived from the field
  // name.
  EXPECT_EQ(schema["properties"]["k"],
            (ordered_json{{"type", "integer"}, {"minimum", 1}, {"maximum", 50}, {"title", "K"}, {"default", 8}}));
  EXPECT_EQ(schema["examples"][0]["task"], "extrude");

  ordered_json nested = CLASSIFY_RESPONSE.json_schema();
  EXPECT_EQ(nested["properties"]["classification"]["$ref"], "#/$defs/RuntimeClassification");
  // The schema lists the wire name "class", not the field name class_.
  EXPECT_EQ(nested["$defs"]["RuntimeClassification"]["required"], ordered_json::array({"class", "confidence", "hints"}));
  // Inherited from LEGACY through V1.
  EXPECT_EQ(nested["additionalProperties"], true);
  EXPECT_EQ(nested["properties"]["request_id"]["anyOf"][1]["type"], "null");
}

}  // namespace
}  // namespace brevane::net
