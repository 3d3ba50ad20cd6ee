#include "serve/index/node_record.h"

#include <stdexcept>

namespace serve::verify {

NodeFields take_node_fields(kb::Json&& node) {
  NodeFields fields;
  if (!node.is_object()) return fields;
  for (std::size_t i = 0; i < NODE_FIELD_COUNT; ++i) {
    auto it = node.find(NODE_FIELD_KEYS[i]);
    if (it != node.end()) fields[i] = std::move(*it);
  }
  return fields;
}

NodeValues::NodeValues() : values_(1) {}

std::uint32_t NodeValues::intern(kb::Json&& value) {
  if (value.is_null()) return 0;
  const auto next = static_cast<std::uint32_t>(values_.size());
  if (value.is_string()) {
    if (auto it = texts_.find(value.get_ref<const std::string&>()); it != texts_.end()) return it->second;
    values_.push_back(std::move(value));
    // The key views the stored text, which stays in place when values_ grows.
    texts_.emplace(values_.back().get_ref<const std::string&>(), next);
    return next;
  }
  // The type is part of the key: 5 and 5u write alike but read differently.
  auto [it, inserted] = written_.try_emplace(static_cast<char>(value.type()) + value.dump(), next);
  if (inserted) values_.push_back(std::move(value));
  return it->second;
}

void NodeValues::seal() {
  values_.shrink_to_fit();
  texts_ = {};
  written_ = {};
}

NodeRecord::NodeRecord() {
  static const NodeValues none;
  values_ = &none;
}

NodeRecord::NodeRecord(NodeValues& values, NodeFields&& fields) : values_(&values) {
  for (std::size_t i = 0; i < NODE_FIELD_COUNT; ++i) handles_[i] = values.intern(std::move(fields[i]));
}

const kb::Json& NodeRecord::field(std::string_view key) const {
  for (std::size_t i = 0; i < NODE_FIELD_COUNT; ++i) {
    if (NODE_FIELD_KEYS[i] == key) return values_->at(handles_[i]);
  }
  throw std::logic_error("node records do not keep the field '" + std::string(key) + "'");
}

StandaloneNode::StandaloneNode(kb::Json node)
    : values_(std::make_unique<NodeValues>()), record_(*values_, take_node_fields(std::move(node))) {}

}  // namespace serve::verify

namespace serve::kb {

std::string text_field(const verify::NodeRecord& node, std::string_view key) {
  const Json& value = node.field(key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace serve::kb
