/*
 * Presents a tenant's policies folder as a tree of roots and overlays and hands matching files to
 * a callback with their logical path, root chain and revisions. newPoliciesView reads the folder
 * while a filter fills the root index; WalkPolicies then puts authorization in front of the root
 * hook and starts a recursive walker, which copies its state on the way down. Nested roots must be
 * walked before the overlays of the enclosing root, since visited roots shadow files there.
 * GetFile is a walk that stops at its first match, and file contents are read later through
 * PolicyFile.
 */
#include <unordered_set>
#include <utility>

#include "json/record.h"
#include "nethttp/url.h"
#include "services/policies/v2/internal.h"
#include "storage/namespace2/fs/record_target.h"
#include "storage/namespace2/namespace2.h"
#include "utils/ferrors/ferrors.h"

namespace tarqo::policies {

// ---- PolicyFile --------------------------------------------------------------

Result<std::string> PolicyFile::Content(const Context& ctx) {
  TARQO_ASSIGN_OR_RETURN(std::optional<std::string> text, fs::StringContents(ctx, file));
  // Set after the read succeeded, so a failed read leaves the flag as it was.
  loaded.store(1);
  return text ? std::move(*text) : std::string();
}

std::optional<apis::meta::v2::ObjectMeta> PolicyFile::Committer() const { return file->Metadata().Committer(); }

Result<std::map<std::string, std::string>> PolicyFile::Labels() const {
  std::map<std::string, std::string> labels;
  fs::RecordTarget<std::map<std::string, std::string>> target(&labels);
  TARQO_RETURN_IF_ERROR(file->Metadata().UnmarshalKey("labels", target));
  return labels;
}

Result<std::optional<RulesMetadata>> PolicyFile::RegoMetadata(const Context& ctx) const {
  // No metadata file gives nullopt, while a metadata file with an empty document gives a default
  // RulesMetadata, so callers can tell the two apart.
  if (!metaFile) return std::optional<RulesMetadata>();
  TARQO_ASSIGN_OR_RETURN(json::Json doc, fs::JsonContents(ctx, metaFile));
  RulesMetadata m;
  if (doc) TARQO_RETURN_IF_ERROR(json::Unmarshal(doc, &m));
  return std::optional<RulesMetadata>(std::move(m));
}

std::optional<fs::Path> PolicyFile::PackagePath(bool full) const {
  fs::Path base = full ? Roots->Path() : Roots->NsPrefix();
  std::string name = Path.FileName();
  size_t dot = name.rfind('.');
  // For .rego files the package comes from the metadata key, not from the folder, and is unknown
  // without it. Other files take their folder: a/b/data.json below the root gives base/a/b. Only
  // the last extension counts, so x.rego.json is not a .rego file.
  if (dot != std::string::npos && name.substr(dot) == ".rego") {
    std::optional<std::string> ns = file->Metadata().GetString("policies:ns");
    if (!ns) return std::nullopt;
    return base.Join(fs::NewPath(*ns));
  }
  return base.Join(PathFromRoot.Directory());
}

Error PolicyFile::IterateHistory(const Context& ctx, const std::function<bool(int64_t)>& fn) const {
  std::shared_ptr<const fs::FileHistory> h = file->History();
  if (!h) return Error();
  // Revisions go to fn from the newest back until it returns false or the history ends; neither is
  // an error.
  if (!fn(h->LastChangeIndexRevision())) return Error();
  for (;;) {
    std::optional<int64_t> prev = h->PreviousChangeIndexRevision();
    // The previous revision is reported before its file is loaded, so a caller that stops here
    // saves the load. The loaded file's own last revision is not reported again.
    if (!prev || !fn(*prev)) return Error();
    TARQO_ASSIGN_OR_RETURN(fs::FilePtr previous, h->PreviousFile(ctx));
    if (!previous) return Error();
    h = previous->History();
    if (!h) return Error();
  }
}

// ---- Walk --------------------------------------------------------------------

bool suffixCheck(const fs::Path& path, const fs::Path& suffix) {
  const size_t n = suffix.size();
  for (size_t i = 0; i < n; i++) {
    std::string_view s = suffix[n - 1 - i];
    if (s == "**") {
      fs::Path before = suffix.Slice(0, n - 1 - i);
      for (size_t j = i; j + 1 <= path.size(); j++) {
        if (suffixCheck(path.Slice(0, path.size() - j), before)) return true;
      }
      return false;
    }
    // The length test comes first because the index would wrap below zero for a path shorter than
    // the suffix.
    if (i >= path.size() || !fs::MatchesWildcards(path[path.size() - 1 - i], s)) return false;
  }
  return true;
}

namespace {

// The private end of GetFile's walk.
const Error& errStop() {
  // One instance serves the whole process, so GetFile can recognise its own stop among real
  // errors.
  static const auto* e = new Error(Error::New("stop"));
  return *e;
}

// Where the walk is: the folder and everything inherited from above it.
struct walkState {
  fs::FileTreePtr folder;
  fs::FileTreePtr meta;
  // Leaves out storage folders: a file x.rego in a/published/master/files has the path a/x.rego.
  fs::Path path;     // logical
  fs::Path pattern;  // still to match
  fs::Path suffix;   // after a "**"
  std::shared_ptr<mergedRootsAccessor> roots;
  std::string overlay;
  std::string context;
  std::string revision;
  // Taken from the first folder with a revision at or below the overlay's files folder, unlike
  // revision, which deeper folders replace.
  std::string overlayRevision;
};

class policyTreeWalker {
 public:
  policyTreeWalker(const Context& ctx, const PolicyFileFunc& fn, const WalkPoliciesOptions& options,
                   const LazyRoots& indexedRoots)
      : ctx_(ctx), fn_(fn), options_(options), indexedRoots_(indexedRoots) {}

