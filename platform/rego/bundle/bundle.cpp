#include "rego/bundle/bundle.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <set>
#include <unordered_map>

#include "archiveload/archive_loader.h"
#include "rego/bundle/verify.h"
#include "rego/value/errors.h"
#include "rego/syntax/parser.h"
#include "rego/value/value_json.h"
#include "utils/callback_fault.h"
#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"

namespace rego::bundle {

namespace {

using tarqo::Error;
using tarqo::Errorf;

Term S(std::string s) { return Term(Value::String(std::move(s))); }

std::string_view Base(std::string_view p) {
  size_t i = p.rfind('/');
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

std::string_view Trim(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::vector<std::string> SplitPath(std::string_view p) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t i = p.find('/', start);
    if (i == std::string_view::npos) i = p.size();
    if (i > start) out.emplace_back(p.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

// The entry's path inside the bundle: "/" and its segments, "." dropped.
// A ".." segment would leave the bundle and is refused.
tarqo::Result<std::string> CleanEntryPath(std::string_view name) {
  std::string out;
  for (const auto& seg : SplitPath(name)) {
    if (seg == ".") continue;
    if (seg == "..") return Errorf("bundle entry %q lies outside the bundle", std::string(name));
    out += "/" + seg;
  }
  if (out.empty()) return Errorf("bundle entry %q has no name", std::string(name));
  return out;
}

std::string Join(const std::set<std::string>& v, std::string_view sep) {
  std::string s;
  for (const auto& x : v) {
    if (!s.empty()) s += sep;
    s += x;
  }
  return s;
}

// Go's %v of a list of texts: "[a b]" (or joined by `sep`).
std::string ListText(const std::vector<std::string>& v, std::string_view sep = " ") {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i) s += sep;
    s += v[i];
  }
  return s + "]";
}

// "*" matches within a segment, "**" across segments, "?" one character.
bool GlobMatch(std::string_view pat, std::string_view s) {
  if (pat.empty()) return s.empty();
  if (pat.substr(0, 2) == "**") {
    for (size_t i = 0; i <= s.size(); i++)
      if (GlobMatch(pat.substr(2), s.substr(i))) return true;
    return false;
  }
  if (pat[0] == '*') {
    for (size_t i = 0; i <= s.size(); i++) {
      if (GlobMatch(pat.substr(1), s.substr(i))) return true;
      if (i < s.size() && s[i] == '/') break;
    }
    return false;
  }
  if (s.empty()) return false;
  if (pat[0] == '?' ? s[0] != '/' : pat[0] == s[0]) return GlobMatch(pat.substr(1), s.substr(1));
  return false;
}

bool PathMatches(std::string_view pattern, std::string_view path) {
  std::string_view bare = Trim(path, '/');
  std::string_view p = pattern;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return GlobMatch(p, bare);
}

// JSON kinds as Go's decoder names them in type errors.
std::string_view JSONKind(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    default: return "object";
  }
}

Error FieldType(const Value& got, std::string_view field, std::string_view type) {
  return Errorf("json: cannot unmarshal %s into Go struct field %s of type %s", std::string(JSONKind(got)),
                std::string(field), std::string(type));
}

void AppendJSONValue(std::string* out, const Value& v) {
  JSONOptions o;
  AppendJSON(out, v, o);
}

}  // namespace

// ---- manifest ---------------------------------------------------------------

std::vector<std::string> Manifest::Roots() const {
  if (!roots) return {""};
  return *roots;
}

bool Manifest::Empty() const {
  return revision.empty() && !roots && wasm.empty() && !regoVersion && fileRegoVersions.empty() &&
         (metadata.Is(Kind::Null) || (metadata.Is(Kind::Object) && metadata.Len() == 0));
}

bool Manifest::operator==(const Manifest& o) const {
  if (revision != o.revision || roots != o.roots || regoVersion != o.regoVersion ||
      fileRegoVersions != o.fileRegoVersions || !metadata.Equal(o.metadata) || wasm.size() != o.wasm.size())
    return false;
  for (size_t i = 0; i < wasm.size(); i++)
    if (wasm[i].entrypoint != o.wasm[i].entrypoint || wasm[i].module != o.wasm[i].module) return false;
  return true;
}

std::string Manifest::JSON() const {
  std::string s = "{\"revision\":";
  AppendJSONString(&s, revision);
  if (roots) {
    s += ",\"roots\":[";
    for (size_t i = 0; i < roots->size(); i++) {
      if (i) s += ",";
      AppendJSONString(&s, (*roots)[i]);
    }
    s += "]";
  }
  if (!wasm.empty()) {
    s += ",\"wasm\":[";
    for (size_t i = 0; i < wasm.size(); i++) {
      if (i) s += ",";
      s += "{\"entrypoint\":";
      AppendJSONString(&s, wasm[i].entrypoint);
      s += ",\"module\":";
      AppendJSONString(&s, wasm[i].module);
      s += "}";
    }
    s += "]";
  }
  if (regoVersion) s += ",\"rego_version\":" + std::to_string(*regoVersion);
  if (!fileRegoVersions.empty()) {
    s += ",\"file_rego_versions\":{";
    bool first = true;
    for (const auto& [k, v] : fileRegoVersions) {
      if (!first) s += ",";
      first = false;
      AppendJSONString(&s, k);
      s += ":" + std::to_string(v);
    }
    s += "}";
  }
  if (metadata.Is(Kind::Object) && metadata.Len() > 0) {
    s += ",\"metadata\":";
    AppendJSONValue(&s, metadata);
  }
  return s + "}";
}

tarqo::Result<Manifest> Manifest::Parse(std::string_view json) {
  auto v = ParseJSONValue(json);
  if (!v.ok()) return v.error();
  if (!v->Is(Kind::Object)) return FieldType(*v, "Manifest", "bundle.Manifest");
  Manifest m;
  for (const auto& [kt, vt] : v->Items()) {
    if (!kt.value.Is(Kind::String)) continue;
    const std::string& k = kt.value.Str();
    const Value& x = vt.value;
    if (x.Is(Kind::Null)) continue;
    if (k == "revision") {
      if (!x.Is(Kind::String)) return FieldType(x, "Manifest.revision", "string");
      m.revision = x.Str();
    } else if (k == "roots") {
      if (!x.Is(Kind::Array)) return FieldType(x, "Manifest.roots", "[]string");
      std::vector<std::string> roots;
      for (const auto& r : x.Elems()) {
        if (!r.value.Is(Kind::String)) return FieldType(r.value, "Manifest.roots", "string");
        roots.push_back(r.value.Str());
      }
      m.roots = std::move(roots);
    } else if (k == "wasm") {
      if (!x.Is(Kind::Array)) return FieldType(x, "Manifest.wasm", "[]bundle.WasmResolver");
      for (const auto& r : x.Elems()) {
        if (!r.value.Is(Kind::Object)) return FieldType(r.value, "Manifest.wasm", "bundle.WasmResolver");
        WasmResolver w;
        if (const Term* e = r.value.Get(Value::String("entrypoint")); e && e->value.Is(Kind::String))
          w.entrypoint = e->value.Str();
        if (const Term* e = r.value.Get(Value::String("module")); e && e->value.Is(Kind::String))
          w.module = e->value.Str();
        m.wasm.push_back(std::move(w));
      }
    } else if (k == "rego_version") {
      auto n = x.Is(Kind::Number) ? x.AsInt64() : std::nullopt;
      if (!n) return FieldType(x, "Manifest.rego_version", "int");
      m.regoVersion = static_cast<int>(*n);
    } else if (k == "file_rego_versions") {
      if (!x.Is(Kind::Object)) return FieldType(x, "Manifest.file_rego_versions", "map[string]int");
      for (const auto& [fk, fv] : x.Items()) {
        auto n = fv.value.Is(Kind::Number) ? fv.value.AsInt64() : std::nullopt;
        if (!n || !fk.value.Is(Kind::String)) return FieldType(fv.value, "Manifest.file_rego_versions", "int");
        m.fileRegoVersions[fk.value.Str()] = static_cast<int>(*n);
      }
    } else if (k == "metadata") {
      if (!x.Is(Kind::Object)) return FieldType(x, "Manifest.metadata", "map[string]interface {}");
      m.metadata = x;
    }
  }
  return m;
}

// ---- roots ------------------------------------------------------------------

bool RootPathsOverlap(std::string_view a, std::string_view b) {
  auto sa = SplitPath(a), sb = SplitPath(b);
  size_t n = std::min(sa.size(), sb.size());
  for (size_t i = 0; i < n; i++)
    if (sa[i] != sb[i]) return false;
  return true;
}

bool RootPathsContain(const std::vector<std::string>& roots, std::string_view path) {
  auto sp = SplitPath(path);
  for (const auto& r : roots) {
    auto sr = SplitPath(r);
    if (sr.size() > sp.size()) continue;
    if (std::equal(sr.begin(), sr.end(), sp.begin())) return true;
  }
  return false;
}

Error ValidateRoots(const std::vector<std::string>& roots) {
  for (size_t i = 0; i + 1 < roots.size(); i++)
    for (size_t j = i + 1; j < roots.size(); j++)
      if (RootPathsOverlap(roots[i], roots[j]))
        return Errorf("manifest has overlapped roots: '%s' and '%s'", roots[i], roots[j]);
  return {};
}

namespace {

// The package path of a module as a root-style path ("a/b").
std::optional<std::string> PackagePath(const Module& m) {
  std::string out;
  for (size_t i = 1; i < m.package.path.size(); i++) {
    const Value& v = m.package.path[i].value;
    if (!v.Is(Kind::String)) return std::nullopt;
    if (!out.empty()) out += "/";
    out += v.Str();
  }
  return out;
}

// Data documents outside every root: the first such path, depth first.
Error CheckData(const std::vector<std::string>& roots, const Value& node, const std::string& path) {
  if (RootPathsContain(roots, path)) return {};
  if (node.Is(Kind::Object)) {
    bool above = false;
    for (const auto& r : roots)
      if (RootPathsContain({path}, r)) above = true;
    if (above) {
      for (const auto* item : node.SortedItems()) {
        const Value& k = item->first.value;
        std::string key = k.Is(Kind::String) ? k.Str() : k.String();
        if (auto e = CheckData(roots, item->second.value, path.empty() ? key : path + "/" + key)) return e;
      }
      return {};
    }
  }
  return Errorf("manifest roots %s do not permit data at path '/%s' (hint: check bundle directory structure)",
                ListText(roots), path);
}

}  // namespace

Error ValidateAndInjectDefaults(Bundle* b) {
  std::vector<std::string> roots = b->manifest.Roots();
  for (auto& r : roots) r = std::string(Trim(r, '/'));
  b->manifest.roots = roots;
  TARQO_RETURN_IF_ERROR(ValidateRoots(roots));
  for (const auto& m : b->modules) {
    auto p = PackagePath(m.parsed);
    if (!p || !RootPathsContain(roots, *p))
      return Errorf("manifest roots %s do not permit '%s' in module '%s'", ListText(roots), m.parsed.package.String(),
                    m.path);
  }
  for (const auto& w : b->manifest.wasm) {
    if (!w.module.empty() && b->wasm.empty())
      return Errorf("manifest references wasm module '%s' but the module file does not exist", w.module);
  }
  for (const auto& op : b->patch) {
    if (!RootPathsContain(roots, Trim(op.path, '/')))
      return Errorf("manifest roots %s do not permit data at path '%s' (hint: check bundle directory structure)",
                    ListText(roots), op.path);
  }
  return CheckData(roots, b->data, "");
}

Error CheckRootsOverlap(const std::map<std::string, const Bundle*>& bundles) {
  std::vector<std::pair<std::string, std::string>> all;  // root, bundle
  std::vector<std::string> names, empty;                 // in name order, as the map holds them
  for (const auto& [name, b] : bundles) {
    names.push_back(name);
    bool whole = false;
    for (const auto& r : b->manifest.Roots()) {
      all.emplace_back(std::string(Trim(r, '/')), name);
      whole = whole || all.back().first.empty();
    }
    if (whole) empty.push_back(name);
  }
  if (names.size() < 2) return {};
  if (!empty.empty())
    return Errorf(
        "bundles %s have overlapping roots and cannot be activated simultaneously because bundle(s) %s specify "
        "empty root paths ('') which overlap with any other bundle root",
        ListText(names, ", "), ListText(empty, ", "));
  // Every overlap, each once, in text order, with every bundle taking part.
  std::set<std::string> reasons, involved;
  for (size_t i = 0; i < all.size(); i++)
    for (size_t j = i + 1; j < all.size(); j++) {
      const auto& [ri, bi] = all[i];
      const auto& [rj, bj] = all[j];
      if (bi == bj || !RootPathsOverlap(ri, rj)) continue;
      if (ri == rj) reasons.insert("root " + ri + " is in multiple bundles");
      else if (SplitPath(ri).size() < SplitPath(rj).size()) reasons.insert(ri + " overlaps " + rj);
      else reasons.insert(rj + " overlaps " + ri);
      involved.insert(bi);
      involved.insert(bj);
    }
  if (reasons.empty()) return {};
  return Errorf("detected overlapping roots in manifests for these bundles: %s (%s)",
                ListText(std::vector<std::string>(involved.begin(), involved.end()), ", "), Join(reasons, ", "));
}

std::string ModuleKey(std::string_view bundleName, std::string_view path) {
  std::string out;
  for (const auto& s : SplitPath(bundleName)) out += (out.empty() ? "" : "/") + s;
  for (const auto& s : SplitPath(path)) out += (out.empty() ? "" : "/") + s;
  return out;
}

bool MergeData(const Value& a, const Value& b, Value* out) {
  if (!a.Is(Kind::Object) || !b.Is(Kind::Object)) return false;
  std::vector<std::pair<Term, Term>> items(a.Items().begin(), a.Items().end());
  for (const auto& [k, v] : b.Items()) {
    const Value& key = k.value;
    auto it = std::find_if(items.begin(), items.end(), [&](const auto& p) { return p.first.value.Equal(key); });
    if (it == items.end()) {
      items.emplace_back(k, v);
      continue;
    }
    Value merged;
    if (!MergeData(it->second.value, v.value, &merged)) return false;
    it->second = Term(merged);
  }
  *out = Value::Object(std::move(items));
  return true;
}

// ---- reading ----------------------------------------------------------------

namespace {

struct ArchiveIn {
  archive* a = archive_read_new();
  ~ArchiveIn() { archive_read_free(a); }
  Error Err(const char* what) const {
    const char* msg = archive_error_string(a);
    return Errorf("%s: %s", what, msg ? msg : "unknown error");
  }
};

// The data of a bundle while its files are read, merged as MergeData
// merges, in place: each file costs its own size, not the size of all read
// before it. Objects that files reach into are open (their members kept by
// name); everything else stays the value it was read as.
class DataTree {
 public:
  // Places `v` at `key`; false when it meets a value that is not an object.
  bool Insert(const std::vector<std::string>& key, const Value& v) {
    Node* n = &root_;
    bool fresh = false;
    for (const auto& seg : key) {
      auto it = n->index.find(seg);
      if (it == n->index.end()) {
        n = Add(n, seg, nullptr);
        fresh = true;
      } else {
        n = it->second;
        if (!Open(n)) return false;
      }
    }
    if (fresh) {
      // Nothing was there: the value as it is, whatever its kind.
      n->open = false;
      n->value = v;
      return true;
    }
    if (!v.Is(Kind::Object)) return false;
    // Members of both objects merge, level by level, without recursion.
    std::vector<std::pair<Node*, const Value*>> work{{n, &v}};
    while (!work.empty()) {
      auto [into, from] = work.back();
      work.pop_back();
      for (const auto& [k, x] : from->Items()) {
        const std::string name = KeyName(k.value);
        auto it = into->index.find(name);
        if (it == into->index.end()) {
          Add(into, name, &x.value);
          continue;
        }
        if (!x.value.Is(Kind::Object) || !Open(it->second)) return false;
        work.emplace_back(it->second, &x.value);
      }
    }
    return true;
  }

