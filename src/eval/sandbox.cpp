/*
 * Translates paths between a policy's local view and the store, and prepares the references,
 * modules, keys and errors that depend on it. One sandbox kind works from a single root and a
 * fixed prefix list; the other receives its prefixes, path and name filters when it is made. In
 * both, an empty root switches the mapping off. References pass through Global on their way to the
 * store, while module keys pass through Local before they are compared with a package. Parsing
 * checks syntax, then capabilities, then that comparison, and the first failing stage ends it with
 * an execution error.
 */
#include "eval/sandbox.h"

#include "eval/internal.h"

#include "rego/compiler/capabilities.h"
#include "rego/syntax/parser.h"
#include "rego/value/errors.h"
#include "storage/namespace/namespace.h"
#include "storage/namespace2/fs/pathmap/pathmap.h"
#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"

namespace tarqo::eval {

namespace {

// Parsed on the first call and then kept. The vector is not freed, so the reference stays valid
// even while other statics are being destroyed.
const std::vector<fs::Path>& GlobalPaths() {
  static const auto* paths = [] {
    auto* v = new std::vector<fs::Path>();
    for (const auto& p : GlobalPrefixes()) v->push_back(fs::NewPath(p));
    return v;
  }();
  return *paths;
}

bool IsGlobal(const fs::Path& p) {
  // Contains compares whole segments: "global/lib" lies under "global", but "globalx/y" does not.
  for (const auto& g : GlobalPaths())
    if (p.Contains(g)) return true;
  return false;
}

// The static sandbox; without a root it is the identity sandbox.
class staticSandbox : public Sandbox {
 public:
  explicit staticSandbox(fs::Path root) : root_(std::move(root)) {}

  fs::Path Global(const fs::Path& p) const override {
    if (root_.empty()) return p;
    if (p.empty()) return root_;
    if (IsGlobal(p)) return p;
    // The root goes in front even when it is already there: "systems/abc/x" becomes
    // "systems/abc/systems/abc/x". Callers must therefore pass local paths.
    return root_.Join(p);
  }
  bool IsNameOmitted(const fs::Path& p) const override {
    if (root_.size() < 2 || root_[0] != "systems") return false;
    // Under systems/abc this hides "metadata/xyz/labels" and keeps "metadata/abc/labels". A bare
    // "metadata" has no second segment to compare and is kept.
    return p.size() >= 2 && p[0] == "metadata" && p[1] != root_[1];
  }
  fs::Path Local(const fs::Path& p) const override {
    if (root_.empty()) return p;
    // The root itself becomes the empty path. A path outside the root comes back unchanged, so the
    // result alone does not tell whether anything was stripped.
    return p.Contains(root_) ? p.Slice(root_.size()) : p;
  }
  bool Visible(const fs::Path& p) const override {
    // This answer ignores IsNameOmitted: "metadata/xyz/labels" is visible and omitted at once, so
    // a loader has to ask both.
    if (root_.empty() || IsGlobal(p)) return true;
    return p.Contains(root_);
  }

 private:
  fs::Path root_;
};

// A sandbox set up from data. An empty path_ turns off all four methods, even when globals or
// filters were given.
class dynamicSandbox : public Sandbox {
 public:
  dynamicSandbox(std::vector<PropagatedPrefix> globals, fs::Path path,
                 std::optional<pathmap::PathMap<std::vector<fs::Path>>> filters)
      : globals_(std::move(globals)), path_(std::move(path)), filters_(std::move(filters)) {}

  fs::Path Global(const fs::Path& p) const override {
    if (path_.empty()) return p;
    if (p.empty()) return path_;
    // The first matching prefix wins, so a narrower one has to be listed before a wider one.
    for (const auto& g : globals_) {
      if (!p.Contains(g.PropagatedPath)) continue;
      // The whole path is kept below Prefix, its propagated part included: "lib/f" under
      // "systems/base" gives "systems/base/lib/f".
      return g.Prefix.empty() ? p : g.Prefix.Join(p);
    }
    return path_.Join(p);
  }
  bool IsNameOmitted(const fs::Path& p) const override {
    if (path_.empty() || !filters_) return false;
    // Just the longest matching key counts; the patterns of shorter keys are not consulted. A path
    // under no key is not omitted.
    const auto* entry = filters_->LongestPrefix(p);
    if (!entry) return false;
    // The rest below the key and one empty segment, so that "*" also
    // matches the key's own children's folder.
    std::vector<std::string_view> rest(p.begin() + entry->key.size(), p.end());
    rest.emplace_back();
    for (const fs::Path& pattern : entry->value) {
      // Keeps rest[i] in range below. Segments beyond the pattern's length are not compared, so a
      // pattern also covers what lies deeper.
      if (pattern.size() > rest.size()) continue;
      bool match = true;
      for (size_t i = 0; i < pattern.size() && match; i++) match = fs::MatchesWildcards(rest[i], pattern[i]);
      if (match) return false;
    }
    return true;
  }
  fs::Path Local(const fs::Path& p) const override {
    if (path_.empty()) return p;
    return p.Contains(path_) ? p.Slice(path_.size()) : p;
  }
  bool Visible(const fs::Path& p) const override {
    if (path_.empty()) return true;
    for (const auto& g : globals_)
      if (p.Contains(g.PropagatedPath)) return true;
    return p.Contains(path_);
  }