  // The state is taken by value, so changes made for one folder do not reach its siblings.
  Error walkFolder(walkState s) {
    TARQO_ASSIGN_OR_RETURN(std::optional<std::string> rev, s.folder->File()->CurrentRevision(ctx_));
    if (rev) {
      s.revision = *rev;
      if (s.overlayRevision.empty()) {
        // Asked while overlayRevision is still empty, so folders further down do not ask again. A
        // false answer leaves out this folder and what lies below it.
        if (options_.OverlaysFn && !s.overlay.empty() &&
            !options_.OverlaysFn(OverlayInfo{PolicyOverlayID{s.overlay, s.context}, s.roots, *rev})) {
          return Error();
        }
        s.overlayRevision = *rev;
      }
    }
    if (fs::FileTreePtr descriptor = s.folder->Child("root.json");
        descriptor && descriptor->File()->FileType() == fs::FileTypeFile) {
      if (const LazyRootPtr* root = indexedRoots_.Get(s.path)) return walkRoot(std::move(s), *root);
    }
    // A nested root that was walked shadows the enclosing root's files at its path.
    if (!visitedRoots_.empty() && visitedRoots_.count(s.path.String())) return Error();
    const bool wildcards = !options_.DisableWildcards;
    if (!s.pattern.empty() && wildcards && s.pattern[0] == "**") {
      s.suffix = s.pattern.Slice(1);
      s.pattern = fs::Path();
    }
    const fs::FileTree::Children* children = s.folder->ChildTrees();
    if (!children) return Error();
    for (const auto& [name, child] : *children) {
      if (!s.pattern.empty()) {
        std::string_view seg = s.pattern[0];
        if (wildcards ? !fs::MatchesWildcards(name, seg) : name != seg) continue;
      }
      fs::Path rest = s.pattern.empty() ? fs::Path() : s.pattern.Slice(1);
      fs::FilePtr f = child->File();
      if (f->FileType() == fs::FileTypeDirectory) {
        // A folder that matches the last segment passes on an empty pattern, so the pattern a also
        // reports a/b/x.rego.
        walkState c = s;
        c.folder = child;
        c.meta = s.meta ? s.meta->Child(name) : nullptr;
        c.path = s.path.Append(name);
        c.pattern = rest;
        TARQO_RETURN_IF_ERROR(walkFolder(std::move(c)));
      } else if (f->FileType() == fs::FileTypeFile && fn_ && s.pattern.size() <= 1) {
        // Reached only with at most one segment left: while b/x.rego is still to match, a file
        // named b is passed over.
        fs::Path path = s.path.Append(name);
        if (!wildcards || suffixCheck(path, s.suffix)) {
          auto pf = std::make_shared<PolicyFile>();
          pf->Roots = s.roots;
          pf->Overlay = PolicyOverlayID{s.overlay, s.context};
          // Must precede the move of path below. With the root at a, a/b/x.rego becomes b/x.rego.
          pf->PathFromRoot = path.Slice(s.roots->Path().size());
          pf->Path = std::move(path);
          // The store checks a write against the file's own text, which
          // may carry a tag the folder's does not.
          pf->Revision = f->ExpectedRevision().value_or(s.revision);
          pf->OverlayRevision = s.overlayRevision;
          pf->file = std::move(f);
          if (s.meta) {
            if (fs::FileTreePtr m = s.meta->Child(name)) pf->metaFile = m->File();
          }
          // Any error from the callback ends the whole walk, which GetFile uses to stop early.
          TARQO_RETURN_IF_ERROR(fn_(pf));
        }
      }
    }
    return Error();
  }