  // The merged object; the tree is left empty.
  Value Take() {
    // Post-order over the open nodes, each made a value once its members are.
    struct Frame {
      Node* n;
      size_t next = 0;
    };
    std::vector<Frame> stack{{&root_}};
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next < f.n->members.size()) {
        Node* child = f.n->members[f.next++].second.get();
        if (child->open) stack.push_back({child});
        continue;
      }
      std::vector<std::pair<Term, Term>> items;
      items.reserve(f.n->members.size());
      for (auto& [name, child] : f.n->members) items.emplace_back(S(name), Term(std::move(child->value)));
      f.n->members.clear();
      f.n->index.clear();
      f.n->open = false;
      f.n->value = Value::Object(std::move(items));
      stack.pop_back();
    }
    Value out = std::move(root_.value);
    root_ = Node();
    return out;
  }

 private:
  struct Node {
    bool open = true;
    Value value;  // when not open
    std::vector<std::pair<std::string, std::unique_ptr<Node>>> members;
    std::unordered_map<std::string, Node*> index;
  };

  static std::string KeyName(const Value& k) { return k.Is(Kind::String) ? k.Str() : k.String(); }

  // A member of `n`: an open, empty object, or `v` as it is.
  static Node* Add(Node* n, const std::string& name, const Value* v) {
    auto child = std::make_unique<Node>();
    if (v) {
      child->open = false;
      child->value = *v;
    }
    Node* raw = child.get();
    n->members.emplace_back(name, std::move(child));
    n->index.emplace(name, raw);
    return raw;
  }

