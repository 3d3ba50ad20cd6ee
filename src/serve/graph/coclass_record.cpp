/*
 * Finds the first coclass record that a name fits, either as the coclass itself or as one of its
 * interfaces, and copies it into an ordered JSON object. The one-argument form runs the same
 * search over the cached records.
 */
#include "serve/graph/coclass_record.h"

#include "brevane/text/unicode.h"
#include "serve/graph/kb_lines.h"

#include <algorithm>

namespace serve::graph_search {

std::optional<nlohmann::ordered_json> coclass_record(const CoclassGroupRecords& records, std::string_view name) {
  const std::string needle = brevane::text::lower(name);
  if (needle.empty()) return std::nullopt;
  for (const auto& record : records) {
    // An absent coclass becomes "", which cannot equal the non-empty needle, so such a record is
    // found through its interfaces only.
    const std::string coclass = truthy(record.coclass) ? kb::plain_text(record.coclass) : std::string();
    const bool match = brevane::text::lower(coclass) == needle ||
                       std::any_of(record.interfaces.begin(), record.interfaces.end(),
                                   [&](const std::string& iface) { return brevane::text::lower(iface) == needle; });
    if (!match) continue;
    nlohmann::ordered_json out;
    out["coclass"] = coclass;
    out["library"] = record.library;
    out["interfaces"] = record.interfaces;
    return out;
  }
  return std::nullopt;
}

std::optional<nlohmann::ordered_json> coclass_record(std::string_view name) {
  return coclass_record(*load_cast_group_records(), name);
}

}  // namespace serve::graph_search
