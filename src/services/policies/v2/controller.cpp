/*
 * Turns a payload of policy files into one change tree and writes it to the tenant's namespace.
 * Upsert opens a view of the roots, getUpsertTree places, authorizes and validates the files while
 * it builds the tree, announce opens a notification, and only then comes the write. The stored
 * path of a file is kept beside its logical one, so that translateErr can report a conflict in the
 * caller's terms. One time, read at the start, stamps the files and afterwards tells whether the
 * write changed anything.
 */
#include "services/policies/v2/controller.h"

#include "features/table.h"
#include "http/errors.h"
#include "json/decode.h"
#include "json/record.h"
#include "nethttp/url.h"
#include "rego/syntax/parser.h"
#include "security/security.h"
#include "services/policies/v2/internal.h"
#include "storage/updates/updates.h"
#include "utils/ferrors/ferrors.h"
#include "utils/time/clock.h"
#include "yaml/yaml.h"

namespace tarqo::policies {

// ---- Shared helpers ------------------------------------------------------------

Time requestTime(const Context& ctx) { return time::GetClock(ctx)->Now(ctx); }

namespace {

// The request's principal as the metadata records see a principal.
class metaPrincipal : public apis::meta::v2::Principal {
 public:
  explicit metaPrincipal(const security::Principal& p) : p_(p) {}
  std::string Name() const override { return p_.Name(); }
  std::string Tenant() const override { return p_.Tenant(); }
  std::string User() const override { return p_.User(); }

 private:
  // Held by reference, so the adapter must not outlive the principal; updateMeta keeps both in one
  // scope for its single Update call.
  const security::Principal& p_;
};

}  // namespace

apis::meta::v2::ObjectMeta updateMeta(const Context& ctx, const apis::meta::v2::ObjectMeta& meta, const Time& now) {
  std::shared_ptr<security::Principal> p = security::GetPrincipal(ctx);
  if (!p) return meta.Update(nullptr, now);
  metaPrincipal mp(*p);
  return meta.Update(&mp, now);
}

std::string trimSlashes(std::string_view s) {
  // Only the outer slashes go: "//a/b/" starts at 2 and ends at 4, which gives "a/b". A text of
  // slashes alone has to return early, because substr throws when it starts at npos.
  size_t b = s.find_first_not_of('/');
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of('/') - b + 1));
}

// A slash at either end is accepted, as in "/a/p.rego", but an empty segment inside is not. With
// "." and ".." refused as well, a key names a place below the base it is joined to.
bool validKey(std::string_view key) {
  fs::Path p = fs::NewPath(key);
  if (p.empty()) return false;
  for (std::string_view seg : p) {
    // No tar header holds a NUL byte: the bundles that carry the file to
    // the agents could not name it.
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos) return false;
  }
  return true;
}

// ---- Contexts and names --------------------------------------------------------

namespace {

// These are names of a single character, so "$1x" is the name "1" followed by the text "x".
bool isShellSpecial(char c) {
  return c == '*' || c == '#' || c == '$' || c == '@' || c == '!' || c == '?' || c == '-' || (c >= '0' && c <= '9');
}

bool isAlphaNum(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The variable name at the start of s (after a "$") and the bytes it takes;
// an empty name with a width is bad syntax, eaten.
std::pair<std::string_view, size_t> shellName(std::string_view s) {
  // s must not be empty; calculateContext calls this only when a character follows the dollar.
  if (s[0] == '{') {
    if (s.size() > 2 && isShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); i++) {
      if (s[i] == '}') {
        if (i == 1) return {"", 2};
        return {s.substr(1, i - 1), i + 1};
      }
    }
    // Without a closing brace only the opening one is eaten, so "${user" ends up as the plain text
    // "user".
    return {"", 1};
  }
  if (isShellSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && isAlphaNum(s[i])) i++;
  // A width of 0 means that no name starts here, and the caller then keeps the dollar.
  return {s.substr(0, i), i};
}

}  // namespace