 private:
  std::vector<PropagatedPrefix> globals_;
  fs::Path path_;
  std::optional<pathmap::PathMap<std::vector<fs::Path>>> filters_;
};

std::string TermText(const rego::Term& t) { return t.value.Is(rego::Kind::String) ? t.value.Str() : t.value.String(); }

}  // namespace

// One shared instance, so callers can recognise the identity sandbox by comparing pointers.
SandboxPtr IdentitySandbox() {
  static const SandboxPtr* s = new SandboxPtr(std::make_shared<staticSandbox>(fs::Path()));
  return *s;
}

std::vector<std::string> GlobalPrefixes() {
  return {"global", "libraries", "library", "metadata", "results", "stacks", "tarqo"};
}

SandboxPtr StaticSandbox(std::string_view path) {
  fs::Path p = fs::NewPath(path);
  // Two segments are kept, so "systems/abc/policy/com" has the root "systems/abc". A lone
  // "systems" falls through to the identity sandbox.
  if (p.size() > 1 && p[0] == "systems") return std::make_shared<staticSandbox>(p.Slice(0, 2).Copy());
  if (!p.empty() && p[0] == "playground") return std::make_shared<staticSandbox>(p.Slice(0, 1).Copy());
  return IdentitySandbox();
}

SandboxPtr NewDynamicSandbox(std::vector<PropagatedPrefix> globals, fs::Path path,
                             const std::map<std::string, std::vector<fs::Path>>& filters) {
  std::optional<pathmap::PathMap<std::vector<fs::Path>>> trie;
  if (!filters.empty()) {
    trie.emplace();
    for (const auto& [key, patterns] : filters) trie->Insert(fs::NewPath(key), patterns);
  }
  return std::make_shared<dynamicSandbox>(std::move(globals), std::move(path), std::move(trie));
}

Result<SandboxPtr> IdentifySandbox(const Context& ctx, std::string_view path,
                                   const std::shared_ptr<policies::PolicyTreeView>& treeView) {
  if (!treeView) return StaticSandbox(path);
  return dynamicSandboxOf(ctx, path, *treeView);
}

std::vector<rego::Term> TranslateRef(std::span<const rego::Term> ref, const Sandbox& sandbox) {
  std::vector<std::string> segments;
  for (size_t i = 0; i < ref.size(); i++) {
    // Just the leading variable is dropped; a variable further on becomes a segment with its name
    // as text.
    if (i == 0 && ref[i].value.Is(rego::Kind::Var)) continue;
    segments.push_back(TermText(ref[i]));
  }
  // For systems/abc, data.policy.x becomes the terms systems, abc, policy, x. A bare data gives an
  // empty path and so the root's own segments.
  fs::Path global = sandbox.Global(fs::Path(segments));
  std::vector<rego::Term> out;
  for (std::string_view s : global) out.push_back(rego::StringTerm(std::string(s)));
  return out;
}

Error ValidateModuleName(const Context& ctx, std::string_view key, const rego::Module& module,
                         const Sandbox& sandbox) {
  std::string local = sandbox.Local(fs::NewPath(key)).String();
  size_t slash = local.rfind('/');
  // "policy/com/rules.rego" gives "policy/com", expected as data.policy.com. Without a slash the
  // folder is empty, and the loop below still adds one empty term, so data[""] is expected.
  std::string folder = slash == std::string::npos ? std::string() : local.substr(0, slash);
  folder = ns::RemoveDraftFromPath(ctx, folder);
  std::vector<rego::Term> expected{rego::VarTerm("data")};
  size_t start = 0;
  while (true) {
    size_t next = folder.find('/', start);
    expected.push_back(rego::StringTerm(folder.substr(start, next == std::string::npos ? std::string::npos : next - start)));
    if (next == std::string::npos) break;
    start = next + 1;
  }
  const auto& pkg = module.package.path;
  // The sizes are compared first because the loop indexes both lists with the same i.
  bool same = pkg.size() == expected.size();
  for (size_t i = 0; same && i < pkg.size(); i++) same = pkg[i].value.Equal(expected[i].value);
  if (same) return nullptr;
  return newErrExecution(local, Sprintf("rego module key (%s) does not reflect its package (%s)",
                                        rego::RefString(expected), rego::RefString(pkg)));
}

Result<rego::Module> ParseModule(const Context& ctx, std::string_view name, std::string_view content,
                                 const Sandbox& sandbox, bool checkName,
                                 const std::shared_ptr<const rego::Capabilities>& capabilities,
                                 const ParserOptions& options) {
  rego::ParserOptions opts;
  opts.version = options.RegoVersion.value_or(rego::RegoVersion::V0);
  opts.processAnnotations = options.ProcessAnnotation;
  opts.futureKeywords = options.FutureKeywords;
  opts.allFutureKeywords = options.AllFutureKeywords;
  // Without capabilities the parser's own default for this option stays in force.
  if (capabilities) opts.keywordsInRefs = capabilities->HasFeature("keywords_in_refs");
  auto parsed = rego::ParseModule(name, content, opts);
  Error err = parsed.ok() ? Error() : parsed.error();
  // The check needs a parsed module, so it is skipped after a syntax error. It gathers every
  // refusal into one error.
  if (!err && capabilities) {
    rego::AstErrors refused;
    rego::CheckCapabilities(*parsed, *capabilities, [&](const char* code, const rego::Location& loc, std::string msg) {
      refused.errors.push_back(rego::NewAstError(code, loc, std::move(msg)));
    });
    if (!refused.errors.empty()) err = refused.ToError();
  }
  if (err) return newErrExecution(std::string(name), Sprintf("rego module parsing failure: %s", err.Message()), {err});
  if (checkName) {
    if (Error e = ValidateModuleName(ctx, name, *parsed, sandbox)) return e;
  }
  return std::move(*parsed);
}

std::string AppendSuffix(std::string_view prefix, std::initializer_list<std::string_view> suffixes) {
  // One slash goes from each end. For "/" the first step leaves nothing, which the second must
  // test for.
  if (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  if (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  std::string out(prefix);
  for (std::string_view s : suffixes) {
    if (out.empty()) {
      out = std::string(s);
    } else if (!s.empty()) {
      out += "/";
      out += s;
    }
  }
  return out;
}

bool hasPrefix(std::string_view path, const std::vector<std::string>& prefixes) {
  auto split = [](std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
      size_t n = s.find('/', start);
      // Empty segments are kept, so the prefix "a/b/" ends in an empty one and does not begin
      // "a/b/c".
      out.push_back(s.substr(start, n == std::string_view::npos ? std::string_view::npos : n - start));
      if (n == std::string_view::npos) return out;
      start = n + 1;
    }
  };
  auto segs = split(path);
  for (const auto& prefix : prefixes) {
    // Needed because split turns an empty prefix into one empty segment, which would not match
    // "x/y".
    if (prefix.empty()) return true;
    auto ps = split(prefix);
    if (ps.size() > segs.size()) continue;
    bool match = true;
    for (size_t i = 0; i < ps.size() && match; i++) match = ps[i] == segs[i];
    if (match) return true;
  }
  return false;
}

Error newErrExecution(std::string name, std::string reason, const std::vector<Error>& causes) {
  std::vector<Error> errors;
  for (const Error& c : causes) {
    // Returning true keeps the walk going, so a cause that wraps another error adds two entries.
    ferrors::Walk(c, [&](const Error& e) {
      errors.push_back(e);
      return true;
    });
  }
  std::string msg = name.empty() ? reason : name + ": " + reason;
  Error cause;
  // A single cause is wrapped directly; several are first joined under an error with the same
  // message. This must happen before msg is moved away.
  if (causes.size() == 1) {
    cause = causes[0];
  } else if (!causes.empty()) {
    cause = Error::WithCauses(msg, causes);
  }
  return Error::WithPayload(std::move(msg), ExecutionError{std::move(name), std::move(reason), std::move(errors)},
                            std::move(cause));
}

Error newErrStorage(std::string name, std::string reason) {
  std::string msg = name.empty() ? reason : name + ": " + reason;
  return Error::WithPayload(std::move(msg), StorageError{std::move(name), std::move(reason)});
}

bool IsNotFound(const Error& err) {
  // Empty means no error has answered yet. An explicit false also ends the walk, so an outer "no"
  // outranks a "yes" deeper down.
  std::optional<bool> answer;
  ferrors::Walk(err, [&](const Error& e) {
    if (const auto* n = e.Payload<ns::NotFoundError>()) {
      answer = n->NotFound();
    } else if (const auto* r = e.Payload<NotFoundReporter>()) {
      answer = r->NotFound();
    }
    return !answer.has_value();
  });
  return answer.value_or(false);
}

}  // namespace tarqo::eval
