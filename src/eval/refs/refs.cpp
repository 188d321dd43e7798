/*
 * Works out which parts of the data tree a set of rules can read and keeps the answer as a trie of
 * path keys. Analyze runs one RuleAnalysis for each rule and else branch; these follow variables
 * back to data references and write the full references into one shared Recorder. The trie is
 * built from that record once all modules are read, leaving out references into the analysed
 * packages. The tree methods insert, look up, merge and print nodes, and GroundPaths turns them
 * into paths to load.
 */
#include "eval/refs/refs.h"

#include <algorithm>
#include <span>
#include <map>
#include <set>
#include <unordered_set>

#include "utils/sprintf.h"

namespace tarqo::refs {

namespace {

bool IsVar(const rego::Term& t, std::string_view name) { return t.value.Is(rego::Kind::Var) && t.value.Str() == name; }

// The text of a key in a ground path: a string's text, other values as written.
std::string KeyText(const rego::Value& v) {
  if (v.Is(rego::Kind::String)) return v.Str();
  if (v.Is(rego::Kind::Number)) return v.NumberText();
  return v.String();
}

bool ConvertsToJSON(const rego::Value& v) {
  switch (v.kind()) {
    case rego::Kind::Null:
    case rego::Kind::Boolean:
    case rego::Kind::Number:
    case rego::Kind::String:
      return true;
    case rego::Kind::Array:
    case rego::Kind::Set:
      for (const auto& e : v.Elems())
        if (!ConvertsToJSON(e.value)) return false;
      return true;
    case rego::Kind::Object:
      for (const auto& [k, x] : v.Items())
        if (!ConvertsToJSON(k.value) || !ConvertsToJSON(x.value)) return false;
      return true;
    default:
      return false;
  }
}

}  // namespace

Key::Key(rego::Value v) : value_(std::move(v)) {
  // Lookups with the variable a and the string "a" must meet the same entry. The kind is read from
  // value_, since v has been moved from.
  if (value_.Is(rego::Kind::Var)) value_ = rego::Value::String(value_.Str());
}

Key Key::Wildcard() {
  Key k;
  k.wildcard_ = true;
  return k;
}

std::string Key::String() const { return wildcard_ ? "{}" : value_.String(); }

Tree* Tree::insert(const Key& key) {
  if (isEnd_) return this;
  auto& child = refs_[key];
  if (!child) child = std::make_shared<Tree>();
  return child.get();
}

void Tree::end() {
  isEnd_ = true;
  // A whole node never has children; Equal and String rely on this and look no further once isEnd_
  // is set.
  refs_.clear();
}

Result<const Tree*> Tree::Get(const Key& key) const {
  if (isEnd_) return this;
  auto it = refs_.find(key);
  if (it != refs_.end()) return static_cast<const Tree*>(it->second.get());
  it = refs_.find(Key::Wildcard());
  if (it != refs_.end()) return static_cast<const Tree*>(it->second.get());
  return Errorf("no such key: %v", key.String());
}

Result<const Tree*> Tree::GetPath(const std::vector<Key>& keys) const {
  const Tree* t = this;
  for (const Key& k : keys) {
    TARQO_ASSIGN_OR_RETURN(t, t->Get(k));
  }
  return t;
}

bool Tree::ContainsPath(std::string_view path) const {
  std::vector<Key> keys;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    keys.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return GetPath(keys).ok();
}

TreePtr Tree::Copy() const {
  auto out = std::make_shared<Tree>();
  out->isEnd_ = isEnd_;
  for (const auto& [k, c] : refs_) out->refs_.emplace(k, c->Copy());
  return out;
}

bool Tree::Equal(const Tree* other) const {
  if (!other) return false;
  if (isEnd_ != other->isEnd_) return false;
  if (isEnd_) return true;
  if (refs_.size() != other->refs_.size()) return false;
  for (const auto& [k, c] : refs_) {
    auto it = other->refs_.find(k);
    if (it == other->refs_.end() || !c->Equal(it->second.get())) return false;
  }
  return true;
}

std::vector<std::vector<std::string>> Tree::GroundPaths() const {
  // One empty path, not an empty list: the callers above put their keys in front of it. A wildcard
  // has no fixed text, so the path stops at its parent: with x/{}/y and x/k/z the result is just
  // x.
  if (isEnd_ || refs_.count(Key::Wildcard())) return {{}};
  std::vector<std::vector<std::string>> out;
  for (const auto& [k, c] : sorted()) {
    if (!ConvertsToJSON(k->Value())) continue;
    std::string text = KeyText(k->Value());
    for (auto& p : c->GroundPaths()) {
      p.insert(p.begin(), text);
      out.push_back(std::move(p));
    }
  }
  return out;
}

std::vector<std::pair<const Key*, const Tree*>> Tree::sorted() const {
  std::vector<std::pair<const Key*, const Tree*>> out;
  for (const auto& [k, c] : refs_) out.emplace_back(&k, c.get());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    // The wildcard's value_ means nothing, so the flag is compared before values are. Sorting
    // gives stable text, as the hash map has no order of its own.
    if (a.first->IsWildcard() != b.first->IsWildcard()) return a.first->IsWildcard();
    return a.first->Value().Compare(b.first->Value()) < 0;
  });
  return out;
}