// Copies the text in stretches: i is the start of what is not yet copied, j looks for the next
// dollar. In "team-$user" the dollar is at 5, so "team-" is copied, the name takes 4 bytes and i
// moves to 10, the end. A name other than "user" expands to nothing: "$other/x" becomes "/x".
std::string calculateContext(const Context& ctx, std::string_view text) {
  std::shared_ptr<security::Principal> principal = security::GetPrincipal(ctx);
  bool userWithoutPrincipal = false;
  std::string out;
  size_t i = 0;
  for (size_t j = 0; j < text.size(); j++) {
    // A dollar at the very end is skipped here and copied with the tail, so "a$" stays as it is.
    if (text[j] != '$' || j + 1 >= text.size()) continue;
    out.append(text.substr(i, j - i));
    auto [name, w] = shellName(text.substr(j + 1));
    if (name.empty() && w > 0) {
      // bad syntax: eaten
    } else if (name.empty()) {
      out += '$';
    } else if (name == "user") {
      if (principal) {
        out += principal->User();
      } else {
        userWithoutPrincipal = true;
      }
    }
    // Leaves j on the last byte of the name; the loop's own step then moves past it.
    j += w;
    i = j + 1;
  }
  // The whole text is dropped, since "team-$user" would otherwise become the context "team-" for a
  // request without a principal. translateLogicalPath turns the empty result into an error.
  if (userWithoutPrincipal) return "";
  if (i < text.size()) out.append(text.substr(i));
  return out;
}

std::string pathToDotNotation(const fs::Path& path) {
  std::vector<rego::Term> terms{rego::VarTerm("data")};
  for (std::string_view seg : path) terms.push_back(rego::StringTerm(std::string(seg)));
  std::string s = rego::RefString(terms);
  // Cuts the 5 characters of "data.". A first segment that is no identifier is printed in brackets
  // right after "data", so nothing is cut there, and the empty path stays "data".
  if (s.rfind("data.", 0) == 0) s.erase(0, 5);
  return s;
}

// ---- Validation ----------------------------------------------------------------

namespace {

std::string extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

// The package path of a module as a slash-separated text.
Result<std::string> packagePath(const rego::Module& m) {
  std::string out;
  // Starts at 1 because the first term of a package path is the "data" root; package a.b gives
  // "a/b".
  for (size_t i = 1; i < m.package.path.size(); i++) {
    const rego::Value& v = m.package.path[i].value;
    if (!v.Is(rego::Kind::String)) return Error::New("invalid path value type");
    if (i > 1) out += '/';
    out += v.Str();
  }
  return out;
}

}  // namespace

// Goes by the file name first and then, when there is content, by the text. The first field of the
// result says whether draft and stash may keep the file despite an error: true for a broken module
// or data file, false for a name that is not supported. Only a module that parses and has a
// fitting package yields rule information.
fileValidation validateFile(const Context& ctx, const std::string& path, const std::optional<std::string>& content,
                            const fs::Path& prefix) {
  std::string name = fs::NewPath(path).FileName();
  std::string ext = extension(name);
  if (ext == ".rego") {
    // A change of labels alone brings no text to parse, so the name is enough.
    if (!content) return fileValidation{true, std::nullopt, Error()};
    rego::ParserOptions opts;
    opts.version = rego::RegoVersion::V0;
    opts.processAnnotations = false;
    auto module = rego::ParseModule(path, *content, opts);
    if (!module.ok()) {
      return fileValidation{true, std::nullopt,
                            http::InvalidParamErrorf("invalid rego %s: %s", path, module.error().Message())};
    }
    regoInfo info;
    info.contentMetadata = ExtractRulesMeta(*module, *content);
    auto pkg = packagePath(*module);
    if (!pkg.ok()) {
      return fileValidation{true, std::nullopt,
                            http::InvalidParamErrorf("invalid rego %s package name: %v", path, pkg.error())};
    }
    info.fullPackageNs = fs::NewPath(*pkg);
    // With the prefix "x", package x.y passes and is recorded as "y", while package y fails. An
    // empty prefix lets any package through.
    if (!prefix.empty() && !info.fullPackageNs.Contains(prefix)) {
      return fileValidation{
          true, std::nullopt,
          http::InvalidParamErrorf("invalid rego %s: package name must begin with %s", path, pathToDotNotation(prefix))};
    }
    info.packageNs = info.fullPackageNs.TrimPrefix(prefix).String();
    return fileValidation{true, std::move(info), Error()};
  }
  if (features::DATA_FILES().V(ctx)) {
    if (name == "data.json") {
      if (content) {
        if (Error err = json::ValidateJson(*content)) {
          return fileValidation{true, std::nullopt, http::InvalidParamErrorf("invalid JSON %s: %v", path, err)};
        }
      }
      return fileValidation{true, std::nullopt, Error()};
    }
    if (name == "data.yaml") {
      if (content) {
        if (auto doc = yaml::Parse(*content); !doc.ok()) {
          return fileValidation{true, std::nullopt, http::InvalidParamErrorf("invalid YAML %s: %v", path, doc.error())};
        }
      }
      return fileValidation{true, std::nullopt, Error()};
    }
    if (ext == ".json" || ext == ".yaml") {
      return fileValidation{false, std::nullopt,
                            http::InvalidParamErrorf("data files can be called either data.json or data.yaml")};
    }
  }
  return fileValidation{false, std::nullopt, http::InvalidParamErrorf("unsupported file type %s", ext)};
}

