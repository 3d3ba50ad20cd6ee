// The compact record of one knowledge-base node: the fields that readers of
// the API index use, each a handle into a value pool shared by all records of
// one index, so a text or value that many nodes repeat (kinds, owners, type
// references, risks, library names) is kept once.
//
//   const NodeRecord& node = *ix.type_node("iapplication");
//   kb::text_field(node, "name")          // "IApplication"
//   kb::field(node, "return_type")        // the type reference as written, or null
//
// Readers name fields as the nodes file does. A value reads back exactly as
// the file wrote it; an absent field reads as null. Naming a field the record
// does not keep is a programming error (std::logic_error). Records and pools
// are immutable once loaded and may be read from any thread; a record lives
// as long as its pool.
#pragma once

#include "serve/index/kb_file.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace serve::verify {

// The fields kept, in the order of NODE_FIELD_KEYS.
enum class NodeField : std::uint8_t {
  kind, name, owner, member_kind, return_type, parameters, required_param_count,
  risk, source_typelib, source, guid, typekind, enum_name, value, description,
};
inline constexpr std::size_t NODE_FIELD_COUNT = 15;

// The key of each field in the nodes file.
inline constexpr std::array<std::string_view, NODE_FIELD_COUNT> NODE_FIELD_KEYS{
    "kind", "name", "owner", "member_kind", "return_type", "parameters", "required_param_count",
    "risk", "source_typelib", "source", "guid", "typekind", "enum", "value", "description"};

// A node's kept fields as parsed, in NodeField order (null when absent).
using NodeFields = std::array<kb::Json, NODE_FIELD_COUNT>;

// Moves the kept fields out of a parsed node object.
NodeFields take_node_fields(kb::Json&& node);

// Every distinct value of an index's records, once each, in compact form in
// one buffer: a text as its bytes, an array as the handles of its elements
// (so the parameters many arrays repeat are stored once), any other value as
// its JSON text. A value's JSON form is built on its first read and kept, so
// a reference to it lives as long as the pool. Filled while an index loads,
// then sealed (its lookup table dropped) and only read; reads are safe from
// any thread.
class NodeValues {
 public:
  NodeValues();
  ~NodeValues();
  NodeValues(const NodeValues&) = delete;
  NodeValues& operator=(const NodeValues&) = delete;

  // The handle of `value`, stored when new. Values are equal when they would
  // be written alike (1 and 1.0 are not).
  std::uint32_t intern(kb::Json&& value);
  const kb::Json& at(std::uint32_t handle) const;
  // The text of a text value, without building its JSON form; empty for any
  // other value. It views the pool's buffer, which moves while values are
  // interned: keep it only once the pool is sealed.
  std::string_view text(std::uint32_t handle) const;
  void seal();

 private:
  // How a value is stored. Values whose JSON text would not read back alike
  // (a signed zero, repeated keys) are kept built, unshared.
  enum class Form : std::uint8_t { kept, text, json, elements };
  struct Probe {
    Form form;
    std::string_view bytes;
  };
  struct ByBytes {
    using is_transparent = void;
    const NodeValues* pool;
    Probe probe_of(std::uint32_t handle) const { return {pool->forms_[handle], pool->bytes_of(handle)}; }
    static Probe probe_of(const Probe& probe) { return probe; }
    template <class A>
    std::size_t operator()(const A& a) const;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const;
  };

  std::string_view bytes_of(std::uint32_t handle) const;
  std::uint32_t store(Form form, std::string_view bytes, const kb::Json* kept = nullptr);
  // The stored value of that form and bytes, or a new one.
  std::uint32_t shared(Form form, std::string_view bytes);
  std::uint32_t intern_elements(kb::Json&& array);
  kb::Json decode(std::uint32_t handle) const;

  std::string buffer_;
  std::vector<std::uint32_t> starts_;  // per value, into buffer_; one more marks the end
  std::vector<Form> forms_;
  mutable std::deque<std::atomic<const kb::Json*>> built_;  // each value's JSON form once built
  std::unordered_set<std::uint32_t, ByBytes, ByBytes> handles_{0, ByBytes{this}, ByBytes{this}};
};

class NodeRecord {
 public:
  // A record whose every field is null.
  NodeRecord();
  // Interns `fields` into `values`, which must outlive the record.
  NodeRecord(NodeValues& values, NodeFields&& fields);

  const kb::Json& operator[](NodeField field) const { return values_->at(handles_[static_cast<std::size_t>(field)]); }
  // The field of that key; std::logic_error for a key not kept.
  const kb::Json& field(std::string_view key) const { return values_->at(handle_of(key)); }
  const kb::Json& operator[](std::string_view key) const { return field(key); }
  // The field's text, empty unless it is a text (see NodeValues::text).
  std::string_view text(NodeField field) const { return values_->text(handles_[static_cast<std::size_t>(field)]); }
  std::string_view text(std::string_view key) const { return values_->text(handle_of(key)); }

 private:
  std::uint32_t handle_of(std::string_view key) const;

  const NodeValues* values_;
  std::array<std::uint32_t, NODE_FIELD_COUNT> handles_{};
};

// A record with a pool of its own, for a node outside any index.
class StandaloneNode {
 public:
  explicit StandaloneNode(kb::Json node);
  operator const NodeRecord&() const { return record_; }
  const NodeRecord& record() const { return record_; }

 private:
  std::unique_ptr<NodeValues> values_;
  NodeRecord record_;
};

}  // namespace serve::verify

namespace serve::kb {

// The same lenient readers as for parsed values (kb_file.h), over records.
inline const Json& field(const verify::NodeRecord& node, std::string_view key) { return node.field(key); }
std::string text_field(const verify::NodeRecord& node, std::string_view key);

}  // namespace serve::kb
