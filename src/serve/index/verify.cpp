/*
 * Resolves a requested name against the index and reports the outcome as a record, never as a bare
 * failure code. verify_one settles which owner, member or enumeration is meant, tries the lookups
 * in a fixed order and hands the first hit to the result builder for that case; when all miss,
 * not_found supplies a reason and suggestions. The matched_as text set by the builder later
 * decides which keys to_json writes, so the two must agree on its values. verify_many applies the
 * same steps to a list.
 */
#include "serve/index/verify.h"

#include "brevane/text/unicode.h"
#include "serve/index/signature.h"

namespace serve::verify {
namespace {

// The symbol shown for a request without one.
std::string _join(const std::string& owner, const std::string& member, const std::string& enum_name) {
  // The enumeration takes precedence over the owner as prefix. Without a member the text is just
  // the owner, which may be empty.
  if (!enum_name.empty() && !member.empty()) return enum_name + "." + member;
  if (!owner.empty() && !member.empty()) return owner + "." + member;
  return owner;
}

VerificationRecord base_record(const std::string& symbol, bool valid, std::string matched_as) {
  VerificationRecord record;
  record.symbol = symbol;
  record.valid = valid;
  record.matched_as = std::move(matched_as);
  return record;
}

// Passing `nearest` always sets the optional, even for an empty list, so to_json writes
// "nearest_valid": [] when there is nothing to suggest.
VerificationRecord not_found(const std::string& symbol, std::string matched_as, std::string reason,
                             std::vector<std::string> nearest) {
  auto record = base_record(symbol, false, std::move(matched_as));
  record.reason = std::move(reason);
  record.nearest_valid = std::move(nearest);
  return record;
}

// A null field becomes empty text here and does not reach plain_text, which matters because these
// texts serve as lookup keys and suggestions.
std::string node_text(const Node& node, std::string_view key) {
  const kb::Json& value = kb::field(node, key);
  return value.is_null() ? std::string() : kb::plain_text(value);
}

// For an enum ksUpdateEnum with ksFull as 0 the signature reads "ksUpdateEnum.ksFull = 0". The
// build status is looked up by the names stored in the node, not by the spelling in the request.
VerificationRecord _enum_value_result(const Index& ix, const Node& node, const std::string& symbol) {
  auto record = base_record(symbol, true, "enum_value");
  record.enum_name = kb::field(node, "enum");
  record.name = kb::field(node, "name");
  record.value = kb::field(node, "value");
  record.source_typelib = kb::field(node, "source_typelib");
  record.signature = kb::plain_text(record.enum_name) + "." + kb::plain_text(record.name) + " = " +
                     kb::plain_text(record.value);
  record.build_status = ix.build_status_for("enum_value", {node_text(node, "enum"), node_text(node, "name")});
  return record;
}

// `nodes` must not be empty, because risk and source_typelib come from its first element;
// verify_one checks this before calling. kind_match is true when no kind was requested or when at
// least one node has exactly that kind. A mismatch leaves the record valid.
VerificationRecord member_result(const Index& ix, const std::vector<Node>& nodes, const std::string& symbol,
                                 const VerifyRequest& request, const std::string& owner,
                                 const std::string& member) {
  auto record = base_record(symbol, true, "member");
  record.kind_match = request.kind.empty();
  for (const auto& node : nodes) {
    const kb::Json& kind = kb::field(node, "member_kind");
    record.kind.push_back(kind);
    if (kind.is_string() && kind.get_ref<const std::string&>() == request.kind) record.kind_match = true;
  }
  // No enum map is passed, so these signatures carry no enum hints.
  record.signature = member_signatures(nodes);
  record.risk = kb::field(nodes.front(), "risk");
  record.source_typelib = kb::field(nodes.front(), "source_typelib");
  record.build_status = ix.build_status_for("member", {owner, member});
  return record;
}

VerificationRecord type_result(const Index& ix, const Node& node, const std::string& symbol,
                               const std::string& owner) {
  auto record = base_record(symbol, true, "type");
  record.signature = kb::plain_text(kb::field(node, "name")) + " [" + kb::plain_text(kb::field(node, "typekind")) +
                     "] from " + kb::plain_text(kb::field(node, "source_typelib"));
  record.guid = kb::field(node, "guid");
  record.source_typelib = kb::field(node, "source_typelib");
  record.build_status = ix.build_status_for("type", {owner});
  return record;
}

// The first values of an enumeration, as the knowledge base writes their names.
std::vector<std::string> first_values(const Index& ix, const std::string& enum_name) {
  std::vector<std::string> names;
  const EnumValues* values = ix.enums().find(brevane::text::lower(enum_name));
  if (!values) return names;
  for (const auto& [key, node] : *values) {
    // Stops at the suggestion limit in the map's own order; these are the leading values, not the
    // ones most similar to the requested name.
    if (names.size() == static_cast<std::size_t>(NEAREST_VALID_COUNT)) break;
    names.push_back(node_text(node, "name"));
  }
  return names;
}

}  // namespace

// Tries the most specific reading first: a value of a named enumeration, then owner plus member,
// then a lone name. Each of these branches returns, so a miss in one is not retried in a later
// one.
VerificationRecord verify_one(const Index& ix, const VerifyRequest& item) {
  const std::string symbol = brevane::text::strip(item.symbol);
  std::string owner = item.owner;
  std::string member = item.member;
  const std::string& enum_name = item.enum_name;
  const std::string shown = symbol.empty() ? _join(item.owner, item.member, item.enum_name) : symbol;

  // The symbol is split only when it is the sole field set, since explicit fields take precedence.
  // The cut is at the last dot: "A.B.C" gives owner "A.B" and member "C". Without a dot the whole
  // symbol becomes the owner.
  if (!symbol.empty() && owner.empty() && member.empty() && enum_name.empty()) {
    const auto dot = symbol.rfind('.');
    if (dot == std::string::npos) {
      owner = symbol;
    } else {
      owner = symbol.substr(0, dot);
      member = symbol.substr(dot + 1);
    }
  }

  if (!enum_name.empty()) {
    // The value name may come in either field: `member` wins, and the stripped symbol is used when
    // `member` is empty.
    const std::string value_name = !member.empty() ? member : symbol;
    if (const Node* node = ix.enum_value_node(value_name, enum_name)) return _enum_value_result(ix, *node, shown);
    return not_found(shown, "enum_value", "enum value not found in " + enum_name, first_values(ix, enum_name));
  }

  if (!owner.empty() && !member.empty()) {
    const auto& nodes = ix.member_nodes(owner, member);
    if (!nodes.empty()) return member_result(ix, nodes, shown, item, owner, member);
    // "Type.Member" and "Enum.Value" look alike, so the owner is tried as an enumeration once no
    // member matches. A real member therefore wins over a value of the same name.
    if (const Node* node = ix.enum_value_node(member, owner)) return _enum_value_result(ix, *node, shown);
    // An unknown owner gets type suggestions, because members can only be suggested for a type
    // that exists.
    if (!ix.type_node(owner))
      return not_found(shown, "member", "owner type '" + owner + "' does not exist",
                       ix.nearest_types(owner, NEAREST_VALID_COUNT));
    return not_found(shown, "member", "'" + owner + "' has no member '" + member + "'",
                     ix.nearest_members(owner, member, NEAREST_VALID_COUNT));
  }

  if (!owner.empty()) {
    // A type wins over an enumeration value with the same bare name.
    if (const Node* node = ix.type_node(owner)) return type_result(ix, *node, shown, owner);
    if (const Node* node = ix.enum_value_node(owner)) return _enum_value_result(ix, *node, shown);
    return not_found(shown, "unknown", "no type or enum value named '" + owner + "'",
                     ix.nearest_types(owner, NEAREST_VALID_COUNT));
  }

  // nearest_valid stays unset here, unlike in not_found, so to_json omits the key altogether.
  auto record = base_record(shown, false, "unknown");
  record.reason = "empty symbol";
  return record;
}

// Gives one record per request in the same order, so callers can pair them by position. A name
// that is not found yields an invalid record and does not stop the rest.
std::vector<VerificationRecord> verify_many(const Index& ix, const std::vector<VerifyRequest>& items) {
  std::vector<VerificationRecord> records;
  records.reserve(items.size());
  for (const auto& item : items) records.push_back(verify_one(ix, item));
  return records;
}

// A record that is not valid returns early with only its reason and suggestions, and has no
// build_status. For valid ones the final else stands for "enum_value", so a new matched_as value
// needs its own branch before it.
kb::Json VerificationRecord::to_json() const {
  kb::Json out = kb::Json::object();
  out["symbol"] = symbol;
  out["valid"] = valid;
  out["matched_as"] = matched_as;
  if (!valid) {
    out["reason"] = reason;
    if (nearest_valid) out["nearest_valid"] = *nearest_valid;
    return out;
  }
  if (matched_as == "type") {
    out["signature"] = signature;
    out["guid"] = guid;
    out["source_typelib"] = source_typelib;
  } else if (matched_as == "member") {
    out["kind"] = kb::Json(kind);
    out["kind_match"] = kind_match;
    out["signature"] = signature;
    out["risk"] = risk;
    out["source_typelib"] = source_typelib;
  } else {
    out["enum"] = enum_name;
    out["name"] = name;
    out["value"] = value;
    out["source_typelib"] = source_typelib;
    out["signature"] = signature;
  }
  out["build_status"] = build_status;
  return out;
}

}  // namespace serve::verify
