// The API surface of one installed type library: a record for every type,
// interface member and enumeration value it declares, keyed by name
// ("IRotated.Angle"), for the knowledge base's drift check.
//
//   auto records = extract_surface(brevane::typelib::load_typelib(bin / "kAPI7.tlb"));
//   records[0].key   // "ButtonTypeEnum"; kind "type", source_typelib "ZurazaAPI7"
//
// Records come in type index order, repeated keys included (the get and put
// functions of one property give one key twice). Pure; safe from any thread.
#pragma once

#include "brevane/typelib/typelib.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace scripts::extract_build_surface {

struct SurfaceRecord {
  std::string key;
  std::string kind;  // "type", "member" or "enum_value"
  std::string source_typelib;

  nlohmann::ordered_json to_json() const;
};

std::vector<SurfaceRecord> extract_surface(const brevane::typelib::TypeLibrary& lib);

// The records whose key no earlier record has (exact, case-sensitive), in order.
std::vector<SurfaceRecord> first_of_each_key(const std::vector<SurfaceRecord>& records);

// Per-kind counts in the order each kind first occurs.
nlohmann::ordered_json kind_counts(const std::vector<SurfaceRecord>& records);

// The counts as the console shows them: {'type': 2, 'member': 15}.
std::string console_counts(const nlohmann::ordered_json& counts);

}  // namespace scripts::extract_build_surface