  // Opens a node holding an object, its members becoming nodes; false when
  // it holds anything else.
  static bool Open(Node* n) {
    if (n->open) return true;
    if (!n->value.Is(Kind::Object)) return false;
    Value v = std::move(n->value);
    n->open = true;
    n->members.reserve(v.Items().size());
    for (const auto& [k, x] : v.Items()) Add(n, KeyName(k.value), &x.value);
    return true;
  }

  Node root_;
};

Error InsertData(DataTree* data, const std::string& path, const Value& v) {
  std::string dir = path.substr(0, path.rfind('/'));
  auto key = SplitPath(dir);
  if (key.empty() && !v.Is(Kind::Object))
    return Errorf("bundle load failed on %s: %w", path, Error::New("root value must be object"));
  if (!data->Insert(key, v)) {
    std::string joined;
    for (const auto& k : key) joined += (joined.empty() ? "" : "/") + k;
    return Errorf("bundle load failed on %s: %w", path, Errorf("failed to insert data file from path %s", joined));
  }
  return {};
}

RegoVersion VersionFor(const Bundle& b, const std::string& path, RegoVersion def) {
  for (const auto& [pattern, v] : b.manifest.fileRegoVersions)
    if (PathMatches(pattern, path)) return v == 0 ? RegoVersion::V0 : RegoVersion::V1;
  if (b.manifest.regoVersion) return *b.manifest.regoVersion == 0 ? RegoVersion::V0 : RegoVersion::V1;
  return def;
}