// ---- Storage paths and conflicts ---------------------------------------------------

Result<fs::Path> translateLogicalPath(const Context& ctx, const fs::Path& descriptor, const fs::Path& rel,
                                      const MergedRoots& roots, const std::string& type, const std::string& context) {
  // The descriptor's folder is the root's folder: "a/root.json" with type draft, context "alice"
  // and rel "p.rego" gives "a/draft/alice/files/p.rego". The protected overlay has no segment
  // between its type and "files".
  std::vector<std::string> segs = descriptor.Directory().Segments();
  segs.push_back(type);
  if (type == "published") {
    segs.emplace_back(roots.Head().Root.Published ? "latest" : "master");
  } else if (type != "protected") {
    std::string c = context.empty() ? calculateContext(ctx, roots.DefaultContext()) : context;
    if (c.empty()) return http::InvalidParamErrorf("context is required");
    // Escaped so that a slash in the context cannot add a segment: "team/a b" becomes
    // "team%2Fa%20b".
    segs.push_back(nethttp::PathEscape(c));
  }
  segs.emplace_back("files");
  for (std::string_view s : rel) segs.emplace_back(s);
  return fs::Path(segs);
}

Error translateErr(const Error& err, const PathMap* paths) {
  const auto* conflict = ferrors::As<fs::WriteConflictError>(err);
  if (!conflict) return err;
  // The conflict is rebuilt in a new tree: a file found in the map moves to its logical path, and
  // one without an entry, such as a root's descriptor, keeps its stored path.
  fs::FileTreePtr rebuilt = fs::NewFileTree();
  if (conflict->ConflictingFiles) {
    (void)conflict->ConflictingFiles->Walk([&](const fs::FileTreePtr& node, const fs::Path& path) {
      if (!node->HasFile()) return Error();
      // Files, and deletions that held a revision.
      const fs::FileType type = node->OwnFile()->FileType();
      if (type != fs::FileTypeFile && type != fs::FileTypeDelete) return Error();
      // The keys of the map start below "policies", so that segment is cut before the lookup.
      fs::Path rel = !path.empty() && path[0] == "policies" ? path.Slice(1) : path;
      if (paths) {
        if (auto it = paths->find(rel.String()); it != paths->end()) {
          rebuilt->PutFile(node->OwnFile(), fs::NewPath(it->second));
          return Error();
        }
      }
      rebuilt->PutFile(node->OwnFile(), path.Copy());
      return Error();
    });
  }
  return fs::NewWriteConflictError(rebuilt);
}

// ---- The change tree of a payload ------------------------------------------------

