/*
 * Moves or copies policy files between overlays and answers reads of the stored policies. Both
 * controller methods take one view of the store and walk it, a root callback setting the scene for
 * the file callback that follows. Promote uses its walk only to check and collect; after that it
 * turns the collected files into change trees, writes them to a single transaction and commits
 * once, so a failed check leaves the store as it was. Get passes the files it keeps to a getter,
 * which sorts them into the answer by root, then by file or package, then by overlay and context.
 */
#include <algorithm>

#include "http/errors.h"
#include "services/policies/v2/internal.h"
#include "storage/namespace2/namespace2.h"
#include "utils/paths.h"

namespace tarqo::policies {

// ---- Promote -----------------------------------------------------------------

Error controller::Promote(const Context& ctx, const std::string& path, const PoliciesPromote& request,
                          const SetPoliciesOptions& options) {
  const std::string& source = request.PolicyOverlayID.Type;
  if (!v2::ValidateOverlayType(source)) return http::InvalidParamErrorf("unknown overlay type %s", source);
  if (request.To && !v2::ValidateOverlayType(request.To->Type)) {
    return http::InvalidParamErrorf("unknown overlay type %s", request.To->Type);
  }
  // Without Copy the sources are removed after they are written elsewhere, which alters the
  // protected overlay and so needs the ProtectedOverlays option. A copy passes here, but must name
  // its target in To, since the defaults chosen further down have none for this source.
  if (source == "protected" && !request.Copy && !options.ProtectedOverlays) {
    return http::InvalidParamErrorf("cannot promote from overlay %s", source);
  }
  // Keys are relative to path, while the walk reports whole logical paths. With path "a/b" the key
  // "c.rego" is wanted as "a/b/c.rego", and keyOf leads back to "c.rego" for the removal, which is
  // based at path again.
  std::map<std::string, std::string> wanted;  // logical path to revision
  std::map<std::string, std::string> keyOf;   // logical path to the request's key
  for (const auto& [key, revision] : request.Files) {
    if (!validKey(key)) return http::InvalidParamErrorf("invalid path %s", key);
    std::string k = CleanPath(path.empty() ? key : path + "/" + key);
    wanted[k] = revision;
    keyOf[k] = key;
  }
  // An empty request succeeds before the store is read.
  if (wanted.empty()) return Error();
  const std::string message = request.Message.empty() ? Sprintf("Changes to %s", path) : request.Message;
  TARQO_ASSIGN_OR_RETURN(std::shared_ptr<policiesView> view, newPoliciesView(ctx, *ns_, {}));

  fs::FileTreePtr conflicts = fs::NewFileTree();
  bool conflicted = false;
  // One commit per target overlay and context, so that no file lands in
  // another context's overlay.
  std::map<std::pair<std::string, std::string>, PoliciesCommit> commits;
  // The request's keys of collected files, with the revisions the view
  // showed: their removal holds them, so that a write or delete since ends
  // in a conflict rather than a loss or a text published from nowhere.
  std::map<std::string, std::string> collected;
  // The context whose files count at this point of the walk. It stays at the request's context
  // when one is given; otherwise the root callback sets it to the default context of the root
  // being walked.
  std::string working = request.PolicyOverlayID.Context;

  WalkPoliciesOptions walk;
  walk.Types = std::vector<OverlayType>{source};
  walk.Context = request.PolicyOverlayID.Context;
  walk.RootEnterFn = [&](const std::shared_ptr<MergedRootsAccessor>& roots,
                         const WalkNestedFunc& nested) -> Result<bool> {
    if (!request.PolicyOverlayID.Context.empty()) {
      TARQO_RETURN_IF_ERROR(nested());
      return true;
    }
    TARQO_ASSIGN_OR_RETURN(std::shared_ptr<const MergedRoots> merged, roots->Root(ctx));
    const std::string mine = calculateContext(ctx, merged->DefaultContext());
    if (mine.empty()) return http::InvalidParamErrorf("context is required");
    working = mine;
    // The context is put back before the error check, so files of this root that come after a
    // nested one are still compared with its own. If the outer root yields "alice" and a nested
    // one "bob", the outer root's later drafts must match "alice" again.
    Error err = nested();
    working = mine;  // nested roots may have set their own
    if (err) return err;
    return true;
  };
  auto onFile = [&](const PolicyFilePtr& f) -> Error {
    const std::string& type = f->Overlay.Type;
    // Published and protected files are exempt because those overlays have no contexts to compare.
    if (type != "published" && type != "protected" && f->Overlay.Context != working) return Error();
    const std::string k = f->Path.String();
    auto it = wanted.find(k);
    if (it == wanted.end()) return Error();
    const std::string revision = it->second;
    // Erasing marks the file as found: what is left in wanted after the walk was never met, and a
    // second file at the same logical path is passed over.
    wanted.erase(it);
    // The revision "*" accepts whatever the view shows; any other value must equal the file's
    // revision. A mismatch does not end the walk, so the final error can name all conflicting
    // files at once.
    if (revision != "*" && revision != f->Revision) {
      conflicts->PutFile(f->file, f->Path.Copy());
      conflicted = true;
      return Error();
    }
    // After a conflict nothing will be written, so later files are only checked for their revision
    // and no content is loaded.
    if (conflicted) return Error();

    PolicyOverlayID target;
    // An explicit target wins. Otherwise a stash goes to draft, a review to published, and a draft
    // to review if the innermost root on its path has Review set, else to published.
    if (request.To) {
      target = *request.To;
    } else if (source == "draft") {
      TARQO_ASSIGN_OR_RETURN(std::shared_ptr<const MergedRoots> merged, f->Roots->Root(ctx));
      target = merged->Head().Root.Review ? PolicyOverlayID{"review", request.PolicyOverlayID.Context} : PolicyOverlayID{"published", ""};
    } else if (source == "stash") {
      target = PolicyOverlayID{"draft", request.PolicyOverlayID.Context};
    } else if (source == "review") {
      target = PolicyOverlayID{"published", request.PolicyOverlayID.Context};
    } else {
      return http::InvalidParamErrorf("cannot promote from overlay %s", source);
    }
    if (target.Type == "protected" && !options.ProtectedOverlays) {
      return http::InvalidParamErrorf("cannot promote to protected overlay");
    }
    if (target.Type == "review") {
      TARQO_ASSIGN_OR_RETURN(std::shared_ptr<const MergedRoots> merged, f->Roots->Root(ctx));
      if (!merged->Head().Root.Review) return http::InvalidParamErrorf("review overlay is not configured");
    }
    if (!v2::RequiresContext(target.Type)) {
      target.Context.clear();  // those overlays have no contexts
    } else if (target.Context.empty()) {
      // A target that needs a context but has none takes the default of the file's own root, so
      // one request can fill several contexts, each with its own commit.
      TARQO_ASSIGN_OR_RETURN(std::shared_ptr<const MergedRoots> merged, f->Roots->Root(ctx));
      target.Context = calculateContext(ctx, merged->DefaultContext());
      if (target.Context.empty()) return http::InvalidParamErrorf("context is required");
    }
    // The file must not reach collected: it would then be removed from the very overlay it is
    // meant to stay in. It has left wanted already, so it is not reported as missing either.
    if (target.Type == f->Overlay.Type && target.Context == f->Overlay.Context) return Error();  // already there

    auto [slot, made] = commits.try_emplace({target.Type, target.Context});
    if (made) {
      slot->second.PolicyOverlayID = target;
      slot->second.Message = message;
    }
    TARQO_ASSIGN_OR_RETURN(std::string content, f->Content(ctx));
    v2::PolicyFile entry;
    entry.Content = std::move(content);
    if (auto labels = f->Labels(); labels.ok()) entry.Labels = std::move(*labels);
    slot->second.Payload[k] = std::move(entry);
    // The revision kept is the one the view showed, even if the request said "*", so the removal
    // is still tied to the text that was read.
    collected[keyOf[k]] = f->Revision;
    return Error();
  };
  TARQO_RETURN_IF_ERROR(view->WalkPolicies(ctx, fs::NewPath(path), onFile, std::move(walk)));

  // Missing files are reported ahead of conflicts: a request with one of each ends in the
  // not-found error, which lists the missing logical paths separated by commas.
  if (!wanted.empty()) {
    std::string missing;
    for (const auto& [k, rev] : wanted) {
      if (!missing.empty()) missing += ", ";
      missing += k;
    }
    return http::NotFoundError(missing);
  }
  if (conflicted) return fs::NewWriteConflictError(conflicts);
  if (commits.empty() && collected.empty()) return Error();  // every file is where it was asked to go

  std::shared_ptr<fs::Transaction> tx = namespace2::NewTransaction(ns_);
  const Time now = requestTime(ctx);
  std::set<std::string> touched;
  // The payload keys are whole logical paths here, hence the empty base. All trees are built from
  // the view that was checked above and share one time, so the files of one promotion carry the
  // same stamp.
  for (const auto& [target, commit] : commits) {
    TARQO_ASSIGN_OR_RETURN(upsertTree t, getUpsertTree(ctx, fs::Path(), commit.PolicyOverlayID.Type,
                                                       commit.PolicyOverlayID.Context, commit.Payload,
                                                       options.ReadOnlyRoots, options.ProtectedOverlays, *view, now));
    touched.insert(t.touchedRoots.begin(), t.touchedRoots.end());
    if (fs::TreeResult w = tx->Write(ctx, t.tree, message); w.error) return w.error;
  }
  std::optional<upsertTree> removal;
  if (!request.Copy) {
    // These entries carry no content, only the revision to hold where there is one. They are
    // written to the source overlay in the same transaction as the targets, so a move takes effect
    // as a whole or not at all.
    std::map<std::string, v2::PolicyFile> payload;
    for (const auto& [key, revision] : collected) {
      v2::PolicyFile& removed = payload[key];
      if (!revision.empty()) removed.Revision = revision;
    }
    TARQO_ASSIGN_OR_RETURN(removal, getUpsertTree(ctx, fs::NewPath(path), source, request.PolicyOverlayID.Context, payload,
                                                  options.ReadOnlyRoots, options.ProtectedOverlays, *view, now));
    if (fs::TreeResult w = tx->Write(ctx, removal->tree, message); w.error) return w.error;
  }
  // The announcement is prepared before the commit, so a failure here returns while nothing has
  // been committed. It is null when no root is named. If the commit fails it is cancelled first
  // and then closed.
  TARQO_ASSIGN_OR_RETURN(std::shared_ptr<updates::Transaction> announcement, announce(ctx, *notifier_, touched));
  fs::TreeResult c = tx->Commit(ctx, message);
  if (announcement) {
    if (c.error) announcement->Cancel();
    announcement->Close(ctx);
  }
  // The path map comes from the removal, whose files have revisions to conflict on; a copy has no
  // removal and passes null.
  if (c.error) return translateErr(c.error, removal ? &removal->paths : nullptr);
  return Error();
}

// ---- Get ---------------------------------------------------------------------

bool metaNameMatches(std::string_view name, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    // Taking the prefix is fine for a name shorter than n: substr then yields the whole name,
    // which differs from n. Past this line the name is at least as long as n, so reading the
    // character after it stays in range.
    if (name.substr(0, n.size()) != n) continue;
    if (name.size() == n.size()) return true;
    char next = name[n.size()];
    // This returns even on a mismatch, so the order of names matters: "title" against "ti",
    // "title" gives false, because "ti" begins it and is followed by "t". "a/b" against "a" gives
    // true.
    return next == '/' || next == '+' || next == '.' || next == '@';
  }
  return false;
}

