// Records of the context service's lookups: symbol verification, the members
// of an interface, the owners of a member, a coclass, an enumeration and an
// application-constant group. Each from_raw fixes the status, copies the
// payload's fields and writes a compact listing as feedback; the status
// argument is accepted and not used.
//
//   auto symbol = SymbolResult::from_raw(payload);
//   // status "valid", feedback "IZurazaDocument3D.TopPart: <signature>: build_status=build_confirmed"
//   auto members = MembersResult::from_raw(payload);  // "IPart7: 14 members\n  - ..."
//
// Plain values; see result.h for the shared rules.
#pragma once

#include "brevane/records/result.h"

namespace brevane::records {

// GET /v1/symbol/{name}; status "valid" or "invalid".
class SymbolResult : public SDKResult {
 public:
  explicit SymbolResult(ResultFields fields) : SDKResult(std::move(fields), "SymbolResult") {}
  static SymbolResult from_raw(const Json& raw, Text status = std::nullopt);

  Json valid = nullptr;
  Text symbol;
  Text owner;
  Text member;
  Text signature;
  Json value = nullptr;  // an enumeration value's number, unchanged
  Text source_typelib;
  Text build_status;
  JsonList suggestions;

 protected:
  std::vector<PrintedField> own_fields() const override;
};

// GET /v1/members/{owner}; status "members".
class MembersResult : public SDKResult {
 public:
  explicit MembersResult(ResultFields fields) : SDKResult(std::move(fields), "MembersResult") {}
  static MembersResult from_raw(const Json& raw, Text status = std::nullopt);

  Text owner;
  JsonList members;
  std::int64_t count = 0;
  Text source_typelib;
  Json valid = nullptr;
  JsonList suggestions;

 protected:
  std::vector<PrintedField> own_fields() const override;
};

// GET /v1/owners; status "owners".
class OwnersResult : public SDKResult {
 public:
  explicit OwnersResult(ResultFields fields) : SDKResult(std::move(fields), "OwnersResult") {}
  static OwnersResult from_raw(const Json& raw, Text status = std::nullopt);

  Text member;
  JsonList owners;
  std::int64_t count = 0;
  Json valid = nullptr;
  JsonList suggestions;

 protected:
  std::vector<PrintedField> own_fields() const override;
};

// GET /v1/coclass/{name}; status "coclass".
class CoclassResult : public SDKResult {
 public:
  explicit CoclassResult(ResultFields fields) : SDKResult(std::move(fields), "CoclassResult") {}
  static CoclassResult from_raw(const Json& raw, Text status = std::nullopt);

  Text coclass;
  Text library;
  JsonList interfaces;
  Json valid = nullptr;
  JsonList suggestions;

 protected:
  std::vector<PrintedField> own_fields() const override;
};

// GET /v1/enum/{name}; status "enum".
class EnumResult : public SDKResult {
 public:
  explicit EnumResult(ResultFields fields) : SDKResult(std::move(fields), "EnumResult") {}
  static EnumResult from_raw(const Json& raw, Text status = std::nullopt);

  Text enum_name;  // the payload's "enum"
  JsonList values;
  std::int64_t count = 0;
  Text source_typelib;
  Json valid = nullptr;
  JsonList suggestions;

 protected:
  std::vector<PrintedField> own_fields() const override;
};

// GET /v1/app_const/{name}; status "app_const".
class AppConstResult : public SDKResult {
 public:
  explicit AppConstResult(ResultFields fields) : SDKResult(std::move(fields), "AppConstResult") {}
  static AppConstResult from_raw(const Json& raw, Text status = std::nullopt);

  Text name;
  JsonList values;
  std::int64_t count = 0;
  Json valid = nullptr;
  JsonList suggestions;
  Text source;
  Text version_info;

 protected:
  std::vector<PrintedField> own_fields() const override;
};

}  // namespace brevane::records
