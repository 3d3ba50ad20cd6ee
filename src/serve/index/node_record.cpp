/*
 * Packs the kept fields of parsed nodes into a pool of distinct values and reads them back.
 * Interning chooses a form for each value, looks for the same form and bytes, and appends to one
 * buffer only when they are new; a record then holds just handles. Reading goes the other way: the
 * first request for a handle decodes its bytes and publishes the result in an atomic slot. All
 * interning has to be finished before the pool is sealed or shared between threads.
 */
#include "serve/index/node_record.h"

#include "brevane/text/json_text.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace serve::verify {

NodeFields take_node_fields(kb::Json&& node) {
  NodeFields fields;
  // Anything but an object yields fields that are all null.
  if (!node.is_object()) return fields;
  for (std::size_t i = 0; i < NODE_FIELD_COUNT; ++i) {
    auto it = node.find(NODE_FIELD_KEYS[i]);
    if (it != node.end()) fields[i] = std::move(*it);
  }
  return fields;
}

namespace {

// True when the value's JSON text reads back as the same value: every
// integer parsed from a text that is not negative is unsigned, and objects
// read from text hold each key once.
bool reads_back_alike(const kb::Json& value) {
  switch (value.type()) {
    case kb::Json::value_t::number_integer:
      // A signed 0, as parsed from "-0", would be written as 0 and read back unsigned, so only
      // negative numbers pass.
      return value.get<std::int64_t>() < 0;
    case kb::Json::value_t::binary:
    case kb::Json::value_t::discarded:
      return false;
    case kb::Json::value_t::array:
      return std::all_of(value.begin(), value.end(), reads_back_alike);
    case kb::Json::value_t::object: {
      std::unordered_set<std::string_view> keys;
      for (auto it = value.begin(); it != value.end(); ++it)
        if (!keys.insert(it.key()).second || !reads_back_alike(*it)) return false;
      return true;
    }
    default:
      return true;
  }
}

}  // namespace

template <class A>
std::size_t NodeValues::ByBytes::operator()(const A& a) const {
  const Probe probe = probe_of(a);
  // The form is part of the identity: the text "1" and the number 1 have the same bytes but must
  // not share a handle.
  return std::hash<std::string_view>{}(probe.bytes) ^ static_cast<std::size_t>(probe.form);
}

template <class A, class B>
bool NodeValues::ByBytes::operator()(const A& a, const B& b) const {
  const Probe x = probe_of(a), y = probe_of(b);
  return x.form == y.form && x.bytes == y.bytes;
}

// Handle 0 is null in every pool. intern returns it without a lookup, and the zeroed handles of an
// empty record rely on it.
NodeValues::NodeValues() : starts_{0} { store(Form::kept, {}, new kb::Json()); }

NodeValues::~NodeValues() {
  for (auto& slot : built_) delete slot.load(std::memory_order_relaxed);
}

std::string_view NodeValues::bytes_of(std::uint32_t handle) const {
  return std::string_view(buffer_).substr(starts_[handle], starts_[handle + 1] - starts_[handle]);
}

