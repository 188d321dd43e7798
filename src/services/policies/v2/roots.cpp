/*
 * Finds root descriptors while the policy tree is filtered and turns the ones enclosing a path
 * into merged settings. The filter from newRootsFilter puts a lazy root for each accepted
 * descriptor into a shared LazyRoots map, looking at file metadata but not at contents. lookupRoot
 * later picks the chain for a path out of that map, outermost first, so the map must be filled
 * before lookups. The accessor answers path and sandbox questions from that chain; its Root call
 * loads the descriptors in a batch, then builds and caches a rootChain over them.
 */
#include <utility>

#include "authz/authz.h"
#include "json/record.h"
#include "services/policies/v2/internal.h"
#include "storage/namespace2/fs/record_target.h"
#include "storage/namespace2/namespace2.h"

namespace tarqo::policies {

// Built once, on first use, and not freed, so the reference stays good until the process ends.
const RootInfo& defaultRoot() {
  static const RootInfo* root = [] {
    auto* r = new RootInfo();
    r->Root.ReadOnly = true;
    r->Root.DefaultContext = "$user";
    r->Root.PropagatedPathPrefixes = {"global", "stacks", "metadata", "library", "tarqo"};
    return r;
  }();
  return *root;
}

// Empty contents leave Root with its default values, while contents that do not decode fail the
// call. Metadata that does not decode is dropped without an error and leaves info.Metadata unset,
// which rootChain::Available consults when the chain has a single node.
Result<RootInfo> readRootFromFile(const Context& ctx, const fs::FilePtr& file) {
  TARQO_ASSIGN_OR_RETURN(json::Json contents, fs::JsonContents(ctx, file));
  RootInfo info;
  if (contents) {
    TARQO_RETURN_IF_ERROR(json::Unmarshal(contents, &info.Root));
  }
  if (fs::FileMetadata m = file->Metadata()) {
    apis::meta::v2::ObjectMeta meta;
    fs::RecordTarget<apis::meta::v2::ObjectMeta> target(&meta);
    if (!m.Unmarshal(target)) info.Metadata = meta;
  }
  return info;
}

lazyRootInfo::lazyRootInfo(fs::FilePtr f, RootInfo info, bool sb)
    : file(std::move(f)), sandbox(sb), rootInfo_(std::move(info)) {}

// A root without a file answers with the info it was built with. Otherwise the read runs inside
// lazy_, and a failed read returns its error before rootInfo_ is assigned.
Result<RootInfo> lazyRootInfo::Root(const Context& ctx) {
  if (!file) return rootInfo_;
  if (Error err = lazy_.Do([&]() -> Error {
        TARQO_ASSIGN_OR_RETURN(rootInfo_, readRootFromFile(ctx, file));
        return Error();
      })) {
    return err;
  }
  return rootInfo_;
}

// The flag is settled from path and file metadata, so discovery need not read the descriptor:
// systems/abc is a sandbox and library/x is not, unless the metadata key says otherwise, in either
// direction. The controller writes that key for a new root that departs from this default, so the
// two rules must change together.
LazyRootPtr newLazyRootInfo(const fs::Path& path, fs::FilePtr file) {
  bool sandbox = !path.empty() && path[0] == "systems";
  if (file) {
    if (std::optional<bool> v = file->Metadata().GetBool("policies:sandbox")) sandbox = *v;
  }
  return std::make_shared<lazyRootInfo>(std::move(file), RootInfo(), sandbox);
}

// The null file makes Root return defaultRoot's settings at once and makes LoadRoots pass this
// root over.
const LazyRootPtr& defaultLazyRoot() {
  static const auto* root = new LazyRootPtr(std::make_shared<lazyRootInfo>(nullptr, defaultRoot(), false));
  return *root;
}

namespace {

// The index of the nearest sandbox node from the head up, never the first
// node; -1 when there is none.
template <class IsSandbox>
int nearestSandbox(size_t n, IsSandbox isSandbox) {
  // Needs n of at least 1, since n - 1 is unsigned. With n = 3 the loop tests 2, then 1, and
  // stops.
  for (size_t i = n - 1; i >= 1; i--) {
    if (isSandbox(i)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

// ---- rootChain ---------------------------------------------------------------

bool rootChain::Available() const { return nodes_.size() > 1 || nodes_[0].root.Metadata.has_value(); }

std::string rootChain::DefaultContext() const {
  // The test comes before the step, so the walk includes index 0 without the unsigned index
  // wrapping.
  for (size_t i = nodes_.size(); i-- > 0;) {
    if (!nodes_[i].root.Root.DefaultContext.empty()) return nodes_[i].root.Root.DefaultContext;
  }
  return "";
}

// Goes by the Sandbox setting in the descriptors, whereas the accessor's method of the same name
// goes by the flag found at discovery.
fs::Path rootChain::SandboxPath() const {
  int i = nearestSandbox(nodes_.size(), [&](size_t j) { return nodes_[j].root.Root.Sandbox; });
  return i < 0 ? fs::Path() : nodes_[i].path;
}

// Path() is the method here, not an empty fs::Path. For a head at systems/abc/x inside the sandbox
// systems/abc the result is x.
fs::Path rootChain::NsPrefix() const {
  int i = nearestSandbox(nodes_.size(), [&](size_t j) { return nodes_[j].root.Root.Sandbox; });
  if (i < 0) return Path();
  return Path().TrimPrefix(nodes_[i].path);
}

std::vector<PropagatedPathPrefix> rootChain::PropagatedPathPrefixes() const {
  std::vector<PropagatedPathPrefix> out;
  for (size_t i = nodes_.size(); i-- > 0;) {
    const rootChainNode& n = nodes_[i];
    for (const std::string& p : n.root.Root.PropagatedPathPrefixes) {
      // A sandbox root systems/abc listing "lib" gives {lib, systems/abc}, while the built-in
      // root's "global" gives {global, empty path}. A root that is not itself a sandbox gets the
      // empty prefix even when it lies inside one. Duplicates are kept.
      out.push_back({fs::NewPath(p), n.root.Root.Sandbox ? n.path : fs::Path()});
    }
  }
  return out;
}

std::map<std::string, std::vector<fs::Path>> rootChain::NamespaceFilters() const {
  std::map<std::string, std::vector<fs::Path>> out;
  for (size_t i = nodes_.size(); i-- > 0;) {
    for (const auto& [key, paths] : nodes_[i].root.Root.NamespaceFilter) {
      // Keys that differ only in outer slashes share one list: "a" in the head and "/a/" further
      // up end up together, head first. A key without paths still gets an entry.
      std::vector<fs::Path>& list = out[trimSlashes(key)];
      for (const std::string& p : paths) list.push_back(fs::NewPath(p));
    }
  }
  return out;
}

// ---- mergedRootsAccessor -----------------------------------------------------

bool mergedRootsAccessor::Available() const { return nodes_.size() > 1 || nodes_[0].root->file != nullptr; }

bool mergedRootsAccessor::IsSandboxRoot() const { return nodes_.back().root->sandbox; }

fs::Path mergedRootsAccessor::Path() const { return nodes_.back().path; }

fs::Path mergedRootsAccessor::SandboxPath() const {
  int i = nearestSandbox(nodes_.size(), [&](size_t j) { return nodes_[j].root->sandbox; });
  return i < 0 ? fs::Path() : nodes_[i].path;
}

fs::Path mergedRootsAccessor::NsPrefix() const {
  int i = nearestSandbox(nodes_.size(), [&](size_t j) { return nodes_[j].root->sandbox; });
  if (i < 0) return Path();
  return Path().TrimPrefix(nodes_[i].path);
}

// cache_ is set after the whole chain has been read, so an error leaves it empty and the next call
// starts over.
Result<std::shared_ptr<const MergedRoots>> mergedRootsAccessor::Root(const Context& ctx) {
  if (cache_) return cache_;
  // LoadRoots wants shared pointers. This one owns nothing: it neither deletes the accessor nor
  // keeps it alive, which is enough for a call that ends before this method does.
  auto self = std::shared_ptr<MergedRootsAccessor>(std::shared_ptr<void>(), this);
  LoadRoots(ctx, {self});
  std::vector<rootChainNode> chain;
  chain.reserve(nodes_.size());
  for (const rootChainAccessorNode& n : nodes_) {
    TARQO_ASSIGN_OR_RETURN(RootInfo info, n.root->Root(ctx));
    std::optional<std::string> revision;
    // Taken after the descriptor has been read. Roots without a file have no revision.
    if (n.root->file) revision = n.root->file->ExpectedRevision();
    chain.push_back(rootChainNode{std::move(info), n.path, std::move(revision)});
  }
  cache_ = std::make_shared<rootChain>(std::move(chain));
  return cache_;
}

// Gives the path below "policies". With a stored top root, the chain "", systems/abc,
// systems/abc/x gives main/systems/abc/main/x/root.json; without one, the leading "main" is
// absent.
fs::Path mergedRootsAccessor::physicalPath() const {
  std::vector<std::string> segs;
  bool firstHasFile = nodes_[0].root->file != nullptr;
  fs::Path previous;
  for (size_t i = 0; i < nodes_.size(); i++) {
    const fs::Path& p = nodes_[i].path;
    if (!p.empty()) {
      // "main" stands between two roots, so it is left out when nothing precedes this root: no
      // segments yet and no stored top root.
      if (!(segs.empty() && (i == 0 || !firstHasFile))) segs.emplace_back("main");
      // Paths in the chain are full logical paths, so the part shared with the enclosing root is
      // skipped.
      for (size_t j = previous.size(); j < p.size(); j++) segs.emplace_back(p[j]);
    }
    previous = p;
  }
  segs.emplace_back("root.json");
  return fs::Path(segs);
}

void LoadRoots(const Context& ctx, const std::vector<std::shared_ptr<MergedRootsAccessor>>& accessors) {
  std::vector<fs::FilePtr> files;
  for (const auto& a : accessors) {
    // Only this implementation exposes its nodes; an accessor of another type is passed over and
    // has to load by itself.
    const auto* m = dynamic_cast<const mergedRootsAccessor*>(a.get());
    if (!m) continue;
    for (const rootChainAccessorNode& n : m->nodes()) {
      // Accessors can share enclosing roots, and such a root's file is then listed once for each
      // of them.
      if (n.root->file && !n.root->Loaded()) files.push_back(n.root->file);
    }
  }
  if (!files.empty()) namespace2::LoadFiles(ctx, files, 0);
}

// The chain starts with the built-in root, so it has at least one node, as nodes_[0],
// nodes_.back() and nearestSandbox require.
std::shared_ptr<mergedRootsAccessor> lookupRoot(const LazyRoots& lazyRoots, const fs::Path& path) {
  std::vector<rootChainAccessorNode> nodes{{defaultLazyRoot(), fs::Path()}};
  lazyRoots.WalkPath(path, [&](const fs::Path& key, const LazyRootPtr& root) {
    if (key.empty()) {
      // A stored top root takes the built-in root's place instead of joining it, so the built-in
      // prefixes and default context no longer apply.
      nodes[0] = rootChainAccessorNode{root, key};
    } else {
      // Relies on WalkPath going from the top down: the last node pushed becomes the head.
      nodes.push_back(rootChainAccessorNode{root, key});
    }
    return true;
  });
  return std::make_shared<mergedRootsAccessor>(std::move(nodes));
}

Error authorizeRoot(const Context& ctx, const std::string& action, const std::string& root) {
  authz::APIDescriptor d;
  if (action == "create") {
    d = authz::actions::Create("policies");
  } else if (action == "update") {
    d = authz::actions::Update("policies");
  } else if (action == "delete") {
    d = authz::actions::Delete("policies");
  } else {
    // Other actions, such as the "read" that the controller asks for, get a descriptor built by
    // hand.
    d = authz::APIDescriptor{action, "policies", {{"workspace_id", json::String("default")}},
                             authz::actions::EntityKeyForAPI("policies")};
  }
  return authz::Allowed(ctx, d.WithID(root));
}

// ---- rootsFilter -------------------------------------------------------------

namespace {

// "break": the filter's way of dropping an excluded root's folder.
const Error& errBreak() {
  static const auto* e = new Error(Error::New("break"));
  return *e;
}

// Shared by pointer, so that the const Filter method can record roots that later calls look up.
struct rootsFilterState {
  std::vector<RootPredicate> fns;
  pathmap::PathMap<fs::Path> previousRoots;  // physical folder to logical path
  std::shared_ptr<LazyRoots> lazyRoots;
};

class rootsFilter : public fs::TreeFilter, public std::enable_shared_from_this<rootsFilter> {
 public:
  explicit rootsFilter(std::shared_ptr<rootsFilterState> s) : s_(std::move(s)) {}

  Result<Decision> Filter(const fs::Path& path, const fs::FileAccessor& node) const override {
    // Returning this same filter carries the recorded roots down the tree. shared_from_this
    // requires that a shared_ptr own the filter.
    Decision keep{true, shared_from_this()};
    if (path.empty() || path.back() != "root.json") return keep;
    fs::FilePtr file = node.File();
    if (file->FileType() != fs::FileTypeFile) return keep;
    fs::Path folder = path.Directory();
    fs::Path logical;
    // An enclosing root must be visited before the ones below it, or its "main" would stay in
    // their logical paths. With a stored top root, folder main/systems/abc has the empty prefix
    // and becomes systems/abc; main/systems/abc/main/x then becomes systems/abc/x.
    if (const auto* k = s_->previousRoots.LongestPrefix(folder)) {
      // Nested roots live only below an enclosing root's "main" folder.
      if (folder.size() == k->key.size() || folder[k->key.size()] != "main") return keep;
      logical = k->value.Join(folder.Slice(k->key.size() + 1));
    } else {
      logical = folder.Copy();
    }
    // A predicate that returns true excludes the root. This comes before both inserts, so an
    // excluded root is recorded nowhere.
    for (const RootPredicate& fn : s_->fns) {
      if (fn && fn(logical)) return errBreak();
    }
    s_->previousRoots.Insert(folder, logical);
    LazyRootPtr root = newLazyRootInfo(logical, std::move(file));
    root->folder = folder.Copy();
    s_->lazyRoots->Insert(logical, std::move(root));
    return keep;
  }

  fs::Filtered Finalize(const fs::Path&, fs::FileTreePtr node, Error err) const override {
    if (err) return fs::Filtered{};  // an excluded root: its folder goes, silently
    // Also drops a node that has no children and no file beyond a directory entry, so empty
    // folders do not stay in the result.
    if ((!node->HasFile() || node->OwnFile()->FileType() == fs::FileTypeDirectory) && !node->HasChildren()) {
      return fs::Filtered{};
    }
    return fs::Filtered{std::move(node), Error()};
  }

 private:
  std::shared_ptr<rootsFilterState> s_;
};

}  // namespace

// The caller's lazyRoots is filled as a side effect of running the filter. Filter treats its paths
// as starting below "policies".
fs::TreeFilterPtr newRootsFilter(std::vector<RootPredicate> fns, std::shared_ptr<LazyRoots> lazyRoots) {
  auto state = std::make_shared<rootsFilterState>();
  state->fns = std::move(fns);
  state->lazyRoots = std::move(lazyRoots);
  return fs::PrefixTreeFilter(fs::Path{"policies"}, std::make_shared<rootsFilter>(std::move(state)));
}

}  // namespace tarqo::policies
