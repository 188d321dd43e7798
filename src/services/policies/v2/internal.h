// The pieces of the versioned policy store that its files share with each
// other and with their tests.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apis/policies/v2/policies.h"
#include "services/policies/v2/controller.h"
#include "services/policies/v2/roots.h"
#include "services/policies/v2/rules_meta.h"
#include "services/policies/v2/tree_view.h"
#include "storage/namespace2/fs/filter.h"
#include "storage/namespace2/fs/pathmap/pathmap.h"
#include "storage/updates/updates.h"
#include "utils/lazy.h"
#include "utils/time.h"

namespace tarqo::policies {

namespace v2 = apis::policies::v2;

// ---- Roots -------------------------------------------------------------------

// The root that stands for the top of the store while "policies/root.json"
// does not exist: read-only, default context "$user", not a sandbox, the
// propagated prefixes "global", "stacks", "metadata", "library", "tarqo".
const RootInfo& defaultRoot();

// The descriptor in file: its JSON contents decoded into a Root, and its
// metadata as the Metadata when it decodes (silently none otherwise).
Result<RootInfo> readRootFromFile(const Context& ctx, const fs::FilePtr& file);

// One root as discovered by a read, shared by every accessor that contains
// it; the descriptor loads once, on first use.
class lazyRootInfo {
 public:
  // A root without descriptor file keeps info.
  lazyRootInfo(fs::FilePtr file, RootInfo info, bool sandbox);

  // The descriptor, read at the first call and again after a failed one.
  Result<RootInfo> Root(const Context& ctx);
  bool Loaded() const { return !file || lazy_.Done(); }

  // The descriptor file: the one the read discovered, replaced by the file of
  // the read's result once the read is complete.
  fs::FilePtr file;
  // The folder holding the descriptor, relative to "policies".
  fs::Path folder;
  // Fixed at discovery: "policies:sandbox" of the descriptor's metadata, else
  // whether the logical path starts with "systems".
  const bool sandbox;

 private:
  RootInfo rootInfo_;
  Lazy lazy_;
};
using LazyRootPtr = std::shared_ptr<lazyRootInfo>;

// A new root discovered at the logical path with that descriptor file.
LazyRootPtr newLazyRootInfo(const fs::Path& path, fs::FilePtr file);
// The process-wide node of defaultRoot.
const LazyRootPtr& defaultLazyRoot();

struct rootChainAccessorNode {
  LazyRootPtr root;
  fs::Path path;
};

class mergedRootsAccessor : public MergedRootsAccessor {
 public:
  explicit mergedRootsAccessor(std::vector<rootChainAccessorNode> nodes) : nodes_(std::move(nodes)) {}

  bool Available() const override;
  bool IsSandboxRoot() const override;
  fs::Path NsPrefix() const override;
  fs::Path Path() const override;
  Result<std::shared_ptr<const MergedRoots>> Root(const Context& ctx) override;
  fs::Path SandboxPath() const override;

  // Where the innermost root's descriptor is stored, relative to "policies".
  fs::Path physicalPath() const;
  const std::vector<rootChainAccessorNode>& nodes() const { return nodes_; }

 private:
  std::vector<rootChainAccessorNode> nodes_;  // outermost first, never empty
  std::shared_ptr<const MergedRoots> cache_;
};

struct rootChainNode {
  RootInfo root;
  fs::Path path;
  std::optional<std::string> revision;
};

// The merged view of loaded descriptors.
class rootChain : public MergedRoots {
 public:
  explicit rootChain(std::vector<rootChainNode> nodes) : nodes_(std::move(nodes)) {}

  bool Available() const override;
  std::string DefaultContext() const override;
  const RootInfo& Head() const override { return nodes_.back().root; }
  bool IsSandboxRoot() const override { return nodes_.back().root.Root.Sandbox; }
  std::map<std::string, std::vector<fs::Path>> NamespaceFilters() const override;
  fs::Path NsPrefix() const override;
  fs::Path Path() const override { return nodes_.back().path; }
  std::vector<PropagatedPathPrefix> PropagatedPathPrefixes() const override;
  std::optional<std::string> Revision() const override { return nodes_.back().revision; }
  fs::Path SandboxPath() const override;

 private:
  std::vector<rootChainNode> nodes_;  // outermost first, never empty
};

// A predicate over a root's logical path; true leaves the root out.
using RootPredicate = std::function<bool(const fs::Path&)>;
using LazyRoots = pathmap::PathMap<LazyRootPtr>;

// The filter of a whole-namespace read that admits only "policies" and, below
// it, indexes every root it meets into lazyRoots (by logical path) and drops
// the folders of the roots that a predicate excludes. Serves one read.
fs::TreeFilterPtr newRootsFilter(std::vector<RootPredicate> fns, std::shared_ptr<LazyRoots> lazyRoots);

// The chain of the roots of lazyRoots on path: defaultRoot first (replaced by
// a root indexed at the empty path), then every root at or above path.
std::shared_ptr<mergedRootsAccessor> lookupRoot(const LazyRoots& lazyRoots, const fs::Path& path);

// Asks the gate whether the request may do action ("read", "create",
// "update", "delete") on the root, as the API "policies".
Error authorizeRoot(const Context& ctx, const std::string& action, const std::string& root);

// ---- Tree view ---------------------------------------------------------------

class policiesView : public PolicyTreeView {
 public:
  Result<std::shared_ptr<PolicyFile>> GetFile(const Context& ctx, const fs::Path& path,
                                              const std::optional<std::vector<std::string>>& types,
                                              const std::string& context) override;
  std::shared_ptr<MergedRootsAccessor> LookupRoot(const fs::Path& path) override;
  Error WalkPolicies(const Context& ctx, const fs::Path& pattern, const PolicyFileFunc& fn,
                     WalkPoliciesOptions options) override;