// Nothing and an empty set mean different things to the caller: a rule whose result is nothing is
// left out of the listing, while one with an empty set is listed without metadata.
std::optional<RegoMetadataSet> filterRegoMetadata(const RegoMetadataSet& set, const std::vector<std::string>& names) {
  if (names.empty()) return set;
  RegoMetadataSet out;
  for (const auto& [name, m] : set) {
    if (metaNameMatches(name, names)) out[name] = m;
  }
  if (!out.empty()) return out;
  if (std::find(names.begin(), names.end(), "") != names.end()) return RegoMetadataSet();
  return std::nullopt;
}

namespace {

bool isRego(const PolicyFile& f) {
  std::string name = f.Path.FileName();
  // The length check comes first because size() - 5 would wrap around for shorter names and make
  // compare throw.
  return name.size() >= 5 && name.compare(name.size() - 5, 5, ".rego") == 0;
}

// Holds references to the context and options, so it must not outlive the call that made it.
class getter {
 public:
  getter(const Context& ctx, const GetPoliciesOptions& o) : ctx_(ctx), o_(o) {}

  Error addFileToResult(std::map<std::string, v2::MultiVersionFileInfo>& files, PolicyFile& f) {
    std::map<std::string, std::string> labels;
    // Labels are also loaded when only the filter needs them; they reach the answer only if Labels
    // is set.
    if (o_.Labels || !o_.LabelsFilter.empty()) {
      TARQO_ASSIGN_OR_RETURN(labels, f.Labels());
      for (const auto& [k, v] : o_.LabelsFilter) {
        auto it = labels.find(k);
        // A label the file lacks compares as the empty string, so a filter that asks for an empty
        // value also keeps files without that label.
        if ((it == labels.end() ? std::string() : it->second) != v) return Error();
      }
    }
    v2::PolicyFileInfo info;
    if (o_.Labels) info.Labels = std::move(labels);
    if (o_.Content) {
      TARQO_ASSIGN_OR_RETURN(info.Content, f.Content(ctx_));
    }
    if (o_.FileMetadata) info.Metadata = f.Committer();
    if (o_.Revisions) info.Revision = f.Revision;
    // The entry is made only after the filter and the loads that can fail, so a rejected file
    // leaves no trace. Versions of one file in several overlays meet in the same entry, because
    // the key is the path below the root.
    v2::MultiVersionFileInfo& entry = files[f.PathFromRoot.String()];
    const std::string& type = f.Overlay.Type;
    if (type == "draft") {
      entry.Draft[f.Overlay.Context] = std::move(info);
    } else if (type == "stash") {
      entry.Stash[f.Overlay.Context] = std::move(info);
    } else if (type == "review") {
      entry.Review[f.Overlay.Context] = std::move(info);
    } else if (type == "published") {
      entry.Published = std::move(info);
    }
    return Error();
  }