std::uint32_t NodeValues::store(Form form, std::string_view bytes, const kb::Json* kept) {
  // Checked before anything is appended, so a throw leaves the four parallel containers in step.
  if (buffer_.size() + bytes.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("node values exceed 4 GiB");
  const auto handle = static_cast<std::uint32_t>(forms_.size());
  buffer_.append(bytes);
  starts_.push_back(static_cast<std::uint32_t>(buffer_.size()));
  forms_.push_back(form);
  built_.emplace_back(kept);
  return handle;
}

std::uint32_t NodeValues::shared(Form form, std::string_view bytes) {
  if (auto it = handles_.find(Probe{form, bytes}); it != handles_.end()) return *it;
  const std::uint32_t handle = store(form, bytes);
  // Inserted only after storing, because the table hashes a handle by reading its form and bytes
  // from the pool.
  handles_.insert(handle);
  return handle;
}

// Elements are interned first, so equal arrays give equal handle sequences and are shared in turn.
// An element of the kept form gets a new handle each time, so an array that holds one is not
// shared.
std::uint32_t NodeValues::intern_elements(kb::Json&& array) {
  std::string handles;
  for (kb::Json& element : array) {
    const std::uint32_t handle = intern(std::move(element));
    handles.append(reinterpret_cast<const char*>(&handle), sizeof handle);
  }
  return shared(Form::elements, handles);
}

std::uint32_t NodeValues::intern(kb::Json&& value) {
  if (value.is_null()) return 0;
  if (value.is_string()) return shared(Form::text, value.get_ref<const std::string&>());
  if (value.is_array()) return intern_elements(std::move(value));
  if (!reads_back_alike(value)) return store(Form::kept, {}, new kb::Json(std::move(value)));
  std::string written;
  try {
    written = value.dump();
  } catch (const kb::Json::type_error&) {  // a text that is not UTF-8
    return store(Form::kept, {}, new kb::Json(std::move(value)));
  }
  return shared(Form::json, written);
}

kb::Json NodeValues::decode(std::uint32_t handle) const {
  const std::string_view bytes = bytes_of(handle);
  switch (forms_[handle]) {
    case Form::kept:
      // Reached only for an element of an array, since at() finds a kept value's slot already
      // filled.
      return *built_[handle].load(std::memory_order_acquire);
    case Form::text:
      return kb::Json(std::string(bytes));
    case Form::elements: {
      kb::Json array = kb::Json::array();
      array.get_ref<kb::Json::array_t&>().reserve(bytes.size() / sizeof(std::uint32_t));
      for (std::size_t at = 0; at < bytes.size(); at += sizeof(std::uint32_t)) {
        std::uint32_t element;
        // Copied bytewise because the handles may lie unaligned in the buffer.
        std::memcpy(&element, bytes.data() + at, sizeof element);
        // Elements are decoded into the array itself; their own slots stay unfilled.
        array.push_back(decode(element));
      }
      return array;
    }
    case Form::json:
      break;
  }
  auto value = brevane::text::parse_json_text(bytes);
  if (!value) throw std::logic_error("a stored node value does not read back");
  return std::move(*value);
}

const kb::Json& NodeValues::at(std::uint32_t handle) const {
  // A slot is set once, from null; two readers racing build it twice and
  // keep the first.
  auto& slot = built_[handle];
  if (const kb::Json* ready = slot.load(std::memory_order_acquire)) return *ready;
  auto made = std::make_unique<const kb::Json>(decode(handle));
  const kb::Json* expected = nullptr;
  // On failure, expected receives the winner's pointer and the unique_ptr frees the copy built
  // here.
  if (slot.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *made.release();
  return *expected;
}

std::string_view NodeValues::text(std::uint32_t handle) const {
  return forms_[handle] == Form::text ? bytes_of(handle) : std::string_view();
}

void NodeValues::seal() {
  buffer_.shrink_to_fit();
  starts_.shrink_to_fit();
  forms_.shrink_to_fit();
  // Swapping with an empty table frees its memory, which clear() need not do. Interning after this
  // would store known values again.
  decltype(handles_)(0, ByBytes{this}, ByBytes{this}).swap(handles_);
}

NodeRecord::NodeRecord() {
  // One pool, shared by all empty records, that holds only null.
  static const NodeValues none;
  values_ = &none;
}

NodeRecord::NodeRecord(NodeValues& values, NodeFields&& fields) : values_(&values) {
  for (std::size_t i = 0; i < NODE_FIELD_COUNT; ++i) handles_[i] = values.intern(std::move(fields[i]));
}

// A linear search over the few keys; an unknown key throws, so a misspelt name cannot pass for an
// absent field.
std::uint32_t NodeRecord::handle_of(std::string_view key) const {
  for (std::size_t i = 0; i < NODE_FIELD_COUNT; ++i) {
    if (NODE_FIELD_KEYS[i] == key) return handles_[i];
  }
  throw std::logic_error("node records do not keep the field '" + std::string(key) + "'");
}

// The pool is declared before the record and so exists when the record interns into it. It lives
// on the heap, so the record's pointer stays valid when the node is moved.
StandaloneNode::StandaloneNode(kb::Json node)
    : values_(std::make_unique<NodeValues>()), record_(*values_, take_node_fields(std::move(node))) {}

}  // namespace serve::verify

namespace serve::kb {

std::string text_field(const verify::NodeRecord& node, std::string_view key) { return std::string(node.text(key)); }

}  // namespace serve::kb
