#include "rego/compiler/compiler.h"
#include "rego/builtins/metadata.h"

#include <algorithm>
#include <new>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "rego/compiler/capabilities.h"
#include "rego/compiler/compile_run.h"
#include "rego/syntax/parser.h"
#include "rego/value/resolve.h"
#include "rego/compiler/typecheck.h"
#include "utils/sprintf.h"

namespace rego {

namespace {

constexpr int kEveryStage = -100;

// The compile stage an error belongs to, in the order the reference runs its
// stages: errors of a later stage are only reported when every earlier
// stage passed.
int ErrorStage(const AstError& e, bool ofHead) {
  const std::string& m = e.message;
  auto has = [&](const char* x) { return m.find(x) != std::string::npos; };
  // Reported beside the errors of whichever stage stops the compile.
  if (has("rules must not shadow") || (has("declared var ") && has(" unused"))) return kEveryStage;
  // What the capability set refuses is found while parsing (-1) or first of all.
  if (has("by current capabilities") || has("illegal capabilities") || has("unexpected keyword, must be one of"))
    return -1;
  if (has("import must not shadow") || has("rule heads with")) return 0;
  if (has("assigned above") || has("referenced above") || has("declared above") ||
      has("unused") || has("cannot assign vars inside"))
    return 1;
  if (has("with keyword target must reference")) return 2;
  if (has("cannot partially replace")) return 3;
  if (has("conflicting rule") || has("conflicts with") || has("multiple default rules")) return 4;
  if (has("undefined function") || has("has arity") || has("called function")) return 5;
  // Variables of rule heads are checked before those of bodies.
  if (e.code == kUnsafeVarErr) return ofHead ? 6 : 7;
  if (e.code == kRecursionErr) return 8;
  if (e.code == kTypeErr) return 9;
  return 10;
}

// `ofHead`: the indexes of the errors of variables in rule heads.
void KeepFirstStage(AstErrors* errs, const std::set<size_t>& ofHead = {}) {
  std::vector<int> stages;
  for (size_t i = 0; i < errs->errors.size(); i++) stages.push_back(ErrorStage(errs->errors[i], ofHead.count(i) > 0));
  int first = 100;
  for (int st : stages)
    if (st != kEveryStage) first = std::min(first, st);
  std::vector<AstError> kept;
  for (size_t i = 0; i < errs->errors.size(); i++)
    if (stages[i] == first || stages[i] == kEveryStage) kept.push_back(std::move(errs->errors[i]));
  errs->errors = std::move(kept);
}

}  // namespace

std::string PathText(const std::vector<Value>& path) {
  // RefString of data followed by the path, written directly (every rule
  // node and every rule has one).
  std::string out = "data";
  for (const auto& v : path) {
    if (v.Is(Kind::String) && IsVarName(v.Str()) && !IsKeyword(v.Str())) {
      out += '.';
      out += v.Str();
    } else {
      out += '[';
      out += v.String();
      out += ']';
    }
  }
  return out;
}

void CollectValueVars(const Value& v, std::unordered_set<std::string>* out) {
  if (StackLow()) return OnNewStack([&] { CollectValueVars(v, out); });
  switch (v.kind()) {
    case Kind::Var: out->insert(v.Str()); return;
    case Kind::Ref:
    case Kind::Array:
    case Kind::Set:
    case Kind::Call:
      for (const auto& t : v.Elems()) CollectValueVars(t.value, out);
      return;
    case Kind::Object:
      for (const auto& [k, x] : v.Items()) {
        CollectValueVars(k.value, out);
        CollectValueVars(x.value, out);
      }
      return;
    default: return;  // closures are scopes of their own
  }
}

void CollectExprVars(const Expr& e, std::unordered_set<std::string>* out) {
  if (StackLow()) return OnNewStack([&] { CollectExprVars(e, out); });
  switch (e.type) {
    case Expr::Type::Term:
    case Expr::Type::Call:
      if (e.IsAssignment()) {
        // Declared names are local to this body only.
        CollectValueVars(e.terms[2].value, out);
        break;
      }
      for (const auto& t : e.terms) CollectValueVars(t.value, out);
      break;
    case Expr::Type::Some:
      break;
    case Expr::Type::Every:
      CollectValueVars(e.every->domain.value, out);
      break;
    case Expr::Type::Not:
      if (e.notExpr->explicitBody) break;  // a body of its own
      for (const auto& x : e.notExpr->body) CollectExprVars(x, out);
      break;
    case Expr::Type::Logical:  // operands are bodies of their own
      break;
  }
  for (const auto& w : e.with) CollectValueVars(w.value.value, out);
}

void IndexChildren(RuleNode* n) {
  // The rule tree is as deep as the longest package path or rule reference.
  if (StackLow()) return OnNewStack([&] { IndexChildren(n); });
  n->byHash.clear();
  n->byHash.reserve(n->children.size());
  for (auto& [_, ch] : n->children) {
    n->byHash.emplace_back(ch->path.back().Hash(), ch.get());
    IndexChildren(ch.get());
  }
  std::sort(n->byHash.begin(), n->byHash.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
}

void CompileRun::CollectDeps(const PTerm& t) {
  if (StackLow()) return OnNewStack([&] { CollectDeps(t); });
  if (t.k == PTerm::K::Ref && t.head == PTerm::Head::Data && curNode_) {
    // The rule nodes the reference can reach: constant keys follow one child,
    // other keys every child; the end of the reference takes everything below.
    std::function<void(const RuleNode*)> below = [&](const RuleNode* x) {
      if (StackLow()) return OnNewStack([&] { below(x); });
      if (!x->rules.empty() || x->defaultRule) deps_[curNode_].insert(x);
      for (const auto& [_, ch] : x->children) below(ch.get());
    };
    std::function<void(const RuleNode*, size_t)> walk = [&](const RuleNode* n, size_t i) {
      if (StackLow()) return OnNewStack([&] { walk(n, i); });
      if (!n->rules.empty() || n->defaultRule) deps_[curNode_].insert(n);
      if (i == t.elems.size()) {
        below(n);
        return;
      }
      const PTerm& op = t.elems[i];
      if (op.k == PTerm::K::Const) {
        auto it = n->children.find(op.value);
        if (it != n->children.end()) walk(it->second.get(), i + 1);
        return;
      }
      for (const auto& [_, ch] : n->children) walk(ch.get(), i + 1);
    };
    walk(c_.root_.get(), 0);
  }
  for (const auto& e : t.elems) CollectDeps(e);
  if (t.body) CollectDepsBody(*t.body);
}

void CompileRun::CollectDepsBody(const PBody& b) {
  if (StackLow()) return OnNewStack([&] { CollectDepsBody(b); });
  for (const auto& e : b.exprs) {
    for (const auto& t : e.operands) CollectDeps(t);
    if (e.body) CollectDepsBody(*e.body);
    for (const auto& w : e.withs) {
      CollectDeps(w.value);
      // What is replaced is depended on too.
      if (w.func && curNode_) deps_[curNode_].insert(w.func);
      if (w.target == PWith::Target::Data) {
        PTerm target;
        target.k = PTerm::K::Ref;
        target.head = PTerm::Head::Data;
        for (const auto& k : w.path) target.elems.push_back(ConstP(k, w.loc));
        CollectDeps(target);
      }
    }
    if (e.funcNode && curNode_) deps_[curNode_].insert(e.funcNode);
  }
}

namespace {
using Deps = std::map<const RuleNode*, std::set<const RuleNode*>>;

// The strongly connected component of each node, by Tarjan's algorithm with
// a work stack of its own (rule chains are thousands long). A node is on a
// cycle when its component has another node, or when it depends on itself.
std::unordered_map<const RuleNode*, int> Components(const Deps& deps, std::unordered_set<const RuleNode*>* cyclic) {
  static const std::set<const RuleNode*> none;
  std::unordered_map<const RuleNode*, int> index, low, comp;
  std::vector<const RuleNode*> stack;
  std::unordered_set<const RuleNode*> onStack;
  struct Visit {
    const RuleNode* n;
    std::set<const RuleNode*>::const_iterator next, end;
  };
  std::vector<Visit> work;
  int counter = 0, comps = 0;
  auto enter = [&](const RuleNode* n) {
    index[n] = low[n] = counter++;
    stack.push_back(n);
    onStack.insert(n);
    auto it = deps.find(n);
    const auto& out = it == deps.end() ? none : it->second;
    work.push_back({n, out.begin(), out.end()});
  };
  for (const auto& entry : deps) {
    if (index.count(entry.first)) continue;
    enter(entry.first);
    while (!work.empty()) {
      Visit& v = work.back();
      if (v.next != v.end) {
        const RuleNode* d = *v.next++;
        if (!index.count(d)) enter(d);
        else if (onStack.count(d)) low[v.n] = std::min(low[v.n], index[d]);
        continue;
      }
      const RuleNode* n = v.n;
      work.pop_back();
      if (!work.empty()) low[work.back().n] = std::min(low[work.back().n], low[n]);
      if (low[n] != index[n]) continue;
      size_t top = stack.size();
      const RuleNode* x;
      do {
        x = stack[--top];
        onStack.erase(x);
        comp[x] = comps;
      } while (x != n);
      if (stack.size() - top > 1) cyclic->insert(stack.begin() + static_cast<std::ptrdiff_t>(top), stack.end());
      stack.resize(top);
      auto self = deps.find(n);
      if (self != deps.end() && self->second.count(n)) cyclic->insert(n);
      comps++;
    }
  }
  return comp;
}
}  // namespace

namespace {

// A rule as the conflict checks see it: placed in a tree by the scalar keys
// that begin its full reference (package and head), ground when those are
// all of it.
struct PlacedRule {
  const Rule* rule;
  const Module* mod;
  size_t order;
  bool ground;
  // The number given to its first head key that is neither a variable nor
  // a scalar (the reference binds such keys to generated variables, numbered
  // over all rules first).
  long firstGenerated;
};

// The rules placed at a node of the rule tree.
struct PlaceNode {
  std::vector<const PlacedRule*> rules;
};

// The full reference of a rule as messages print it, and per term the rank
// of a variable for ordering (generated ones first, then each rule's own,
// by rule), -1 for other terms.
std::vector<Term> ShownRef(const PlacedRule& r, std::vector<long>* ranks = nullptr) {
  std::vector<Term> shown{Term(Value::Var("data"))};
  if (ranks) ranks->assign(1, -1);
  for (size_t k = 1; k < r.mod->package.path.size(); k++) shown.push_back(r.mod->package.path[k]);
  if (ranks) ranks->resize(shown.size(), -1);
  const auto& ref = r.rule->head.ref;
  long generated = r.firstGenerated;
  for (size_t k = 0; k < ref.size(); k++) {
    const Value& v = ref[k].value;
    long rank = -1;
    if (k == 0) {
      shown.push_back(Term(Value::String(v.Is(Kind::Var) ? v.Str() : v.String())));
    } else if (IsNodeKey(v)) {
      shown.push_back(ref[k]);
    } else if (v.Is(Kind::Var)) {
      shown.push_back(ref[k]);
      rank = 1000000000L + static_cast<long>(r.order);
    } else {
      shown.push_back(Term(Value::Var("__local" + std::to_string(generated) + "__")));
      rank = generated++;
    }
    if (ranks) ranks->push_back(rank);
  }
  return shown;
}

// References ordered term by term, variables by their rank.
bool ShownBefore(const PlacedRule* a, const PlacedRule* b) {
  std::vector<long> ra, rb;
  std::vector<Term> sa = ShownRef(*a, &ra), sb = ShownRef(*b, &rb);
  size_t n = std::min(sa.size(), sb.size());
  for (size_t i = 0; i < n; i++) {
    if (ra[i] >= 0 && rb[i] >= 0) {
      if (ra[i] != rb[i]) return ra[i] < rb[i];
      continue;
    }
    if (ra[i] >= 0 || rb[i] >= 0) return rb[i] >= 0;  // scalars before variables
    int c = sa[i].value.Compare(sb[i].value);
    if (c != 0) return c < 0;
  }
  if (sa.size() != sb.size()) return sa.size() < sb.size();
  return a->order < b->order;
}

std::string RuleAt(const Rule* r) { return std::string(r->loc.File()) + ":" + std::to_string(r->loc.Row()); }

}  // namespace

void CompileRun::CheckRuleConflicts(const std::vector<PendingRule>& rules) {
  std::vector<PlacedRule> placed;
  placed.reserve(rules.size());
  std::unordered_map<const RuleNode*, PlaceNode> places;
  places.reserve(rules.size());
  long generated = 0;
  std::vector<PlaceNode*> at(rules.size());
  for (size_t i = 0; i < rules.size(); i++) {
    const PendingRule& p = rules[i];
    const auto& ref = p.rule->head.ref;
    PlacedRule pr{p.rule, p.mod, i, p.prefixLen == ref.size(), generated};
    for (size_t k = p.prefixLen; k < ref.size(); k++)
      if (!IsNodeKey(ref[k].value) && !ref[k].value.Is(Kind::Var)) generated++;
    placed.push_back(pr);
    at[i] = &places[p.node];
  }
  for (size_t i = 0; i < placed.size(); i++) at[i]->rules.push_back(&placed[i]);
  // A node of the rule tree and its place.
  struct Node {
    const RuleNode* node;
    const PlaceNode* place;
  };
  static const PlaceNode none;
  auto placeOf = [&](const RuleNode* n) -> const PlaceNode* {
    auto it = places.find(n);
    return it == places.end() ? &none : &it->second;
  };
  auto children = [&](const Node& n) {
    std::vector<Node> out;
    for (const auto& [_, ch] : n.node->children) out.push_back({ch.get(), placeOf(ch.get())});
    return out;
  };
  auto firstGround = [](const PlaceNode& n) -> const PlacedRule* {
    for (const PlacedRule* r : n.rules)
      if (r->ground) return r;
    return nullptr;
  };
  // The rules below a node that a rule of its own value conflicts with: a
  // node holding a rule of its own value stands for all below it (by its
  // first such rule); rules with variables in their references leave what
  // is below them in view.
  std::function<void(const Node&, std::vector<const PlacedRule*>*)> below =
      [&](const Node& n, std::vector<const PlacedRule*>* out) {
        if (StackLow()) return OnNewStack([&] { below(n, out); });
        for (const Node& ch : children(n)) {
          if (const PlacedRule* g = firstGround(*ch.place)) {
            out->push_back(g);
            continue;
          }
          out->insert(out->end(), ch.place->rules.begin(), ch.place->rules.end());
          below(ch, out);
        }
      };
  // Rules keyed by variables may have rules below them, but no functions:
  // the first function of each node below (none below a function).
  std::function<void(const Node&, std::vector<const PlacedRule*>*)> functionsBelow =
      [&](const Node& n, std::vector<const PlacedRule*>* out) {
        if (StackLow()) return OnNewStack([&] { functionsBelow(n, out); });
        for (const Node& ch : children(n)) {
          const auto& rs = ch.place->rules;
          auto fn = std::find_if(rs.begin(), rs.end(), [](const PlacedRule* r) { return r->rule->head.IsFunction(); });
          if (fn != rs.end()) out->push_back(*fn);
          else functionsBelow(ch, out);
        }
      };
  std::function<void(const Node&)> check = [&](const Node& node) {
    if (StackLow()) return OnNewStack([&] { check(node); });
    const PlaceNode& n = *node.place;
    if (!n.rules.empty()) {
      const PlacedRule* first = n.rules.front();
      // Named after the last rule.
      auto name = [&] { return RefString(ShownRef(*n.rules.back())); };
      std::vector<const PlacedRule*> conflicts;
      if (!node.node->children.empty()) {
        if (firstGround(n)) below(node, &conflicts);
        else functionsBelow(node, &conflicts);
      }
      const Rule& r0 = *first->rule;
      bool kinds = false;
      int complete = 0, partial = 0, defaults = 0, sets = 0, setsKeyed = 0;
      for (const PlacedRule* pr : n.rules) {
        const Rule& r = *pr->rule;
        if (r.head.IsMultiValue() != r0.head.IsMultiValue() || r.head.args.size() != r0.head.args.size()) kinds = true;
        if (!r.head.IsMultiValue() && pr->ground) complete++;
        else partial++;
        // A set here, or an object of sets keyed below.
        if (r.head.IsMultiValue()) (pr->ground ? sets : setsKeyed)++;
        if (r.isDefault) defaults++;
      }
      if (sets > 0 && setsKeyed > 0) kinds = true;
      if (!conflicts.empty()) {
        std::sort(conflicts.begin(), conflicts.end(), ShownBefore);
        std::string msg = "rule " + name() + " conflicts with:";
        for (const PlacedRule* c : conflicts) msg += "\n  rule " + RefString(ShownRef(*c)) + " at " + RuleAt(c->rule);
        Err(kTypeErr, r0.loc, std::move(msg));
      } else if (kinds || (complete > 0 && partial > 0)) {
        Err(kTypeErr, r0.loc, "conflicting rules " + name() + " found");
      } else if (defaults > 1) {
        std::string list;
        const Module* firstMod = nullptr;
        for (const PlacedRule* d : n.rules) {
          if (!d->rule->isDefault) continue;
          if (!firstMod) firstMod = d->mod;
          list += (list.empty() ? "" : ", ") + RuleAt(d->rule);
        }
        // Reported at the package of the first one.
        Err(kTypeErr, firstMod->package.loc, "multiple default rules " + name() + " found at " + list);
      }
    }
  };
  std::function<void(const RuleNode*)> checkTree = [&](const RuleNode* rn) {
    if (StackLow()) return OnNewStack([&] { checkTree(rn); });
    check({rn, placeOf(rn)});
    for (const auto& [_, ch] : rn->children) checkTree(ch.get());
  };
  checkTree(c_.root_.get());
  // A package at the path of a rule of its own value, once for each module
  // of the package and each such rule, at the rule's package.
  for (const auto& [_, m] : c_.modules_) {
    const RuleNode* rn = c_.root_.get();
    for (size_t k = 1; k < m.package.path.size() && rn; k++) {
      const Value& key = m.package.path[k].value;
      auto it = rn->children.find(key);
      rn = it == rn->children.end() ? nullptr : it->second.get();
    }
    const PlaceNode* n = rn ? placeOf(rn) : nullptr;
    if (!n) continue;
    for (const PlacedRule* r : n->rules) {
      if (!r->ground) continue;
      Err(kTypeErr, r->mod->package.loc,
          "package " + PackagePathString(m.package.path) + " conflicts with rule " + RefString(r->rule->head.ref) +
              " defined at " + RuleAt(r->rule));
    }
  }
}

void CompileRun::CheckRecursion() {
  // Report each node on a cycle once, with the cycle path from it. Only
  // nodes on cycles are searched, each within its component (a path back
  // to a node never leaves it): a long chain of rules takes no search.
  std::unordered_set<const RuleNode*> cyclic;
  auto comp = Components(deps_, &cyclic);
  std::vector<std::pair<const RuleNode*, std::vector<const RuleNode*>>> found;
  for (const auto& entry : deps_) {
    // clang 14 (fuzz builds) cannot capture a structured binding.
    const RuleNode* start = entry.first;
    if (!cyclic.count(start)) continue;
    const int own = comp[start];
    // DFS for a path back to start.
    std::vector<const RuleNode*> path{start};
    std::set<const RuleNode*> seen;
    std::function<bool(const RuleNode*)> dfs = [&](const RuleNode* n) -> bool {
      if (StackLow()) return OnNewStack([&] { return dfs(n); });
      auto it = deps_.find(n);
      if (it == deps_.end()) return false;
      for (const RuleNode* d : it->second) {
        if (d == start) {
          path.push_back(d);
          return true;
        }
        if (seen.count(d) || comp[d] != own) continue;
        seen.insert(d);
        path.push_back(d);
        if (dfs(d)) return true;
        path.pop_back();
      }
      return false;
    };
    if (dfs(start)) found.emplace_back(start, path);
  }
  for (const auto& [n, path] : found) {
    std::string p;
    for (size_t i = 0; i < path.size(); i++) {
      if (i) p += " -> ";
      p += path[i]->pathText;
    }
    const Rule* r = nodeFirstRule_[n];
    Err(kRecursionErr, r ? r->loc : Location(), "rule " + n->pathText + " is recursive: " + p);
  }
}

// Rule index: the first expression of each rule of the form `ref == const`
// (or `const == ref`, `ref = const`) where ref is ground and into input/data.
void CompileRun::BuildIndex(RuleNode* n) {
  if (n->rules.size() < 4) return;
  auto refKey = [](const PTerm& t) -> std::string {
    if (t.k != PTerm::K::Ref || t.head == PTerm::Head::Local) return "";
    std::string s = t.head == PTerm::Head::Input ? "input" : "data";
    for (const auto& e : t.elems) {
      if (e.k != PTerm::K::Const) return "";
      s += "[" + e.value.String() + "]";
    }
    return s;
  };
  struct Cand {
    std::string key;
    const PTerm* ref;
    Value value;
  };
  auto candidates = [&](const PRule& r) {
    std::vector<Cand> out;
    for (const auto& e : r.body.exprs) {
      const PTerm* a = nullptr;
      const PTerm* b = nullptr;
      if (e.k == PExpr::K::Unify) {
        a = &e.operands[0];
        b = &e.operands[1];
      } else if (e.k == PExpr::K::Builtin && e.builtin && e.builtin->name == "equal" &&
                 e.operands.size() == 2) {
        a = &e.operands[0];
        b = &e.operands[1];
      } else {
        continue;
      }
      if (b->k == PTerm::K::Ref) std::swap(a, b);
      if (b->k != PTerm::K::Const) continue;
      std::string k = refKey(*a);
      if (k.empty()) continue;
      out.push_back({k, a, b->value});
    }
    return out;
  };
  // The reference whose tests split the rules best: most distinct values.
  std::map<std::string, std::unordered_set<Value, ValueHash, ValueEq>> distinct;
  std::map<std::string, const PTerm*> refs;
  for (const auto& r : n->rules) {
    if (r->elseRule) return;
    std::set<std::string> seen;
    for (auto& c : candidates(*r))
      if (seen.insert(c.key).second) {
        distinct[c.key].insert(c.value);
        refs[c.key] = c.ref;
      }
  }
  std::string best;
  size_t bestN = 0;
  for (const auto& [k, vals] : distinct)
    if (vals.size() > bestN) {
      best = k;
      bestN = vals.size();
    }
  if (bestN < 2) return;
  auto idx = std::make_unique<RuleIndex>();
  idx->ref = *refs[best];
  for (const auto& r : n->rules) {
    bool placed = false;
    for (auto& c : candidates(*r)) {
      if (c.key != best) continue;
      idx->byValue[c.value].push_back(r.get());
      placed = true;
      break;
    }
    if (!placed) idx->always.push_back(r.get());
  }
  n->index = std::move(idx);
}

namespace {
// The closure owners of one compile run, current while the run lasts; an
// early return or an exception clears them too.
class OwnedScope {
 public:
  OwnedScope() { SetCurrentOwned(&owned_); }
  ~OwnedScope() { SetCurrentOwned(nullptr); }
  OwnedScope(const OwnedScope&) = delete;
  OwnedScope& operator=(const OwnedScope&) = delete;

 private:
  ClosureOwners owned_;
};
}  // namespace

tarqo::Error CompileRun::Run(std::map<std::string, Module> modules) {
  OwnedScope owned;
  std::map<std::string, Module> parsed = std::move(modules);
  std::map<std::string, std::set<std::string>> usedGlobals;
  // Without a module loader or capabilities to check, the parsed modules are
  // needed no more once resolved: rewrite the metadata calls first and move
  // them in.
  const bool consume = !c_.opts_.loader && !c_.opts_.capabilities;
  if (consume) RewriteMetadataCalls(&parsed);
  auto resolveAll = [&]() {
    std::map<std::string, std::set<std::string>> names;
    for (const auto& [name, m] : parsed) {
      std::vector<Value> pkg;
      for (size_t i = 1; i < m.package.path.size(); i++) pkg.push_back(m.package.path[i].value);
      auto& set = names[PathText(pkg)];
      for (const auto& r : m.rules)
        if (!r.head.ref.empty() && r.head.ref[0].value.Is(Kind::Var)) set.insert(r.head.ref[0].value.Str());
    }
    std::map<std::string, Module> out;
    usedGlobals.clear();
    for (auto& [name, m] : parsed) {
      std::vector<Value> pkg;
      for (size_t i = 1; i < m.package.path.size(); i++) pkg.push_back(m.package.path[i].value);
      out[name] = consume ? ResolveModule(std::move(m), names[PathText(pkg)], &usedGlobals[name])
                          : ResolveModule(m, names[PathText(pkg)], &usedGlobals[name]);
    }
    return out;
  };
  c_.modules_ = resolveAll();
  // Module loader: called until it returns nothing new.
  if (c_.opts_.loader) {
    for (int round = 0; round < 100000; round++) {
      auto more = c_.opts_.loader(c_.modules_);
      if (!more.ok()) return more.error();
      size_t added = 0;
      for (auto& [name, m] : *more) {
        if (parsed.count(name)) continue;
        parsed[name] = std::move(m);
        added++;
      }
      if (added == 0) break;
      c_.modules_ = resolveAll();
    }
  }
  // Annotation chains span every module, those of the loader too.
  if (!consume && RewriteMetadataCalls(&parsed)) c_.modules_ = resolveAll();
  for (const auto& [name, m] : c_.modules_) {
    for (auto& e : ImportShadowing(m)) Err(e.code.c_str(), e.loc, std::move(e.message));
    for (auto& e : RootShadowing(m)) Err(e.code.c_str(), e.loc, std::move(e.message));
  }
  if (c_.opts_.capabilities)
    for (const auto& [name, m] : parsed)
      CheckCapabilities(m, *c_.opts_.capabilities,
                        [&](const char* code, const Location& loc, std::string msg) { Err(code, loc, std::move(msg)); });
  if (c_.opts_.strict) {
    for (const auto& [name, m] : c_.modules_) {
      const auto& used = usedGlobals[name];
      for (const auto& imp : m.imports) {
        std::vector<Term> ref;
        if (imp.path.value.Is(Kind::Var)) ref.push_back(imp.path);
        else {
          auto es = imp.path.value.Elems();
          ref.assign(es.begin(), es.end());
        }
        std::string head = ref[0].value.Is(Kind::Var) ? ref[0].value.Str() : "";
        if (head != "data" && head != "input") continue;
        std::string alias = imp.alias;
        if (alias.empty()) alias = ref.back().value.Is(Kind::String) ? ref.back().value.Str() : ref.back().value.String();
        if (!used.count(alias)) Err(kCompileErr, imp.loc, "import " + RefString(ref) + (imp.alias.empty() ? "" : " as " + imp.alias) + " unused");
      }
    }
  }
  c_.root_ = std::make_unique<RuleNode>();
  c_.root_->pathText = "data";
  // Contexts and rule names per package.
  std::vector<ModCtx> ctxs;
  for (const auto& [name, m] : c_.modules_) {
    ModCtx ctx;
    ctx.mod = &m;
    ctx.file = name;
    for (size_t i = 1; i < m.package.path.size(); i++) ctx.pkg.push_back(m.package.path[i].value);
    for (const auto& imp : m.imports) {
      std::vector<Term> ref;
      if (imp.path.value.Is(Kind::Var)) {
        ref.push_back(imp.path);
      } else {
        auto es = imp.path.value.Elems();
        ref.assign(es.begin(), es.end());
      }
      std::string head = ref[0].value.Is(Kind::Var) ? ref[0].value.Str() : "";
      if (head != "data" && head != "input") continue;  // future.keywords, rego.v1
      std::string alias = imp.alias;
      if (alias.empty()) {
        const Term& last = ref.back();
        alias = last.value.Is(Kind::String) ? last.value.Str() : last.value.Is(Kind::Var) ? last.value.Str() : "";
      }
      if (!alias.empty()) ctx.imports[alias] = ref;
    }
    std::string pkgText = PathText(ctx.pkg);
    for (const auto& r : m.rules) {
      if (!r.head.ref.empty() && r.head.ref[0].value.Is(Kind::Var)) pkgRules_[pkgText].insert(r.head.ref[0].value.Str());
      else if (!r.head.name.empty()) pkgRules_[pkgText].insert(r.head.name);
    }
    ctxs.push_back(std::move(ctx));
  }
  for (auto& ctx : ctxs) {
    ctx.ruleNames = &pkgRules_[PathText(ctx.pkg)];
    NodeFor(ctx.pkg)->isPackage = true;
  }
  // Build the tree shape first (so that references resolve), then plan.
  struct Pending {
    const Rule* rule;
    RuleNode* node;
    size_t prefixLen;
    ModCtx* ctx;
  };
  std::vector<Pending> pending;
  for (auto& ctx : ctxs) {
    for (const auto& r : ctx.mod->rules) {
      std::vector<Value> path = ctx.pkg;
      size_t prefixLen = 0;
      const auto& ref = r.head.ref;
      if (!ref.empty()) {
        path.push_back(Value::String(ref[0].value.Is(Kind::Var) ? ref[0].value.Str() : ref[0].value.String()));
        prefixLen = 1;
        for (size_t i = 1; i < ref.size(); i++) {
          if (!IsNodeKey(ref[i].value)) break;
          // The last key of a multi-value rule's ref is still the set's path.
          path.push_back(ref[i].value);
          prefixLen = i + 1;
        }
      }
      RuleNode* node = NodeFor(path);
      if (!nodeFirstRule_.count(node)) {
        nodeFirstRule_[node] = &r;
        nodeFile_[node] = ctx.file;
      }
      if (r.head.IsFunction()) {
        node->isFunction = true;
        node->arity = static_cast<int>(r.head.args.size());
      }
      if (r.head.IsMultiValue()) node->isMulti = true;
      if (prefixLen < ref.size()) node->hasDynamic = true;
      pending.push_back({&r, node, prefixLen, &ctx});
      // Placeholder so that function resolution sees rules while planning.
      if (r.isDefault) {
        if (!node->defaultRule) node->defaultRule = std::make_shared<PRule>();
      } else {
        node->rules.push_back(nullptr);
      }
    }
  }
  IndexChildren(c_.root_.get());
  // Before planning: what it builds is gone before the plans are made.
  {
    std::vector<PendingRule> all;
    for (const auto& p : pending) all.push_back({p.rule, p.ctx->mod, p.node, p.prefixLen});
    CheckRuleConflicts(all);
  }
  // Mark nodes with rules below.
  std::function<bool(RuleNode*)> mark = [&](RuleNode* n) -> bool {
    if (StackLow()) return OnNewStack([&] { return mark(n); });
    bool any = !n->rules.empty() || n->defaultRule != nullptr || n->isPackage;
    for (auto& [_, ch] : n->children) any = mark(ch.get()) || any;
    n->hasRulesBelow = any;
    return any;
  };
  mark(c_.root_.get());
  // Plan every rule.
  std::map<RuleNode*, std::vector<std::shared_ptr<PRule>>> planned;
  std::map<RuleNode*, std::shared_ptr<PRule>> defaults;
  int idx = 0;
  for (auto& p : pending) {
    curNode_ = p.node;
    std::shared_ptr<PRule> pr;
    PlanRule(*p.rule, p.node, p.prefixLen, *p.ctx, &pr);
    pr->index = idx++;
    if (p.rule->isDefault) {
      if (!defaults.count(p.node)) defaults[p.node] = pr;
    } else {
      planned[p.node].push_back(pr);
    }
    curNode_ = nullptr;
  }
  for (auto& [n, rules] : planned) n->rules = std::move(rules);
  for (auto& [n, d] : defaults) {
    n->defaultRule = d;
    if (planned.find(n) == planned.end()) n->rules.clear();
  }
  // Nodes that only had placeholders (errors) are emptied.
  std::function<void(RuleNode*)> fin = [&](RuleNode* n) {
    if (StackLow()) return OnNewStack([&] { fin(n); });
    n->rules.erase(std::remove(n->rules.begin(), n->rules.end(), nullptr), n->rules.end());
    // Early exit: all rules give the same constant and none has an else.
    if (!n->rules.empty() && !n->isFunction && !n->isMulti && !n->hasDynamic) {
      bool same = true;
      const Value* v = nullptr;
      for (const auto& r : n->rules) {
        if (r->elseRule || r->value.k != PTerm::K::Const) {
          same = false;
          break;
        }
        if (!v) v = &r->value.value;
        else if (!v->Equal(r->value.value)) same = false;
      }
      n->earlyExit = same;
      // Rules without bodies that all give one constant: the value is known.
      bool bodiless = same && n->children.empty();
      for (const auto& r : n->rules) bodiless = bodiless && r->body.exprs.empty();
      if (bodiless) n->constValue = *v;
    }
    if (c_.opts_.ruleIndexing && !n->isMulti && !n->hasDynamic) BuildIndex(n);
    for (auto& [_, ch] : n->children) fin(ch.get());
  };
  fin(c_.root_.get());
  auto types = std::make_shared<RuleTypes>(c_.root_.get());
  {
    RuleTypes& rt = *types;
    std::vector<TypeIssue> issues;
    CheckZeroArgCalls(&rt);
    for (const auto& pr : typeChecks_) CheckBodyTypes(pr->body, pr->nslots, &issues, &rt, &pr->args, pr.get());
    for (auto& i : issues) {
      Err(kTypeErr, i.loc, std::move(i.message));
      errs.errors.back().details = std::move(i.details);
    }
    typeChecks_.clear();
  }
  if (c_.opts_.pathConflict) {
    // Stored documents have string keys only: rules keyed below a path by
    // other constants are checked at that path, reported at the first of them.
    std::function<const Rule*(const RuleNode*)> firstBelow = [&](const RuleNode* n) -> const Rule* {
      if (StackLow()) return OnNewStack([&] { return firstBelow(n); });
      const Rule* first = !n->rules.empty() || n->defaultRule ? nodeFirstRule_[n] : nullptr;
      for (const auto& [key, ch] : n->children) {
        if (key.Is(Kind::String)) continue;
        const Rule* r = firstBelow(ch.get());
        if (r && (!first || r->loc.File() < first->loc.File() ||
                  (r->loc.File() == first->loc.File() && r->loc.Offset() < first->loc.Offset())))
          first = r;
      }
      return first;
    };
    std::function<void(RuleNode*)> check = [&](RuleNode* n) {
      if (StackLow()) return OnNewStack([&] { check(n); });
      if (const Rule* r = firstBelow(n)) {
        std::vector<std::string> path;
        std::string text;
        for (const auto& k : n->path) {
          path.push_back(k.Str());
          text += (text.empty() ? "" : "/") + k.Str();
        }
        if (c_.opts_.pathConflict(path))
          Err(kCompileErr, r->loc, "conflicting rule for data path " + text + " found");
      }
      for (auto& [key, ch] : n->children)
        if (key.Is(Kind::String)) check(ch.get());
    };
    check(c_.root_.get());
  }
  CheckRecursion();
  if (!errs.errors.empty()) {
    KeepFirstStage(&errs, unsafeInHeads_);
    // Ordered as the reference orders them: by place, then by text.
    std::stable_sort(errs.errors.begin(), errs.errors.end(), [](const AstError& a, const AstError& b) {
      if (a.loc.File() != b.loc.File()) return a.loc.File() < b.loc.File();
      if (a.loc.Row() != b.loc.Row()) return a.loc.Row() < b.loc.Row();
      if (a.loc.Col() != b.loc.Col()) return a.loc.Col() < b.loc.Col();
      if (a.code != b.code) return a.code < b.code;
      return a.message < b.message;
    });
    // Reaching the limit, not only passing it, ends the list with the note.
    int limit = c_.opts_.errorLimit;
    if (limit > 0 && static_cast<int>(errs.errors.size()) >= limit) {
      errs.errors.resize(static_cast<size_t>(limit));
      AstError e;
      e.code = kCompileErr;
      e.message = "error limit reached";
      errs.errors.push_back(e);
    }
    return errs.ToError();
  }
  c_.types_ = std::move(types);
  return {};
}

tarqo::Result<std::shared_ptr<CompiledQuery>> CompileRun::Query(const Body& q, const std::vector<Term>& pkg,
                                                                const std::vector<Import>& imports) {
  OwnedScope owned;
  auto cq = std::make_shared<CompiledQuery>();
  cq->source = q;
  ModCtx ctx;
  for (size_t i = 1; i < pkg.size(); i++) ctx.pkg.push_back(pkg[i].value);
  for (const auto& imp : imports) {
    std::vector<Term> ref;
    if (imp.path.value.Is(Kind::Var)) ref.push_back(imp.path);
    else {
      auto es = imp.path.value.Elems();
      ref.assign(es.begin(), es.end());
    }
    std::string alias = imp.alias;
    if (alias.empty()) alias = ref.back().value.Is(Kind::String) ? ref.back().value.Str() : ref.back().value.String();
    ctx.imports[alias] = ref;
  }
  std::set<std::string> names;
  if (!pkg.empty()) {
    // Rules of the package are visible by name.
    const RuleNode* n = c_.root_.get();
    for (const auto& k : ctx.pkg) {
      if (!n) break;
      auto it = n->children.find(k);
      n = it == n->children.end() ? nullptr : it->second.get();
    }
    if (n)
      for (const auto& [k, _] : n->children)
        if (k.Is(Kind::String)) names.insert(k.Str());
  }
  ctx.ruleNames = &names;
  Frame fr;
  frame_ = &fr;
  ctx_ = &ctx;
  query_ = true;
  Scope sc;
  sc.owner = &cq->body;
  for (const auto& e : q) CollectExprVars(e, &sc.bodyVars);
  fr.scopes.push_back(std::move(sc));
  for (const auto& e : q) {
    size_t at = cq->body.exprs.size();
    PlanExpr(e, &cq->body.exprs);
    int slot = -1;
    if (cq->body.exprs.size() > at) {
      PExpr* valuedExpr = &cq->body.exprs.back();
      // An expression with modifiers has the value of the expression they modify.
      if (valuedExpr->k == PExpr::K::With && valuedExpr->body && !valuedExpr->body->exprs.empty())
        valuedExpr = &valuedExpr->body->exprs.back();
      PExpr& last = *valuedExpr;
      bool valued = last.k == PExpr::K::Term ||
                    ((last.k == PExpr::K::Builtin || last.k == PExpr::K::Func) &&
                     static_cast<int>(last.operands.size()) == last.nargs);
      if (valued) {
        slot = NewTemp();
        last.resultSlot = slot;
        last.keepFalse = q.size() == 1 && !e.negated;
      }
    }
    cq->exprSlots.push_back(slot);
  }
  std::set<int> safe;
  if (Order(&cq->body, safe, true, nullptr)) {
    std::vector<TypeIssue> issues;
    std::lock_guard<std::mutex> lock(c_.typesMu_);
    if (!c_.types_) c_.types_ = std::make_shared<RuleTypes>(c_.root_.get());
    RuleTypes& rt = *c_.types_;
    CheckZeroArgCalls(&rt);
    CheckBodyTypes(cq->body, fr.nslots, &issues, &rt);
    for (auto& i : issues) {
      Err(kTypeErr, i.loc, std::move(i.message));
      errs.errors.back().details = std::move(i.details);
    }
  }
  {
    std::map<int, int> counts;
    CountSlotsBody(cq->body, &counts);
    MarkUnusedBody(cq->body, counts);
  }
  CollectDepsBody(cq->body);
  cq->nslots = fr.nslots;
  for (size_t i = 0; i < fr.slotNames.size(); i++) {
    if (fr.generated[i]) continue;
    const std::string& n = fr.slotNames[i];
    if (n.rfind("__", 0) == 0 || n.rfind("$", 0) == 0) continue;
    cq->vars.emplace_back(n, static_cast<int>(i));
  }
  frame_ = nullptr;
  if (!errs.errors.empty()) {
    KeepFirstStage(&errs);
    return errs.ToError();
  }
  return cq;
}

// ---------------------------------------------------------------------------

Compiler::Compiler(CompilerOptions opts) : opts_(std::move(opts)) {
  if (!opts_.builtins && opts_.capabilities) ownBuiltins_ = BuiltinsOf(*opts_.capabilities);
  builtins_ = opts_.builtins ? opts_.builtins : ownBuiltins_ ? ownBuiltins_.get() : &BuiltinRegistry::Global();
  root_ = std::make_unique<RuleNode>();
  root_->pathText = "data";
}

Compiler::~Compiler() = default;

namespace {
tarqo::Error CompileFailure(const char* what) {
  AstErrors errs;
  errs.errors.push_back(NewAstError(kCompileErr, Location(), what));
  return errs.ToError();
}

// Runs compile(): recursion past every stack segment, or memory running
// out, fails the compile with an error instead of ending the process.
template <typename F>
auto CompileGuarded(F&& compile) -> decltype(compile()) {
  try {
    return compile();
  } catch (const StackExhausted&) {
    return CompileFailure("stack overflow");
  } catch (const std::bad_alloc&) {
    return CompileFailure("out of memory");
  }
}
}  // namespace

tarqo::Error Compiler::Compile(std::map<std::string, Module> modules) {
  ScopedTimer t(opts_.metrics, "timer_rego_module_compile_ns");
  {
    std::lock_guard<std::mutex> lock(typesMu_);
    types_.reset();
  }
  return CompileGuarded([&] {
    CompileRun run(*this);
    return run.Run(std::move(modules));
  });
}

tarqo::Result<std::shared_ptr<CompiledQuery>> Compiler::CompileQuery(const Body& query,
                                                                     const std::vector<Term>& package,
                                                                     const std::vector<Import>& imports) const {
  return CompileGuarded([&] {
    CompileRun run(const_cast<Compiler&>(*this));
    return run.Query(query, package, imports);
  });
}

namespace {
TypeRef NodeType(const RuleNode& n) {
  if (StackLow()) return OnNewStack([&] { return NodeType(n); });
  if (!n.rules.empty() || n.defaultRule) {
    if (n.isFunction) return nullptr;
    if (n.isMulti) return types::SetOf(types::Any());
    if (n.hasDynamic) return types::Obj(types::Any(), types::Any());
    const Value* v = nullptr;
    bool constant = true;
    for (const auto& r : n.rules) {
      if (r->elseRule || r->value.k != PTerm::K::Const || (v && !v->Equal(r->value.value))) {
        constant = false;
        break;
      }
      v = &r->value.value;
    }
    if (constant && v && !n.defaultRule) return types::Of(*v);
    return types::Any();
  }
  std::vector<std::pair<Value, TypeRef>> props;
  for (const auto& [key, ch] : n.children)
    if (TypeRef t = NodeType(*ch)) props.emplace_back(key, t);
  auto t = std::make_shared<Type>(*types::ObjPropsKeyed(std::move(props)));
  t->dynamicKey = types::Any();
  t->dynamic = types::Any();
  return t;
}
}  // namespace

TypeRef Compiler::TypeOfData() const { return NodeType(*root_); }

const RuleNode* Compiler::Find(std::span<const Value> path) const {
  const RuleNode* n = root_.get();
  for (const auto& k : path) {
    auto it = n->children.find(k);
    if (it == n->children.end()) return nullptr;
    n = it->second.get();
  }
  return n;
}

const RuleNode* Compiler::Find(const std::vector<std::string>& path) const {
  std::vector<Value> keys;
  keys.reserve(path.size());
  for (const auto& k : path) keys.push_back(Value::String(k));
  return Find(keys);
}

}  // namespace rego
