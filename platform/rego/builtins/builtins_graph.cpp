// graph.reachable and graph.reachable_paths over {node: [neighbours]}.
#include <unordered_set>

#include "rego/builtins/builtin_helpers.h"
#include "rego/builtins/builtins.h"
#include "rego/value/stack.h"

namespace rego {
namespace {

using namespace bi;
using tarqo::Error;

Error Operands(Args a) {
  REGO_BI_TRY(WantKind(a, 1, Kind::Object));
  if (!a[1].Is(Kind::Array) && !a[1].Is(Kind::Set)) return OperandTypeError(2, a[1], "{array, set}");
  return {};
}

// The neighbours of a node (none unless an array or set).
std::vector<Value> Edges(const Term* t) {
  std::vector<Value> r;
  if (!t) return r;
  if (t->value.Is(Kind::Array)) {
    for (const auto& e : t->value.Elems()) r.push_back(e.value);
  } else if (t->value.Is(Kind::Set)) {
    for (const Term* e : t->value.SortedElems()) r.push_back(e->value);
  }
  return r;
}

Error Reachable(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(Operands(a));
  const Value& g = a[0];
  std::vector<Value> queue;
  for (const auto& t : a[1].Elems()) queue.push_back(t.value);
  std::unordered_set<Value, ValueHash, ValueEq> seen;
  std::vector<Term> result;
  for (size_t i = 0; i < queue.size(); i++) {
    const Value node = queue[i];
    const Term* edges = g.Get(node);
    if (!edges || seen.count(node)) continue;
    seen.insert(node);
    result.emplace_back(node);
    for (auto& n : Edges(edges))
      if (!seen.count(n)) queue.push_back(std::move(n));
  }
  *out = Value::Set(std::move(result));
  return {};
}

// Every path from `node` until a node without neighbours in the graph, or
// one whose next step would close a cycle.
void Paths(const Value& g, const Value& node, std::vector<Term>* path, std::vector<Term>* out) {
  if (StackLow()) return OnNewStack([&] { Paths(g, node, path, out); });
  path->emplace_back(node);
  bool extended = false;
  for (const auto& n : Edges(g.Get(node))) {
    bool onPath = false;
    for (const auto& p : *path)
      if (p.value.Equal(n)) onPath = true;
    if (onPath || !g.Get(n)) continue;
    extended = true;
    Paths(g, n, path, out);
  }
  // A path also ends where a neighbour cannot be followed (a cycle, or a
  // node outside the graph).
  bool endsHere = !extended;
  for (const auto& n : Edges(g.Get(node))) {
    if (endsHere) break;
    bool onPath = false;
    for (const auto& p : *path)
      if (p.value.Equal(n)) onPath = true;
    if (onPath || !g.Get(n)) endsHere = true;
  }
  if (endsHere) out->emplace_back(Value::Array(*path));
  path->pop_back();
}

Error ReachablePaths(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(Operands(a));
  std::vector<Term> result, path;
  for (const auto& t : a[1].Elems())
    if (a[0].Get(t.value)) Paths(a[0], t.value, &path, &result);
  *out = Value::Set(std::move(result));
  return {};
}

}  // namespace

void RegisterGraphBuiltins(BuiltinRegistry& r) {
  using namespace types;
  TypeRef coll = AnyOf({Arr(Any()), SetOf(Any())});
  Add(r, "graph.reachable", Fn({Obj(Any(), coll), coll}, SetOf(Any())), Reachable);
  Add(r, "graph.reachable_paths", Fn({Obj(Any(), coll), coll}, SetOf(Arr(Any()))), ReachablePaths);
}

}  // namespace rego