std::string Tree::String() const {
  if (isEnd_) return "{...}";
  std::string out = "{";
  bool first = true;
  for (const auto& [k, c] : sorted()) {
    if (!first) out += ", ";
    first = false;
    out += k->String() + ": " + c->String();
  }
  return out + "}";
}

void Tree::prettyLines(std::vector<std::string>& out, const std::string& indent) const {
  if (isEnd_) {
    out.push_back("...");
    return;
  }
  for (const auto& [k, c] : sorted()) {
    out.push_back(indent + k->String() + ": {");
    c->prettyLines(out, indent + "  ");
    out.push_back(indent + "},");
  }
}

std::string Tree::Pretty() const {
  std::vector<std::string> lines{"{"};
  prettyLines(lines, "  ");
  lines.push_back("}");
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) out += "\n";
    out += lines[i];
  }
  return out;
}

// A node whole on either side is whole in the result. Children taken from b are copied, so the
// merged tree shares no nodes with it.
void Tree::mergeIn(const Tree& b) {
  if (isEnd_) return;
  if (b.isEnd_) {
    end();
    return;
  }
  for (const auto& [k, c] : b.refs_) {
    auto it = refs_.find(k);
    if (it == refs_.end()) {
      refs_.emplace(k, c->Copy());
    } else {
      it->second->mergeIn(*c);
    }
  }
}

TreePtr Merge(const TreePtr& a, const TreePtr& b) {
  // This hands back b itself, not a copy, and null when both are absent.
  if (!a) return b;
  TreePtr out = a->Copy();
  if (b) out->mergeIn(*b);
  return out;
}

TreePtr BuildTree(const std::vector<std::vector<PathElement>>& paths) {
  auto root = std::make_shared<Tree>();
  for (const auto& path : paths) {
    Tree* t = root.get();
    bool complete = true;
    for (const auto& e : path) {
      if (!e) {
        complete = false;
        break;
      }
      t = t->insert(*e);
    }
    if (complete) t->end();
  }
  return root;
}

const rego::Term& OpenEnd() {
  // Never freed, so the node's identity holds until the process ends. A policy's own string "..."
  // is a different node and is not taken for the marker.
  static const rego::Term* t = new rego::Term(rego::Value::String("..."));
  return *t;
}

bool IsOpenEnd(const rego::Term& t) { return t.value.SameNode(OpenEnd().value); }

// ---- Analysis ----------------------------------------------------------------

namespace {

using rego::Kind;
using rego::Term;
using rego::Value;

// Sets of references with the engine's equality, in insertion order.
class RefSet {
 public:
  bool Add(const Value& ref) {
    if (!seen_.insert(ref).second) return false;
    list_.push_back(ref);
    return true;
  }
  const std::vector<Value>& List() const { return list_; }
  size_t size() const { return list_.size(); }

 private:
  std::unordered_set<Value, rego::ValueHash, rego::ValueEq> seen_;
  std::vector<Value> list_;
};

// Puts a bound reference in place of a variable head: data.a.b with the rest of x.c gives
// data.a.b.c. Callers pass the keys without the head.
Value Concat(const Value& prefix, std::span<const Term> rest) {
  std::vector<Term> terms(prefix.Elems().begin(), prefix.Elems().end());
  terms.insert(terms.end(), rest.begin(), rest.end());
  return Value::Ref(std::move(terms));
}

bool IsConstant(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
    case Kind::Boolean:
    case Kind::Number:
    case Kind::String:
      return true;
    case Kind::Array:
    case Kind::Set:
      for (const auto& e : v.Elems())
        if (!IsConstant(e.value)) return false;
      return true;
    case Kind::Object:
      for (const auto& [k, x] : v.Items())
        if (!IsConstant(k.value) || !IsConstant(x.value)) return false;
      return true;
    default:
      return false;
  }
}

