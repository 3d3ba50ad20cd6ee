/*
 * Looks up the fields of a copied node by name and lists a tree in breadth-first order. The typed
 * accessors go through field() and check the kind, so a missing field and one of another kind give
 * the same empty answer. What they return points into the node and lives no longer than it.
 */
#include "serve/python/syntax_tree.h"

#include <stdexcept>

namespace serve::python {

const PyField* PyNode::field(std::string_view name) const {
  for (const PyField& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const PyNode* PyNode::child(std::string_view name) const {
  const PyField* f = field(name);
  return f && f->kind == PyField::Kind::Node ? f->nodes.front() : nullptr;
}

std::span<const PyNode* const> PyNode::list(std::string_view name) const {
  const PyField* f = field(name);
  if (!f || f->kind != PyField::Kind::NodeList) return {};
  return f->nodes;
}

std::optional<std::string_view> PyNode::text(std::string_view name) const {
  const PyField* f = field(name);
  if (!f || f->kind != PyField::Kind::Text) return std::nullopt;
  return std::string_view(f->texts.front());
}

std::span<const std::string> PyNode::texts(std::string_view name) const {
  const PyField* f = field(name);
  if (!f || f->kind != PyField::Kind::TextList) return {};
  return f->texts;
}

std::optional<std::int64_t> PyNode::integer(std::string_view name) const {
  const PyField* f = field(name);
  if (!f || f->kind != PyField::Kind::Integer) return std::nullopt;
  return f->integer;
}

const PyConstant* PyNode::constant() const {
  const PyField* f = field("value");
  return f && f->kind == PyField::Kind::Constant ? &f->constant : nullptr;
}

SyntaxTree::SyntaxTree(std::unique_ptr<std::deque<PyNode>> nodes) : nodes_(std::move(nodes)) {
  // root() takes the front element, which an empty deque does not have.
  if (!nodes_ || nodes_->empty()) throw std::invalid_argument("SyntaxTree needs a root node");
}

// One vector serves as both queue and result: a root with children A and B, where A has child C,
// gives root, A, B, C. The loop uses an index because insert may reallocate and invalidate
// iterators.
std::vector<const PyNode*> breadth_first(const PyNode& start) {
  std::vector<const PyNode*> order{&start};
  for (std::size_t next = 0; next < order.size(); ++next) {
    const auto& kids = order[next]->children;
    order.insert(order.end(), kids.begin(), kids.end());
  }
  return order;
}

}  // namespace serve::python