 private:
  // The revision after descending from the root folder along segs.
  Result<std::string> scanRevision(const fs::FileTreePtr& root, std::initializer_list<std::string_view> segs,
                                   std::string revision) {
    // The deepest revision along segs wins: one on master replaces one on published, and without
    // either the root's own remains. A missing folder ends the scan without error.
    fs::FileTreePtr node = root;
    for (std::string_view seg : segs) {
      node = node ? node->Child(seg) : nullptr;
      if (!node) break;
      TARQO_ASSIGN_OR_RETURN(std::optional<std::string> rev, node->File()->CurrentRevision(ctx_));
      if (rev) revision = *rev;
    }
    return revision;
  }

  // Walks one overlay's files folder below the root folder.
  Error walkOverlay(const walkState& s, const std::shared_ptr<mergedRootsAccessor>& roots,
                    std::initializer_list<std::string_view> segs, const std::string& type,
                    const std::string& context) {
    fs::FileTreePtr overlay = s.folder;
    for (std::string_view seg : segs) {
      overlay = overlay ? overlay->Child(seg) : nullptr;
    }
    fs::FileTreePtr files = overlay ? overlay->Child("files") : nullptr;
    if (!files) return Error();
    // The walk jumps straight to the files folder, so revisions on the folders in between must be
    // collected here.
    TARQO_ASSIGN_OR_RETURN(std::string revision, scanRevision(s.folder, segs, s.revision));
    // Starts from a fresh state, because a copied overlayRevision would keep OverlaysFn from being
    // asked about this overlay.
    walkState o;
    o.folder = files;
    o.meta = overlay->Child("meta");
    o.path = s.path;
    o.pattern = s.pattern;
    o.suffix = s.suffix;
    o.roots = roots;
    o.overlay = type;
    o.context = context;
    o.revision = std::move(revision);
    return walkFolder(std::move(o));
  }

