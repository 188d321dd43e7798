// The read view of the versioned policy store. Inside every root the policy
// files live in overlays, each with a "files" folder and a "meta" folder
// mirroring it with the rule metadata of its Rego modules:
//
//   protected/files              protected/meta
//   published/master/files       published/master/meta   (roots with git write
//                                                          to published/latest)
//   review/<context>/files       review/<context>/meta
//   draft/<context>/files        draft/<context>/meta
//   stash/<context>/files        stash/<context>/meta
//
// where <context> is the context escaped as one URL path segment. A file's
// logical path is its root's logical path followed by its path below "files".
//
// A view is one read of the namespace (restricted to the roots of interest);
// walks run over it in memory and read no contents; contents load on demand.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apis/meta/v2/meta.h"
#include "apis/policies/v2/policies.h"
#include "services/policies/v2/roots.h"
#include "services/policies/v2/rules_meta.h"
#include "storage/namespace2/fs/namespace.h"

namespace tarqo::policies {

using apis::policies::v2::OverlayType;
using apis::policies::v2::PolicyOverlayID;

// One file of one overlay.
struct PolicyFile {
  std::shared_ptr<MergedRootsAccessor> Roots;  // its head is the file's own root
  PolicyOverlayID Overlay;                      // the decoded context for review, draft, stash
  fs::Path Path;                                // logical path
  fs::Path PathFromRoot;                        // Path below the root's logical path
  std::string Revision;                         // its own, else of the nearest enclosing folder that has one
  std::string OverlayRevision;                  // of the overlay's "files" folder
  std::atomic<int32_t> loaded{0};
  fs::FilePtr file;
  fs::FilePtr metaFile;  // the entry at the same place in "meta", or null

  // The file's text ("" without contents); marks the file loaded.
  Result<std::string> Content(const Context& ctx);
  bool Loaded() const { return loaded.load() == 1; }
  // Who created and last changed the file; none when it does not decode.
  std::optional<apis::meta::v2::ObjectMeta> Committer() const;
  // The metadata "labels" (an empty map without them).
  Result<std::map<std::string, std::string>> Labels() const;
  // The rule metadata of the meta entry; none without one.
  Result<std::optional<RulesMetadata>> RegoMetadata(const Context& ctx) const;
  bool HasRegoMetadata() const { return metaFile != nullptr; }
  // The package path: for a Rego module its "policies:ns" (none without it),
  // for other files their folder below the root; below the root's logical
  // path when full, else below its namespace prefix.
  std::optional<fs::Path> PackagePath(bool full) const;
  // Calls fn with the index revision of every change of the file, newest
  // first, until fn answers false or the history ends.
  Error IterateHistory(const Context& ctx, const std::function<bool(int64_t)>& fn) const;
};
using PolicyFilePtr = std::shared_ptr<PolicyFile>;
using PolicyFileFunc = std::function<Error(const PolicyFilePtr&)>;

// What to do with a root the caller may not read.
enum InaccessibleRootAction : int {
  InaccessibleRootSkip = 0,     // skip it and everything below it
  InaccessibleRootFail = 1,     // end the walk with the refusal (so does any other value)
  InaccessibleRootNoCheck = 2,  // do not ask
};

struct OverlayInfo {
  PolicyOverlayID Overlay;
  std::shared_ptr<MergedRootsAccessor> Roots;
  std::string Revision;
};

// Walks the roots nested in the root being entered.
using WalkNestedFunc = std::function<Error()>;

struct WalkPoliciesOptions {
  // Overlays to walk at each root, in order; absent: protected, published,
  // review, draft, stash; empty: roots only.
  std::optional<std::vector<OverlayType>> Types;
  // When set, only this context of review, draft and stash.
  std::string Context;
  // Called on reaching a root, with the function that walks its nested
  // roots; false (or an error) leaves the root. Without it, nested roots are
  // walked.
  std::function<Result<bool>(const std::shared_ptr<MergedRootsAccessor>&, const WalkNestedFunc&)> RootEnterFn;
  // Called after a root's overlays were walked.
  std::function<Error(const std::shared_ptr<MergedRootsAccessor>&)> RootExitFn;
  // Consulted once per overlay entered; false skips it.
  std::function<bool(const OverlayInfo&)> OverlaysFn;
  // Pattern segments compare as plain text; "**" means nothing special.
  bool DisableWildcards = false;
  policies::InaccessibleRootAction InaccessibleRootAction = InaccessibleRootSkip;
};

class PolicyTreeView {
 public:
  virtual ~PolicyTreeView() = default;
  // The first file that a walk of path with these overlay types and context
  // yields, or null.
  virtual Result<PolicyFilePtr> GetFile(const Context& ctx, const fs::Path& path,
                                        const std::optional<std::vector<OverlayType>>& types,
                                        const std::string& context) = 0;
  // The chain of roots enclosing a logical path; never fails.
  virtual std::shared_ptr<MergedRootsAccessor> LookupRoot(const fs::Path& path) = 0;
  // Calls fn (may be empty) for every file whose logical path matches pattern:
  // segment by segment with "*" and "?" wildcards, "**" matching any number
  // of folders (the segments after it must match the end of the path); a
  // folder matching the last segment brings everything below it. An error of
  // fn or of a callback ends the walk and is returned.
  virtual Error WalkPolicies(const Context& ctx, const fs::Path& pattern, const PolicyFileFunc& fn,
                             WalkPoliciesOptions options) = 0;
};

// A view over one read of the "policies" tree of reader. Each filter that
// answers true for a root's logical path leaves that root out.
Result<std::shared_ptr<PolicyTreeView>> NewPolicyTreeView(const Context& ctx, fs::NamespaceReader& reader,
                                                          const std::vector<std::function<bool(const fs::Path&)>>& filters);

// The filter that keeps only the roots on the line of path: its ancestors,
// itself and its descendants.
std::function<bool(const fs::Path&)> FilterPoliciesByPath(const fs::Path& path);

// Loads the contents of the files in batches, at most parallelism at once.
void PreloadPolicyFiles(const Context& ctx, const std::vector<PolicyFilePtr>& files, int parallelism);

}  // namespace tarqo::policies