  Error addModuleToResult(std::map<std::string, v2::MultiVersionPackageInfo>& ns, const PolicyFile& f,
                          const fs::Path& pkg) {
    const std::string key = pkg.String();
    // Works on a copy of the package's entry and stores it back at the end; an error on the way
    // leaves the map as it was.
    v2::MultiVersionPackageInfo entry;
    if (auto it = ns.find(key); it != ns.end()) entry = it->second;
    const std::string& type = f.Overlay.Type;
    if (type == "draft") {
      TARQO_RETURN_IF_ERROR(addModuleToOverlayWithContext(entry.Draft, f));
    } else if (type == "stash") {
      TARQO_RETURN_IF_ERROR(addModuleToOverlayWithContext(entry.Stash, f));
    } else if (type == "review") {
      TARQO_RETURN_IF_ERROR(addModuleToOverlayWithContext(entry.Review, f));
    } else if (type == "protected") {
      TARQO_RETURN_IF_ERROR(addModuleToOverlay(entry.Protected, f));
    } else if (type == "published") {
      TARQO_RETURN_IF_ERROR(addModuleToOverlay(entry.Published, f));
    }
    const bool empty = !entry.Published && !entry.Protected && entry.Review.empty() && entry.Draft.empty() &&
                       entry.Stash.empty();
    if (!(o_.Rules && o_.RegoMetadata && !o_.RegoMetadataTypes.empty() && empty)) ns[key] = std::move(entry);
    return Error();
  }