  Error walkRoot(walkState s, const LazyRootPtr& root) {
    std::vector<rootChainAccessorNode> nodes;
    // A root at the top replaces the default root that WalkPolicies supplies; a deeper one is
    // appended to the chain of its enclosing roots.
    if (!s.path.empty()) nodes = s.roots->nodes();
    nodes.push_back(rootChainAccessorNode{root, s.path.Copy()});
    auto roots = std::make_shared<mergedRootsAccessor>(std::move(nodes));

    // Walks the roots below this one when the enter hook calls it. It refers to locals of
    // walkRoot, so the hook must not keep it beyond its own call.
    WalkNestedFunc nested = [&]() -> Error {
      fs::FileTreePtr main = s.folder->Child("main");
      if (!main) return Error();
      walkState n = s;
      n.folder = main;
      n.meta = nullptr;
      n.roots = roots;
      n.overlay.clear();
      return walkFolder(std::move(n));
    };
    auto enter = options_.RootEnterFn(roots, nested);
    if (!enter.ok()) return enter.error();
    // A declined root skips its overlays and the exit hook, and is not recorded as visited.
    if (!*enter) return Error();

    // The order of the types is the order of reporting, and so decides which overlay GetFile finds
    // first.
    for (const std::string& type : *options_.Types) {
      if (type == "protected") {
        TARQO_RETURN_IF_ERROR(walkOverlay(s, roots, {"protected"}, type, ""));
      } else if (type == "published") {
        TARQO_RETURN_IF_ERROR(walkOverlay(s, roots, {"published", "master"}, type, ""));
      } else {
        fs::FileTreePtr folder = s.folder->Child(type);
        const fs::FileTree::Children* contexts = folder ? folder->ChildTrees() : nullptr;
        if (!contexts) continue;
        for (const auto& [escaped, c] : *contexts) {
          // Tested before decoding, so a badly escaped name matters only when the folder has
          // files.
          if (!c->Child("files")) continue;
          auto context = nethttp::PathUnescape(escaped);
          if (!context.ok()) return Errorf("cannot decode context name %s: %w", escaped, context.error());
          // Compares decoded names: a folder feature%2Fx answers to the context feature/x. The
          // filter does not apply to protected and published files.
          if (!options_.Context.empty() && options_.Context != *context) continue;
          TARQO_RETURN_IF_ERROR(walkOverlay(s, roots, {type, escaped}, type, *context));
        }
      }
    }
    if (options_.RootExitFn) TARQO_RETURN_IF_ERROR(options_.RootExitFn(roots));
    // Must follow the overlays: they start at this same path, and walkFolder would take their
    // files for shadowed ones if the root were already recorded.
    visitedRoots_.insert(s.path.String());
    return Error();
  }