Result<upsertTree> getUpsertTree(const Context& ctx, const fs::Path& base, const std::string& type,
                                 const std::string& context, const std::map<std::string, v2::PolicyFile>& payload,
                                 bool readOnlyRoots, bool protectedOverlays, const policiesView& view, const Time& now) {
  fs::FileTreePtr change = fs::NewFileTree();  // the folder "policies"
  upsertTree out;
  std::map<std::string, fs::Path> toMark;
  // By descriptor path, the revision of each root's descriptor as it was read; these become
  // conditions of the write at the end.
  std::map<std::string, std::pair<fs::Path, std::optional<std::string>>> descriptors;
  std::set<std::string> granted;
  auto authorize = [&](const std::string& action, const std::string& root) -> Error {
    std::string key = Sprintf("%s@%s", action, root);
    // Only granted answers are remembered, so several new files under root "a" ask "create@a"
    // once.
    if (granted.count(key)) return Error();
    TARQO_RETURN_IF_ERROR(authorizeRoot(ctx, action, root));
    granted.insert(std::move(key));
    return Error();
  };

  for (const auto& [key, file] : payload) {
    if (!validKey(key)) return http::InvalidParamErrorf("invalid path %s", key);
    const fs::Path l = base.Join(fs::NewPath(key));
    const std::string e = l.String();
    std::shared_ptr<mergedRootsAccessor> accessor = lookupRoot(*view.indexedRoots, l);
    const std::string f = accessor->Path().String();
    const fs::Path d = accessor->physicalPath();
    TARQO_ASSIGN_OR_RETURN(std::shared_ptr<const MergedRoots> roots, accessor->Root(ctx));
    // A path outside every root ends here too, with an empty root name in the message.
    if ((roots->Head().Root.ReadOnly && !readOnlyRoots) || !roots->Available()) {
      return http::InvalidParamErrorf("cannot write %s: cannot modify read-only root %s", e, f);
    }
    descriptors.try_emplace(d.String(), d, roots->Revision());
    const fs::Path rel = l.Slice(accessor->Path().size());
    TARQO_ASSIGN_OR_RETURN(fs::Path s, translateLogicalPath(ctx, d, rel, *roots, type, context));
    // The index of the "files" segment, counted from the end: "a/draft/alice/files/x/p.rego" has 6
    // segments and rel has 2, so it is 3. Replacing that segment gives the place of the rule
    // metadata.
    const size_t filesAt = s.size() - rel.size() - 1;
    std::vector<std::string> metaSegs = s.Segments();
    metaSegs[filesAt] = "meta";
    const fs::Path metaPath(metaSegs);
    const fs::FileTreePtr existing = view.tree ? view.tree->GetTree(s) : nullptr;
    const bool exists = existing && existing->File()->FileType() == fs::FileTypeFile;

    if (!file.Content && !file.Labels) {
      // A revision other than "*" is a condition: the file is at that
      // revision, or for "" there is none (and nothing is deleted).
      auto removal = fs::DeleteFile();
      if (file.Revision && *file.Revision != "*") removal->WithExpectedRevision(*file.Revision);
      change->PutFile(removal, s);
      change->PutFile(fs::DeleteFile(), metaPath);
      out.paths[s.String()] = e;
      TARQO_RETURN_IF_ERROR(authorize("delete", f));
      // Leaving here keeps the root out of touchedRoots, so a payload of deletions alone announces
      // nothing.
      continue;
    }

    TARQO_RETURN_IF_ERROR(authorize(exists ? "update" : "create", f));
    fileValidation v = validateFile(ctx, e, file.Content, roots->NsPrefix());
    if (v.err) {
      if (!v.storableWhenInvalid || type == "published" || type == "review" || type == "protected") return v.err;
      v.info.reset();  // stored as it is in draft and stash
    }
    auto entry = fs::NewFile();
    if (file.Content) {
      const bool library = l.size() > 2 && l[0] == "global" && l[1] == "systemtypes";
      if (!library) {
        int64_t limit = features::POLICY_SIZE_LIMIT().V(ctx);
        // A limit of zero or less means none; testing that first keeps the cast from turning a
        // negative number into a huge one. A size equal to the limit passes.
        if (limit > 0 && static_cast<uint64_t>(limit) < file.Content->size()) {
          return http::InvalidParamErrorf("policy size limit exceeded");
        }
      }
      apis::meta::v2::ObjectMeta meta;
      if (exists) meta = existing->File()->Metadata().Committer().value_or(apis::meta::v2::ObjectMeta());
      entry->WithMetadataMap(updateMeta(ctx, meta, now).AsMap())->WithMetadataKey("track_history", true);
      entry->WithContents(std::any(fs::Bytes(file.Content->begin(), file.Content->end())));
      // The folder, less the sandbox's path, must spell the package: systems/abc/rules/q.rego in
      // sandbox systems/abc has to hold package rules. An invalid draft has no info left and skips
      // this.
      if (v.info && features::STRICT_POLICY_PATHS().V(ctx)) {
        const fs::Path folder = l.Directory();
        const fs::Path relative = folder.Slice(std::min(roots->SandboxPath().size(), folder.size()));
        if (!(relative == v.info->fullPackageNs)) {
          return http::InvalidParamErrorf("invalid rego %s: package name for this path must be %s", e,
                                          pathToDotNotation(relative));
        }
      }
      if (v.info) {
        entry->WithMetadataKey("policies:ns", v.info->packageNs);
        TARQO_ASSIGN_OR_RETURN(json::Json doc, json::New(v.info->contentMetadata));
        change->PutFile(fs::NewFile()->WithContents(std::any(doc)), metaPath);
        toMark.try_emplace(metaPath.Slice(0, filesAt + 1).String(), metaPath.Slice(0, filesAt + 1));
      } else {
        // A data file or an invalid draft must not keep the rule metadata of a module stored
        // earlier at the same path.
        change->PutFile(fs::DeleteFile(), metaPath);
      }
    }
    if (file.Revision) entry->WithExpectedRevision(*file.Revision);
    if (file.Labels) {
      TARQO_ASSIGN_OR_RETURN(json::Json labels, json::New(*file.Labels));
      entry->WithMetadataKey("labels", labels);
    }
    change->PutFile(entry, s);
    out.paths[s.String()] = e;
    toMark.try_emplace(s.Slice(0, filesAt + 1).String(), s.Slice(0, filesAt + 1));
    out.touchedRoots.insert(f);
  }

  for (const auto& [text, folder] : toMark) {
    fs::FilePtr current = change->GetFile(folder);
    change->PutFile(fs::CopyFile(current ? current : fs::EmptyDirectory())->WithMetadataKey("commit_log_root", true),
                    folder);
  }
  for (const auto& [text, check] : descriptors) {
    // An entry with an expected revision and no contents is only a check. The paths and the
    // permission to write were derived from the descriptor, so a change to it by another writer
    // has to fail the whole write.
    if (check.second) change->PutFile(fs::NewFile()->WithExpectedRevision(*check.second), check.first);
  }
  out.tree = fs::NewFileTree();
  out.tree->PutTree(change, fs::Path{"policies"});
  return out;
}