 private:
  // An empty package record is dropped only when filtering metadata while
  // listing neither rules nor metadata.
  bool dropped(const v2::PackageInfo& p) const {
    const bool empty = p.RegoMetadata.Metadata.empty() && p.RegoMetadata.Rules.empty() && p.Modules.empty();
    return empty && !o_.Rules && !o_.RegoMetadata && !o_.RegoMetadataTypes.empty();
  }

  Error addModuleToOverlay(std::optional<v2::PackageInfo>& slot, const PolicyFile& f) {
    if (!slot) slot.emplace();
    TARQO_RETURN_IF_ERROR(addModuleToPackage(*slot, f));
    if (dropped(*slot)) slot.reset();
    return Error();
  }

  Error addModuleToOverlayWithContext(std::map<std::string, v2::PackageInfo>& m, const PolicyFile& f) {
    v2::PackageInfo record;
    if (auto it = m.find(f.Overlay.Context); it != m.end()) record = it->second;
    TARQO_RETURN_IF_ERROR(addModuleToPackage(record, f));
    if (!dropped(record)) m[f.Overlay.Context] = std::move(record);
    return Error();
  }

  Error addModuleToPackage(v2::PackageInfo& record, const PolicyFile& f) {
    const bool rego = isRego(f);
    if (rego && !f.HasRegoMetadata()) return Error();
    std::optional<v2::RegoMetadata> own;
    v2::RegoMetadata* target = nullptr;
    // With Modules each Rego file gets a metadata record of its own; without it the files of a
    // package share the package's record. The target stays null only for a data file listed under
    // Modules, and the metadata step below runs for Rego files alone.
    if (o_.Modules) {
      if (rego) target = &own.emplace();
    } else {
      target = &record.RegoMetadata;
    }
    if (rego && (o_.Rules || o_.RegoMetadata)) {
      TARQO_ASSIGN_OR_RETURN(std::optional<RulesMetadata> meta, f.RegoMetadata(ctx_));
      RulesMetadata rules = meta ? std::move(*meta) : RulesMetadata();
      if (o_.RegoMetadata) {
        if (auto it = rules.find(""); it != rules.end()) {
          target->Metadata = filterRegoMetadata(it->second, o_.RegoMetadataTypes).value_or(RegoMetadataSet());
          // This set belongs to the package record's Metadata and is taken out so that the loop
          // below does not list it among the rules.
          rules.erase(it);
        }
        if (o_.Rules) {
          for (const auto& [rule, set] : rules) {
            if (auto kept = filterRegoMetadata(set, o_.RegoMetadataTypes)) target->Rules[rule] = std::move(*kept);
          }
        }
      } else {
        // Without RegoMetadata only the rule names are wanted, so each is listed with an empty set
        // and the type filter plays no part.
        for (const auto& [rule, set] : rules) {
          if (!rule.empty()) target->Rules[rule] = RegoMetadataSet();
        }
      }
    }
    // Data files are listed too, with no metadata record.
    if (o_.Modules) record.Modules[f.PathFromRoot.String()] = std::move(own);
    return Error();
  }