tarqo::Result<std::vector<PatchOperation>> ParsePatch(const Value& v) {
  std::vector<PatchOperation> out;
  if (!v.Is(Kind::Object)) return FieldType(v, "Patch", "bundle.Patch");
  const Term* data = v.Get(Value::String("data"));
  if (!data || data->value.Is(Kind::Null)) return out;
  if (!data->value.Is(Kind::Array)) return FieldType(data->value, "Patch.data", "[]bundle.PatchOperation");
  for (const auto& t : data->value.Elems()) {
    if (!t.value.Is(Kind::Object)) return FieldType(t.value, "Patch.data", "bundle.PatchOperation");
    PatchOperation op;
    if (const Term* x = t.value.Get(Value::String("op")); x && x->value.Is(Kind::String)) op.op = x->value.Str();
    if (const Term* x = t.value.Get(Value::String("path")); x && x->value.Is(Kind::String)) op.path = x->value.Str();
    if (const Term* x = t.value.Get(Value::String("value"))) op.value = x->value;
    out.push_back(std::move(op));
  }
  return out;
}

}  // namespace

tarqo::Result<Bundle> Read(std::string_view bytes, const ReaderOptions& opts) {
  TARQO_RETURN_IF_ERROR(archiveload::Load());
  Bundle b;
  DataTree tree;
  std::vector<VerifiedFile> files;
  ArchiveIn in;
  archive_read_support_filter_gzip(in.a);
  archive_read_support_format_tar(in.a);
  if (archive_read_open_memory(in.a, bytes.data(), bytes.size()) != ARCHIVE_OK)
    return in.Err("archive read failed");
  std::vector<std::pair<std::string, std::string>> regoFiles;
  bool haveSignatures = false;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(in.a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return in.Err("archive read failed");
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    auto type = archive_entry_filetype(e);
    if (type == AE_IFDIR) continue;
    if (type == AE_IFLNK || archive_entry_hardlink(e) != nullptr)
      return Errorf("bundle entry %q is a link, which bundles may not hold", name);
    if (type != AE_IFREG) return Errorf("bundle entry %q is not a regular file", name);
    TARQO_ASSIGN_OR_RETURN(std::string path, CleanEntryPath(name));
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > opts.sizeLimitBytes)
      return Errorf("bundle file '%s' exceeded max size (%d bytes)", path.substr(1), opts.sizeLimitBytes);
    std::string data;
    char buf[65536];
    for (;;) {
      la_ssize_t n = archive_read_data(in.a, buf, sizeof buf);
      if (n < 0) return in.Err("archive read failed");
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (static_cast<int64_t>(data.size()) > opts.sizeLimitBytes)
        return Errorf("bundle file '%s' exceeded max size (%d bytes)", path.substr(1), opts.sizeLimitBytes);
    }
    std::string_view base = Base(path);
    if (base == kSignaturesFile) {
      auto v = ParseJSONValue(data);
      if (!v.ok()) return Errorf("bundle load failed on signatures decode: %w", v.error());
      TARQO_RETURN_IF_ERROR(ParseSignatures(*v, &b.signatures));
      haveSignatures = true;
      continue;
    }
    files.push_back({path, data});
    if (path.ends_with(kRegoExt)) {
      regoFiles.emplace_back(path, std::move(data));
    } else if (base == kWasmFile) {
      b.wasm = std::move(data);
    } else if (base == kDataFile) {
      auto v = ParseJSONValue(data);
      if (!v.ok()) return Errorf("bundle load failed on %s: %w", path, v.error());
      TARQO_RETURN_IF_ERROR(InsertData(&tree, path, *v));
    } else if (base == kYAMLDataFile || base == kYMLDataFile) {
      auto v = ParseYAMLValue(data);
      if (!v.ok()) return Errorf("bundle load failed on %s: %w", path, v.error());
      TARQO_RETURN_IF_ERROR(InsertData(&tree, path, *v));
    } else if (base == kManifestFile) {
      auto m = Manifest::Parse(data);
      if (!m.ok()) return Errorf("bundle load failed on manifest decode: %w", m.error());
      b.manifest = std::move(*m);
    } else if (base == kPatchFile) {
      auto v = ParseJSONValue(data);
      if (!v.ok()) return Errorf("bundle load failed on %s: %w", path, v.error());
      auto p = ParsePatch(*v);
      if (!p.ok()) return Errorf("bundle load failed on %s: %w", path, p.error());
      b.patch = std::move(*p);
    }
  }

  b.data = tree.Take();

  if (opts.verification && !opts.skipVerify) {
    if (!haveSignatures) return tarqo::Error::New("bundle missing .signatures.json file");
    TARQO_RETURN_IF_ERROR(VerifyBundle(b.signatures, *opts.verification, files));
  }

  AstErrors errs;
  for (auto& [path, text] : regoFiles) {
    ParserOptions po;
    po.version = VersionFor(b, path, opts.regoVersion);
    po.processAnnotations = opts.processAnnotations;
    auto m = ParseModule(path, text, po);
    if (!m.ok()) {
      if (const auto* ae = tarqo::As<AstErrors>(m.error())) {
        errs.errors.insert(errs.errors.end(), ae->errors.begin(), ae->errors.end());
        continue;
      }
      return m.error();
    }
    ModuleFile mf;
    std::string base = opts.baseURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    mf.url = base + path;
    mf.path = path;
    mf.relativePath = path.substr(1);
    mf.raw = std::move(text);
    mf.parsed = std::move(*m);
    b.modules.push_back(std::move(mf));
  }
  if (!errs.errors.empty()) return errs.ToError();
  TARQO_RETURN_IF_ERROR(ValidateAndInjectDefaults(&b));
  return b;
}

