/*
 * Translates logical root paths to storage paths, lists roots, and writes one descriptor change
 * per call. List collects accessors from a walk over a policies view and loads their descriptors
 * together. Upsert on a plain namespace runs itself again over a transaction; there changeTree
 * reads the stored policies, calls the updater and builds the tree to write. That tree is written
 * between opening and closing an announcement, so a change that fails its checks or turns out
 * empty is not announced.
 */
#include "services/policies/v2/roots_controller.h"

#include "http/errors.h"
#include "json/record.h"
#include "services/policies/v2/internal.h"
#include "storage/namespace2/namespace2.h"
#include "storage/updates/updates.h"

namespace tarqo::policies {

// Walks the stored tree along l. A folder on the way that holds root.json adds "main" without
// using up a segment of l: with a stored top root, systems/abc gives
// policies/main/systems/abc/root.json. The target's own root.json is not looked at, since the loop
// ends once l is used up. A null tree is accepted.
Result<fs::Path> rootPath(const fs::FileTreePtr& policies, const fs::Path& l) {
  std::vector<std::string> out{"policies"};
  fs::FileTreePtr node = policies;
  size_t i = 0;
  while (node && i < l.size()) {
    // Something other than a folder where the path has to pass, such as a policy stored under that
    // name, cannot hold a root.
    if (node->File()->FileType() != fs::FileTypeDirectory) {
      return http::ConflictErrorf("root conflicts with existing policies");
    }
    if (node->Child("root.json")) {
      out.emplace_back("main");
      node = node->Child("main");
    } else {
      out.emplace_back(l[i]);
      node = node->Child(l[i]);
      i++;
    }
  }
  // Segments past the end of the stored tree are taken as they are, since no stored root can lie
  // below that point.
  for (; i < l.size(); i++) out.emplace_back(l[i]);
  out.emplace_back("root.json");
  return fs::Path(out);
}

namespace {

class rootsController : public RootsController {
 public:
  rootsController(std::shared_ptr<fs::NamespaceReadWriter> ns, std::shared_ptr<updates::Notifier> notifier)
      : ns_(std::move(ns)), notifier_(std::move(notifier)) {}

  Result<std::map<std::string, RootInfo>> List(const Context& ctx, const std::string& path) override {
    fs::Path p = fs::NewPath(path);
    std::vector<RootPredicate> preds;
    if (!p.empty()) {
      // True excludes a root. For systems/abc this keeps the top root, systems/abc and
      // systems/abc/x, and drops systems/def.
      preds.push_back([p](const fs::Path& root) { return !p.Contains(root) && !root.Contains(p); });
    }
    TARQO_ASSIGN_OR_RETURN(std::shared_ptr<policiesView> view, newPoliciesView(ctx, *ns_, std::move(preds)));
    std::vector<std::shared_ptr<MergedRootsAccessor>> roots;
    WalkPoliciesOptions options;
    options.Types = std::vector<OverlayType>();
    options.RootEnterFn = [&](const std::shared_ptr<MergedRootsAccessor>& a, const WalkNestedFunc& nested) -> Result<bool> {
      // Recorded before nested() runs, so outer roots come ahead of the roots inside them. Without
      // the nested() call the walk would not reach those.
      roots.push_back(a);
      TARQO_RETURN_IF_ERROR(nested());
      return true;
    };
    TARQO_RETURN_IF_ERROR(view->WalkPolicies(ctx, p, nullptr, std::move(options)));
    // Must come before the loop, whose Root calls would otherwise load the descriptors one
    // accessor at a time.
    LoadRoots(ctx, roots);
    std::map<std::string, RootInfo> out;
    for (const auto& a : roots) {
      TARQO_ASSIGN_OR_RETURN(std::shared_ptr<const MergedRoots> m, a->Root(ctx));
      out[a->Path().String()] = m->Head();
    }
    return out;
  }

  Error Upsert(const Context& ctx, const std::string& path, const RootUpdater& updater) override {
    auto* tx = dynamic_cast<fs::Transaction*>(ns_.get());
    if (!tx) {
      fs::TreeResult r = namespace2::RetryTransaction(ctx, ns_, [&](const Context& c, fs::Transaction& t) -> Error {
        // The pointer does not own the transaction, so inner must not outlive this callback. Its
        // Upsert finds a Transaction and takes the direct path below, which ends the recursion. A
        // retry calls the updater again, so the updater must tolerate being run more than once.
        rootsController inner(std::shared_ptr<fs::NamespaceReadWriter>(std::shared_ptr<void>(), &t), notifier_);
        return inner.Upsert(c, path, updater);
      });
      if (r.error && fs::ConflictingFiles(r.error)) {
        fs::FileTreePtr conflict = fs::NewFileTree();
        // Reports the conflict under the caller's logical path instead of the physical files that
        // collided.
        conflict->PutFile(fs::NewFile(), fs::NewPath(path));
        return fs::NewWriteConflictError(conflict);
      }
      return r.error;
    }

    const std::string trimmed = trimSlashes(path);
    TARQO_ASSIGN_OR_RETURN(fs::FileTreePtr change, changeTree(ctx, trimmed, updater));
    if (!change) return Error();
    // Opened before the write, so a failure to announce leaves the transaction untouched.
    auto open = notifier_->Open(ctx, 300 * Second, updates::Update{{trimmed}, {}});
    if (!open.ok()) return open.error();
    std::shared_ptr<updates::Transaction> announcement = *open;
    fs::TreeResult w = tx->Write(ctx, change, "");
    Error err;
    if (w.error) err = http::InvalidParamErrorf("cannot create roots: %v", w.error);
    // A failed write cancels the announcement first; Close runs in both cases.
    if (err) announcement->Cancel();
    announcement->Close(ctx);
    return err;
  }

