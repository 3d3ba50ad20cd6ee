/*
 * Walks the App's routes once, building one operation object per route and collecting on the side
 * the records it refers to. Bodies are written as links by record name, so the collected records
 * must be expanded under components/schemas at the end or the links would lead nowhere.
 * ordered_json keeps insertion order, so the order of the assignments is the order of the finished
 * document. The remaining helpers let a caller complete a description with servers, further
 * answers and further records.
 */
#include "brevane/net/app/openapi.h"

#include "brevane/text/ascii.h"

#include <algorithm>
#include <cctype>

namespace brevane::net {

namespace {

constexpr const char* SCHEMA_PREFIX = "#/components/schemas/";

// "/v1/gost/{gost_id:path}" -> "/v1/gost/{gost_id}".
std::string described_path(const std::string& tmpl) {
  std::string out = tmpl;
  // The five characters erased are ":path" without the closing brace, which has to stay. The
  // search then resumes at the same position.
  std::size_t pos = 0;
  while ((pos = out.find(":path}", pos)) != std::string::npos) out.erase(pos, 5);
  return out;
}

// Each underscore becomes a space and the character after it is capitalised: "list_models" gives
// "List Models". Other characters pass unchanged, so a header key such as "X-API-Key" keeps its
// spelling.
std::string summary_of(const std::string& name) {
  std::string out;
  bool start = true;
  for (char c : name) {
    if (c == '_') {
      out.push_back(' ');
      start = true;
    } else {
      // The cast matters because toupper is undefined for a negative char.
      out.push_back(start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
      start = false;
    }
  }
  return out;
}

ordered_json json_content(const Record* record, const ordered_json& example) {
  ordered_json media = ordered_json::object();
  // Without a record the schema is an empty object, which in JSON Schema accepts any value.
  media["schema"] = record != nullptr ? ordered_json{{"$ref", std::string(SCHEMA_PREFIX) + record->name()}}
                                      : ordered_json::object();
  if (!example.is_null()) media["example"] = example;
  return {{"application/json", std::move(media)}};
}

ordered_json parameter(const Param& p) {
  // Indexed by the numeric value of ParamLocation, so the two must keep the same order.
  static const char* const LOCATIONS[] = {"path", "query", "header"};
  ordered_json schema = p.field.type.schema(SCHEMA_PREFIX);
  std::string key = p.field.key();
  schema["title"] = summary_of(key);
  // Only an optional parameter states a default; for a required one the value would never apply.
  if (!p.field.required) schema["default"] = p.field.default_value;
  ordered_json out = ordered_json::object();
  out["name"] = key;
  out["in"] = LOCATIONS[static_cast<int>(p.location)];
  out["required"] = p.field.required;
  out["schema"] = std::move(schema);
  if (!p.field.description.empty()) out["description"] = p.field.description;
  return out;
}

}  // namespace

ordered_json openapi_description(const App& app) {
  ordered_json paths = ordered_json::object();
  std::vector<const Record*> records;
  auto note_record = [&](const Record* r) {
    // Records are compared by address and kept once, in the order first seen. Null is normal here,
    // for a route or an answer that names no record.
    if (r != nullptr && std::find(records.begin(), records.end(), r) == records.end()) records.push_back(r);
  };

  for (const RouteEntry* route : app.router().routes()) {
    const RouteSpec& spec = route->spec;
    ordered_json op = ordered_json::object();
    if (!spec.name.empty()) {
      op["summary"] = summary_of(spec.name);
      op["operationId"] = spec.name;
    }
    if (!spec.description.empty()) op["description"] = spec.description;
    if (!spec.params.empty()) {
      ordered_json params = ordered_json::array();
      for (const Param& p : spec.params) params.push_back(parameter(p));
      op["parameters"] = std::move(params);
    }
    if (spec.body != nullptr) {
      op["requestBody"] = {{"content", json_content(spec.body, nullptr)}, {"required", true}};
      note_record(spec.body);
    }
    ordered_json responses = ordered_json::object();
    // A route that documents only a 503 still gets a 200 entry, written first. One that documents
    // its own 200 keeps that entry instead.
    bool has_200 = std::any_of(spec.responses.begin(), spec.responses.end(),
                               [](const auto& entry) { return entry.first == 200; });
    if (!has_200) {
      responses["200"] = {{"description", "Successful Response"}, {"content", json_content(spec.response, nullptr)}};
    }
    for (const auto& [status, doc] : spec.responses) {
      // A documented 200 without a record falls back on the route's answer record. Any other
      // status without one gets the open schema, since the answer record describes success only.
      const Record* record = doc.record != nullptr ? doc.record : (status == 200 ? spec.response : nullptr);
      std::string description = !doc.description.empty() ? doc.description
                                : status == 200           ? std::string("Successful Response")
                                                          : std::string(reason_phrase(status));
      responses[std::to_string(status)] = {{"description", description}, {"content", json_content(record, doc.example)}};
      note_record(record);
    }
    op["responses"] = std::move(responses);
    // Needed when the 200 entry was filled in above, because that branch links to the record
    // without noting it. In other cases it may be a repeat, which note_record ignores.
    note_record(spec.response);
    // Indexing by path creates the entry or reuses it, so GET and POST on one path end up side by
    // side. OpenAPI wants the method keys in lower case.
    paths[described_path(route->path.text())][brevane::text::ascii_lower(route->method)] = std::move(op);
  }

  ordered_json doc = ordered_json::object();
  doc["openapi"] = "3.1.0";
  doc["info"] = {{"title", app.title()}, {"version", app.version()}};
  doc["paths"] = std::move(paths);
  // Creating the object here leaves "schemas" as {} when no route names a record; otherwise the
  // lookup in add_record_schemas would leave null.
  doc["components"] = {{"schemas", ordered_json::object()}};
  add_record_schemas(doc, records, SCHEMA_PREFIX);
  return doc;
}

ordered_json openapi_servers(const std::string& root_path) {
  const std::string url = root_path.empty() ? "/" : root_path;
  const std::string description =
      root_path.empty() ? "The origin that serves this description" : "The mount of this service on the origin that serves it";
  return ordered_json::array({{{"url", url}, {"description", description}}});
}

void add_response(ordered_json& responses, int status, const std::string& description, const std::string& schema_ref) {
  const std::string code = std::to_string(status);
  if (responses.contains(code)) return;
  responses[code] = {{"description", description},
                     {"content", {{"application/json", {{"schema", {{"$ref", schema_ref}}}}}}}};
}

void add_record_schemas(ordered_json& doc, const std::vector<const Record*>& records, const std::string& ref_prefix) {
  ordered_json& schemas = doc["components"]["schemas"];
  // The record name is both the key and the end of every link to it, so different records in one
  // description need different names.
  for (const Record* r : referenced_records(records)) schemas[r->name()] = r->schema(ref_prefix);
}

}  // namespace brevane::net
