// Request-target parsing and percent-encoding, shared by the server, the
// in-process client and the HTTP client so that every path sees one decoding.
//
//   split_target("/v1/gost/%D0%93?q=a+b&k=3")
//     -> path "/v1/gost/Г", query {{"q", "a b"}, {"k", "3"}}
//
// Decoded texts that are not valid UTF-8 have each bad byte replaced by
// U+FFFD. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevane::net {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct Target {
  std::string path;          // percent-decoded, without the query
  std::string query_string;  // as received, without the "?"
  QueryParams query;         // decoded pairs in order, blank values kept
  std::string authority;     // of an absolute-form target, as written; else empty
};

// Splits a request target (origin form "/path?query"; an absolute-form
// "http://host/path" has its authority split off into `authority`).
Target split_target(std::string_view target);

// %XX sequences decoded (malformed ones kept as written); with
// `plus_as_space`, "+" becomes a blank as in form-encoded query strings.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// Query string "a=1&b=&c" -> {{"a","1"},{"b",""},{"c",""}}; empty pieces are skipped.
QueryParams parse_query(std::string_view query_string);

// Every byte outside A-Z a-z 0-9 "-._~" and `keep` written as %XX.
std::string percent_encode(std::string_view text, std::string_view keep = "");

// "a=1&b=x%20y" from pairs, each part percent-encoded.
std::string build_query(const QueryParams& params);

}  // namespace brevane::net