 private:
  // The change that stores the updater's answer for the root at path, or
  // null when nothing is to be written.
  Result<fs::FileTreePtr> changeTree(const Context& ctx, const std::string& path, const RootUpdater& updater) {
    fs::TreeResult r = ns_->Read(ctx, fs::FilterToPathsWithOptions({fs::Path{"policies"}}, false, true));
    if (r.error) return r.error;
    fs::FileTreePtr read = r.tree ? r.tree : fs::NewFileTree();
    const bool newPolicies = read->Child("policies") == nullptr;
    // The same mark is put on the tree to write further down, after the walk there has cleared its
    // metadata.
    if (newPolicies) read->PutFile(fs::NewDirectory()->WithMetadataKey("commit_log_root", true), fs::Path{"policies"});
    const fs::Path l = fs::NewPath(path);
    TARQO_ASSIGN_OR_RETURN(fs::Path d, rootPath(read->Child("policies"), l));

    fs::Filtered cut = read->Filter(fs::FilterToPathsWithOptions({d}, false, false));
    if (cut.error) return cut.error;
    fs::FileTreePtr tree = cut.tree ? cut.tree : fs::NewFileTree();
    // Only the descriptor is written: the folders on its way carry no
    // metadata, so that the write leaves theirs alone.
    (void)tree->Walk([](const fs::FileTreePtr& node, const fs::Path&) {
      // This clears the descriptor's own metadata as well; storing a descriptor puts a complete
      // new file in its place at the end.
      if (node->HasFile()) node->SetFile(fs::SetFileMetadata(node->OwnFile(), std::nullopt, false));
      return Error();
    });
    // A "policies" folder made here roots a commit log of its own.
    if (newPolicies) tree->PutFile(fs::NewDirectory()->WithMetadataKey("commit_log_root", true), fs::Path{"policies"});

    RootInfo current;
    std::optional<std::string> expected;
    const fs::FileTreePtr existing = read->GetTree(d);
    if (existing) {
      // Checked before the updater sees the current descriptor.
      TARQO_RETURN_IF_ERROR(authorizeRoot(ctx, "read", path));
      TARQO_ASSIGN_OR_RETURN(current, readRootFromFile(ctx, existing->File()));
      TARQO_ASSIGN_OR_RETURN(expected, read->CurrentRevision(ctx, d));
    } else {
      expected = "";
      tree->PutFile(fs::NewDirectory()->WithMetadataKey("replace_contents", true), d.Directory());
    }

    // Copied first because the updater may edit current in place; comparing the answer with
    // current.Root afterwards could then miss a change.
    const Root before = current.Root;
    TARQO_ASSIGN_OR_RETURN(std::optional<Root> next, updater(&current));
    if (!next) {
      // Deleting a missing root returns here, before any delete permission is asked for.
      if (!existing) return fs::FileTreePtr();
      TARQO_RETURN_IF_ERROR(authorizeRoot(ctx, "delete", path));
      // The whole folder goes: overlays and nested roots with it.
      tree->PutFile(fs::DeleteFile(), d.Directory());
      return tree;
    }
    if (existing) {
      // Compares settings only, so an updater that changes nothing but metadata writes nothing. It
      // returns ahead of the update check, so an unchanged root needs no more than the read
      // permission.
      if (*next == before) return fs::FileTreePtr();
      if (next->Sandbox != before.Sandbox) return http::InvalidParamErrorf("cannot change sandboxing of existing root");
    }
    TARQO_RETURN_IF_ERROR(authorizeRoot(ctx, existing ? "update" : "create", path));

    // Read after the updater has run, so its edits to current.Metadata are carried into the stored
    // file.
    apis::meta::v2::ObjectMeta meta = current.Metadata.value_or(apis::meta::v2::ObjectMeta());
    meta = updateMeta(ctx, meta, requestTime(ctx));
    TARQO_ASSIGN_OR_RETURN(json::Json contents, json::New(*next));
    auto file = fs::NewFile()->WithContents(std::any(contents))->WithMetadataMap(meta.AsMap());
    if (expected) file->WithExpectedRevision(*expected);
    // The same default as in newLazyRootInfo, and the two must agree. A new systems/abc with
    // Sandbox true gets no key; with Sandbox false it gets the key set to false, and library/x
    // with Sandbox true gets it set to true.
    const bool defaultSandbox = !l.empty() && l[0] == "systems";
    if (!existing && next->Sandbox != defaultSandbox) file->WithMetadataKey("policies:sandbox", next->Sandbox);
    tree->PutFile(file, d);
    return tree;
  }

  std::shared_ptr<fs::NamespaceReadWriter> ns_;
  std::shared_ptr<updates::Notifier> notifier_;
};

}  // namespace

std::shared_ptr<RootsController> NewRootsController(const Context& ctx, std::shared_ptr<fs::NamespaceReadWriter> ns) {
  // The tenant has to be read before ns is moved into the controller.
  auto notifier = updates::GetNotifier(ctx, ns->Tenant());
  return std::make_shared<rootsController>(std::move(ns), std::move(notifier));
}

}  // namespace tarqo::policies
