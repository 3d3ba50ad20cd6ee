/*
 * Runs two fixed demonstrations and writes their results as text. The first sends requests to the
 * service's app through an in-process client, one after another, and picks a few fields out of the
 * JSON answers. The second skips HTTP: it counts what the index holds, verifies a list of requests
 * against it and prints an aligned table with a closing tally. Both share the helpers that turn
 * JSON values into printable text.
 */
#include "serve/http/smoke.h"

#include "brevane/text/json_text.h"
#include "brevane/text/unicode.h"
#include "brevane/net/app/in_process_client.h"
#include "brevane/net/wire/url.h"
#include "brevane/text/py_literal.h"
#include "serve/index/verify.h"

#include <string>
#include <vector>

namespace serve::api {

namespace {

using brevane::net::ordered_json;

// How print() shows a value: texts as they are, anything else in literal notation.
std::string shown(const ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : brevane::text::py_literal(value);
}

// Null stands for an absent key, so an error answer without the field still prints as a line
// instead of throwing as at() would.
ordered_json field_or_none(const ordered_json& answer, const char* key) {
  auto it = answer.find(key);
  return it == answer.end() ? ordered_json(nullptr) : *it;
}

// `text` left-aligned in exactly `width` characters: padded with blanks, or cut.
std::string column(const std::string& text, std::size_t width) {
  // Counted in code points, since Cyrillic takes two bytes a letter in UTF-8: "деталь" is 6 wide,
  // not 12, and gets 4 blanks in a column of 10.
  const std::size_t length = brevane::text::code_point_length(text);
  if (length >= width) return brevane::text::slice(text, 0, width);
  return text + std::string(width - length, ' ');
}

std::string text_of(const ordered_json& record, const char* key) {
  auto it = record.find(key);
  // Gives empty text where field_or_none gives null, so a missing table cell is blank.
  if (it == record.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : brevane::text::py_literal(*it);
}

}  // namespace

void smoke_api(ContextService& service, std::ostream& out) {
  brevane::net::InProcessClient client(service.app());

  auto health = client.get("/healthz");
  out << "GET /healthz -> " << shown(health.json()) << "\n";

  auto manifest = client.get("/v1/manifest").json();
  // at() throws when a key is absent, so an answer without "served" ends the run here.
  out << "\nGET /v1/manifest served: " << shown(manifest.at("served")) << "\n";
  ordered_json libraries = ordered_json::array();
  for (const auto& lib : manifest.at("type_libs")) libraries.push_back(lib.at("library"));
  out << "type_libs: " << shown(libraries) << "\n";

  auto top_part = client.get("/v1/symbol/IZurazaDocument3D.TopPart");
  out << "\nGET /v1/symbol/IZurazaDocument3D.TopPart -> " << top_part.status << " "
      << shown(field_or_none(top_part.json(), "signature")) << "\n";
  auto extrude = client.get("/v1/symbol/IPart7.ExtrudeOperation");
  out << "GET /v1/symbol/IPart7.ExtrudeOperation -> " << extrude.status << " "
      << shown(field_or_none(extrude.json(), "reason")) << "\n";

  // Both ways of naming an entry are sent: a dotted symbol, and an enumeration with its member.
  const ordered_json symbols = ordered_json::array({
      {{"symbol", "IApplication.ActiveDocument"}},
      {{"symbol", "IZurazaDocument3D.TopPart"}},
      {{"enum", "ButtonTypeEnum"}, {"member", "ksCheckButton"}},
      {{"symbol", "IPart7.ExtrudeOperation"}},
      {{"symbol", "IApplication.MagicAutoBuild"}},
  });
  auto verified = client.post_json("/v1/verify", {{"symbols", symbols}}).json();
  out << "\nPOST /v1/verify summary: " << brevane::text::dumps(verified.at("summary")) << "\n";
  for (const auto& result : verified.at("results")) {
    out << "  " << (result.at("valid").get<bool>() ? "OK" : "XX") << " " << shown(result.at("symbol")) << "\n";
  }

  auto path = client.get("/v1/path?" + brevane::net::build_query({{"from", "IApplication"}, {"to", "IPart7"}}));
  out << "\nGET /v1/path IApplication->IPart7 -> " << path.status << " " << shown(field_or_none(path.json(), "text"))
      << "\n";

  auto search = client.get(
      "/v1/search?" + brevane::net::build_query({{"q", "active document"}, {"k", "3"}, {"backend", "bm25"}}));
  // Kept in a named object because the hits iterator points into it. An answer without hits prints
  // an empty list beside its status.
  const ordered_json search_answer = search.json();
  ordered_json hit_symbols = ordered_json::array();
  if (auto hits = search_answer.find("hits"); hits != search_answer.end()) {
    for (const auto& hit : *hits) hit_symbols.push_back(hit.at("symbol"));
  }
  out << "GET /v1/search -> " << search.status << " " << shown(hit_symbols) << "\n";

  auto context = client.post_json(
      "/v1/context",
      {{"query", "получи корневую деталь активного 3D документа"}, {"k", 3}, {"retrieval_backend", "bm25"}});
  out << "POST /v1/context -> " << context.status << " " << shown(field_or_none(context.json(), "summary")) << "\n";

  auto code = client.post_json("/v1/verify-code", {{"code", "def run(app):\n    return app.TotallyFakeMember()\n"}});
  const ordered_json code_answer = code.json();
  const ordered_json diagnostics = field_or_none(code_answer, "diagnostics");
  // diagnostics may be absent, null or empty, so its first element is read after the checks;
  // otherwise the line shows a null code.
  const ordered_json first = diagnostics.is_array() && !diagnostics.empty() ? field_or_none(diagnostics[0], "code")
                                                                             : ordered_json(nullptr);
  out << "POST /v1/verify-code fake member -> " << code.status << " ok= " << shown(field_or_none(code_answer, "ok"))
      << " diag= " << shown(first) << "\n";
  out.flush();
}

void smoke_verify(const serve::verify::Index& index, std::ostream& out) {
  std::size_t members = 0;
  // One key can hold several nodes, so the list sizes are added up instead of counting keys: lists
  // of 2 and 1 make 3 members.
  for (const auto& [key, nodes] : index.members()) members += nodes.size();
  std::size_t enum_values = 0;
  for (const auto& [name, values] : index.enums()) enum_values += values.size();
  out << "loaded graph: " << index.types().size() << " types, " << members << " members, " << enum_values
      << " enum values\n\n";

  // An entry names a symbol, an owner with member, or an enumeration with member; the fields it
  // leaves out keep their defaults.
  const std::vector<serve::verify::VerifyRequest> cases = {
      {.symbol = "IApplication"},
      {.symbol = "IApplication.ActiveDocument"},
      {.owner = "IPart7", .member = "TopPart"},
      {.symbol = "IZurazaDocument3D.TopPart"},
      {.member = "ksCheckButton", .enum_name = "ButtonTypeEnum"},
      {.symbol = "IPart7.ExtrudeOperation"},
      {.symbol = "IApplication.MagicAutoBuild"},
      {.symbol = "IFooBarNonexistent"},
      {.member = "ksTotallyFake", .enum_name = "ButtonTypeEnum"},
  };
  std::size_t valid = 0;
  for (const auto& record : serve::verify::verify_many(index, cases)) {
    const ordered_json r = record.to_json();
    if (record.valid) ++valid;
    // "IApplication" has 12 characters and gets 30 blanks, so "as=" starts at the same place on
    // each line; a longer symbol is cut at 42.
    std::string line = std::string(record.valid ? "OK " : "XX ") + column(text_of(r, "symbol"), 42) + "  as=" +
                       column(text_of(r, "matched_as"), 10);
    if (record.valid) {
      line += "  " + text_of(r, "signature");
    } else {
      line += "  reason=" + text_of(r, "reason");
      auto near = r.find("nearest_valid");
      if (near != r.end() && near->is_array() && !near->empty()) line += "  near=" + brevane::text::py_literal(*near);
    }
    out << line << "\n";
  }
  // The subtraction is unsigned, so it relies on verify_many giving no more valid records than
  // there are cases. With 5 of 9 valid the line reads "5/9 valid, 4 flagged as hallucinated".
  out << "\n" << valid << "/" << cases.size() << " valid, " << cases.size() - valid << " flagged as hallucinated\n";
  out.flush();
}

}  // namespace serve::api
