/*
 * Declares, as data, the shape of the bodies the context service accepts and returns: field names,
 * types, defaults, limits, and the texts and examples shown to clients. Small helpers give
 * repeated fields the same default across answers. Route answers build on a shared base, while the
 * error envelope, the nested records and the requests stand alone. A record that names another
 * comes after it, because objects in one source file are initialised in the order they are
 * written; code run during another file's static initialisation cannot count on them being ready.
 */
#include "serve/http/api_records.h"

namespace serve::api {

using namespace brevane::net::types;
using brevane::net::ExtraKeys;
using brevane::net::field;
using brevane::net::ordered_json;

namespace {

// Optional text, null by default.
brevane::net::Field optional_text(std::string name) { return field(std::move(name), text().or_null()).with_default(nullptr); }
// No default is set, so a handler has to supply the list itself, even when it is empty.
brevane::net::Field list_of_maps(std::string name) { return field(std::move(name), list_of(object())); }
// An answer counts as valid unless its handler says otherwise, so a failed lookup has to set false
// itself.
brevane::net::Field valid_default() { return field("valid", boolean()).with_default(true); }
// The optional knowledge-base files that hold nothing: {name, reason} each.
brevane::net::Field missing_optional_files() {
  return field("missing_optional_files", list_of(object())).with_default(ordered_json::array());
}
brevane::net::Field suggestions_default() {
  return field("suggestions", list_of(text())).with_default(ordered_json::array());
}

}  // namespace

// A misspelt optional key in a handler's map is not refused: it goes out as an extra, next to the
// declared key with its default.
const Record LEGACY_RESPONSE{"LegacyResponse", {optional_text("request_id")}, {.extra = ExtraKeys::allow}};

const Record V1_RESPONSE{"V1Response", LEGACY_RESPONSE,
                         {field("ok", boolean().or_null()).with_default(true), field("version", text()).with_default("v1")}};

const Record HEALTH_RESPONSE{"HealthResponse", V1_RESPONSE,
                             {field("loaded", boolean()), field("graph_loaded", boolean()), field("compiler", object()),
                              field("usage", object_of(integer())), missing_optional_files(),
                              // Knowledge-base files read without lines that do not parse: {name, skipped_lines} each.
                              field("damaged_files", list_of(object())).with_default(ordered_json::array())}};

const Record MANIFEST_RESPONSE{"ManifestResponse", V1_RESPONSE,
                               {field("served", object()), list_of_maps("type_libs"), missing_optional_files()}};

// Built on the legacy base, so ok and version are not filled in: a map holding just valid true
// gains only a null request_id. An absent valid becomes null here, not true as with
// valid_default().
const Record SYMBOL_RESPONSE{"SymbolResponse", LEGACY_RESPONSE,
                             {field("valid", boolean().or_null()).with_default(nullptr)}};

// Handlers pass and clients see the key "from"; from_ is only the field's inner name. steps has no
// default, so it is needed even when found is false.
const Record PATH_RESPONSE{"PathResponse", V1_RESPONSE,
                           {field("from_", text()).wire("from"), field("to", text()), field("found", boolean()),
                            list_of_maps("steps"), field("text", text())}};

const Record SEARCH_RESPONSE{"SearchResponse", V1_RESPONSE,
                             {field("query", text()), field("backend", text()), field("model", text()),
                              list_of_maps("hits"), field("summary", object())}};

// count is not worked out from members, so the handler must keep the two in step; the same goes
// for the other answers that pair a list with a count.
const Record MEMBERS_RESPONSE{"MembersResponse", V1_RESPONSE,
                              {field("owner", text()), list_of_maps("members"), field("count", integer()),
                               optional_text("source_typelib"), valid_default(), suggestions_default()}};

const Record OWNERS_RESPONSE{"OwnersResponse", V1_RESPONSE,
                             {field("member", text()), list_of_maps("owners"), field("count", integer()),
                              valid_default(), suggestions_default()}};

const Record COCLASS_RESPONSE{"CoclassResponse", V1_RESPONSE,
                              {field("coclass", text()), optional_text("library"),
                               field("interfaces", list_of(text())), valid_default(), suggestions_default()}};

const Record ENUM_RESPONSE{"EnumResponse", V1_RESPONSE,
                           {field("enum", text()), optional_text("source_typelib"), list_of_maps("values"),
                            field("count", integer()), valid_default(), suggestions_default()}};

const Record APP_CONST_RESPONSE{"AppConstResponse", V1_RESPONSE,
                                {field("name", text()), list_of_maps("values"), field("count", integer()),
                                 valid_default(), optional_text("version_info"), optional_text("source"),
                                 suggestions_default()}};

// Of the fields declared here, query, start, context, retrieval and summary must come from the
// handler. The others are filled with null, an empty list or an empty map when absent.
const Record CONTEXT_RESPONSE{"ContextResponse", V1_RESPONSE,
                              {field("query", text()), field("start", text()), field("context", text()),
                               optional_text("feedback"), field("retrieval", object()), field("summary", object()),
                               field("paths_structured", list_of(object())).with_default(ordered_json::array()),
                               field("recipes", list_of(object())).with_default(ordered_json::array()),
                               optional_text("primary_type"),
                               field("related_enums", list_of(text())).with_default(ordered_json::array()),
                               field("gost", object()).with_default(ordered_json::object())}};

const Record VERIFY_RESPONSE{"VerifyResponse", V1_RESPONSE, {list_of_maps("results"), field("summary", object())}};

// ok is declared again to replace the inherited default of true with null, so an answer whose
// handler leaves it out does not claim success. passed and verified have no default and must be
// stated.
const Record VERIFY_CODE_RESPONSE{
    "VerifyCodeResponse", V1_RESPONSE,
    {field("ok", boolean().or_null()).with_default(nullptr), field("passed", boolean()), field("verified", boolean()),
     field("compiler", object()), field("transpiled", boolean()), list_of_maps("diagnostics"),
     field("hard_diagnostics", list_of(object())).with_default(ordered_json::array()),
     field("warnings", list_of(object())).with_default(ordered_json::array()), optional_text("feedback"),
     field("summary", object()), optional_text("csharp")}};

// Nested inside the answer below, so it has no request_id, ok or version of its own. No range is
// set for confidence.
const Record RUNTIME_CLASSIFICATION{"RuntimeClassification",
                                    {field("class_", text()).wire("class"), field("confidence", number()),
                                     field("title", text()), field("cause", text()), optional_text("repair_prompt"),
                                     field("hints", list_of(text()))}};

const Record RUNTIME_CLASSIFY_RESPONSE{"RuntimeClassifyResponse", V1_RESPONSE,
                                       {field("classification", record(RUNTIME_CLASSIFICATION)),
                                        field("summary", object())}};

const Record ERROR_INFO{"ErrorInfo", {field("code", text()), field("message", text())}};

// Not built on V1_RESPONSE, whose ok defaults to true. Given only an error with its code and
// message, it fills in ok false, version v1, request_id null, data null and an empty summary.
const Record ERROR_ENVELOPE{"ErrorEnvelope",
                            {field("ok", boolean()).with_default(false), field("version", text()).with_default("v1"),
                             optional_text("request_id"), field("data", any()).with_default(nullptr),
                             field("error", record(ERROR_INFO)),
                             field("summary", object()).with_default(ordered_json::object())}};

// An empty object passes, since all five fields default to null; code that reads a reference has
// to decide which combinations name a symbol.
const Record SYMBOL_REF{"SymbolRef",
                        {optional_text("symbol"), optional_text("owner"), optional_text("member"),
                         optional_text("kind"), optional_text("enum")}};

const Record VERIFY_REQUEST{"VerifyRequest", {field("symbols", list_of(record(SYMBOL_REF)))}};

// A body with only task "x" becomes query "x", start IApplication, k 8, max_members 14 and the
// hybrid backend with embeddinggemma-300M. A k of 0 or 51 is refused, as is a max_members of 0 or
// 81. retrieval_backend is plain text, so an unknown name gets past the record. Keep the defaults
// in step with what prebuild_retrieval builds for requests that name no backend or model.
const Record CONTEXT_REQUEST{
    "ContextRequest",
    {field("query", text())
         .inputs({"query", "task"})
         .describe("User task/intention to ground against ZURAZA API. `task` is accepted as an alias."),
     field("start", text()).with_default("IApplication"),
     field("k", integer().ge(1).le(50)).with_default(8),
     field("max_members", integer().ge(1).le(80)).with_default(14),
     field("retrieval_backend", text()).with_default("hybrid").describe("bm25|embed|llamacpp|hybrid"),
     field("model", text()).with_default("embeddinggemma-300M").describe("Embedding model/cache label for semantic backends"),
     field("include_retrieval", boolean()).with_default(true)},
    {.populate_by_name = true,
     .examples = ordered_json::array({{{"query", "Создай эскиз на XY и выдави квадрат 20x20 на 10 мм"},
                                       {"start", "IApplication"},
                                       {"k", 8},
                                       {"max_members", 14},
                                       {"retrieval_backend", "bm25"}}})}};

// code is the one field without a default, and no length limit is set on it here; ServiceOptions
// has a separate max_code_bytes.
const Record VERIFY_CODE_REQUEST{
    "VerifyCodeRequest",
    {field("language", text()).with_default("python").describe("Only python is currently supported"),
     field("code", text()).describe("Python source defining def run(app): ..."),
     field("backend", text()).with_default("auto").describe("Verifier backend hint. Only 'auto' is accepted for now."),
     field("include_csharp", boolean()).with_default(false)},
    {.examples = ordered_json::array({{{"language", "python"},
                                       {"backend", "auto"},
                                       {"code", "def run(app):\n    return app.TotallyFakeMember()\n"}}})}};

// Each declared field may be absent and unknown keys are let through, so results of differing
// shapes pass, even an empty object.
const Record RUNNER_RESULT{"RunnerResult",
                           {optional_text("status").describe("exec_error|check_error|fail|timeout|setup_error|pass|..."),
                            optional_text("exception_type"), optional_text("message"), optional_text("hresult"),
                            optional_text("traceback_tail"), optional_text("exec_error"), optional_text("check_error"),
                            field("value", any()).with_default(nullptr),
                            field("state_after", object().or_null()).with_default(nullptr)},
                           {.extra = ExtraKeys::allow}};

const Record RUNTIME_CLASSIFY_REQUEST{
    "RuntimeClassifyRequest",
    {field("runner_result", record(RUNNER_RESULT)), optional_text("task"), optional_text("code"),
     optional_text("context")},
    {.examples = ordered_json::array(
         {{{"runner_result",
            {{"status", "exec_error"},
             {"exception_type", "AttributeError"},
             {"message", "'NoneType' object has no attribute 'TopPart'"},
             {"traceback_tail", "AttributeError: 'NoneType' object has no attribute 'TopPart'"}}},
           {"task", "получи корневую деталь активного 3D документа"}}})}};

}  // namespace serve::api
