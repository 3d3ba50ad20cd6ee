// Symbol verification: whether a type, member or enumeration value an agent
// means to use exists in the API index, as what it was matched, with its real
// signature and installed-build status; a wrong name gets a fixed reason and
// the nearest valid names instead of an error.
//
//   auto rec = verify_one(ix, {.symbol = "IApplication.MagicAutoBuild"});
//   rec.valid        // false
//   rec.reason       // "'IApplication' has no member 'MagicAutoBuild'"
//   rec.to_json()    // {"symbol": ..., "valid": false, "matched_as": "member", "reason": ..., "nearest_valid": [...]}
//
// Stateless: reads the immutable index only, so any number of threads may
// verify at once.
#pragma once

#include "serve/index/index.h"

#include <optional>
#include <string>
#include <vector>

namespace serve::verify {

// What to verify. A field counts as set when it is not empty.
struct VerifyRequest {
  std::string symbol{};     // "Type", "Type.Member", "Enum.Value" or a bare value name
  std::string owner{};      // the type, when given apart
  std::string member{};     // the member, or the value name together with enum_name
  std::string kind{};       // the member kind the caller expects; only affects kind_match
  std::string enum_name{};  // "enum": the enumeration, when the symbol is known to be a value
};

// The symbol verification record. Which fields are meaningful depends on the
// case (valid + matched_as); to_json() writes exactly that case's keys in
// their fixed order:
//   type found        symbol, valid, matched_as, signature, guid, source_typelib, build_status
//   member found      ..., kind, kind_match, signature, risk, source_typelib, build_status
//   enum value found  ..., enum, name, value, source_typelib, signature, build_status
//   not found         ..., reason, nearest_valid (absent for "empty symbol")
struct VerificationRecord {
  std::string symbol;
  bool valid = false;
  std::string matched_as;  // "type", "member", "enum_value" or "unknown"

  // Found symbols.
  std::string signature;
  kb::Json source_typelib;  // text or null
  std::string build_status;
  kb::Json guid;                 // type: text or null
  std::vector<kb::Json> kind;    // member: member_kind of each node (null when missing)
  bool kind_match = false;       // member
  kb::Json risk;                 // member: text or null, of the first node
  kb::Json enum_name, name, value;  // enum value: the node's fields as written

  // Symbols not found.
  std::string reason;
  std::optional<std::vector<std::string>> nearest_valid;

  kb::Json to_json() const;
};

// How many nearest names a failed verification suggests.
inline constexpr int NEAREST_VALID_COUNT = 5;

VerificationRecord verify_one(const Index& ix, const VerifyRequest& item);
std::vector<VerificationRecord> verify_many(const Index& ix, const std::vector<VerifyRequest>& items);

}  // namespace serve::verify