  // The folder "policies" as read, or null when the namespace has none.
  fs::FileTreePtr tree;
  std::shared_ptr<LazyRoots> indexedRoots = std::make_shared<LazyRoots>();
};

Result<std::shared_ptr<policiesView>> newPoliciesView(const Context& ctx, fs::NamespaceReader& reader,
                                                      std::vector<RootPredicate> filters);

// Whether the end of path matches suffix, whose segments are patterns and
// whose "**" segments match any number of segments.
bool suffixCheck(const fs::Path& path, const fs::Path& suffix);

// ---- Upsert ------------------------------------------------------------------

// What validation learns of a Rego module.
struct regoInfo {
  std::string packageNs;   // the package path below the namespace prefix, joined with "/"
  fs::Path fullPackageNs;  // the whole package path
  RulesMetadata contentMetadata;
};

struct fileValidation {
  bool storableWhenInvalid = false;
  std::optional<regoInfo> info;
  Error err;
};

// Checks a file by its name: Rego modules parse and lie in the namespace
// prefix, data files hold JSON or YAML, nothing else is accepted.
fileValidation validateFile(const Context& ctx, const std::string& path, const std::optional<std::string>& content,
                            const fs::Path& prefix);

// The text with $user and ${user} replaced by the principal's user, every
// other variable by nothing; "" when user is named and there is no principal.
std::string calculateContext(const Context& ctx, std::string_view text);

// The path as a reference below data, "data." left out ("a.b", a["x-y"]);
// the empty path gives "data".
std::string pathToDotNotation(const fs::Path& path);

// The storage path (relative to "policies") of the file at rel below the
// root whose descriptor is stored at descriptor, in the overlay.
Result<fs::Path> translateLogicalPath(const Context& ctx, const fs::Path& descriptor, const fs::Path& rel,
                                      const MergedRoots& roots, const std::string& type, const std::string& context);

// A write conflict with its files moved from their storage paths to the
// logical paths the path map gives (storage path below "policies" to logical
// path); other errors unchanged.
using PathMap = std::map<std::string, std::string>;
Error translateErr(const Error& err, const PathMap* paths);

struct upsertTree {
  fs::FileTreePtr tree;  // rooted at the namespace root
  PathMap paths;
  std::set<std::string> touchedRoots;
};

// The change tree that writes the payload (keys below base) into the overlay.
Result<upsertTree> getUpsertTree(const Context& ctx, const fs::Path& base, const std::string& type,
                                 const std::string& context, const std::map<std::string, v2::PolicyFile>& payload,
                                 bool readOnlyRoots, bool protectedOverlays, const policiesView& view, const Time& now);

// A payload or promotion key: segments that are neither empty, "." nor "..".
bool validKey(std::string_view key);

// The current time of the request's clock.
Time requestTime(const Context& ctx);

// The metadata stamped with a change by the request's principal at now.
apis::meta::v2::ObjectMeta updateMeta(const Context& ctx, const apis::meta::v2::ObjectMeta& meta, const Time& now);

// The text without "/" at either end.
std::string trimSlashes(std::string_view s);

// The change announcement of the touched roots: "namespace/" and each root's
// path, the top root left out; none (and no error) when no root is named.
Result<std::shared_ptr<updates::Transaction>> announce(const Context& ctx, updates::Notifier& notifier,
                                                      const std::set<std::string>& roots);

class controller : public Controller {
 public:
  controller(std::shared_ptr<fs::NamespaceReadWriter> ns, std::shared_ptr<updates::Notifier> notifier)
      : ns_(std::move(ns)), notifier_(std::move(notifier)) {}

  Result<std::map<std::string, PoliciesUnderRoot>> Get(const Context& ctx, const std::string& path,
                                                       const GetPoliciesOptions& options) override;
  Error Promote(const Context& ctx, const std::string& path, const PoliciesPromote& request,
                const SetPoliciesOptions& options) override;
  Error Upsert(const Context& ctx, const std::string& path, const PoliciesCommit& commit,
               const SetPoliciesOptions& options) override;

 private:
  std::shared_ptr<fs::NamespaceReadWriter> ns_;
  std::shared_ptr<updates::Notifier> notifier_;
};

// The records of the set whose metadata name matches one of names (all of
// them without names); an empty set when none matches and names hold "",
// else nothing.
std::optional<RegoMetadataSet> filterRegoMetadata(const RegoMetadataSet& set, const std::vector<std::string>& names);
// The first name that begins the metadata name decides: it is the whole
// name, or the next character is one of "/+.@".
bool metaNameMatches(std::string_view name, const std::vector<std::string>& names);

// ---- Roots controller ----------------------------------------------------------

// The storage path of the descriptor of the root at logical path l, given the
// read tree's "policies" entry (may be null): through the "main" folder of
// every stored root on the way. A policy file on the way is a conflict.
Result<fs::Path> rootPath(const fs::FileTreePtr& policies, const fs::Path& l);

}  // namespace tarqo::policies
