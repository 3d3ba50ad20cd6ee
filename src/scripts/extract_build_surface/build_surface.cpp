/*
 * Flattens a loaded type library into a list of named records and supplies the helpers that reduce
 * and count such a list. extract_surface keeps repeated keys; a caller that wants one record for
 * each key passes the list through first_of_each_key, and kind_counts accepts the list before or
 * after that step. console_counts expects the object that kind_counts returns, with integer
 * values.
 */
#include "scripts/extract_build_surface/build_surface.h"

#include <set>

namespace scripts::extract_build_surface {

namespace tl = brevane::typelib;

namespace {

// Checked against type names and member names alike. A type named here is dropped together with
// its members.
const std::set<std::string> TRIVIAL = {"IUnknown", "IDispatch", "IEnumVARIANT"};

// The function's own name: the first of its names once empty ones are removed.
std::string member_name(const tl::Function& function) {
  for (const std::string& name : function.names) {
    if (!name.empty()) return name;
  }
  return "";
}

}  // namespace

nlohmann::ordered_json SurfaceRecord::to_json() const {
  nlohmann::ordered_json out;
  out["key"] = key;
  out["kind"] = kind;
  out["source_typelib"] = source_typelib;
  return out;
}

std::vector<SurfaceRecord> extract_surface(const tl::TypeLibrary& lib) {
  std::vector<SurfaceRecord> records;
  for (const tl::TypeInfo& type : lib.types) {
    if (type.name.empty() || TRIVIAL.contains(type.name)) continue;
    // A type of any kind gets this record, ahead of those of its members; a coclass adds nothing
    // more. An interface IRotated with a get and a put function for Angle gives three records:
    // "IRotated" and twice "IRotated.Angle".
    records.push_back({type.name, "type", lib.name});
    if (type.kind == tl::TypeKind::enumeration) {
      for (const tl::Variable& value : type.variables) {
        if (!value.name.empty()) records.push_back({type.name + "." + value.name, "enum_value", lib.name});
      }
    } else if (type.kind == tl::TypeKind::interface || type.kind == tl::TypeKind::dispatch) {
      for (const tl::Function& function : type.functions) {
        const std::string name = member_name(function);
        if (!name.empty() && !TRIVIAL.contains(name)) records.push_back({type.name + "." + name, "member", lib.name});
      }
    }
  }
  return records;
}

std::vector<SurfaceRecord> first_of_each_key(const std::vector<SurfaceRecord>& records) {
  std::set<std::string> seen;
  std::vector<SurfaceRecord> kept;
  for (const SurfaceRecord& record : records) {
    // Only the key is compared, so a later record is dropped even when its kind or source library
    // differs.
    if (seen.insert(record.key).second) kept.push_back(record);
  }
  return kept;
}

nlohmann::ordered_json kind_counts(const std::vector<SurfaceRecord>& records) {
  // Starts as an object because value() throws on a null JSON value, and so that an empty list
  // gives {} and not null.
  nlohmann::ordered_json counts = nlohmann::ordered_json::object();
  for (const SurfaceRecord& record : records) {
    // value() supplies 0 for a kind not seen yet, and the assignment then appends that kind at the
    // end.
    counts[record.kind] = counts.value(record.kind, 0) + 1;
  }
  return counts;
}

std::string console_counts(const nlohmann::ordered_json& counts) {
  std::string text = "{";
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    if (it != counts.begin()) text += ", ";
    text += "'" + it.key() + "': " + std::to_string(it.value().get<long long>());
  }
  return text + "}";
}

}  // namespace scripts::extract_build_surface