std::function<bool(const std::vector<std::string>&)> DataPathConflict(Value data) {
  return [data = std::move(data)](const std::vector<std::string>& path) {
    Value cur = data;
    for (const auto& seg : path) {
      if (!cur.Is(Kind::Object)) return true;
      const Term* t = cur.Get(Value::String(seg));
      if (!t) return false;
      cur = t->value;
    }
    return true;
  };
}

tarqo::Result<Activated> Activate(const std::map<std::string, const Bundle*>& bundles, CompilerOptions opts) {
  TARQO_RETURN_IF_ERROR(CheckRootsOverlap(bundles));
  Value data = Value::Object({});
  std::map<std::string, Module> modules;
  for (const auto& [name, b] : bundles) {
    Value merged;
    if (!MergeData(data, b->data, &merged)) return Errorf("bundle %s: data conflicts with another bundle", name);
    data = merged;
    for (const auto& m : b->modules) modules[ModuleKey(name, m.path)] = m.parsed;
  }
  if (!opts.pathConflict) opts.pathConflict = DataPathConflict(data);
  Activated out;
  out.compiler = std::make_shared<Compiler>(std::move(opts));
  TARQO_RETURN_IF_ERROR(out.compiler->Compile(std::move(modules)));
  out.store = std::make_shared<InMemoryStore>(data);
  return out;
}

