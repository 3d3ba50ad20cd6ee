/*
 * Turns decoded answers of the grounding and verification calls into value records. In each
 * from_raw a feedback text and a status are settled first and handed to payload_fields, whose
 * result constructs the record; the typed members are then filled from the same payload.
 * own_fields goes the other way and lists those members under their printed names. VerifyResult
 * also puts the line from structural_check_note ahead of its feedback, so a check that did not run
 * is announced before the rest.
 */
#include "brevane/records/grounding_records.h"

#include "brevane/text/join.h"

namespace brevane::records {
namespace {

// Falsy values become an empty string here because text_form would write a null as "None".
std::string text_or_empty(const Json& value) { return truthy(value) ? text_form(value) : ""; }

}  // namespace

PathResult PathResult::from_raw(const Json& raw, Text) {
  PathResult record(
      payload_fields(raw, truthy(value_at(raw, "found")) ? "found" : "not_found", first_truthy_or_error(raw, raw, {"text"})));
  // The payload's "from" is stored and printed as from_type.
  record.from_type = optional_text(value_at(raw, "from"));
  record.to = optional_text(value_at(raw, "to"));
  // Kept as raw JSON, while the status above has already reduced it to its truthiness.
  record.found = value_at(raw, "found");
  record.steps = list_of(value_at(raw, "steps"));
  record.text = text_or_empty(value_at(raw, "text"));
  return record;
}

std::vector<PrintedField> PathResult::own_fields() const {
  return {printed("from_type", from_type), printed("to", to), printed("found", found), printed("steps", steps),
          printed("text", Text(text))};
}

SearchResult SearchResult::from_raw(const Json& raw, Text) {
  JsonList hits = list_of(value_at(raw, "hits"));
  Text feedback;
  // Without hits there is nothing to list, so the feedback comes from the payload's error instead.
  if (hits.empty()) {
    feedback = feedback_from_error(raw);
  } else {
    std::vector<std::string> lines;
    for (const auto& hit : hits) {
      // A hit with kind "enum", symbol "A" and text "first" becomes "[enum] A: first".
      lines.push_back("[" + text_form(value_at(hit, "kind")) + "] " + text_form(value_at(hit, "symbol")) + ": " +
                      text_form(value_at(hit, "text")));
    }
    feedback = text::join(lines, "\n");
  }
  SearchResult record(payload_fields(raw, "search", std::move(feedback)));
  record.query = text_or_empty(value_at(raw, "query"));
  record.backend = optional_text(value_at(raw, "backend"));
  record.model = optional_text(value_at(raw, "model"));
  // Moved only now, since the loop above still reads the hits to build the feedback.
  record.hits = std::move(hits);
  record.summary = map_or_empty(value_at(raw, "summary"));
  return record;
}

std::vector<PrintedField> SearchResult::own_fields() const {
  return {printed("query", Text(query)), printed("backend", backend), printed("model", model),
          printed("hits", hits), printed("summary", summary)};
}

ContextResult ContextResult::from_raw(const Json& raw, Text) {
  const Json retrieval = map_or_empty(value_at(raw, "retrieval"));
  const Json summary = map_or_empty(value_at(raw, "summary"));
  const std::string context = text_or_empty(value_at(raw, "context"));
  // The payload's own feedback wins over the context block; record.context keeps the block either
  // way.
  std::string feedback = truthy(value_at(raw, "feedback")) ? text_form(value_at(raw, "feedback")) : context;
  // The summary is added in printed form: {"n": 3} appends a blank line and "summary: {'n': 3}".
  if (!summary.empty()) feedback += "\n\nsummary: " + printed_form(summary);
  ContextResult record(payload_fields(raw, "context", std::move(feedback)));
  record.context = context;
  // Hits, backend and model sit inside the nested retrieval map, unlike the other members, which
  // are read from the top level.
  record.hits = list_of(value_at(retrieval, "hits"));
  record.paths = list_of(value_at(raw, "paths"));
  record.paths_structured = list_of(value_at(raw, "paths_structured"));
  record.recipes = list_of(value_at(raw, "recipes"));
  record.primary_type = optional_text(value_at(raw, "primary_type"));
  record.related_enums = list_of(value_at(raw, "related_enums"));
  record.retrieval_backend = optional_text(value_at(retrieval, "backend"));
  record.retrieval_model = optional_text(value_at(retrieval, "model"));
  return record;
}

std::vector<PrintedField> ContextResult::own_fields() const {
  return {printed("context", Text(context)),
          printed("hits", hits),
          printed("paths", paths),
          printed("paths_structured", paths_structured),
          printed("recipes", recipes),
          printed("primary_type", primary_type),
          printed("related_enums", related_enums),
          printed("retrieval_backend", retrieval_backend),
          printed("retrieval_model", retrieval_model)};
}

Text structural_check_note(const Json& raw) {
  const Json& verified = value_at(raw, "verified");
  // Only a JSON false continues. True, or a value that is not a boolean, gives no note.
  if (!verified.is_boolean() || verified.get<bool>()) return std::nullopt;
  std::string why;
  // A translated script's left-out parts explain nothing about a check that did not run.
  if (value_at(raw, "transpiled") != true) {
    for (const Json& d : list_of(value_at(raw, "diagnostics"))) {
      // The loop does not stop at a match, so the last skipped-translation message is kept; an
      // empty one leaves why empty for the reasons below.
      if (value_at(d, "code") == "TRANSPILE_SKIPPED") why = text_or_empty(value_at(d, "message"));
    }
  }
  const Json compiler = map_or_empty(value_at(raw, "compiler"));
  // The compiler is blamed only when no translation message was found and available is exactly
  // false. With message "not found" the note reads "Structural check did not run: no usable C#
  // compiler (not found)."
  if (why.empty() && value_at(compiler, "available") == false) {
    why = "no usable C# compiler (" + text_or_empty(value_at(compiler, "message")) + ")";
  }
  if (why.empty()) why = "the script was not translated to C#";
  return "Structural check did not run: " + why + ".";
}

VerifyResult VerifyResult::from_raw(const Json& raw, Text) {
  const Json compiler = map_or_empty(value_at(raw, "compiler"));
  Text feedback = first_truthy_or_error(raw, raw, {"feedback"});
  // The note goes on its own line before existing feedback, or stands alone when there is none.
  if (const Text note = structural_check_note(raw)) feedback = feedback ? *note + "\n" + *feedback : *note;
  VerifyResult record(payload_fields(raw, truthy(value_at(raw, "verified")) ? "verified" : "unverified",
                                  std::move(feedback)));
  // Presence decides, not truth: with passed false and ok true, static_ok is false.
  const bool has_passed = raw.is_object() && raw.contains("passed");
  record.static_ok = has_passed ? value_at(raw, "passed") : value_at(raw, "ok");
  record.diagnostics = list_of(value_at(raw, "diagnostics"));
  record.errors = list_of(value_at(raw, "hard_diagnostics"));
  record.warnings = list_of(value_at(raw, "warnings"));
  record.compiler = compiler;
  record.compiler_backend = optional_text(value_at(compiler, "backend"));
  // Stays JSON so that a null remains distinct from false.
  record.compiler_available = value_at(compiler, "available");
  record.csharp = optional_text(value_at(raw, "csharp"));
  return record;
}

std::vector<PrintedField> VerifyResult::own_fields() const {
  return {printed("static_ok", static_ok),
          printed("diagnostics", diagnostics),
          printed("errors", errors),
          printed("warnings", warnings),
          printed("compiler", compiler),
          printed("compiler_backend", compiler_backend),
          printed("compiler_available", compiler_available),
          printed("csharp", csharp)};
}

}  // namespace brevane::records
