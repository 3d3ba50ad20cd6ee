// Records of grounding and verification: a call path between interfaces, a
// natural-language search, the grounding context block, and the static check
// of an agent script. The status argument of each from_raw is accepted and
// not used.
//
//   auto path = PathResult::from_raw(payload);      // status "found" / "not_found"
//   auto verify = VerifyResult::from_raw(payload);  // status "verified" / "unverified"
//   if (verify.static_ok != true) ...
//
// Plain values; see result.h for the shared rules.
#pragma once

#include "brevane/records/result.h"

namespace brevane::records {

// GET /v1/path.
class PathResult : public SDKResult {
 public:
  explicit PathResult(ResultFields fields) : SDKResult(std::move(fields), "PathResult") {}
  static PathResult from_raw(const Json& raw, Text status = std::nullopt);

  Text from_type;
  Text to;
  Json found = nullptr;  // as the payload gives it
  JsonList steps;
  std::string text;

 protected:
  std::vector<PrintedField> own_fields() const override;
};

// GET /v1/search; status "search", one feedback line per hit.
class SearchResult : public SDKResult {
 public:
  explicit SearchResult(ResultFields fields) : SDKResult(std::move(fields), "SearchResult") {}
  static SearchResult from_raw(const Json& raw, Text status = std::nullopt);

  std::string query;
  Text backend;
  Text model;
  JsonList hits;
  Json summary = Json::object();

 protected:
  std::vector<PrintedField> own_fields() const override;
};

// POST /v1/context; status "context".
class ContextResult : public SDKResult {
 public:
  explicit ContextResult(ResultFields fields) : SDKResult(std::move(fields), "ContextResult") {}
  static ContextResult from_raw(const Json& raw, Text status = std::nullopt);

  std::string context;
  JsonList hits;  // of the nested retrieval map
  JsonList paths;
  JsonList paths_structured;
  JsonList recipes;
  Text primary_type;
  JsonList related_enums;
  Text retrieval_backend;
  Text retrieval_model;

 protected:
  std::vector<PrintedField> own_fields() const override;
};

// The one line that says a verification answer was not type-checked by the
// C# compiler, and why (a construct the translation does not cover, no
// usable compiler); nullopt when it was, or the answer says nothing of it.
Text structural_check_note(const Json& raw);

// POST /v1/verify-code; the feedback starts with structural_check_note.
class VerifyResult : public SDKResult {
 public:
  explicit VerifyResult(ResultFields fields) : SDKResult(std::move(fields), "VerifyResult") {}
  static VerifyResult from_raw(const Json& raw, Text status = std::nullopt);

  Json static_ok = nullptr;  // the payload's passed, else its ok
  JsonList diagnostics;
  JsonList errors;  // the payload's hard_diagnostics
  JsonList warnings;
  Json compiler = Json::object();
  Text compiler_backend;
  Json compiler_available = nullptr;
  Text csharp;

 protected:
  std::vector<PrintedField> own_fields() const override;
};

}  // namespace brevane::records
