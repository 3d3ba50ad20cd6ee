// Grounding lookups, GOST, call paths, retrieval search and the grounding
// context: one GET through the response cache each (context: one POST).
#include "brevane/client/client.h"

#include "brevane/net/wire/url.h"

namespace brevane::client {
namespace {

// Query values are texts, so switches travel as "1" or "0"; verify_file's form fields use "true"
// and "false" instead.
std::string switch_text(bool on) { return on ? "1" : "0"; }

// Each name placed in a URL path below goes through here; query values are handed over unencoded
// in a Query.
std::string segment(const std::string& name) { return net::percent_encode(name); }

// With strict on, a record whose `valid` is false fails the call with the
// service's feedback (or the fallback and the name) and the answer.
template <class Error, class Record>
Record checked(Record record, bool strict, const std::string& fallback, const std::string& name, const Json& answer) {
  // Without strict, an invalid record is returned like any other, and the caller has to look at
  // valid.
  if (strict && record.valid == false) {
    const bool has_feedback = record.feedback && !record.feedback->empty();
    // The error carries the decoded answer as its payload but no response, so status_code() is
    // empty while payload() still holds details such as suggestions. Without feedback, a strict
    // symbol("INope") fails with "symbol not found: INope".
    throw Error(has_feedback ? *record.feedback : fallback + name, std::nullopt, answer);
  }
  return record;
}

// An empty text counts as not given, so a caller cannot override a configured value with an empty
// one.
std::string pick(const Text& given, const std::string& configured) {
  return given && !given->empty() ? *given : configured;
}

// An absent and an empty filter both give no query at all, and so share one cache entry.
std::optional<Query> contains_query(const Text& contains) {
  if (!contains || contains->empty()) return std::nullopt;
  return Query{{"contains", *contains}};
}

}  // namespace

// doctor() and version_info() both call this, so what they report about the manifest can be as old
// as the cache allows.
ManifestResult Client::manifest() { return ManifestResult::from_raw(cached_get("/v1/manifest")); }

// Makes no request of its own beyond manifest(), and throws whatever that call throws.
VersionInfoResult Client::version_info() { return VersionInfoResult::from_manifest(sdk_version_, manifest()); }

// The one strict lookup that throws SymbolNotFound; the others throw its base BrevaneError. A
// caller that handles both must catch SymbolNotFound first.
SymbolResult Client::symbol(const std::string& name, bool strict) {
  const Json answer = cached_get("/v1/symbol/" + segment(name));
  return checked<SymbolNotFound>(SymbolResult::from_raw(answer), strict, "symbol not found: ", name, answer);
}

// An absent kind stays in the query as a parameter without a value, so the cache key holds null
// for it. That key differs from the one for an empty kind.
MembersResult Client::members_of(const std::string& owner, const Text& kind, bool include_via, bool strict) {
  const Json answer =
      cached_get("/v1/members/" + segment(owner), Query{{"kind", kind}, {"include_via", switch_text(include_via)}});
  return checked<BrevaneError>(MembersResult::from_raw(answer), strict, "type not found: ", owner, answer);
}

// The member travels as a query value, not as a path segment, so it is not passed through
// segment().
OwnersResult Client::owners_of_member(const std::string& member, bool exclude_collections, bool strict) {
  const Json answer =
      cached_get("/v1/owners", Query{{"member", member}, {"exclude_collections", switch_text(exclude_collections)}});
  return checked<BrevaneError>(OwnersResult::from_raw(answer), strict, "member owner not found: ", member, answer);
}

CoclassResult Client::coclass(const std::string& name, bool strict) {
  const Json answer = cached_get("/v1/coclass/" + segment(name));
  return checked<BrevaneError>(CoclassResult::from_raw(answer), strict, "coclass not found: ", name, answer);
}

// The filter is part of the cache key, so each filter text for the same enum is stored as its own
// entry.
EnumResult Client::enum_values(const std::string& name, const Text& contains, bool strict) {
  const Json answer = cached_get("/v1/enum/" + segment(name), contains_query(contains));
  return checked<BrevaneError>(EnumResult::from_raw(answer), strict, "enum not found: ", name, answer);
}

AppConstResult Client::app_const(const std::string& name, const Text& contains, bool strict) {
  const Json answer = cached_get("/v1/app_const/" + segment(name), contains_query(contains));
  return checked<BrevaneError>(AppConstResult::from_raw(answer), strict, "application constant not found: ", name,
                               answer);
}

// The GOST calls share SDKResult, and the second argument of from_raw tells which call the answer
// belongs to. They have no strict switch, so the record is returned without a check of valid.
SDKResult Client::gost(const std::string& gost_id) {
  return SDKResult::from_raw(cached_get("/v1/gost/" + segment(gost_id)), "gost");
}

SDKResult Client::gost_current(const std::string& gost_id) {
  return SDKResult::from_raw(cached_get("/v1/gost/current/" + segment(gost_id)), "gost_current");
}

// k is sent as it is, without a range check here.
SDKResult Client::gost_search(const std::string& query, std::int64_t k, bool current_only) {
  const Query params{{"q", query}, {"k", std::to_string(k)}, {"current_only", switch_text(current_only)}};
  return SDKResult::from_raw(cached_get("/v1/gost/search", params), "gost_search");
}

SDKResult Client::gost_refs(const std::string& gost_id, std::int64_t depth) {
  return SDKResult::from_raw(cached_get("/v1/gost/refs/" + segment(gost_id), Query{{"depth", std::to_string(depth)}}),
                             "gost_refs");
}

SDKResult Client::gost_text_search(const std::string& query, const Text& gost_id, std::int64_t k, bool current_only) {
  Query params{{"q", query}, {"k", std::to_string(k)}, {"current_only", switch_text(current_only)}};
  // Unlike kind in members_of, an absent or empty gost_id is left out of the query altogether,
  // which is why params is not const.
  if (gost_id && !gost_id->empty()) params.push_back({"gost_id", *gost_id});
  return SDKResult::from_raw(cached_get("/v1/gost/text-search", params), "gost_text_search");
}

SDKResult Client::gost_section(const std::string& gost_id, const std::string& heading, std::int64_t k,
                               bool current_only) {
  // The document is named in the path and the heading in the query, so the heading needs no
  // segment().
  const Query params{{"heading", heading}, {"k", std::to_string(k)}, {"current_only", switch_text(current_only)}};
  return SDKResult::from_raw(cached_get("/v1/gost/section/" + segment(gost_id), params), "gost_section");
}

SDKResult Client::gost_report() { return SDKResult::from_raw(cached_get("/v1/gost/report"), "gost_report"); }

// The target comes first in the arguments and the start second, the reverse of the query's order;
// two swapped texts would still compile. The query's own order does not affect the cache, since
// the key text is sorted.
PathResult Client::path(const std::string& to, const std::string& from_type, std::int64_t max_depth) {
  const Query params{{"from", from_type}, {"to", to}, {"max_depth", std::to_string(max_depth)}};
  return PathResult::from_raw(cached_get("/v1/path", params));
}

SearchResult Client::search(const std::string& query, const SearchOptions& options) {
  // Backend and model are resolved before the request, so the cache key holds the values in force.
  // After a change of the configured model, a search that relies on it gets a new key instead of
  // the old model's answer.
  const Query params{{"q", query},
                     {"k", std::to_string(options.k)},
                     {"backend", pick(options.backend, config_->retrieval_backend)},
                     {"model", pick(options.model, config_->embedding_model)},
                     {"verify", switch_text(options.verify)},
                     {"with_signatures", switch_text(options.with_signatures)},
                     {"invalid_policy", options.invalid_policy}};
  return SearchResult::from_raw(cached_get("/v1/search", params));
}

// A POST goes straight to the transport, so each call reaches the service and nothing is stored.
// The options go into the body as JSON values, not as the "1" and "0" texts of the queries.
ContextResult Client::context(const std::string& task, const ContextOptions& options) {
  const Json body = {{"task", task},
                     {"start", options.start},
                     {"k", options.k},
                     {"max_members", options.max_members},
                     {"retrieval_backend", pick(options.retrieval_backend, config_->retrieval_backend)},
                     {"model", pick(options.model, config_->embedding_model)},
                     {"include_retrieval", options.include_retrieval}};
  return ContextResult::from_raw(transport_->request("POST", "hosted", "/v1/context", {.json = body}));
}

}  // namespace brevane::client
