/*
 * Describes what a release of the language offers (built-ins, future keywords, features,
 * WebAssembly ABI versions) and compares modules with it. The release tables hold positions in the
 * version list; AtVersion turns such a position into a Capabilities, which CapabilitiesJSON writes
 * and LoadCapabilitiesJSON reads back. ReadCapabilityFile serves these documents by file name,
 * BuildCapabilityTable sorts them into a table, and CapabilitiesForVersion looks a release up in
 * it. RequiredCapabilities goes the other way, from modules to what they need, and
 * MinimumCompatibleVersion turns that into a release. The generated documents and the published
 * table are kept for the life of the process.
 */
#include "rego/compiler/capabilities.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include <openssl/evp.h>

#include "rego/compiler/capabilities_versions.h"
#include "rego/compiler/compiler.h"
#include "semver/semver.h"
#include "rego/value/value_json.h"
#include "utils/sprintf.h"

namespace rego {

namespace {

namespace cv = capversions;

Term S(std::string s) { return Term(Value::String(std::move(s))); }

Value StringList(const std::vector<std::string>& v) {
  std::vector<Term> ts;
  for (const auto& s : v) ts.push_back(S(s));
  return Value::Array(std::move(ts));
}

// Position of the newest release, which is also the position given to names that the tables do not
// list. The table must not be empty, or this is -1.
int LastVersion() { return static_cast<int>(cv::Versions().size()) - 1; }

// These texts must stay the same as the ones in KindOf, or a written type could not be read back.
std::string_view KindText(Type::K k) {
  switch (k) {
    case Type::K::Any: return "any";
    case Type::K::Null: return "null";
    case Type::K::Boolean: return "boolean";
    case Type::K::Number: return "number";
    case Type::K::String: return "string";
    case Type::K::Array: return "array";
    case Type::K::Set: return "set";
    case Type::K::Object: return "object";
    case Type::K::Function: return "function";
  }
  return "any";
}

// The comparison is exact and case-sensitive; an unknown text gives nullopt, which
// TypeFromJSONValue reports as an error.
std::optional<Type::K> KindOf(std::string_view s) {
  static const std::pair<std::string_view, Type::K> kinds[] = {
      {"any", Type::K::Any},       {"null", Type::K::Null},   {"boolean", Type::K::Boolean},
      {"number", Type::K::Number}, {"string", Type::K::String}, {"array", Type::K::Array},
      {"set", Type::K::Set},       {"object", Type::K::Object}, {"function", Type::K::Function},
  };
  for (const auto& [n, k] : kinds)
    if (n == s) return k;
  return std::nullopt;
}

// One leading "v" is dropped, so both spellings of a release find the same entry. The rest must
// equal the table's text character for character, and -1 means that there is no such release.
int VersionIndex(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  auto vs = cv::Versions();
  for (size_t i = 0; i < vs.size(); i++)
    if (v == vs[i]) return static_cast<int>(i);
  return -1;
}

// Copies what describes the built-in and leaves out its implementation; BuiltinsOf finds that
// again by name.
BuiltinCapability FromBuiltin(const Builtin& b) {
  BuiltinCapability c;
  c.name = b.name;
  c.description = b.description;
  c.categories = b.categories;
  c.decl = b.decl;
  c.infix = b.infix;
  c.relation = b.relation;
  c.deprecated = b.deprecated;
  c.nondeterministic = b.nondeterministic;
  return c;
}

// The capabilities of release `index` of the table.
Capabilities AtVersion(int index) {
  std::map<std::string_view, int> since;
  for (const auto& s : cv::BuiltinSince()) since[s.name] = s.since;
  Capabilities c;
  for (const auto& b : BuiltinRegistry::Global().All()) {
    auto it = since.find(b->name);
    // A registered built-in without a table row counts as new in the newest release: if that is
    // position 10, it appears at 10 and is absent at 9. Built-ins have a start and no end, unlike
    // the entries below, whose range from..to includes both ends.
    int from = it == since.end() ? LastVersion() : it->second;
    if (from <= index) c.builtins.push_back(FromBuiltin(*b));
  }
  for (const auto& k : cv::FutureKeywords())
    if (k.from <= index && index <= k.to) c.futureKeywords.emplace_back(k.name);
  for (const auto& f : cv::Features())
    if (f.from <= index && index <= f.to) c.features.emplace_back(f.name);
  for (const auto& w : cv::WasmABIVersions())
    if (w.from <= index && index <= w.to)
      for (int i = 0; i < w.count; i++) c.wasmABIVersions.push_back({w.versions[i][0], w.versions[i][1]});
  // Sorting makes these lists independent of the order of the tables. The built-ins keep the
  // registry's order.
  std::sort(c.futureKeywords.begin(), c.futureKeywords.end());
  std::sort(c.features.begin(), c.features.end());
  return c;
}

}  // namespace

bool Capabilities::HasFeature(std::string_view f) const {
  return std::find(features.begin(), features.end(), f) != features.end();
}

bool Capabilities::HasBuiltin(std::string_view name) const {
  return std::any_of(builtins.begin(), builtins.end(), [&](const BuiltinCapability& b) { return b.name == name; });
}

// ---- types ------------------------------------------------------------------

Value TypeToJSONValue(const Type& t, bool docs) {
  // Members in the order of their keys, as the reference writes them.
  std::map<std::string, Value> m;
  // A null entry is written as the type "any", so the list keeps its length and the positions of
  // its elements.
  auto list = [&](const std::vector<TypeRef>& ts) {
    std::vector<Term> out;
    for (const auto& x : ts) out.emplace_back(x ? TypeToJSONValue(*x, docs) : Value::Object({{S("type"), S("any")}}));
    return Value::Array(std::move(out));
  };
  m["type"] = Value::String(std::string(KindText(t.kind)));
  switch (t.kind) {
    case Type::K::Any:
      // A plain "any" has no members besides its type; "of" appears only when alternatives are
      // given.
      if (!t.of.empty()) m["of"] = list(t.of);
      break;
    case Type::K::Array:
      if (t.dynamic) m["dynamic"] = TypeToJSONValue(*t.dynamic, docs);
      if (!t.staticElems.empty()) m["static"] = list(t.staticElems);
      break;
    case Type::K::Set:
      // "of" is written even when the set has no element type. Reading such a document back gives
      // an explicit "any" type where there was a null pointer.
      m["of"] = t.dynamic ? TypeToJSONValue(*t.dynamic, docs) : Value::Object({{S("type"), S("any")}});
      break;
    case Type::K::Object: {
      // Either half is enough to write both members, with "any" for the missing one. A string key
      // without a value type gives {"key": {"type": "string"}, "value": {"type": "any"}}.
      if (t.dynamic || t.dynamicKey) {
        Value any = Value::Object({{S("type"), S("any")}});
        m["dynamic"] = Value::Object({{S("key"), Term(t.dynamicKey ? TypeToJSONValue(*t.dynamicKey, docs) : any)},
                                      {S("value"), Term(t.dynamic ? TypeToJSONValue(*t.dynamic, docs) : any)}});
      }
      if (!t.staticProps.empty()) {
        // The type is const, so a copy is sorted; the output then does not depend on the order in
        // which the properties were declared.
        auto props = t.staticProps;
        std::sort(props.begin(), props.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<Term> ps;
        for (const auto& [k, v] : props)
          ps.emplace_back(Value::Object({{S("key"), S(k)}, {S("value"), Term(TypeToJSONValue(*v, docs))}}));
        m["static"] = Value::Array(std::move(ps));
      }
      break;
    }
    case Type::K::Function:
      m["args"] = list(t.args);
      if (t.result) m["result"] = TypeToJSONValue(*t.result, docs);
      if (t.variadic) m["variadic"] = TypeToJSONValue(*t.variadic, docs);
      break;
    default: break;
  }
  // Name and description are written only on request. The flag is passed to every nested call, so
  // one document either has them at all depths or at none.
  if (docs && !t.name.empty()) m["name"] = Value::String(t.name);
  if (docs && !t.description.empty()) m["description"] = Value::String(t.description);
  std::vector<std::pair<Term, Term>> items;
  // The map yields its keys in sorted order, and CapabilitiesJSON writes without sorting, so the
  // order of the members is settled here.
  for (auto& [k, v] : m) items.emplace_back(S(k), Term(std::move(v)));
  return Value::Object(std::move(items));
}

// Reads what TypeToJSONValue writes, recursing through the nested types. A missing or unknown
// kind, a list that is not an array and a malformed property are errors at any depth; a name or
// description that is not a string is ignored, as are members that the kind does not use.
tarqo::Result<TypeRef> TypeFromJSONValue(const Value& v) {
  if (!v.Is(Kind::Object)) return tarqo::Error::New("type must be an object");
  const Term* kt = v.Get(Value::String("type"));
  if (!kt || !kt->value.Is(Kind::String)) return tarqo::Error::New("type lacks a kind");
  auto kind = KindOf(kt->value.Str());
  if (!kind) return tarqo::Errorf("unknown type kind %q", kt->value.Str());
  auto t = std::make_shared<Type>();
  t->kind = *kind;
  auto get = [&](const char* k) -> const Value* {
    const Term* x = v.Get(Value::String(k));
    return x ? &x->value : nullptr;
  };
  // An absent member is no error and leaves `out` null, so optional parts need no check at the
  // call.
  auto one = [&](const Value* x, TypeRef* out) -> tarqo::Error {
    if (!x) return {};
    auto r = TypeFromJSONValue(*x);
    if (!r.ok()) return r.error();
    *out = *r;
    return {};
  };
  // Appends in order, and an absent list counts as empty. After an error `out` may hold the first
  // elements, which is harmless because the type being built is then dropped.
  auto many = [&](const Value* x, std::vector<TypeRef>* out) -> tarqo::Error {
    if (!x) return {};
    if (!x->Is(Kind::Array)) return tarqo::Error::New("type list must be an array");
    for (const auto& e : x->Elems()) {
      auto r = TypeFromJSONValue(e.value);
      if (!r.ok()) return r.error();
      out->push_back(*r);
    }
    return {};
  };
  if (const Value* n = get("name"); n && n->Is(Kind::String)) t->name = n->Str();
  if (const Value* d = get("description"); d && d->Is(Kind::String)) t->description = d->Str();
  switch (t->kind) {
    case Type::K::Any: TARQO_RETURN_IF_ERROR(many(get("of"), &t->of)); break;
    case Type::K::Array:
      TARQO_RETURN_IF_ERROR(one(get("dynamic"), &t->dynamic));
      TARQO_RETURN_IF_ERROR(many(get("static"), &t->staticElems));
      break;
    case Type::K::Set: TARQO_RETURN_IF_ERROR(one(get("of"), &t->dynamic)); break;
    case Type::K::Object: {
      // Key and value types are read independently, so a document may give only one of them and
      // the other stays null.
      if (const Value* d = get("dynamic"); d && d->Is(Kind::Object)) {
        const Term* k = d->Get(Value::String("key"));
        const Term* val = d->Get(Value::String("value"));
        TARQO_RETURN_IF_ERROR(one(k ? &k->value : nullptr, &t->dynamicKey));
        TARQO_RETURN_IF_ERROR(one(val ? &val->value : nullptr, &t->dynamic));
      }
      if (const Value* s = get("static"); s && s->Is(Kind::Array)) {
        for (const auto& p : s->Elems()) {
          // An element that is not an object gives null for both members and so ends in the same
          // error as a property lacking one of them.
          const Term* k = p.value.Is(Kind::Object) ? p.value.Get(Value::String("key")) : nullptr;
          const Term* val = p.value.Is(Kind::Object) ? p.value.Get(Value::String("value")) : nullptr;
          if (!k || !k->value.Is(Kind::String) || !val) return tarqo::Error::New("object property needs a key and a value");
          TypeRef pt;
          TARQO_RETURN_IF_ERROR(one(&val->value, &pt));
          t->staticProps.emplace_back(k->value.Str(), pt);
        }
      }
      break;
    }
    case Type::K::Function:
      TARQO_RETURN_IF_ERROR(many(get("args"), &t->args));
      TARQO_RETURN_IF_ERROR(one(get("result"), &t->result));
      TARQO_RETURN_IF_ERROR(one(get("variadic"), &t->variadic));
      break;
    default: break;
  }
  return TypeRef(t);
}

// ---- documents ----------------------------------------------------------------

Capabilities CapabilitiesForThisVersion() {
  // Registered built-ins that the table does not list are included, since AtVersion counts them
  // from the newest release.
  Capabilities c = AtVersion(LastVersion());
  // This engine runs no WebAssembly.
  c.wasmABIVersions.clear();
  return c;
}

// Empty texts, empty lists and false flags are left out, while "builtins", "name" and "decl" are
// always written. LoadCapabilitiesJSON reads the missing members back as the same empty values.
std::string CapabilitiesJSON(const Capabilities& c, bool docs) {
  std::vector<Term> builtins;
  for (const auto& b : c.builtins) {
    std::vector<std::pair<Term, Term>> items;
    items.emplace_back(S("name"), S(b.name));
    if (docs && !b.description.empty()) items.emplace_back(S("description"), S(b.description));
    if (docs && !b.categories.empty()) items.emplace_back(S("categories"), Term(StringList(b.categories)));
    // A built-in without a declaration is written as a bare function type, {"args": [], "type":
    // "function"}, so "decl" is present in each entry.
    Type fn;
    fn.kind = Type::K::Function;
    items.emplace_back(S("decl"), Term(TypeToJSONValue(b.decl ? *b.decl : fn, docs)));
    if (!b.infix.empty()) items.emplace_back(S("infix"), S(b.infix));
    if (b.relation) items.emplace_back(S("relation"), Term(Value::Bool(true)));
    if (b.deprecated) items.emplace_back(S("deprecated"), Term(Value::Bool(true)));
    if (b.nondeterministic) items.emplace_back(S("nondeterministic"), Term(Value::Bool(true)));
    builtins.emplace_back(Value::Object(std::move(items)));
  }
  std::vector<std::pair<Term, Term>> doc;
  doc.emplace_back(S("builtins"), Term(Value::Array(std::move(builtins))));
  if (!c.futureKeywords.empty()) doc.emplace_back(S("future_keywords"), Term(StringList(c.futureKeywords)));
  if (!c.wasmABIVersions.empty()) {
    std::vector<Term> ws;
    for (const auto& w : c.wasmABIVersions)
      ws.emplace_back(Value::Object(
          {{S("version"), Term(Value::Int(w.version))}, {S("minor_version"), Term(Value::Int(w.minorVersion))}}));
    doc.emplace_back(S("wasm_abi_versions"), Term(Value::Array(std::move(ws))));
  }
  if (!c.features.empty()) doc.emplace_back(S("features"), Term(StringList(c.features)));
  // The test is whether the list is set, not whether it has entries: an empty list is written as
  // [] and stays distinct from no list at all.
  if (c.allowNet) doc.emplace_back(S("allow_net"), Term(StringList(*c.allowNet)));
  JSONOptions o;
  o.indent = 2;
  // Members are appended above in the order wanted, for example "name" before "decl", and sorting
  // would undo that.
  o.sortKeys = false;
  o.escapeHTML = true;
  return ToJSON(Value::Object(std::move(doc)), o) + "\n";
}

// Strict about what would change the meaning and lenient about the rest. Invalid JSON, a built-in
// without a name, a bad declaration and a wrongly typed string list are errors; unknown members
// are skipped, and a "builtins" member that is not an array is taken as absent.
tarqo::Result<Capabilities> LoadCapabilitiesJSON(std::string_view json) {
  auto v = ParseJSONValue(json);
  if (!v.ok()) return v.error();
  if (!v->Is(Kind::Object)) return tarqo::Error::New("capabilities must be an object");
  Capabilities c;
  // Absent and null both leave `out` empty and succeed. One element that is not a string rejects
  // the whole list.
  auto strings = [&](const char* key, std::vector<std::string>* out) -> tarqo::Error {
    const Term* t = v->Get(Value::String(key));
    if (!t || t->value.Is(Kind::Null)) return {};
    if (!t->value.Is(Kind::Array)) return tarqo::Errorf("capabilities: %s must be a list of strings", std::string(key));
    for (const auto& e : t->value.Elems()) {
      if (!e.value.Is(Kind::String)) return tarqo::Errorf("capabilities: %s must be a list of strings", std::string(key));
      out->push_back(e.value.Str());
    }
    return {};
  };
  if (const Term* bs = v->Get(Value::String("builtins")); bs && bs->value.Is(Kind::Array)) {
    for (const auto& e : bs->value.Elems()) {
      if (!e.value.Is(Kind::Object)) return tarqo::Error::New("capabilities: built-ins must be objects");
      BuiltinCapability b;
      // A member that is missing or of another type reads as "". Only the name is then checked for
      // being empty, so a wrongly typed description is dropped silently.
      auto str = [&](const char* k) -> std::string {
        const Term* x = e.value.Get(Value::String(k));
        return x && x->value.Is(Kind::String) ? x->value.Str() : "";
      };
      // A flag is set only by the JSON value true; a string such as "true" reads as false.
      auto flag = [&](const char* k) {
        const Term* x = e.value.Get(Value::String(k));
        return x && x->value.Is(Kind::Boolean) && x->value.AsBool();
      };
      b.name = str("name");
      if (b.name.empty()) return tarqo::Error::New("capabilities: a built-in has no name");
      b.description = str("description");
      b.infix = str("infix");
      b.relation = flag("relation");
      b.deprecated = flag("deprecated");
      b.nondeterministic = flag("nondeterministic");
      if (const Term* cs = e.value.Get(Value::String("categories")); cs && cs->value.Is(Kind::Array))
        for (const auto& x : cs->value.Elems())
          if (x.value.Is(Kind::String)) b.categories.push_back(x.value.Str());
      if (const Term* d = e.value.Get(Value::String("decl"))) {
        auto t = TypeFromJSONValue(d->value);
        // The name of the built-in is put before the error, as the type error alone does not tell
        // which entry it came from.
        if (!t.ok()) return tarqo::Errorf("capabilities: built-in %s: %w", b.name, t.error());
        b.decl = *t;
      }
      c.builtins.push_back(std::move(b));
    }
  }
  TARQO_RETURN_IF_ERROR(strings("future_keywords", &c.futureKeywords));
  TARQO_RETURN_IF_ERROR(strings("features", &c.features));
  // Absent or null leaves allowNet unset, while [] sets it to an empty list. The separate vector
  // keeps the two cases apart, which CapabilitiesJSON relies on when writing.
  if (const Term* an = v->Get(Value::String("allow_net")); an && !an->value.Is(Kind::Null)) {
    std::vector<std::string> hosts;
    TARQO_RETURN_IF_ERROR(strings("allow_net", &hosts));
    c.allowNet = std::move(hosts);
  }
  if (const Term* ws = v->Get(Value::String("wasm_abi_versions")); ws && ws->value.Is(Kind::Array)) {
    for (const auto& e : ws->value.Elems()) {
      WasmABIVersion w;
      // A value that AsInt64 cannot give as an integer counts as 0. An element that is not an
      // object still adds an entry, with both fields at their defaults.
      if (const Term* x = e.value.Is(Kind::Object) ? e.value.Get(Value::String("version")) : nullptr)
        w.version = static_cast<int>(x->value.AsInt64().value_or(0));
      if (const Term* x = e.value.Is(Kind::Object) ? e.value.Get(Value::String("minor_version")) : nullptr)
        w.minorVersion = static_cast<int>(x->value.AsInt64().value_or(0));
      c.wasmABIVersions.push_back(w);
    }
  }
  return c;
}

std::vector<std::string> LoadCapabilitiesVersions() {
  std::vector<std::string> out;
  for (const char* v : cv::Versions()) out.push_back(std::string("v") + v);
  return out;
}

// Unlike CapabilitiesForThisVersion this keeps the WebAssembly ABI versions, so the two can differ
// even for the newest release.
tarqo::Result<Capabilities> LoadCapabilitiesVersion(std::string_view version) {
  int i = VersionIndex(version);
  if (i < 0) return tarqo::Errorf("no capabilities version found %s", std::string(version));
  return AtVersion(i);
}

// These are the names that ReadCapabilityFile accepts, in the order of the version table.
std::vector<std::string> CapabilityFileNames() {
  std::vector<std::string> out;
  for (const char* v : cv::Versions()) out.push_back(std::string("v") + v + ".json");
  return out;
}

// The files are not on disk: each document is generated from the release tables and the registry
// when it is first asked for.
tarqo::Result<std::string> ReadCapabilityFile(std::string_view name) {
  constexpr std::string_view ext = ".json";
  // The name needs a "v", at least one character and ".json". "v1.json" has seven characters and
  // passes, leaving "1" as the version to look up; "v.json" has six and is refused.
  if (name.size() <= ext.size() + 1 || name[0] != 'v' || name.substr(name.size() - ext.size()) != ext)
    return tarqo::Errorf("no capabilities file %s", std::string(name));
  int i = VersionIndex(name.substr(1, name.size() - 1 - ext.size()));
  if (i < 0) return tarqo::Errorf("no capabilities file %s", std::string(name));
  // Releases that changed nothing share one document.
  static std::mutex mu;
  static auto* cache = new std::map<std::string, std::string>();
  // One character for each table row tells whether that row is in effect at this release. Two
  // releases with equal keys would get the same document, so the text is generated once for both.
  std::string key;
  for (const auto& b : cv::BuiltinSince()) key += b.since <= i ? '1' : '0';
  for (const auto& k : cv::FutureKeywords()) key += k.from <= i && i <= k.to ? '1' : '0';
  for (const auto& f : cv::Features()) key += f.from <= i && i <= f.to ? '1' : '0';
  for (const auto& w : cv::WasmABIVersions()) key += w.from <= i && i <= w.to ? '1' : '0';
  // Built-ins missing from the table appear only at the newest release, which no flag above shows.
  // Without this mark the newest release could share the document of an older one that lacks them.
  key += i == LastVersion() ? 'L' : '-';
  // The lock is held while the document is generated, so two threads do not generate the same one.
  // The caller gets a copy, not a reference into the shared map.
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache->find(key);
  if (it == cache->end()) it = cache->emplace(key, CapabilitiesJSON(AtVersion(i), false)).first;
  return it->second;
}

// Keeps the files whose names are plain release versions, orders them by version, and enters each
// distinct document once under the oldest release that has it. The result lists versions in
// ascending order, which CapabilitiesForVersion needs for its search.
CapabilityTable BuildCapabilityTable(const std::map<std::string, std::string>& files, std::string_view ownVersion,
                                     const Capabilities& own) {
  std::vector<std::pair<semver::Version, std::string>> kept;
  for (const auto& [name, bytes] : files) {
    // Seven is "v", one character and ".json". The text between them, size - 6 characters from
    // position 1, is the version.
    if (name.size() < 7 || name[0] != 'v' || name.substr(name.size() - 5) != ".json") continue;
    std::string text = name.substr(1, name.size() - 6);
    auto v = semver::Parse(text);
    // Pre-releases are passed over. The text must also be exactly what the parsed version prints,
    // because the loop below rebuilds the file name from the version and at() would throw if it
    // differed.
    if (!v.ok() || !v->Pre.empty() || v->String() != text) continue;
    kept.emplace_back(*v, name);
  }
  // The map orders names as text, which would put 0.10.0 before 0.9.0, so the entries are sorted
  // again as versions.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  CapabilityTable t;
  std::set<std::string> digests;
  for (const auto& [v, name] : kept) {
    const std::string& bytes = files.at("v" + v.String() + ".json");
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha1(), nullptr);
    std::string digest(reinterpret_cast<char*>(md), n);
    // A copy of a file already entered read as well as that one did.
    if (digests.count(digest)) continue;
    auto caps = LoadCapabilitiesJSON(bytes);
    // A document that cannot be read is left out without failing the whole table. Its digest is
    // not recorded, so it does not count as entered.
    if (!caps.ok()) continue;
    digests.insert(digest);
    t.versions.push_back(v.String());
    t.byVersion[v.String()] = std::move(*caps);
  }
  auto ownV = semver::Parse(ownVersion);
  // The engine's own entry is added only when it is newer than all the files kept, including those
  // passed over as copies. Appending it at the end therefore keeps the list ascending.
  if (ownV.ok() && (kept.empty() || kept.back().first < *ownV)) {
    t.versions.push_back(ownV->String());
    t.byVersion[ownV->String()] = own;
  }
  for (const auto& [v, name] : kept) {
    auto it = t.byVersion.find(v.String());
    if (it == t.byVersion.end()) continue;
    // emplace does not replace an existing entry, and the versions come oldest first, so each
    // keyword keeps the first release that offers it. Versions passed over as copies have no
    // entry, and their keywords were recorded with the older one.
    for (const auto& k : it->second.futureKeywords) t.keywordSince.emplace(k, v.String());
  }
  return t;
}

// Built on the first call, which the language makes safe for concurrent callers, and not freed, so
// the reference stays valid until the process ends.
const CapabilityTable& PublishedCapabilities() {
  static const CapabilityTable* table = [] {
    std::map<std::string, std::string> files;
    for (const auto& name : CapabilityFileNames()) {
      auto bytes = ReadCapabilityFile(name);
      if (bytes.ok()) files[name] = std::move(*bytes);
    }
    return new CapabilityTable(BuildCapabilityTable(files, kEngineVersion, CapabilitiesForThisVersion()));
  }();
  return *table;
}

std::optional<Capabilities> CapabilitiesForVersion(const CapabilityTable& t, std::string_view requested) {
  auto want = semver::Parse(!requested.empty() && requested[0] == 'v' ? requested.substr(1) : requested);
  if (!want.ok() || t.versions.empty()) return std::nullopt;
  for (size_t i = 0; i < t.versions.size(); i++) {
    auto v = semver::Parse(t.versions[i]);
    if (!v.ok() || !(*want < *v)) continue;
    // The first version above the request.
    return t.byVersion.at(t.versions[i == 0 ? 0 : i - 1]);
  }
  return std::nullopt;
}

// Makes a registry limited to the listed built-ins. Names the engine has keep their
// implementation; the others are registered with a function that returns an error, so the name and
// its declaration are known and only a call fails.
std::shared_ptr<BuiltinRegistry> BuiltinsOf(const Capabilities& c) {
  auto r = std::make_shared<BuiltinRegistry>();
  const BuiltinRegistry& global = BuiltinRegistry::Global();
  for (const auto& cap : c.builtins) {
    if (auto have = global.Lookup(cap.name)) {
      Builtin b = *have;
      // The listed declaration replaces the engine's own in this copy; the global registry is not
      // changed.
      if (cap.decl) b.decl = cap.decl;
      r->Register(std::move(b));
      continue;
    }
    Builtin b;
    b.name = cap.name;
    b.decl = cap.decl;
    b.infix = cap.infix;
    b.relation = cap.relation;
    // The function captures its own copy of the name, because the registry may outlive the
    // capabilities passed in.
    std::string name = cap.name;
    b.fn = [name](BuiltinContext&, std::span<const Value>, std::optional<Value>*) -> tarqo::Error {
      return BuiltinError("built-in " + name + " has no implementation in this engine");
    };
    r->Register(std::move(b));
  }
  return r;
}

// Walks the modules and collects names in sets, so the result is sorted and free of duplicates
// however often something is used. Only built-ins, future keywords and features are filled in.
Capabilities RequiredCapabilities(const std::map<std::string, Module>& modules, const BuiltinRegistry& builtins) {
  std::set<std::string> names, keywords, features;
  // Names that the registry does not know, such as functions defined in the modules, are passed
  // over. Lookups at the end rely on this check.
  auto note = [&](const std::string& name) {
    if (!name.empty() && builtins.Lookup(name)) names.insert(name);
  };
  // Expression-level calls are not terms, so bodies are walked for their
  // operators beside the term walk that finds calls inside terms.
  std::function<void(const Body&)> body = [&](const Body& b) {
    // An expression can hold further bodies: that of `every`, a negated one, and the two sides of
    // a logical operator. Each is walked in turn, or the operators inside would be missed.
    for (const Expr& e : b) {
      note(e.OperatorName());
      if (e.every) body(e.every->body);
      if (e.notExpr) body(e.notExpr->body);
      if (e.logical) {
        body(e.logical->lhs);
        body(e.logical->rhs);
      }
    }
  };
  // `input.in`: a keyword after a dot (its source text is the bare word, not
  // a quoted string in brackets).
  auto keywordRef = [&](std::span<const Term> ref) {
    if (!ref.empty() && ref[0].value.Is(Kind::Var) && ref[0].value.Str() == "future") return;  // keyword imports
    // The head of the reference stands before the first dot, so the search starts at the element
    // after it.
    for (size_t i = 1; i < ref.size(); i++) {
      const Value& v = ref[i].value;
      if (v.Is(Kind::String) && IsKeyword(v.Str()) && ref[i].loc.Text() == v.Str()) features.insert("keywords_in_refs");
    }
  };
  auto term = [&](const Term& t) {
    switch (t.value.kind()) {
      case Kind::Ref: keywordRef(t.value.Elems()); break;
      case Kind::Call: {
        // The first element of a call is its operator, either a plain variable or a reference;
        // RefString turns the latter into the dotted name that the registry uses.
        const Value& op = t.value.Elems()[0].value;
        note(op.Is(Kind::Var) ? op.Str() : RefString(op.Elems()));
        break;
      }
      case Kind::ArrayComprehension:
      case Kind::SetComprehension:
      case Kind::ObjectComprehension: body(t.value.ComprBody()); break;
      case Kind::TemplateString:
        features.insert("template_strings");
        body(t.value.TemplateParts());
        break;
      default: break;
    }
    return true;
  };
  for (const auto& [file, m] : modules) {
    if (m.version == RegoVersion::V1) features.insert("rego_v1");
    for (const Import& imp : m.imports) {
      if (!imp.path.value.Is(Kind::Ref)) continue;
      auto es = imp.path.value.Elems();
      // An import whose path does not start with a variable gets an empty head and matches none of
      // the cases below.
      std::string_view head = es[0].value.Is(Kind::Var) ? std::string_view(es[0].value.Str()) : std::string_view();
      if (head == "rego") {
        features.insert("rego_v1_import");
      } else if (head == "future" && es.size() == 3 && es[2].value.Is(Kind::String)) {
        keywords.insert(es[2].value.Str());
      } else if (head == "future" && es.size() == 2) {
        // The whole set as v0 releases knew it.
        keywords.insert({"contains", "every", "if", "in"});
      }
    }
    for (const Rule& top : m.rules) {
      // Heads with more than one level below the rule name (`a.b.c := 1`,
      // `a[x].b := 1`).
      const auto& ref = top.head.ref;
      keywordRef(ref);
      // `a.b` and `a[x]` have two elements and need no feature. The first and last elements are
      // not tested: `a.b[x]` has only the string "b" between them and needs the string-prefix
      // feature, while `a[x].b` has a variable there and needs the general one.
      if (ref.size() > 2) {
        bool strings = std::all_of(ref.begin() + 1, ref.end() - 1, [](const Term& t) { return t.value.Is(Kind::String); });
        features.insert(strings ? "rule_head_ref_string_prefixes" : "rule_head_refs");
      }
      // Each else branch is a rule of its own, linked through elseRule, so its body is walked as
      // well.
      for (const Rule* r = &top; r; r = r->elseRule.get()) body(r->body);
    }
    WalkTerms(m, term);
  }
  Capabilities c;
  // Only names that Lookup found were noted, so the result can be dereferenced here.
  for (const auto& n : names) c.builtins.push_back(FromBuiltin(*builtins.Lookup(n)));
  c.futureKeywords.assign(keywords.begin(), keywords.end());
  c.features.assign(features.begin(), features.end());
  return c;
}

Capabilities RequiredCapabilities(const Compiler& compiler) {
  return RequiredCapabilities(compiler.Modules(), compiler.Builtins());
}

// Reports each violation through `err` and goes on, so one call can report several. The error kind
// passed along differs: parse errors for syntax and imports, a compile or type error for rule
// heads.
void CheckCapabilities(const Module& m, const Capabilities& caps, const CapabilityErrorFn& err) {
  bool v1 = caps.HasFeature("rego_v1");
  if (m.version == RegoVersion::V1 && !v1)
    err(kParseErr, m.package.loc, "illegal capabilities: rego_v1 feature required for parsing v1 Rego");
  for (const Import& imp : m.imports) {
    if (!imp.path.value.Is(Kind::Ref)) continue;
    auto es = imp.path.value.Elems();
    std::string_view head = es[0].value.Is(Kind::Var) ? std::string_view(es[0].value.Str()) : std::string_view();
    // Either feature is enough for this import, since a release with full v1 syntax also accepts
    // it.
    if (head == "rego" && !v1 && !caps.HasFeature("rego_v1_import")) {
      err(kParseErr, imp.loc, "invalid import, `rego.v1` is not supported by current capabilities");
    } else if (head == "future" && es.size() == 3 && es[2].value.Is(Kind::String)) {
      const std::string& kw = es[2].value.Str();
      // Releases with v1 syntax know the keywords v0 had to import.
      bool known = std::find(caps.futureKeywords.begin(), caps.futureKeywords.end(), kw) != caps.futureKeywords.end() ||
                   (v1 && (kw == "in" || kw == "every" || kw == "contains" || kw == "if"));
      if (!known) {
        // The list in the capabilities is const and may be in any order, so a copy is sorted to
        // give a stable message, for example "must be one of [every in]".
        std::vector<std::string> offered = caps.futureKeywords;
        std::sort(offered.begin(), offered.end());
        std::string list;
        for (const auto& k : offered) list += (list.empty() ? "" : " ") + k;
        err(kParseErr, imp.loc, "unexpected keyword, must be one of [" + list + "]");
      }
    }
  }
  bool prefixes = caps.HasFeature("rule_head_ref_string_prefixes");
  bool general = caps.HasFeature("rule_head_refs");
  for (const Rule& r : m.rules) {
    const auto& ref = r.head.ref;
    // Heads of up to two elements are accepted by every release, and the general feature covers
    // string prefixes too, so only longer heads without it are looked at.
    if (ref.size() <= 2 || general) continue;
    if (!prefixes) {
      err(kCompileErr, r.head.loc, "rule heads with refs are not supported: " + RefString(ref));
    } else if (!std::all_of(ref.begin() + 1, ref.end() - 1, [](const Term& t) { return t.value.Is(Kind::String); })) {
      err(kTypeErr, r.head.loc, "rule heads with general refs (containing variables) are not supported: " + RefString(ref));
    }
  }
}

// Each requirement has a first release, and the latest of these is the answer: a built-in from
// position 3 and a keyword from position 7 give position 7. With no requirements it stays 0, the
// oldest release in the table.
std::string MinimumCompatibleVersion(const Capabilities& required) {
  std::map<std::string_view, int> since;
  for (const auto& s : cv::BuiltinSince()) since[s.name] = s.since;
  int need = 0;
  for (const auto& b : required.builtins) {
    auto it = since.find(b.name);
    // A built-in without a table row needs the newest release, in line with how AtVersion places
    // it.
    need = std::max(need, it == since.end() ? LastVersion() : it->second);
  }
  // A name may have several spans, and the earliest start counts: spans from 5 and from 2 give 2.
  // A name without a span keeps the initial value, the newest release.
  auto firstOf = [&](std::span<const cv::Span> spans, const std::string& name) {
    int first = LastVersion();
    for (const auto& s : spans)
      if (name == s.name) first = std::min(first, s.from);
    return first;
  };
  for (const auto& k : required.futureKeywords) need = std::max(need, firstOf(cv::FutureKeywords(), k));
  for (const auto& f : required.features) need = std::max(need, firstOf(cv::Features(), f));
  return cv::Versions()[static_cast<size_t>(need)];
}

}  // namespace rego
