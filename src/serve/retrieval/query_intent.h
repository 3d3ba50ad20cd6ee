// Query understanding from fixed word tables: the task's intent, the
// semantic owner classes a task names and an owner type belongs to, and the
// weighted query variants that the hybrid backend sends to BM25.
//
//   task_intent("Создай эскиз")            -> "create"
//   _owner_class_of("IZurazaDocument3D")   -> "part"
//   _query_owner_classes("деталь и чертеж") -> {"drawing", "part"}
//   _query_variants("mass")  -> ("mass", 1.0), ("mass API owner part", 0.82), (..., 0.76)
//
// Pure functions. The two owner-class functions keep process-wide LRU caches
// (2048 owners, 512 tasks), each under its own lock; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace serve::semantic_search {

// "create", "modify", "read" or "query" (the default), by whole tokens.
std::string task_intent(std::string_view query);

// The class of an owner type name by the first matching needle; empty when
// none matches.
std::string _owner_class_of(std::string_view owner);

// Classes whose query words occur among the task's tokens, ascending.
using OwnerClasses = std::set<std::string>;
OwnerClasses _query_owner_classes(std::string_view query);

struct QueryVariant {
  std::string text;
  double weight = 1.0;
  bool operator==(const QueryVariant&) const = default;
};

// The deduplicated variants (white space normalised) in production order, at
// most `max_variants` (absent or 0: ZURAZA_MULTI_QUERY_MAX, default 3);
// never empty.
std::vector<QueryVariant> _query_variants(std::string_view text, std::optional<std::int64_t> max_variants = std::nullopt);

}  // namespace serve::semantic_search