// Binding sets larger than this stop the sweep early (see joinVarRefs).
constexpr size_t kMaxBindingSet = 256;

// The references recorded over all rules of all modules, with every prefix
// of each (for "does a recorded reference begin with K").
class Recorder {
 public:
  // Every prefix is stored, the reference itself included: data.a.b adds data, data.a and
  // data.a.b. Duplicates in refs_ do no harm, since inserting a path twice leaves the tree the
  // same.
  void Record(const Value& ref) {
    refs_.push_back(ref);
    auto elems = ref.Elems();
    for (size_t n = 1; n <= elems.size(); n++) {
      prefixes_.insert(Value::Ref(std::vector<Term>(elems.begin(), elems.begin() + n)));
    }
  }
  bool Begins(const Value& k) const { return prefixes_.count(k) > 0; }
  const std::vector<Value>& Refs() const { return refs_; }

 private:
  std::vector<Value> refs_;
  std::unordered_set<Value, rego::ValueHash, rego::ValueEq> prefixes_;
};

// Handles one rule and is used once, as its maps start empty and only fill up. bindingOf collects
// var = ref pairs, joinVarRefs resolves them to references that begin with data, and expand uses
// these for everything after. For x = data.a.b; x.c == 1 the set of x is {data.a.b}, x.c is
// recorded as data.a.b.c, and data.a.b is not recorded whole because x is used only as a head.
class RuleAnalysis {
 public:
  RuleAnalysis(Recorder& rec) : rec_(rec) {}

  void Run(const rego::Rule& rule) {
    collectVars(rule.body);
    // 1. Bindings: var = ref (or ref = var) leaves the body.
    std::vector<const rego::Expr*> rest;
    for (const auto& e : rule.body) {
      // Left in the body, x = data.a would go through recordTerm, which would record data.a whole
      // and mark x as used.
      if (!bindingOf(e)) rest.push_back(&e);
    }
    // 2. Binding sets.
    joinVarRefs();
    // 3. Head variables.
    auto collectHead = [&](const Term& t) {
      rego::WalkTerms(t, [&](const Term& x) {
        if (x.value.Is(Kind::Var)) headVars_.insert(x.value.Str());
        return true;
      });
    };
    for (const auto& t : rule.head.ref) collectHead(t);
    for (const auto& t : rule.head.args) collectHead(t);
    if (rule.head.key) collectHead(*rule.head.key);
    if (rule.head.value) collectHead(*rule.head.value);
    // 4. Head-keyed references leave the rest.
    std::vector<Value> headKeyed;
    std::vector<const rego::Expr*> others;
    for (const rego::Expr* e : rest) {
      // A bare reference that ends in a head variable, as in p[k] { data.roles[k] }, yields keys
      // alone: the nodes below roles are needed but not what lies under them.
      if (e->type == rego::Expr::Type::Term && e->terms.size() == 1 && e->terms[0].value.Is(Kind::Ref)) {
        auto elems = e->terms[0].value.Elems();
        const Term& last = elems.back();
        if (elems.size() > 1 && last.value.Is(Kind::Var) && headVars_.count(last.value.Str())) {
          for (const Value& x : expand(e->terms[0].value)) headKeyed.push_back(x);
          continue;
        }
      }
      others.push_back(e);
    }
    // 6. Every reference of the other expressions, nested ones included;
    // variables other than reference heads are used. Terms of the head's key
    // and value count as such expressions too: they are bound to the rule's
    // result, as a body binding of a head variable would be.
    for (const rego::Expr* e : others) {
      for (const auto& t : e->terms) recordTerm(t);
      walkOtherParts(*e);
    }
    if (rule.head.key) recordTerm(*rule.head.key);
    if (rule.head.value) recordTerm(*rule.head.value);
    for (size_t i = 1; i < rule.head.ref.size(); i++) recordTerm(rule.head.ref[i]);
    // 7. Head-keyed references.
    for (const Value& k : headKeyed) {
      if (!rec_.Begins(k)) {
        std::vector<Term> terms(k.Elems().begin(), k.Elems().end());
        terms.push_back(OpenEnd());
        rec_.Record(Value::Ref(std::move(terms)));
      }
      recordNested(k);
    }
    // 8. Variables used as keys of references.
    rego::WalkTerms(rule.body, [&](const Term& t) {
      // This walks the whole body, the removed bindings included: in x = data.a; y = data.b[x] the
      // value of x picks the key, so all of data.a is needed.
      if (t.value.Is(Kind::Ref)) {
        auto elems = t.value.Elems();
        for (size_t i = 1; i < elems.size(); i++)
          if (elems[i].value.Is(Kind::Var)) used_.insert(elems[i].value.Str());
      }
      return true;
    });
    // 9. Remaining variables.
    for (const auto& [var, set] : sets_) {
      // Otherwise the references made through the variable are recorded on their own and are
      // enough. With two bindings, x = data.a; x = data.b, both are needed whole, since their
      // values have to be equal.
      bool whole = headVars_.count(var) || used_.count(var) || set.size() > 1;
      for (const Value& b : set.List()) {
        if (whole) {
          for (const Value& x : expand(b)) rec_.Record(x);
        }
        recordNested(b);
      }
    }
  }

