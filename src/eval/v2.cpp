// The versioned policy store's side of evaluation: the store choice of
// NewEvaluator, the dynamic sandbox of a path's roots, and the loader that
// takes policy modules and data files from the policy tree view.
#include <xxhash.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "eval/internal.h"
#include "services/policies/v2/status.h"
#include "services/policies/v2/tree_view.h"
#include "storage/namespace2/namespace2.h"
#include "utils/sprintf.h"

namespace tarqo::eval {

// Asks the registry whether the versioned store is enabled. If so, policies come from a tree view
// opened through the legacy namespace; if not, view stays null and the evaluator works on ns
// alone. An error in any step is returned as it is.
Result<Evaluator> NewEvaluator(const Context& ctx, std::string_view path, std::shared_ptr<ns::Namespace> ns,
                               const std::vector<OmitFunc>& omit) {
  TARQO_ASSIGN_OR_RETURN(policies::StoreStatus status, policies::Status(ctx, ns->Registry()));
  std::shared_ptr<policies::PolicyTreeView> view;
  if (status.enabled) {
    auto provider = namespace2::NewNamespaceProvider(ns->Registry());
    TARQO_ASSIGN_OR_RETURN(std::shared_ptr<fs::NamespaceReader> reader, provider->OpenFromNamespace1(ctx, ns));
    // In the versioned case the omit functions filter the tree view itself, which is why they are
    // put on the evaluator only in the other case below.
    std::vector<std::function<bool(const fs::Path&)>> filters(omit.begin(), omit.end());
    TARQO_ASSIGN_OR_RETURN(view, policies::NewPolicyTreeView(ctx, *reader, filters));
  }
  // ns is moved here, so every other use of it has to come before this line.
  TARQO_ASSIGN_OR_RETURN(Evaluator ev, NewEvaluatorV2(ctx, path, std::move(ns), view));
  if (!status.enabled) ev = ev.WithOmitNames(omit);
  return ev;
}

// Builds the sandbox from the merged root that governs path: its propagated prefixes become the
// globals, next to its own sandbox path and namespace filters.
Result<SandboxPtr> dynamicSandboxOf(const Context& ctx, std::string_view path, policies::PolicyTreeView& treeView) {
  std::shared_ptr<policies::MergedRootsAccessor> accessor = treeView.LookupRoot(fs::NewPath(path));
  TARQO_ASSIGN_OR_RETURN(std::shared_ptr<const policies::MergedRoots> roots, accessor->Root(ctx));
  std::vector<PropagatedPrefix> globals;
  for (const auto& p : roots->PropagatedPathPrefixes()) globals.push_back(PropagatedPrefix{p.PropagatedPath, p.Prefix});
  return NewDynamicSandbox(std::move(globals), roots->SandboxPath(), roots->NamespaceFilters());
}

// ---- The versioned loader --------------------------------------------------------------

namespace {

// Division yields the lowest digit first, so the text is reversed at the end: 71 pushes "z" (71 %
// 36 = 35), then "1", and returns "1z". Zero never enters the loop and needs its own answer.
std::string Base36(uint64_t v) {
  if (v == 0) return "0";
  std::string out;
  while (v) {
    out.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

bool IsRego(std::string_view name) { return name.ends_with(".rego"); }

}  // namespace

struct v2PolicyLoader::impl {
  // Guards the three maps below. Load reads them under a shared lock, while indexRoots and Roots
  // change them under an exclusive one.
  std::shared_mutex lock;
  Evaluator ev;
  // Files by package path; one key can hold several, such as two .rego files and a data.json.
  pathmap::PathMap<std::vector<policies::PolicyFilePtr>> policies;
  // The key marks a root as indexed; the value is its published revision, empty when no published
  // overlay was read.
  pathmap::PathMap<std::string> loadedRoots;
  // The cached answer of Roots, dropped whenever another root is indexed.
  std::optional<std::map<std::string, std::string>> revision;
};

v2PolicyLoader::v2PolicyLoader(Evaluator ev) : impl_(std::make_unique<impl>()) { impl_->ev = std::move(ev); }
v2PolicyLoader::~v2PolicyLoader() = default;

// Indexes the roots of the queued paths, gathers the files there that the caller does not have
// yet, and fetches them. Module texts are returned unparsed in sources, while data files are
// parsed and written straight into datas.
Result<v2LoadResult> v2PolicyLoader::Load(const Context& ctx, const std::set<std::string>& queue,
                                          const std::map<std::string, rego::Module>& modules, DataMap& datas,
                                          const OmitFunc& omit, int parallelism) {
  std::vector<fs::Path> paths;
  for (const auto& q : queue) paths.push_back(fs::NewPath(q));
  // Must finish before the shared lock is taken: indexRoots may lock the same mutex exclusively,
  // and a thread that already holds it would block itself.
  for (const auto& p : paths) TARQO_RETURN_IF_ERROR(indexRoots(ctx, p, omit));

  std::shared_lock lock(impl_->lock);
  v2LoadResult out;
  std::vector<std::pair<policies::PolicyFilePtr, std::string>> batch;
  for (const auto& q : paths) {
    impl_->policies.WalkPathPrefix(q, [&](const fs::Path& key, const std::vector<policies::PolicyFilePtr>& files) {
      if (files.empty() || (omit && omit(key))) return true;
      for (const auto& f : files) {
        std::string name = f->Path.String();
        bool rego = IsRego(f->Path.FileName());
        // A name the caller already holds wins over the stored file. A patched module thus keeps
        // its stored twin from being read, and from counting in the hash of Roots.
        if (rego ? modules.count(name) > 0 : datas.count(name) > 0) continue;
        batch.emplace_back(f, name);
        if (rego) out.packages.insert(key.String());
      }
      return true;
    });
  }
  if (batch.empty()) return out;
  std::vector<policies::PolicyFilePtr> files;
  for (const auto& [f, n] : batch) files.push_back(f);
  // Fetches the whole batch with the given parallelism; the loop below then takes the contents in
  // batch order and returns the first error.
  policies::PreloadPolicyFiles(ctx, files, parallelism);
  for (const auto& [f, name] : batch) {
    TARQO_ASSIGN_OR_RETURN(std::string content, f->Content(ctx));
    std::string base = f->Path.FileName();
    if (IsRego(base)) {
      out.sources[name] = SourceFile{std::move(content), nullptr};
      continue;
    }
    // indexRoots admits .rego files, data.json and data.yaml only, so whatever is not data.json
    // here is YAML.
    auto value = base == "data.json" ? loadJsonDataFile(content) : loadYamlDataFile(content);
    if (!value.ok()) {
      return newErrExecution("", Sprintf("cannot parse %s: %s", name, value.error().Message()), {value.error()});
    }
    datas[name] = bundle::DataFile{std::move(content), *value};
  }
  return out;
}

// Adds the files of the root governing q, and of the nested roots that qualify, to the index. A
// root that is already indexed costs just a shared lock.
Error v2PolicyLoader::indexRoots(const Context& ctx, const fs::Path& q, const OmitFunc& omit) {
  policies::PolicyTreeView& view = *impl_->ev.policyTreeView_;
  fs::Path r = view.LookupRoot(q)->Path();
  {
    std::shared_lock lock(impl_->lock);
    if (impl_->loadedRoots.Get(r)) return nullptr;
  }
  // Another thread may index the same root between the two locks. RootEnterFn therefore looks at
  // loadedRoots again under this one, or files would be listed twice.
  std::unique_lock lock(impl_->lock);
  policies::WalkPoliciesOptions opts;
  opts.Types = impl_->ev.overlayTypes_;
  opts.Context = impl_->ev.overlayContext_;
  // A root that cannot be accessed is passed over instead of failing the whole walk.
  opts.InaccessibleRootAction = policies::InaccessibleRootSkip;
  opts.RootEnterFn = [&](const std::shared_ptr<policies::MergedRootsAccessor>& b,
                         const policies::WalkNestedFunc& walkNested) -> Result<bool> {
    fs::Path p = b->Path();
    // Nested roots below the governing one: only those on the queued path's
    // line that are no sandbox.
    if (p.size() > r.size() && (!(p.Contains(q) || q.Contains(p)) || b->IsSandboxRoot())) return false;
    // Comes before the checks below, so nested roots are visited even if this one is already
    // indexed, omitted or above the governing root.
    TARQO_RETURN_IF_ERROR(walkNested());
    if (p.size() < r.size() || impl_->loadedRoots.Get(p) || (omit && omit(p))) return false;
    // The entry has to exist before OverlaysFn looks it up to fill in the revision. If no
    // published overlay is reported, it stays empty and the text from Roots starts with "-".
    impl_->loadedRoots.Insert(p.Copy(), std::string());
    impl_->revision.reset();
    return true;
  };
  opts.OverlaysFn = [&](const policies::OverlayInfo& info) {
    if (info.Overlay.Type == "published") {
      if (std::string* rev = impl_->loadedRoots.Get(info.Roots->Path())) *rev = info.Revision;
    }
    return true;
  };
  return view.WalkPolicies(
      ctx, r,
      [&](const policies::PolicyFilePtr& f) -> Error {
        std::string name = f->Path.FileName();
        if (!IsRego(name) && name != "data.json" && name != "data.yaml") return nullptr;
        // A file without a package path ends the walk with an error, unlike a file of another
        // kind, which is skipped above.
        std::optional<fs::Path> key = f->PackagePath(true);
        if (!key) return newErrExecution(f->PathFromRoot.String(), "not a valid file");
        auto ins = impl_->policies.InsertFunc(*key, [&](const std::vector<policies::PolicyFilePtr>* cur)
                                                       -> Result<std::vector<policies::PolicyFilePtr>> {
          std::vector<policies::PolicyFilePtr> list = cur ? *cur : std::vector<policies::PolicyFilePtr>();
          list.push_back(f);
          return list;
        });
        return ins.ok() ? Error() : ins.error();
      },
      opts);
}

// Gives each root with loaded files a text "<published revision>-<hash>", and caches the map. Call
// it after the last Load: it empties the index under the roots while they still count as indexed,
// so a later Load would find none of their files.
std::map<std::string, std::string> v2PolicyLoader::Roots() {
  std::unique_lock lock(impl_->lock);
  if (impl_->revision) return *impl_->revision;
  std::vector<std::pair<fs::Path, std::string>> roots;
  impl_->loadedRoots.Walk([&](const fs::Path& p, const std::string& v) {
    roots.emplace_back(p, v);
    return true;
  });
  std::map<std::string, std::string> out;
  // Backwards, so that a nested root comes before the one around it. DeletePrefix then removes its
  // files, and the outer root's hash does not count them again.
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) {
    const auto& [p, v] = *it;
    std::string all;
    bool any = false;
    impl_->policies.WalkPrefix(p, [&](const fs::Path&, const std::vector<policies::PolicyFilePtr>& files) {
      std::vector<std::string> texts;
      // Only files whose content was loaded count, so the hash follows what was read and not all
      // that the root holds.
      for (const auto& f : files)
        if (f->Loaded()) texts.push_back(f->PathFromRoot.String() + f->Revision);
      // Sorting makes the hash independent of the order in which files were added under a key.
      std::sort(texts.begin(), texts.end());
      for (const auto& t : texts) all += t;
      any = any || !texts.empty();
      return true;
    });
    // Revision "5" with a hash of 71 would give "5-1z". A root from which nothing was loaded gets
    // no entry.
    if (any) out[p.String()] = Sprintf("%s-%s", v, Base36(XXH64(all.data(), all.size(), 0)));
    impl_->policies.DeletePrefix(p);
  }
  impl_->revision = out;
  return out;
}

}  // namespace tarqo::eval
