#include "rego/bundle/merge.h"

#include <utility>

namespace rego::bundle {

// An object that documents reached into is open: its members are nodes,
// found by key. Any other node holds the value it was inserted as.
struct DataMerger::Node {
  int owner = -1;
  bool open = true;
  Value value;  // when not open
  std::vector<std::pair<Term, std::unique_ptr<Node>>> members;
  std::unordered_map<Value, Node*, ValueHash, ValueEq> index;

  Node* Find(const Value& key) const {
    auto it = index.find(key);
    return it == index.end() ? nullptr : it->second;
  }

  // A new member: an open, empty object, or `v` as it is.
  Node* Add(const Term& key, const Value* v, int tag) {
    auto child = std::make_unique<Node>();
    child->owner = tag;
    if (v) {
      child->open = false;
      child->value = *v;
    }
    Node* raw = child.get();
    members.emplace_back(key, std::move(child));
    index.emplace(key.value, raw);
    return raw;
  }

  // Turns the object held into members; the caller knows it is one.
  void Open() {
    if (open) return;
    Value v = std::move(value);
    open = true;
    members.reserve(v.Len());
    index.reserve(v.Len());
    for (const auto& [k, x] : v.Items()) Add(k, &x.value, -1);
  }
};

namespace {

// A place in the merged tree while a document is checked against it: a
// node, or a value inside one that was not opened; and the nearest owner.
struct Place {
  const DataMerger::Node* node = nullptr;
  const Value* value = nullptr;
  int owner = -1;
};

}  // namespace

DataMerger::DataMerger() : root_(std::make_unique<Node>()) {}
DataMerger::~DataMerger() {
  // Deep trees are taken apart without recursion.
  std::vector<std::unique_ptr<Node>> todo;
  todo.push_back(std::move(root_));
  while (!todo.empty()) {
    std::unique_ptr<Node> n = std::move(todo.back());
    todo.pop_back();
    for (auto& [k, child] : n->members) todo.push_back(std::move(child));
  }
}

namespace {

bool IsObject(const Place& p) {
  if (p.value) return p.value->Is(Kind::Object);
  return p.node->open || p.node->value.Is(Kind::Object);
}

// The member `key` of an object place; false when there is none.
bool Member(const Place& p, const Value& key, Place* out) {
  if (p.value || !p.node->open) {
    const Value& obj = p.value ? *p.value : p.node->value;
    const Term* t = obj.Get(key);
    if (!t) return false;
    *out = {nullptr, &t->value, p.owner};
    return true;
  }
  const DataMerger::Node* n = p.node->Find(key);
  if (!n) return false;
  *out = {n, nullptr, n->owner >= 0 ? n->owner : p.owner};
  return true;
}

}  // namespace

bool DataMerger::Insert(const std::vector<std::string>& path, const Value& doc, int owner, Conflict* conflict) {
  // First the whole document is checked, without a change, so that a
  // conflict leaves the merged tree as it was.
  std::vector<Value> keys;
  auto fail = [&](int at) {
    if (conflict) *conflict = {std::move(keys), at};
    return false;
  };
  Place here{root_.get(), nullptr, root_->owner};
  bool fresh = false;
  for (const auto& seg : path) {
    if (!IsObject(here)) return fail(here.owner);
    Value key = Value::String(seg);
    keys.push_back(key);
    Place next;
    if (!Member(here, key, &next)) {
      fresh = true;
      break;
    }
    here = next;
  }
  if (!fresh) {
    if (!IsObject(here) || !doc.Is(Kind::Object)) return fail(here.owner);
    struct Frame {
      Place at;
      const Value* doc;
      size_t next = 0;
      size_t depth;  // keys.size() at this frame
    };
    std::vector<Frame> stack{{here, &doc, 0, keys.size()}};
    while (!stack.empty()) {
      Frame& f = stack.back();
      const auto items = f.doc->Items();
      if (f.next == items.size()) {
        stack.pop_back();
        continue;
      }
      const auto& [k, x] = items[f.next++];
      keys.resize(f.depth);
      Place child;
      if (!Member(f.at, k.value, &child)) continue;
      keys.push_back(k.value);
      if (!IsObject(child) || !x.value.Is(Kind::Object)) return fail(child.owner);
      stack.push_back({child, &x.value, 0, keys.size()});
    }
  }

  // No conflict: the same walk, changing the tree.
  Node* n = root_.get();
  fresh = false;
  for (const auto& seg : path) {
    const Term key(Value::String(seg));
    if (!fresh) {
      n->Open();
      if (Node* next = n->Find(key.value)) {
        n = next;
        continue;
      }
      fresh = true;
    }
    n = n->Add(key, nullptr, owner);
  }
  if (fresh) {
    n->open = false;
    n->value = doc;
    return true;
  }
  std::vector<std::pair<Node*, const Value*>> work{{n, &doc}};
  while (!work.empty()) {
    auto [into, from] = work.back();
    work.pop_back();
    // Into an empty object, untagged, the document goes as it is: one
    // bundle's data costs nothing to merge.
    if (owner < 0 && (into->open ? into->members.empty() : into->value.Len() == 0)) {
      into->members.clear();
      into->index.clear();
      into->open = false;
      into->value = *from;
      continue;
    }
    into->Open();
    if (into->members.empty()) {
      into->members.reserve(from->Len());
      into->index.reserve(from->Len());
    }
    for (const auto& [k, x] : from->Items()) {
      if (Node* there = into->Find(k.value)) work.emplace_back(there, &x.value);
      else into->Add(k, &x.value, owner);
    }
  }
  return true;
}

Value DataMerger::Take() {
  if (!root_->open) {
    Value out = std::move(root_->value);
    root_ = std::make_unique<Node>();
    return out;
  }
  // Post-order over the open nodes, each made a value once its members are.
  struct Frame {
    Node* n;
    size_t next = 0;
  };
  std::vector<Frame> stack{{root_.get()}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.n->members.size()) {
      Node* child = f.n->members[f.next++].second.get();
      if (child->open) stack.push_back({child});
      continue;
    }
    std::vector<std::pair<Term, Term>> items;
    items.reserve(f.n->members.size());
    for (auto& [key, child] : f.n->members) items.emplace_back(std::move(key), Term(std::move(child->value)));
    f.n->members.clear();
    f.n->index.clear();
    f.n->open = false;
    f.n->value = Value::Object(std::move(items));
    stack.pop_back();
  }
  Value out = std::move(root_->value);
  root_ = std::make_unique<Node>();
  return out;
}

bool MergeData(const Value& a, const Value& b, Value* out) {
  DataMerger m;
  if (!m.Insert({}, a) || !m.Insert({}, b)) return false;
  *out = m.Take();
  return true;
}

}  // namespace rego::bundle
