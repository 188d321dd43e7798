// rego.parse_module, rego.metadata.chain and rego.metadata.rule, trace.
#include <algorithm>

#include "rego/builtins/builtin_helpers.h"
#include "rego/builtins/builtins.h"
#include "rego/builtins/crypto_util.h"
#include "rego/builtins/metadata.h"
#include "rego/syntax/parser.h"
#include "rego/syntax/transform.h"
#include "rego/value/stack.h"
#include "rego/value/value_json.h"

namespace rego {
namespace {

using namespace bi;
using tarqo::Error;

// Wraps text as a string term, the form that object keys and array elements take in all the values
// built here.
Term S(std::string s) { return Term(Value::String(std::move(s))); }

using Items = std::vector<std::pair<Term, Term>>;

// --- annotations ----------------------------------------------------------

std::vector<std::string> PathStrings(const std::vector<Term>& terms) {
  // Collects names up to the first term that is neither a string nor a variable, and drops that
  // term and the rest. The terms p, "q", 3, "r" therefore give ["p", "q"]; an empty list gives an
  // empty path.
  std::vector<std::string> r;
  for (const auto& t : terms) {
    if (t.value.Is(Kind::String) || t.value.Is(Kind::Var)) r.push_back(t.value.Str());
    else break;
  }
  return r;
}

Value PathValue(const std::vector<std::string>& p) {
  std::vector<Term> ts;
  for (const auto& s : p) ts.push_back(S(s));
  return Value::Array(std::move(ts));
}

// The rule's path below its package: the head's leading names.
std::vector<std::string> RulePath(const Rule& r) {
  // The ref wins over the plain name, which serves only for heads that carry no ref.
  if (!r.head.ref.empty()) return PathStrings(r.head.ref);
  return {r.head.name};
}

std::vector<std::string> PackagePath(const Module& m) {
  // Drops the leading root term, so the terms data, "a", "b" become ["a", "b"]. The test for an
  // empty path keeps the begin iterator from being moved past the end.
  std::vector<Term> p(m.package.path.begin() + (m.package.path.empty() ? 0 : 1), m.package.path.end());
  return PathStrings(p);
}

// One link of a metadata chain. With a null annotation the "annotations" key is left out rather
// than set to null, so a rule without metadata still shows its path.
Value Entry(const std::vector<std::string>& path, const Annotations* a) {
  Items items{{S("path"), Term(PathValue(path))}};
  if (a) items.emplace_back(S("annotations"), Term(AnnotationsValue(*a)));
  return Value::Object(std::move(items));
}

// Returns the first annotation of the given scope, or null. The pointer is borrowed from the
// list's shared pointers, so it must not be used after the last of those is gone.
const Annotations* WithScope(const std::vector<std::shared_ptr<const Annotations>>& as, AnnotationScope s) {
  for (const auto& a : as)
    if (a->scope == s) return a.get();
  return nullptr;
}

// Lookup tables for annotations that apply beyond the rule they are written on. Keys are name
// lists, not joined text, so ["a.b"] and ["a", "b"] stay distinct. The pointers are not owned: the
// annotations must outlive the index.
struct MetadataIndex {
  // Package path text -> package-scope annotation; subpackages annotations.
  std::map<std::vector<std::string>, const Annotations*> package, subpackages;
  // Full rule path -> document-scope annotation.
  std::map<std::vector<std::string>, const Annotations*> document;
};

// Fills the tables from all modules at once, since several modules can share a package and a rule
// path. The first annotation found for a key stays; as the module map is sorted by its keys, the
// module with the smallest key wins, whatever order the modules were added in.
MetadataIndex Index(const std::map<std::string, Module>& modules) {
  MetadataIndex idx;
  for (const auto& [name, m] : modules) {
    auto pkg = PackagePath(m);
    for (const auto& a : m.annotations) {
      if (a->scope == AnnotationScope::Package && !idx.package.count(pkg)) idx.package[pkg] = a.get();
      if (a->scope == AnnotationScope::Subpackages && !idx.subpackages.count(pkg)) idx.subpackages[pkg] = a.get();
    }
    for (const auto& r : m.rules) {
      // The full path is the package path plus the rule path: package ["a"] with rule path ["p",
      // "q"] is filed under ["a", "p", "q"]. Chain builds its key the same way, and the two must
      // agree or the lookup misses.
      auto path = pkg;
      for (auto& s : RulePath(r)) path.push_back(s);
      if (const Annotations* a = WithScope(r.annotations, AnnotationScope::Document); a && !idx.document.count(path))
        idx.document[path] = a;
    }
  }
  return idx;
}

// Builds the chain from the most specific scope to the widest: rule, document, package, then
// subpackages. The rule's entry is always there, even without annotations, so the chain is never
// empty; the other scopes add an entry only when the index has one.
Value Chain(const MetadataIndex& idx, const std::vector<std::string>& pkg, const Rule& r) {
  auto path = pkg;
  for (auto& s : RulePath(r)) path.push_back(s);
  std::vector<Term> chain;
  chain.emplace_back(Entry(path, WithScope(r.annotations, AnnotationScope::Rule)));
  if (auto it = idx.document.find(path); it != idx.document.end()) chain.emplace_back(Entry(path, it->second));
  if (auto it = idx.package.find(pkg); it != idx.package.end()) chain.emplace_back(Entry(pkg, it->second));
  // Walks from the package up to the root. For ["a", "b"] it looks up ["a", "b"], ["a"] and the
  // empty path. The exit test sits after the lookup so that the empty path is tried too, and
  // before pop_back, which must not run on an empty vector.
  for (auto p = pkg;; p.pop_back()) {
    if (auto it = idx.subpackages.find(p); it != idx.subpackages.end()) chain.emplace_back(Entry(p, it->second));
    if (p.empty()) break;
  }
  return Value::Array(std::move(chain));
}

// True only for a call whose sole element is its operator, that is, one with no arguments. The
// operator must be a ref whose text equals the name.
bool IsCallTo(const Term& t, std::string_view name) {
  if (!t.value.Is(Kind::Call) || t.value.Len() != 1) return false;
  const Value& op = t.value.Elems()[0].value;
  return op.Is(Kind::Ref) && RefString(op.Elems()) == name;
}

// --- syntax trees as JSON -------------------------------------------------

Value TermValue(const Term& t);
// Declared ahead because the recursion is mutual: comprehension terms contain bodies, and the
// expressions of a body contain terms.
Value BodyValue(const Body& b);

// The common shape of a term: the number 1 becomes {"type": "number", "value": 1}.
Value Typed(const char* type, Value v) { return Value::Object({{S("type"), S(type)}, {S("value"), Term(std::move(v))}}); }

Value TermsArray(std::span<const Term> ts) {
  std::vector<Term> r;
  for (const auto& t : ts) r.emplace_back(TermValue(t));
  return Value::Array(std::move(r));
}

Value TermValue(const Term& t) {
  // Recursion follows the nesting of the term, so a deep one could exhaust the stack. When little
  // is left, the same term is started again on a new stack.
  if (StackLow()) return OnNewStack([&] { return TermValue(t); });
  const Value& v = t.value;
  switch (v.kind()) {
    case Kind::Null: return Typed("null", Value::Object({}));
    case Kind::Boolean: return Typed("boolean", v);
    case Kind::Number: return Typed("number", v);
    case Kind::String: return Typed("string", v);
    case Kind::Var: return Typed("var", Value::String(v.Str()));
    case Kind::Ref: return Typed("ref", TermsArray(v.Elems()));
    case Kind::Array: return Typed("array", TermsArray(v.Elems()));
    case Kind::Call: return Typed("call", TermsArray(v.Elems()));
    case Kind::Set: {
      std::vector<Term> r;
      // Sorted order makes the output independent of how the set stores its elements.
      for (const Term* e : v.SortedElems()) r.emplace_back(TermValue(*e));
      return Typed("set", Value::Array(std::move(r)));
    }
    case Kind::Object: {
      std::vector<Term> r;
      // Each entry becomes a [key, value] pair instead of a JSON member, because a key here is a
      // whole typed term and not just a string.
      for (const auto& [k, x] : v.Items()) r.emplace_back(Value::Array({Term(TermValue(k)), Term(TermValue(x))}));
      return Typed("object", Value::Array(std::move(r)));
    }
    case Kind::ArrayComprehension:
    case Kind::SetComprehension:
      return Typed(v.Is(Kind::ArrayComprehension) ? "arraycomprehension" : "setcomprehension",
                   Value::Object({{S("term"), Term(TermValue(v.ComprTerm()))}, {S("body"), Term(BodyValue(v.ComprBody()))}}));
    case Kind::ObjectComprehension:
      return Typed("objectcomprehension", Value::Object({{S("key"), Term(TermValue(v.ComprTerm()))},
                                                          {S("value"), Term(TermValue(v.ComprValue()))},
                                                          {S("body"), Term(BodyValue(v.ComprBody()))}}));
    // Kinds without a case of their own are given as their text form, typed as a string.
    default: return Typed("string", Value::String(v.String()));
  }
}

// The shape of "terms" depends on the expression: an array for a call, an object for some and
// every, the inner body's array for not, and a single typed term otherwise. The flags "negated"
// and "generated" appear only when true.
Value ExprValue(const Expr& e, int index) {
  Items items;
  items.emplace_back(S("index"), Term(Value::Int(index)));
  if (e.negated) items.emplace_back(S("negated"), Term(Value::Bool(true)));
  if (e.generated) items.emplace_back(S("generated"), Term(Value::Bool(true)));
  Value terms;
  switch (e.type) {
    case Expr::Type::Call: terms = TermsArray(e.terms); break;
    case Expr::Type::Some: terms = Value::Object({{S("symbols"), Term(TermsArray(e.some->symbols))}}); break;
    case Expr::Type::Every:
      // An every without a key variable still has the "key" member, set to null.
      terms = Value::Object({{S("key"), Term(e.every->key ? TermValue(*e.every->key) : Value::Null())},
                             {S("value"), Term(TermValue(e.every->value))},
                             {S("domain"), Term(TermValue(e.every->domain))},
                             {S("body"), Term(BodyValue(e.every->body))}});
      break;
    case Expr::Type::Not: terms = BodyValue(e.notExpr->body); break;
    // A plain expression is its first term alone, not an array of one; with no terms at all it is
    // null, which also avoids reading past the end.
    default: terms = e.terms.empty() ? Value::Null() : TermValue(e.terms[0]);
  }
  items.emplace_back(S("terms"), Term(terms));
  if (!e.with.empty()) {
    std::vector<Term> ws;
    for (const auto& w : e.with)
      ws.emplace_back(Value::Object({{S("target"), Term(TermValue(w.target))}, {S("value"), Term(TermValue(w.value))}}));
    items.emplace_back(S("with"), Term(Value::Array(std::move(ws))));
  }
  return Value::Object(std::move(items));
}

Value BodyValue(const Body& b) {
  std::vector<Term> r;
  int i = 0;
  // The index is the expression's position in its own body, so it starts again from 0 in each
  // nested body.
  for (const auto& e : b) r.emplace_back(ExprValue(e, i++));
  return Value::Array(std::move(r));
}

Value RuleValue(const Rule& r) {
  // An else rule is converted by recursion, so a long chain of them needs the same stack check as
  // deep terms.
  if (StackLow()) return OnNewStack([&] { return RuleValue(r); });
  const Head& h = r.head;
  Items head;
  // The name is left out when the ref has two or more terms and there is no key. A head with ref
  // p.q and no key has only "ref"; the same head with a key has both.
  if (!h.name.empty() && (h.ref.size() <= 1 || h.key)) head.emplace_back(S("name"), S(h.name));
  if (!h.ref.empty()) head.emplace_back(S("ref"), Term(TermsArray(h.ref)));
  if (!h.args.empty()) head.emplace_back(S("args"), Term(TermsArray(h.args)));
  if (h.key) head.emplace_back(S("key"), Term(TermValue(*h.key)));
  if (h.value) head.emplace_back(S("value"), Term(TermValue(*h.value)));
  if (h.assign) head.emplace_back(S("assign"), Term(Value::Bool(true)));
  Items items{{S("head"), Term(Value::Object(std::move(head)))}, {S("body"), Term(BodyValue(r.body))}};
  if (r.isDefault) items.emplace_back(S("default"), Term(Value::Bool(true)));
  if (r.elseRule) items.emplace_back(S("else"), Term(RuleValue(*r.elseRule)));
  return Value::Object(std::move(items));
}

// --- built-ins ------------------------------------------------------------

Error ParseModuleB(BuiltinContext&, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  REGO_BI_TRY(WantString(a, 2));
  auto m = ParseModule(a[0].Str(), a[1].Str());
  // A module that does not parse is reported as a built-in error with the parser's message, and
  // the output is left unset.
  if (!m.ok()) return BuiltinError(m.error().Message());
  *out = ModuleValue(*m);
  return {};
}

// Calls left after compiling (e.g. in queries) have no rule to describe.
Error MetadataChain(BuiltinContext&, Args, Out out) {
  *out = Value::Array({});
  return {};
}
// The empty object is also what RewriteMetadataCalls puts in for a rule that has no rule-scope
// annotation.
Error MetadataRule(BuiltinContext&, Args, Out out) {
  *out = Value::Object({});
  return {};
}

Error Trace(BuiltinContext& bctx, Args a, Out out) {
  REGO_BI_TRY(WantString(a, 1));
  // Without a note receiver the message is dropped, but the call still yields true, so tracing
  // does not change the outcome of a rule.
  if (bctx.note) bctx.note->Note(bctx.Loc(), a[0].Str());
  *out = Value::Bool(true);
  return {};
}

}  // namespace

// Only "scope" is always present. Other members are added when they have content, so a missing key
// means empty or false.
Value AnnotationsValue(const Annotations& a) {
  Items items{{S("scope"), S(std::string(ScopeName(a.scope)))}};
  if (!a.title.empty()) items.emplace_back(S("title"), S(a.title));
  if (!a.description.empty()) items.emplace_back(S("description"), S(a.description));
  if (a.entrypoint) items.emplace_back(S("entrypoint"), Term(Value::Bool(true)));
  if (!a.organizations.empty()) {
    std::vector<Term> os;
    for (const auto& o : a.organizations) os.push_back(S(o));
    items.emplace_back(S("organizations"), Term(Value::Array(std::move(os))));
  }
  if (!a.relatedResources.empty()) {
    std::vector<Term> rs;
    for (const auto& r : a.relatedResources) {
      Items ri{{S("ref"), S(r.ref)}};
      if (!r.description.empty()) ri.emplace_back(S("description"), S(r.description));
      rs.emplace_back(Value::Object(std::move(ri)));
    }
    items.emplace_back(S("related_resources"), Term(Value::Array(std::move(rs))));
  }
  if (!a.authors.empty()) {
    std::vector<Term> as;
    for (const auto& au : a.authors) {
      Items ai;
      if (!au.name.empty()) ai.emplace_back(S("name"), S(au.name));
      if (!au.email.empty()) ai.emplace_back(S("email"), S(au.email));
      as.emplace_back(Value::Object(std::move(ai)));
    }
    items.emplace_back(S("authors"), Term(Value::Array(std::move(as))));
  }
  if (!a.schemas.empty()) {
    std::vector<Term> ss;
    for (const auto& s : a.schemas) {
      Items si{{S("path"), Term(TermsArray(s.path))}};
      // An inline definition takes precedence over a schema ref. If its text does not parse as
      // JSON, the entry keeps just its path, with neither "definition" nor "schema".
      if (!s.definitionJSON.empty()) {
        auto d = ParseJSONValue(s.definitionJSON);
        if (d.ok()) si.emplace_back(S("definition"), Term(*d));
      } else {
        si.emplace_back(S("schema"), Term(TermsArray(s.schema)));
      }
      ss.emplace_back(Value::Object(std::move(si)));
    }
    items.emplace_back(S("schemas"), Term(Value::Array(std::move(ss))));
  }
  if (!a.customJSON.empty()) {
    auto c = ParseJSONValue(a.customJSON);
    // Custom data that does not parse is left out, and the rest of the object is still returned.
    if (c.ok()) items.emplace_back(S("custom"), Term(*c));
  }
  return Value::Object(std::move(items));
}

// Replaces the metadata calls in each rule by constant values, as these depend only on the rule
// and its annotations and not on the input. Returns true when at least one such call was found,
// and false with the modules untouched when there was none.
bool RewriteMetadataCalls(std::map<std::string, Module>* modules) {
  bool any = false;
  for (const auto& [name, m] : *modules) {
    WalkTerms(m, [&](const Term& t) {
      if (IsCallTo(t, "rego.metadata.chain") || IsCallTo(t, "rego.metadata.rule")) any = true;
      return !any;
    });
    if (any) break;
  }
  if (!any) return false;
  // Built once over all modules before any rule is replaced, because a rule's chain may draw on
  // annotations from other modules.
  MetadataIndex idx = Index(*modules);
  for (auto& [name, m] : *modules) {
    auto pkg = PackagePath(m);
    for (auto& r : m.rules) {
      // Both values are worked out before the transformation, while the rule and its annotation
      // list are still in place; the callback then uses them for every call in that rule.
      Value chain = Chain(idx, pkg, r);
      const Annotations* own = WithScope(r.annotations, AnnotationScope::Rule);
      Value rule = own ? AnnotationsValue(*own) : Value::Object({});
      auto rewritten = TransformRule(r, [&](const Term& t) -> tarqo::Result<std::optional<Term>> {
        // The replacement takes over the call's location, so later messages still point at the
        // source text. An empty optional, returned below, stands for no replacement.
        if (IsCallTo(t, "rego.metadata.chain")) return std::optional<Term>(Term(chain, t.loc));
        if (IsCallTo(t, "rego.metadata.rule")) return std::optional<Term>(Term(rule, t.loc));
        return std::optional<Term>();
      });
      // A rule whose transformation fails stays as it was, calls included; those then reach the
      // registered built-ins and get their empty answers.
      if (rewritten.ok()) r = std::move(*rewritten);
    }
  }
  return true;
}

// Gives other sources access to the conversion, since TermValue itself is local to this one.
Value TermJSONValue(const Term& t) { return TermValue(t); }

// Imports, rules and comments get a key only when there are any, while "package" is always
// present.
Value ModuleValue(const Module& m) {
  Items items{{S("package"), Term(Value::Object({{S("path"), Term(TermsArray(m.package.path))}}))}};
  if (!m.imports.empty()) {
    std::vector<Term> is;
    for (const auto& i : m.imports) {
      Items ii{{S("path"), Term(TermValue(i.path))}};
      if (!i.alias.empty()) ii.emplace_back(S("alias"), S(i.alias));
      is.emplace_back(Value::Object(std::move(ii)));
    }
    items.emplace_back(S("imports"), Term(Value::Array(std::move(is))));
  }
  if (!m.rules.empty()) {
    std::vector<Term> rs;
    for (const auto& r : m.rules) rs.emplace_back(RuleValue(r));
    items.emplace_back(S("rules"), Term(Value::Array(std::move(rs))));
  }
  // Comments (annotations among them) as Go marshals its comment records:
  // the text as base64 bytes.
  if (!m.comments.empty()) {
    std::vector<Term> cs;
    for (const auto& c : m.comments) {
      Value loc = Value::Object({{S("file"), S(std::string(c.loc.File()))},
                                 {S("row"), Term(Value::Int(c.loc.Row()))},
                                 {S("col"), Term(Value::Int(c.loc.Col()))}});
      // The text goes out encoded, so "foo" appears as "Zm9v". The capital letters in "Location"
      // and "Text" belong to the format, unlike the lower-case keys elsewhere.
      cs.emplace_back(Value::Object({{S("Location"), Term(std::move(loc))},
                                     {S("Text"), S(cryptoutil::Base64Encode(c.text, cryptoutil::B64::Std))}}));
    }
    items.emplace_back(S("comments"), Term(Value::Array(std::move(cs))));
  }
  return Value::Object(std::move(items));
}

// The metadata functions are declared without arguments, which matches the argument-free calls
// that IsCallTo accepts.
void RegisterRegoBuiltins(BuiltinRegistry& r) {
  using namespace types;
  // types::S is spelled out because the term helper S above is visible here as well, and the bare
  // name would be ambiguous.
  Add(r, "rego.parse_module", Fn({types::S(), types::S()}, Obj(types::S(), Any())), ParseModuleB);
  Add(r, "rego.metadata.chain", Fn({}, Arr(Any())), MetadataChain);
  Add(r, "rego.metadata.rule", Fn({}, Any()), MetadataRule);
  Add(r, "trace", Fn({types::S()}, B()), Trace);
}

}  // namespace rego