// ---- writing ----------------------------------------------------------------

namespace {

struct ArchiveOut {
  archive* a = archive_write_new();
  std::string* out;
  explicit ArchiveOut(std::string* o) : out(o) {}
  ~ArchiveOut() { archive_write_free(a); }
  Error Err(const char* what) const {
    const char* msg = archive_error_string(a);
    return Errorf("%s: %s", what, msg ? msg : "unknown error");
  }
  // An exception of the callback, thrown again once libarchive has returned.
  tarqo::CallbackFault fault;
  static la_ssize_t OnWrite(archive*, void* self, const void* buf, size_t n) {
    auto* w = static_cast<ArchiveOut*>(self);
    return w->fault.Guard(la_ssize_t(ARCHIVE_FATAL), [&] {
      w->out->append(static_cast<const char*>(buf), n);
      return static_cast<la_ssize_t>(n);
    });
  }
  Error Add(const std::string& name, std::string_view data) {
    archive_entry* e = archive_entry_new();
    std::string path = "/" + std::string(Trim(name, '/'));
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0600);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_mtime(e, 0, 0);
    int rc = archive_write_header(a, e);
    archive_entry_free(e);
    fault.Rethrow();
    if (rc != ARCHIVE_OK) return Err("archive write failed");
    la_ssize_t n = data.empty() ? 0 : archive_write_data(a, data.data(), data.size());
    fault.Rethrow();
    if (n < 0) return Err("archive write failed");
    return {};
  }
};

}  // namespace