 private:
  void collectVars(const rego::Body& body) {
    rego::WalkTerms(body, [&](const Term& t) {
      if (t.value.Is(Kind::Var)) bindings_.try_emplace(t.value.Str());
      return true;
    });
  }

  bool bindingOf(const rego::Expr& e) {
    // A negated expression binds nothing. Two variables, x = y, are no binding either, so
    // recordTerm marks both as used and their data is taken whole.
    if (e.negated || !e.IsCall() || e.terms.size() != 3) return false;
    std::string op = e.OperatorName();
    if (op != "eq" && op != "assign") return false;
    const Term& a = e.terms[1];
    const Term& b = e.terms[2];
    if (a.value.Is(Kind::Var) && b.value.Is(Kind::Ref)) {
      bindings_[a.value.Str()].push_back(b.value);
      nbindings_++;
      return true;
    }
    if (b.value.Is(Kind::Var) && a.value.Is(Kind::Ref)) {
      bindings_[b.value.Str()].push_back(a.value);
      nbindings_++;
      return true;
    }
    return false;
  }

  // Repeats until a sweep adds nothing: bindings without a cycle settle
  // within one adding sweep per binding (plus the one that adds nothing). A
  // binding that reaches itself through others (x = data.a; x = y.b;
  // y = x.c) grows without end: its variable then needs the whole subtree
  // of its shortest references.
  void joinVarRefs() {
    std::set<std::string> grew;
    // Variables are swept in name order, so a chain may resolve one link per sweep: a = b.x; b =
    // c.y; c = data.z fills c, then b, then a with data.z.y.x, and the fourth sweep adds nothing.
    size_t sweeps = nbindings_ + 1;
    bool tooLarge = false;
    for (size_t sweep = 0; sweep < sweeps && !tooLarge; sweep++) {
      grew.clear();
      for (const auto& [var, refs] : bindings_) {
        for (const Value& r : refs) {
          auto elems = r.Elems();
          const Term& head = elems[0];
          if (IsVar(head, "data")) {
            if (sets_[var].Add(r)) grew.insert(var);
          } else if (head.value.Is(Kind::Var)) {
            auto it = sets_.find(head.value.Str());
            if (it == sets_.end()) continue;
            // Copied because for a binding such as x = x.a the loop adds to the very list it
            // reads.
            std::vector<Value> members = it->second.List();
            for (const Value& m : members) {
              if (sets_[var].Add(Concat(m, elems.subspan(1)))) grew.insert(var);
            }
          }
          // The sweep under way still finishes, so a set can end above the limit, and grew then
          // names the variables to cut short.
          if (sets_[var].size() > kMaxBindingSet) tooLarge = true;
        }
      }
      if (grew.empty()) return;
    }
    // Recording only the shortest covers the rest: x = data.a; x = y.b; y = x.c gives x data.a,
    // data.a.c.b and longer ones, all below data.a.
    for (const std::string& var : grew) {
      const auto& list = sets_[var].List();
      for (const Value& m : list) {
        bool minimal = true;
        for (const Value& o : list) {
          if (o.Elems().size() < m.Elems().size() && rego::RefHasPrefix(m.Elems(), o.Elems())) {
            minimal = false;
            break;
          }
        }
        if (minimal) rec_.Record(m);
      }
    }
  }

  // Gives one result for each reference bound to the head. With x bound to data.a and data.b, x.c
  // gives data.a.c and data.b.c; input and unbound heads give none. joinVarRefs must have run
  // before.
  std::vector<Value> expand(const Value& ref) const {
    auto elems = ref.Elems();
    if (elems.empty()) return {};
    const Term& head = elems[0];
    if (IsVar(head, "data")) return {ref};
    if (!head.value.Is(Kind::Var)) return {};
    auto it = sets_.find(head.value.Str());
    if (it == sets_.end()) return {};
    std::vector<Value> out;
    for (const Value& m : it->second.List()) out.push_back(Concat(m, elems.subspan(1)));
    return out;
  }