  const Context& ctx_;
  const GetPoliciesOptions& o_;
};

}  // namespace

Result<std::map<std::string, PoliciesUnderRoot>> controller::Get(const Context& ctx, const std::string& path,
                                                                 const GetPoliciesOptions& options) {
  const fs::Path b = fs::NewPath(path);
  std::map<std::string, PoliciesUnderRoot> answer;
  // A request for the whole store is never "not found". For any other path the walk has to enter
  // at least one root besides "tarqo", or the call ends in the not-found error.
  bool found = path.empty();
  std::vector<RootPredicate> preds;
  if (!b.empty()) preds.push_back(FilterPoliciesByPath(b));
  TARQO_ASSIGN_OR_RETURN(std::shared_ptr<policiesView> view, newPoliciesView(ctx, *ns_, std::move(preds)));

  getter g(ctx, options);
  WalkPoliciesOptions walk;
  walk.Types = options.Types;
  walk.Context = options.Context;
  walk.RootEnterFn = [&](const std::shared_ptr<MergedRootsAccessor>& roots,
                         const WalkNestedFunc& nested) -> Result<bool> {
    const std::string r = roots->Path().String();
    if (r == "tarqo") return false;  // left out with everything below it
    found = true;
    // Adds the root before its files are seen, so it appears even if none is kept. Without this
    // option a root gets its record only once a file passes the package prefix check.
    if (options.EmptyRoots) answer.try_emplace(r);
    TARQO_RETURN_IF_ERROR(nested());
    return true;
  };
  auto onFile = [&](const PolicyFilePtr& f) -> Error {
    std::optional<fs::Path> pkg;
    if (options.Namespace || !options.NamespacePrefixes.empty()) pkg = f->PackagePath(false);
    if (!options.NamespacePrefixes.empty()) {
      bool in = false;
      // One matching prefix is enough. A file without a package path matches none and is left out
      // as soon as prefixes are given.
      for (const fs::Path& prefix : options.NamespacePrefixes) in = in || (pkg && pkg->Contains(prefix));
      if (!in) return Error();
    }
    if (!options.Files && !options.Namespace) return Error();
    PoliciesUnderRoot& record = answer[f->Roots->Path().String()];
    if (options.Files) TARQO_RETURN_IF_ERROR(g.addFileToResult(record.Files, *f));
    // Files without a package path are grouped under the empty path.
    if (options.Namespace) TARQO_RETURN_IF_ERROR(g.addModuleToResult(record.Namespace, *f, pkg.value_or(fs::Path())));
    return Error();
  };
  TARQO_RETURN_IF_ERROR(view->WalkPolicies(ctx, b, onFile, std::move(walk)));
  if (!found) return http::NotFoundErrorf("%s was not found", path);
  return answer;
}

}  // namespace tarqo::policies