Error Write(const Bundle& b, std::string* out) {
  out->clear();
  TARQO_RETURN_IF_ERROR(archiveload::Load());
  ArchiveOut w(out);
  archive_write_add_filter_gzip(w.a);
  // Plain ustar headers; names or sizes that do not fit get extended ones.
  archive_write_set_format_pax_restricted(w.a);
  archive_write_set_bytes_in_last_block(w.a, 1);
  int opened = archive_write_open(w.a, &w, nullptr, &ArchiveOut::OnWrite, nullptr);
  w.fault.Rethrow();
  if (opened != ARCHIVE_OK) return w.Err("archive write failed");
  if (b.IsDelta()) {
    std::string p = "{\"data\":[";
    for (size_t i = 0; i < b.patch.size(); i++) {
      if (i) p += ",";
      p += "{\"op\":";
      AppendJSONString(&p, b.patch[i].op);
      p += ",\"path\":";
      AppendJSONString(&p, b.patch[i].path);
      p += ",\"value\":";
      AppendJSONValue(&p, b.patch[i].value);
      p += "}";
    }
    TARQO_RETURN_IF_ERROR(w.Add(std::string(kPatchFile), p + "]}\n"));
  } else {
    TARQO_RETURN_IF_ERROR(w.Add(std::string(kDataFile), ToJSON(b.data) + "\n"));
    for (const auto& m : b.modules) TARQO_RETURN_IF_ERROR(w.Add(m.path, m.raw));
    if (!b.wasm.empty()) TARQO_RETURN_IF_ERROR(w.Add(std::string(kWasmFile), b.wasm));
  }
  if (!b.signatures.Empty()) TARQO_RETURN_IF_ERROR(w.Add(std::string(kSignaturesFile), SignaturesJSON(b.signatures)));
  if (!b.manifest.Empty()) TARQO_RETURN_IF_ERROR(w.Add(std::string(kManifestFile), b.manifest.JSON() + "\n"));
  int closed = archive_write_close(w.a);
  w.fault.Rethrow();
  if (closed != ARCHIVE_OK) return w.Err("archive write failed");
  return {};
}

}  // namespace rego::bundle