// ---- Upsert ----------------------------------------------------------------------

namespace {

// Whether the write stamped a file with this upsert's time (it changed something).
bool stampedAt(const fs::FileTreePtr& written, const Time& now) {
  // Works only if now is the very value given to updateMeta and an unchanged file keeps its
  // earlier time.
  bool found = false;
  if (!written) return false;
  (void)written->Walk([&](const fs::FileTreePtr& node, const fs::Path&) {
    if (found || !node->HasFile()) return Error();
    auto meta = node->OwnFile()->Metadata().Committer();
    if (meta && meta->LastModifiedAt && *meta->LastModifiedAt == now) found = true;
    return Error();
  });
  return found;
}

}  // namespace

Result<std::shared_ptr<updates::Transaction>> announce(const Context& ctx, updates::Notifier& notifier,
                                                      const std::set<std::string>& roots) {
  updates::Update u;
  for (const std::string& r : roots) {
    if (!r.empty()) u.Changed.push_back("namespace/" + r);
  }
  // A null transaction tells the caller that there is nothing to announce, so it must be tested
  // before use.
  if (u.Changed.empty()) return std::shared_ptr<updates::Transaction>();
  return notifier.Open(ctx, 300 * Second, u);
}

Error controller::Upsert(const Context& ctx, const std::string& path, const PoliciesCommit& commit,
                         const SetPoliciesOptions& options) {
  const std::string& type = commit.PolicyOverlayID.Type;
  if (!v2::ValidateOverlayType(type)) return http::InvalidParamErrorf("unknown overlay type %s", type);
  if (type == "protected" && !options.ProtectedOverlays) {
    return http::InvalidParamErrorf("cannot modify protected policies");
  }
  const fs::Path base = fs::NewPath(path);
  std::vector<RootPredicate> preds;
  if (!base.empty()) preds.push_back(FilterPoliciesByPath(base));
  TARQO_ASSIGN_OR_RETURN(std::shared_ptr<policiesView> view, newPoliciesView(ctx, *ns_, std::move(preds)));
  // Read once, because stampedAt compares for equality and a second reading of the clock could
  // differ.
  const Time now = requestTime(ctx);
  TARQO_ASSIGN_OR_RETURN(upsertTree t, getUpsertTree(ctx, base, type, commit.PolicyOverlayID.Context, commit.Payload,
                                                     options.ReadOnlyRoots, options.ProtectedOverlays, *view, now));
  const std::string message = commit.Message.empty() ? Sprintf("Changes to %s", path) : commit.Message;
  // Opened ahead of the write, so a notifier that fails ends the upsert while nothing is stored.
  TARQO_ASSIGN_OR_RETURN(std::shared_ptr<updates::Transaction> announcement, announce(ctx, *notifier_, t.touchedRoots));
  fs::TreeResult w = ns_->Write(ctx, t.tree, message);
  if (announcement) {
    // A write into a transaction gives no tree: whether it changes anything
    // is known only at the commit, so the announcement stands.
    if (w.error || (w.tree && !stampedAt(w.tree, now))) announcement->Cancel();
    announcement->Close(ctx);
  }
  if (w.error) return translateErr(w.error, &t.paths);
  return Error();
}

std::shared_ptr<Controller> NewController(const Context& ctx, std::shared_ptr<fs::NamespaceReadWriter> ns) {
  // The tenant is read before ns is moved into the controller on the next line.
  auto notifier = updates::GetNotifier(ctx, ns->Tenant());
  return std::make_shared<controller>(std::move(ns), std::move(notifier));
}

}  // namespace tarqo::policies
