/*
 * Reads policy bundles from tar archives in memory, checks them, compiles them together and writes
 * them back. Read goes over the bytes once or, when verifying, twice: FindSignatures looks for the
 * signatures, then the main pass sorts each file by name and reports digests to the verifier.
 * Modules are parsed after that pass, because the manifest may set their language version, and
 * ValidateAndInjectDefaults holds the result against the manifest's roots. Each pass has one
 * budget, which archive members and parsed documents share. Activate merges bundles into one
 * compiler and one store.
 */
#include "rego/bundle/bundle.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <set>

#include "archiveload/archive_loader.h"
#include "rego/bundle/verify.h"
#include "rego/value/errors.h"
#include "rego/syntax/parser.h"
#include "rego/value/value_json.h"
#include "utils/callback_fault.h"
#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"
#include "utils/tar/limits.h"

namespace rego::bundle {

namespace {

using tarqo::Error;
using tarqo::Errorf;

// "/a/data.json" gives "data.json"; a name without a slash comes back whole. The result is a view
// into p and lives no longer than its text.
std::string_view Base(std::string_view p) {
  size_t i = p.rfind('/');
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

std::string_view Trim(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Empty segments are dropped, so "/a//b/" gives {"a", "b"}, and "" and "/" both give an empty
// list. The root checks rely on this, as an empty list is a prefix of every path.
std::vector<std::string> SplitPath(std::string_view p) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t i = p.find('/', start);
    // With no slash left the segment runs to the end; start then becomes p.size() + 1, which ends
    // the loop.
    if (i == std::string_view::npos) i = p.size();
    if (i > start) out.emplace_back(p.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

// The entry's path inside the bundle: "/" and its segments, "." dropped.
// A ".." segment would leave the bundle and is refused.
tarqo::Result<std::string> CleanEntryPath(std::string_view name) {
  // "./a//b.rego" becomes "/a/b.rego". Different spellings of a name thus meet in one form, the
  // one used to look up a file's signature and version.
  std::string out;
  for (const auto& seg : SplitPath(name)) {
    if (seg == ".") continue;
    if (seg == "..") return Errorf("bundle entry %q lies outside the bundle", std::string(name));
    out += "/" + seg;
  }
  // Names such as "." or "/" arrive here, having no segment left.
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
  // Has to be tested before the single star, which would otherwise take the first of the two
  // characters and stop at a slash.
  if (pat.substr(0, 2) == "**") {
    for (size_t i = 0; i <= s.size(); i++)
      if (GlobMatch(pat.substr(2), s.substr(i))) return true;
    return false;
  }
  if (pat[0] == '*') {
    for (size_t i = 0; i <= s.size(); i++) {
      if (GlobMatch(pat.substr(1), s.substr(i))) return true;
      // The break follows the attempt at i, so a star may end just before a slash but cannot take
      // it in.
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
  // No list means the whole tree, written as one empty root. A list that is present but empty is
  // returned as it is and contains no path at all.
  if (!roots) return {""};
  return *roots;
}

bool Manifest::Empty() const {
  // An empty roots list still counts as content, since only its absence is tested. Read fills in
  // the roots, so a bundle it returned has a manifest that Write will store.
  return revision.empty() && !roots && wasm.empty() && !regoVersion && fileRegoVersions.empty() &&
         (metadata.Is(Kind::Null) || (metadata.Is(Kind::Object) && metadata.Len() == 0));
}

bool Manifest::operator==(const Manifest& o) const {
  // The sizes of the wasm lists are compared here so that the loop below can index both with the
  // same i.
  if (revision != o.revision || roots != o.roots || regoVersion != o.regoVersion ||
      fileRegoVersions != o.fileRegoVersions || !metadata.Equal(o.metadata) || wasm.size() != o.wasm.size())
    return false;
  for (size_t i = 0; i < wasm.size(); i++)
    if (wasm[i].entrypoint != o.wasm[i].entrypoint || wasm[i].module != o.wasm[i].module) return false;
  return true;
}

// The revision is written even when empty, the other members only when set. A manifest with just
// the root "a" gives {"revision":"","roots":["a"]}.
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

namespace {

// Unknown members are ignored and a null counts as absent, so {"roots": null} keeps the default
// root. The first member of a wrong type ends the reading.
tarqo::Result<Manifest> ManifestFromValue(const Value& v) {
  if (!v.Is(Kind::Object)) return FieldType(v, "Manifest", "bundle.Manifest");
  Manifest m;
  for (const auto& [kt, vt] : v.Items()) {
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
        // An entrypoint or module that is missing or not a text leaves its field empty and is not
        // an error, unlike a wrong type in the members around it.
        if (const Term* e = r.value.Get(Value::String("entrypoint")); e && e->value.Is(Kind::String))
          w.entrypoint = e->value.Str();
        if (const Term* e = r.value.Get(Value::String("module")); e && e->value.Is(Kind::String))
          w.module = e->value.Str();
        m.wasm.push_back(std::move(w));
      }
    } else if (k == "rego_version") {
      // A number that has no int64 value is reported in the same way as a value of the wrong type.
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

}  // namespace

tarqo::Result<Manifest> Manifest::Parse(std::string_view json) {
  auto v = ParseJSONValue(json);
  if (!v.ok()) return v.error();
  return ManifestFromValue(*v);
}

// ---- roots ------------------------------------------------------------------

bool RootPathsOverlap(std::string_view a, std::string_view b) {
  // Two roots overlap when one is a prefix of the other by whole segments: "a" and "a/b" do, "a/b"
  // and "a/bc" do not. The empty root has no segments, so the loop never runs and it overlaps
  // every root.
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
    // Only a root may be the prefix: "a" contains "a/b" but not the other way round. Skipping
    // longer roots also keeps std::equal from reading past the end of sp.
    if (sr.size() > sp.size()) continue;
    if (std::equal(sr.begin(), sr.end(), sp.begin())) return true;
  }
  return false;
}

Error ValidateRoots(const std::vector<std::string>& roots) {
  // Each pair is compared once, and the first overlap is reported. Writing i + 1 < size() keeps an
  // empty list out of the loop, where size() - 1 would wrap around.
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
  // Starts at 1 because the first term is the document root: data.a.b gives "a/b". A later term
  // that is not a text gives nullopt, which the caller refuses.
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
  // A node inside a root is accepted with all that lies below it. With the root "a/b",
  // {"a":{"b":1,"c":2}} passes through "" and "a" as steps on the way, accepts "a/b" and fails at
  // "a/c".
  if (RootPathsContain(roots, path)) return {};
  if (node.Is(Kind::Object)) {
    bool above = false;
    for (const auto& r : roots)
      if (RootPathsContain({path}, r)) above = true;
    if (above) {
      // Sorted order makes the path named in the error the same on each run.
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
  // The trimmed roots are stored before the checks, so the default becomes explicit and "/a/" is
  // kept as "a". This change stays in the bundle even when a check below fails.
  b->manifest.roots = roots;
  TARQO_RETURN_IF_ERROR(ValidateRoots(roots));
  for (const auto& m : b->modules) {
    auto p = PackagePath(m.parsed);
    // A package whose path has a term that is not a text cannot be compared, and is refused like
    // one outside the roots.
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
    // Roots are trimmed first, so a root written as "/" counts as the empty one too.
    for (const auto& r : b->manifest.Roots()) {
      all.emplace_back(std::string(Trim(r, '/')), name);
      whole = whole || all.back().first.empty();
    }
    if (whole) empty.push_back(name);
  }
  // One bundle alone has nothing to clash with, whatever its roots are.
  if (names.size() < 2) return {};
  // An empty root clashes with the roots of all other bundles, so this case gets one message for
  // them all and the pairs are not compared.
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
      // Pairs from the same bundle are left to ValidateRoots.
      if (bi == bj || !RootPathsOverlap(ri, rj)) continue;
      // The shorter root is named first, so "a" and "a/b" read "a overlaps a/b" whichever bundle
      // holds which. The set drops repeats, as when three bundles share a root.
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
  // Bundle "b1" and path "/a/p.rego" give "b1/a/p.rego". Activate uses this as the key of its
  // module map, where the name in front separates files that have the same path in different
  // bundles.
  std::string out;
  for (const auto& s : SplitPath(bundleName)) out += (out.empty() ? "" : "/") + s;
  for (const auto& s : SplitPath(path)) out += (out.empty() ? "" : "/") + s;
  return out;
}

// ---- reading ----------------------------------------------------------------

namespace {

// The regular files of an archive in memory, one after the other: links,
// other kinds and names that leave the bundle are refused, and every byte
// is counted against the budget as it comes, whether it is kept or not.
class Members {
 public:
  // The bytes are only viewed and not copied, so they must outlive this object.
  Members(std::string_view bytes, const ReaderOptions& opts)
      : bytes_(bytes), budget_("bundle", opts.sizeLimitBytes, opts.totalLimitBytes, 0) {}
  ~Members() { archive_read_free(a_); }
  // A copy would free the same archive a second time.
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;

  Error Open() {
    // Comes before the first libarchive call, which is why the archive is created here and not in
    // the constructor.
    TARQO_RETURN_IF_ERROR(archiveload::Load());
    a_ = archive_read_new();
    archive_read_support_filter_gzip(a_);
    archive_read_support_format_tar(a_);
    if (archive_read_open_memory(a_, bytes_.data(), bytes_.size()) != ARCHIVE_OK) return Err();
    return {};
  }

  // The next file's path in the bundle ("/a/data.json"); empty at the end.
  tarqo::Result<std::string> Next() {
    // Read each file to its end before calling this again. libarchive would skip unread data by
    // itself, but those bytes would not be charged to the budget.
    for (;;) {
      archive_entry* e = nullptr;
      int rc = archive_read_next_header(a_, &e);
      // The empty text can mark the end because CleanEntryPath never returns one for a file.
      if (rc == ARCHIVE_EOF) return std::string();
      // After a warning the entry can still be used, so only worse codes stop the reading.
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Err();
      const char* raw = archive_entry_pathname(e);
      std::string name = raw ? raw : "";
      auto type = archive_entry_filetype(e);
      // Skipped before the name is cleaned: the common entry "./" would otherwise fail for having
      // no name.
      if (type == AE_IFDIR) continue;
      // A hard link can carry the type of a regular file, so it is asked for separately from the
      // type.
      if (type == AE_IFLNK || archive_entry_hardlink(e) != nullptr)
        return Errorf("bundle entry %q is a link, which bundles may not hold", name);
      if (type != AE_IFREG) return Errorf("bundle entry %q is not a regular file", name);
      TARQO_ASSIGN_OR_RETURN(std::string path, CleanEntryPath(name));
      // -1 stands for a size the header does not give; ReadAll then reserves nothing and lets the
      // text grow.
      size_ = archive_entry_size_is_set(e) ? archive_entry_size(e) : -1;
      TARQO_RETURN_IF_ERROR(budget_.Member(path.substr(1), size_, false));
      return path;
    }
  }

  // The bytes of the file, whole.
  tarqo::Result<std::string> ReadAll() {
    std::string out;
    // The header's size is within the bounds: no growth by doubling.
    if (size_ > 0) out.reserve(static_cast<size_t>(size_));
    TARQO_RETURN_IF_ERROR(ReadThrough([&](std::string_view piece) { out.append(piece); }));
    return out;
  }

  // The bytes of the file piece by piece, none of them kept here.
  Error ReadThrough(const std::function<void(std::string_view)>& piece) {
    char buf[65536];
    for (;;) {
      la_ssize_t n = archive_read_data(a_, buf, sizeof buf);
      if (n < 0) return Err();
      if (n == 0) return {};
      // Charged before the piece is handed on, so a small archive that unpacks to a huge one stops
      // at the limit and does not fill the memory.
      TARQO_RETURN_IF_ERROR(budget_.Take(static_cast<size_t>(n)));
      // An empty function is allowed: FindSignatures passes nullptr to read past a file and still
      // have it counted.
      if (piece) piece(std::string_view(buf, static_cast<size_t>(n)));
    }
  }

  tarqo::tar::UnpackBudget& Budget() { return budget_; }

 private:
  Error Err() const {
    const char* msg = archive_error_string(a_);
    return Errorf("%s: %s", "archive read failed", msg ? msg : "unknown error");
  }

  std::string_view bytes_;
  archive* a_ = nullptr;
  int64_t size_ = -1;
  tarqo::tar::UnpackBudget budget_;
};

// Parses a document (into *out) with what the budget has left for its
// values, which it then charges; a document that needs more fails as the
// whole bundle does, and that is the error.
template <class Parse, class Out>
Error WithinBudget(tarqo::tar::UnpackBudget* budget, Parse parse, Out* out) {
  // Clamped at 0 so that the parser is not given a negative allowance. The returned Error is about
  // the budget alone; a syntax error stays in *out, where the caller has to look for it.
  ValueBudget values(std::max<int64_t>(budget->Left(), 0));
  *out = parse(&values);
  // Its values wanted more than is left.
  if (values.Spent()) return budget->Charge(budget->Left() + 1);
  return budget->Charge(values.Used());
}

// The last ".signatures.json" of the archive, read before its files so that
// they can be checked as they come; none when there is none or the archive
// fails before its end (reading it again reports why).
std::optional<SignaturesConfig> FindSignatures(std::string_view bytes, const ReaderOptions& opts) {
  // Has a budget of its own, so this pass uses up nothing of what the main pass may spend.
  Members in(bytes, opts);
  // An Error tests true when it holds a failure, so this returns when Open did not succeed.
  if (in.Open()) return std::nullopt;
  std::optional<std::string> text;
  for (;;) {
    auto path = in.Next();
    if (!path.ok()) return std::nullopt;
    if (path->empty()) break;
    if (Base(*path) == kSignaturesFile) {
      auto t = in.ReadAll();
      if (!t.ok()) return std::nullopt;
      text = std::move(*t);
    } else if (in.ReadThrough(nullptr)) {
      return std::nullopt;
    }
  }
  if (!text) return std::nullopt;
  tarqo::Result<Value> v = Value();
  SignaturesConfig sigs;
  if (WithinBudget(&in.Budget(), [&](ValueBudget* b) { return ParseJSONValue(*text, b); }, &v) || !v.ok() ||
      ParseSignatures(*v, &sigs))
    return std::nullopt;
  return sigs;
}

Error InsertData(DataMerger* data, const std::string& path, const Value& v) {
  // The file's directory is its place in the tree: "/a/b/data.json" puts its value under a and b.
  // "/data.json" has an empty key and becomes the top itself, so it must be an object.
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
  // The first pattern that matches wins, then the manifest's general version, then the caller's
  // default. In the manifest 0 means V0 and each other number V1.
  for (const auto& [pattern, v] : b.manifest.fileRegoVersions)
    if (PathMatches(pattern, path)) return v == 0 ? RegoVersion::V0 : RegoVersion::V1;
  if (b.manifest.regoVersion) return *b.manifest.regoVersion == 0 ? RegoVersion::V0 : RegoVersion::V1;
  return def;
}

tarqo::Result<std::vector<PatchOperation>> ParsePatch(const Value& v) {
  std::vector<PatchOperation> out;
  if (!v.Is(Kind::Object)) return FieldType(v, "Patch", "bundle.Patch");
  const Term* data = v.Get(Value::String("data"));
  // A patch without "data", or with null there, is an empty list and not an error.
  if (!data || data->value.Is(Kind::Null)) return out;
  if (!data->value.Is(Kind::Array)) return FieldType(data->value, "Patch.data", "[]bundle.PatchOperation");
  for (const auto& t : data->value.Elems()) {
    if (!t.value.Is(Kind::Object)) return FieldType(t.value, "Patch.data", "bundle.PatchOperation");
    PatchOperation op;
    // A missing or mistyped op or path is left empty here, while the value is taken whatever its
    // kind.
    if (const Term* x = t.value.Get(Value::String("op")); x && x->value.Is(Kind::String)) op.op = x->value.Str();
    if (const Term* x = t.value.Get(Value::String("path")); x && x->value.Is(Kind::String)) op.path = x->value.Str();
    if (const Term* x = t.value.Get(Value::String("value"))) op.value = x->value;
    out.push_back(std::move(op));
  }
  return out;
}

}  // namespace

tarqo::Result<Bundle> Read(std::string_view bytes, const ReaderOptions& opts) {
  // Files are checked against the signature as they are read, so it is
  // looked for first.
  const bool verify = opts.verification && !opts.skipVerify;
  std::optional<BundleVerifier> verifier;
  if (verify) {
    // When the signatures are missing or cannot be read, verifier stays empty and the main pass
    // still runs. That pass can then report a fault of the archive itself, and the lack of a
    // verifier becomes an error only after the loop.
    if (auto sigs = FindSignatures(bytes, opts)) verifier.emplace(*sigs, *opts.verification);
  }

  Bundle b;
  DataMerger tree;
  Members in(bytes, opts);
  TARQO_RETURN_IF_ERROR(in.Open());
  tarqo::tar::UnpackBudget& budget = in.Budget();
  // Module texts wait here until the loop is over, because the manifest may come later in the
  // archive and VersionFor needs it.
  std::vector<std::pair<std::string, std::string>> regoFiles;
  bool haveSignatures = false;
  for (;;) {
    TARQO_ASSIGN_OR_RETURN(std::string path, in.Next());
    if (path.empty()) break;
    const std::string_view base = Base(path);
    const bool signatures = base == kSignaturesFile;
    // The signatures file is not looked up, as it cannot hold its own digest. When alg is set, the
    // file's digest has to be reported to the verifier.
    const std::optional<std::string> alg = verifier && !signatures ? verifier->Expect(path) : std::nullopt;
    const bool rego = path.ends_with(kRegoExt);
    const bool yaml = base == kYAMLDataFile || base == kYMLDataFile;
    const bool used = signatures || rego || yaml || base == kWasmFile || base == kDataFile || base == kManifestFile ||
                      base == kPatchFile;
    // Files that play no part in a bundle are streamed and not held in memory. The exception is a
    // signed one whose digest is taken over its parsed form, which needs the whole text.
    if (!used && !(alg && DigestsCanonicalForm(path))) {
      // Nothing of it is kept: read through, digested on the way when it is signed.
      std::optional<FileHasher> hasher;
      if (alg) {
        // If the hasher cannot be made, the failure is given to the verifier as this file's
        // result, and the file is still read through and counted.
        auto h = FileHasher::New(*alg);
        if (h.ok()) hasher.emplace(std::move(*h));
        else verifier->Digested(path, h.error());
      }
      TARQO_RETURN_IF_ERROR(in.ReadThrough([&](std::string_view piece) {
        if (hasher) hasher->Update(piece);
      }));
      if (hasher) verifier->Digested(path, hasher->Hex());
      continue;
    }
    TARQO_ASSIGN_OR_RETURN(std::string data, in.ReadAll());
    // The document in the file, read within the budget.
    tarqo::Result<Value> doc = Value();
    // Returns an error only when the budget runs out. A syntax error is left in doc, so each
    // branch has to test doc.ok() before using it.
    auto read = [&](bool asYAML) -> Error {
      Error over = WithinBudget(
          &budget, [&](ValueBudget* vb) { return asYAML ? ParseYAMLValue(data, vb) : ParseJSONValue(data, vb); },
          &doc);
      return over ? Errorf("bundle load failed on %s: %w", path, over) : Error();
    };
    // The digest of a document's canonical form, read within the budget.
    auto canonicalDigest = [&]() -> Error {
      // Dereferences alg, so it may be called only when alg is set. Both callers keep to this: the
      // YAML branch tests it, and the last branch is reached only by files that have one.
      tarqo::Result<std::string> d = std::string();
      if (Error over = WithinBudget(&budget, [&](ValueBudget* vb) { return FileDigest(path, data, *alg, vb); }, &d))
        return Errorf("bundle load failed on %s: %w", path, over);
      verifier->Digested(path, d);
      return {};
    };
    if (signatures) {
      TARQO_RETURN_IF_ERROR(read(false));
      if (!doc.ok()) return Errorf("bundle load failed on signatures decode: %w", doc.error());
      TARQO_RETURN_IF_ERROR(ParseSignatures(*doc, &b.signatures));
      haveSignatures = true;
    } else if (rego) {
      // The digest is taken before the text is moved away on the next line.
      if (alg) verifier->Digested(path, FileDigest(path, data, *alg));
      regoFiles.emplace_back(path, std::move(data));
    } else if (base == kWasmFile) {
      if (alg) verifier->Digested(path, FileDigest(path, data, *alg));
      b.wasm = std::move(data);
    } else if (base == kDataFile || yaml) {
      TARQO_RETURN_IF_ERROR(read(yaml));
      if (!doc.ok()) return Errorf("bundle load failed on %s: %w", path, doc.error());
      // JSON is digested from what was read, YAML as its signer reads it.
      if (alg && !yaml) verifier->Digested(path, CanonicalDigest(*doc, *alg));
      if (alg && yaml) TARQO_RETURN_IF_ERROR(canonicalDigest());
      TARQO_RETURN_IF_ERROR(InsertData(&tree, path, *doc));
    } else if (base == kManifestFile) {
      TARQO_RETURN_IF_ERROR(read(false));
      auto m = doc.ok() ? ManifestFromValue(*doc) : tarqo::Result<Manifest>(doc.error());
      if (!m.ok()) return Errorf("bundle load failed on manifest decode: %w", m.error());
      if (alg) verifier->Digested(path, CanonicalDigest(*doc, *alg));
      b.manifest = std::move(*m);
    } else if (base == kPatchFile) {
      TARQO_RETURN_IF_ERROR(read(false));
      if (!doc.ok()) return Errorf("bundle load failed on %s: %w", path, doc.error());
      if (alg) verifier->Digested(path, CanonicalDigest(*doc, *alg));
      auto p = ParsePatch(*doc);
      if (!p.ok()) return Errorf("bundle load failed on %s: %w", path, p.error());
      b.patch = std::move(*p);
    } else {
      // A signed document of no use here, read for its digest alone.
      TARQO_RETURN_IF_ERROR(canonicalDigest());
    }
  }

  b.data = tree.Take();

  if (verify) {
    if (!haveSignatures) return tarqo::Error::New("bundle missing .signatures.json file");
    // The first reading found them too, having met nothing this one did not.
    if (!verifier) return tarqo::Error::New("bundle load failed on signatures decode");
    // Needs every digest, so it comes after the loop. It also comes before the modules are parsed:
    // when verification fails, no Rego text has reached the parser.
    TARQO_RETURN_IF_ERROR(verifier->Finish());
  }

  AstErrors errs;
  // Syntax errors are gathered over all files and returned together; an error of another type ends
  // the reading at once.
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
    // path begins with a slash, so those at the end of the base are removed: "x/" and "/a.rego"
    // give "x/a.rego".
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
  // Comes last because it compares the manifest with the modules, the patch and the data, which
  // must all be in place.
  TARQO_RETURN_IF_ERROR(ValidateAndInjectDefaults(&b));
  return b;
}

std::function<bool(const std::vector<std::string>&)> DataPathConflict(Value data) {
  // A path conflicts when the data has a value at it or when it leads through something that is
  // not an object. With {"a":{"b":1}}, a/b and a/b/c conflict and a/c does not. The function holds
  // its own data, so it can outlive this call.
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
  // Comes before the merge so that bundles with clashing roots get the message that names those
  // roots.
  TARQO_RETURN_IF_ERROR(CheckRootsOverlap(bundles));
  DataMerger merger;
  std::map<std::string, Module> modules;
  for (const auto& [name, b] : bundles) {
    if (!merger.Insert({}, b->data)) return Errorf("bundle %s: data conflicts with another bundle", name);
    // The parsed module is copied, so the caller's bundles stay as they were.
    for (const auto& m : b->modules) modules[ModuleKey(name, m.path)] = m.parsed;
  }
  Value data = merger.Take();
  // A check set by the caller is kept. Otherwise rules are checked against the merged data of all
  // bundles, which is why compiling has to wait for the merge.
  if (!opts.pathConflict) opts.pathConflict = DataPathConflict(data);
  Activated out;
  out.compiler = std::make_shared<Compiler>(std::move(opts));
  TARQO_RETURN_IF_ERROR(out.compiler->Compile(std::move(modules)));
  out.store = std::make_shared<InMemoryStore>(data);
  return out;
}

// ---- writing ----------------------------------------------------------------

namespace {

// Owns the libarchive writer and collects its output in *out, which must outlive it. Write passes
// its address to libarchive as callback data, so it must stay in place while the archive is open.
struct ArchiveOut {
  archive* a = archive_write_new();
  std::string* out;
  explicit ArchiveOut(std::string* o) : out(o) {}
  // After an early return the archive is still open, and freeing it closes it, which may call
  // OnWrite once more. The members, fault among them, are still alive while this body runs.
  ~ArchiveOut() { archive_write_free(a); }
  Error Err(const char* what) const {
    const char* msg = archive_error_string(a);
    return Errorf("%s: %s", what, msg ? msg : "unknown error");
  }
  // An exception of the callback, thrown again once libarchive has returned.
  tarqo::CallbackFault fault;
  static la_ssize_t OnWrite(archive*, void* self, const void* buf, size_t n) {
    auto* w = static_cast<ArchiveOut*>(self);
    // An exception, such as append running out of memory, must not travel through libarchive's C
    // code. Guard returns ARCHIVE_FATAL in its place, and the Rethrow after each library call lets
    // it out.
    return w->fault.Guard(la_ssize_t(ARCHIVE_FATAL), [&] {
      w->out->append(static_cast<const char*>(buf), n);
      return static_cast<la_ssize_t>(n);
    });
  }
  Error Add(const std::string& name, std::string_view data) {
    archive_entry* e = archive_entry_new();
    // Names get exactly one slash in front, so "data.json" and "/data.json" are stored alike.
    std::string path = "/" + std::string(Trim(name, '/'));
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0600);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    // With a fixed time and fixed permissions, an entry's header depends only on its name and
    // size.
    archive_entry_set_mtime(e, 0, 0);
    int rc = archive_write_header(a, e);
    // Freed before Rethrow, which may leave the function and would then leak the entry.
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

// Content goes first, then the signatures and the manifest. After an error *out may hold part of
// an archive, so it is of use only when none is returned.
Error Write(const Bundle& b, std::string* out) {
  out->clear();
  TARQO_RETURN_IF_ERROR(archiveload::Load());
  ArchiveOut w(out);
  archive_write_add_filter_gzip(w.a);
  // Plain ustar headers; names or sizes that do not fit get extended ones.
  archive_write_set_format_pax_restricted(w.a);
  // Keeps libarchive from padding the last block, so no filler follows the compressed data.
  archive_write_set_bytes_in_last_block(w.a, 1);
  int opened = archive_write_open(w.a, &w, nullptr, &ArchiveOut::OnWrite, nullptr);
  w.fault.Rethrow();
  if (opened != ARCHIVE_OK) return w.Err("archive write failed");
  // A delta bundle carries its patch in place of content: data, modules and wasm are not written
  // for it even when they are set.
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
    // Writes the source text and not a printout of the syntax tree, so comments and layout
    // survive.
    for (const auto& m : b.modules) TARQO_RETURN_IF_ERROR(w.Add(m.path, m.raw));
    if (!b.wasm.empty()) TARQO_RETURN_IF_ERROR(w.Add(std::string(kWasmFile), b.wasm));
  }
  if (!b.signatures.Empty()) TARQO_RETURN_IF_ERROR(w.Add(std::string(kSignaturesFile), SignaturesJSON(b.signatures)));
  if (!b.manifest.Empty()) TARQO_RETURN_IF_ERROR(w.Add(std::string(kManifestFile), b.manifest.JSON() + "\n"));
  // Closing writes out what is still buffered, so it can fail like any other write. Left to the
  // destructor, that failure would go unseen.
  int closed = archive_write_close(w.a);
  w.fault.Rethrow();
  if (closed != ARCHIVE_OK) return w.Err("archive write failed");
  return {};
}

}  // namespace rego::bundle