  Context ctx_;
  // The callback, options and index are borrowed and must outlive the walker; WalkPolicies keeps
  // them alive for the whole walk.
  const PolicyFileFunc& fn_;
  const WalkPoliciesOptions& options_;
  const LazyRoots& indexedRoots_;
  std::unordered_set<std::string> visitedRoots_;
};

}  // namespace

Error policiesView::WalkPolicies(const Context& ctx, const fs::Path& pattern, const PolicyFileFunc& fn,
                                 WalkPoliciesOptions options) {
  // Without a policies folder the walk succeeds and calls nothing.
  if (!tree) return Error();
  if (!options.Types) options.Types = std::vector<OverlayType>{"protected", "published", "review", "draft", "stash"};
  if (!(options.RootEnterFn && options.InaccessibleRootAction == InaccessibleRootNoCheck)) {
    auto callerFn = std::move(options.RootEnterFn);
    const InaccessibleRootAction action = options.InaccessibleRootAction;
    options.RootEnterFn = [ctx, callerFn, action](const std::shared_ptr<MergedRootsAccessor>& roots,
                                                  const WalkNestedFunc& nested) -> Result<bool> {
      if (action != InaccessibleRootNoCheck) {
        // Runs before the caller's hook and before nested roots. Skipping a root therefore also
        // skips the roots inside it, while any other action ends the walk with the error.
        if (Error err = authorizeRoot(ctx, "read", roots->Path().String())) {
          if (action == InaccessibleRootSkip) return false;
          return err;
        }
      }
      if (callerFn) return callerFn(roots, nested);
      // Without a caller's hook, nested roots are walked here, ahead of the overlays they shadow.
      TARQO_RETURN_IF_ERROR(nested());
      return true;
    };
  }
  policyTreeWalker walker(ctx, fn, options, *indexedRoots);
  walkState s;
  s.folder = tree;
  s.pattern = pattern;
  // The default root at the empty path ensures that files outside any declared root still have a
  // root chain to refer to.
  s.roots = std::make_shared<mergedRootsAccessor>(std::vector<rootChainAccessorNode>{{defaultLazyRoot(), fs::Path()}});
  return walker.walkFolder(std::move(s));
}

Result<PolicyFilePtr> policiesView::GetFile(const Context& ctx, const fs::Path& path,
                                            const std::optional<std::vector<OverlayType>>& types,
                                            const std::string& context) {
  PolicyFilePtr found;
  WalkPoliciesOptions options;
  options.Types = types;
  options.Context = context;
  Error err = WalkPolicies(
      ctx, path,
      [&](const PolicyFilePtr& f) {
        found = f;
        return errStop();
      },
      std::move(options));
  // The stop marker counts as success; other errors are returned. When nothing matched, the result
  // is a null pointer without error.
  if (err && !ferrors::Is(err, errStop())) return err;
  return found;
}

std::shared_ptr<MergedRootsAccessor> policiesView::LookupRoot(const fs::Path& path) {
  return lookupRoot(*indexedRoots, path);
}

Result<std::shared_ptr<policiesView>> newPoliciesView(const Context& ctx, fs::NamespaceReader& reader,
                                                      std::vector<RootPredicate> filters) {
  auto view = std::make_shared<policiesView>();
  // The filter fills indexedRoots during the read, so the index is usable only after Read has
  // returned.
  fs::TreeResult r = reader.Read(ctx, newRootsFilter(std::move(filters), view->indexedRoots));
  if (r.error) return r.error;
  view->tree = r.tree ? r.tree->Child("policies") : nullptr;
  // The roots filter saw the files of the namespace index; the descriptors to
  // load are those of the result.
  if (view->tree) {
    view->indexedRoots->Walk([&](const fs::Path&, const LazyRootPtr& root) {
      // Folders in the index are relative to the policies folder. A root missing from the result
      // keeps the file it had.
      if (fs::FileTreePtr node = view->tree->GetTree(root->folder.Append("root.json"))) root->file = node->File();
      return true;
    });
  }
  return view;
}

Result<std::shared_ptr<PolicyTreeView>> NewPolicyTreeView(const Context& ctx, fs::NamespaceReader& reader,
                                                          const std::vector<std::function<bool(const fs::Path&)>>& filters) {
  TARQO_ASSIGN_OR_RETURN(std::shared_ptr<policiesView> v, newPoliciesView(ctx, reader, filters));
  return std::shared_ptr<PolicyTreeView>(std::move(v));
}

std::function<bool(const fs::Path&)> FilterPoliciesByPath(const fs::Path& path) {
  fs::Path p = path.Copy();
  // The predicate owns a copy of the path and may outlive the argument. For the path a/b it is
  // false for the roots a and a/b/c, which lie above and below it, and true for an unrelated root
  // x.
  return [p](const fs::Path& root) {
    if (root.size() < p.size()) return !p.Contains(root);
    return !root.Contains(p);
  };
}

void PreloadPolicyFiles(const Context& ctx, const std::vector<PolicyFilePtr>& files, int parallelism) {
  std::vector<fs::FilePtr> entries;
  entries.reserve(files.size());
  // The entries are the same file objects the PolicyFiles hold, not copies. The loaded mark is not
  // touched here; Content sets it. The pointers in files must not be null.
  for (const PolicyFilePtr& f : files) entries.push_back(f->file);
  namespace2::LoadFiles(ctx, entries, parallelism);
}

}  // namespace tarqo::policies