  // Records the expansions of every reference in t (nested ones too) and
  // notes the variables that are not reference heads as used.
  void recordTerm(const Term& t) {
    rego::WalkTerms(t, [&](const Term& x) {
      if (x.value.Is(Kind::Var)) {
        used_.insert(x.value.Str());
        return false;
      }
      if (!x.value.Is(Kind::Ref)) return true;
      for (const Value& e : expand(x.value)) rec_.Record(e);
      auto elems = x.value.Elems();
      // Keys are walked but the head variable is not, so x.c alone leaves x unused and its data is
      // not taken whole.
      for (size_t i = 1; i < elems.size(); i++) recordTerm(elems[i]);
      if (!elems.empty() && !elems[0].value.Is(Kind::Var)) recordTerm(elems[0]);
      return false;
    });
  }

  // The parts of an expression that are not its terms: some, every, not,
  // logical operands and with values.
  void walkOtherParts(const rego::Expr& e) {
    auto terms = [&](const rego::Body& b) {
      for (const auto& x : b) {
        for (const auto& t : x.terms) recordTerm(t);
        walkOtherParts(x);
      }
    };
    if (e.some)
      for (const auto& t : e.some->symbols) recordTerm(t);
    if (e.every) {
      if (e.every->key) recordTerm(*e.every->key);
      recordTerm(e.every->value);
      recordTerm(e.every->domain);
      terms(e.every->body);
    }
    if (e.notExpr) terms(e.notExpr->body);
    if (e.logical) {
      terms(e.logical->lhs);
      terms(e.logical->rhs);
    }
    for (const auto& w : e.with) {
      recordTerm(w.target);
      recordTerm(w.value);
    }
  }

  // Every reference nested in ref (not ref itself), expanded and recorded.
  void recordNested(const Value& ref) {
    auto elems = ref.Elems();
    for (size_t i = 1; i < elems.size(); i++) {
      rego::WalkTerms(elems[i], [&](const Term& x) {
        if (!x.value.Is(Kind::Ref)) return true;
        for (const Value& e : expand(x.value)) rec_.Record(e);
        return true;
      });
    }
  }

  Recorder& rec_;
  std::map<std::string, std::vector<Value>> bindings_;
  size_t nbindings_ = 0;
  std::map<std::string, RefSet> sets_;
  std::set<std::string> headVars_;
  std::set<std::string> used_;
};

void AnalyzeRule(Recorder& rec, const rego::Rule& rule) {
  // Each else branch has its own head and body, so it gets a fresh analysis and only the recorder
  // is shared.
  for (const rego::Rule* r = &rule; r; r = r->elseRule.get()) RuleAnalysis(rec).Run(*r);
}

}  // namespace

TreePtr Analyze(const std::map<std::string, rego::Module>& modules) {
  Recorder rec;
  std::vector<Value> packages;
  for (const auto& [name, m] : modules) {
    // A path of one term is just data, a prefix of all data references, and would leave everything
    // out.
    if (m.package.path.size() > 1) packages.push_back(Value::Ref(m.package.path));
    for (const auto& r : m.rules) AnalyzeRule(rec, r);
  }
  auto root = std::make_shared<Tree>();
  // This waits until all modules are read, because a reference may point into a package that comes
  // later in the map.
  for (const Value& ref : rec.Refs()) {
    auto elems = ref.Elems();
    bool ofPackage = false;
    for (const Value& p : packages) {
      if (rego::RefHasPrefix(elems, p.Elems())) {
        ofPackage = true;
        break;
      }
    }
    if (ofPackage) continue;
    // The key prefix: constants and variables after the head.
    Tree* t = root.get();
    bool open = false;
    for (size_t i = 1; i < elems.size(); i++) {
      const Term& k = elems[i];
      // Tested before IsConstant, since the marker is itself a string and would otherwise become a
      // key.
      if (IsOpenEnd(k)) {
        open = true;
        break;
      }
      if (k.value.Is(Kind::Var)) {
        t = t->insert(Key::Wildcard());
      } else if (IsConstant(k.value)) {
        t = t->insert(Key(k.value));
      } else {
        // A computed key can take any value, so the node reached is made whole: data[data.x] makes
        // the root whole.
        break;
      }
    }
    if (!open) t->end();
  }
  return root;
}

}  // namespace tarqo::refs
