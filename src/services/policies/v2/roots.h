// Policy roots: folders of the "policies" tree holding a descriptor
// "root.json" whose settings govern everything below them. Roots nest; the
// descriptors of the roots enclosing a path merge into one view (MergedRoots),
// handed out by the policy tree view through a lazily loading accessor
// (MergedRootsAccessor).
//
// Storage layout: a root's logical path is its path below "policies" as users
// name it; its physical path puts "main" after the folder of every enclosing
// root that has a descriptor. With "policies/root.json" stored, the root
// systems/abc lives at policies/main/systems/abc/root.json; without it at
// policies/systems/abc/root.json; its nested root x at .../systems/abc/main/x.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apis/policies/v2/policies.h"
#include "storage/namespace2/fs/path.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace tarqo::policies {

using apis::policies::v2::Root;
using apis::policies::v2::RootInfo;

// Data references that start with PropagatedPath are resolved under Prefix
// instead of the sandbox (the empty Prefix is the global store).
struct PropagatedPathPrefix {
  fs::Path PropagatedPath;
  fs::Path Prefix;
};

// The merged settings of the chain of roots enclosing a path, outermost first;
// the head is the innermost root.
class MergedRoots {
 public:
  virtual ~MergedRoots() = default;
  // A stored root covers the path (the built-in top root alone does not).
  virtual bool Available() const = 0;
  // The first non-empty default context from the head up, else "".
  virtual std::string DefaultContext() const = 0;
  virtual const RootInfo& Head() const = 0;
  virtual bool IsSandboxRoot() const = 0;
  // Namespace filters of every root, keys trimmed of "/", the head's lists first.
  virtual std::map<std::string, std::vector<fs::Path>> NamespaceFilters() const = 0;
  // The head's path below its nearest sandbox (the whole path without one).
  virtual fs::Path NsPrefix() const = 0;
  virtual fs::Path Path() const = 0;
  // The head's entries first; the prefix is a sandbox root's own path.
  virtual std::vector<PropagatedPathPrefix> PropagatedPathPrefixes() const = 0;
  // The revision of the head's descriptor as read, if any.
  virtual std::optional<std::string> Revision() const = 0;
  // The nearest sandbox root at or above the head, never the top of the
  // chain; the empty path when there is none.
  virtual fs::Path SandboxPath() const = 0;
};

// The chain of roots enclosing a path, whose descriptors load on first use.
// Everything but Root answers from the roots' discovery alone (the sandbox
// flags found then, not the descriptors' "sandbox" keys). Used by one task at
// a time.
class MergedRootsAccessor {
 public:
  virtual ~MergedRootsAccessor() = default;
  virtual bool Available() const = 0;
  virtual bool IsSandboxRoot() const = 0;
  virtual fs::Path NsPrefix() const = 0;
  virtual fs::Path Path() const = 0;
  // Reads the descriptors (once) and merges them; a failed read is tried
  // again by the next call.
  virtual Result<std::shared_ptr<const MergedRoots>> Root(const Context& ctx) = 0;
  virtual fs::Path SandboxPath() const = 0;
};

// Loads the descriptors of the accessors' roots that are not loaded yet in
// one batch, so that the Root calls after it read from memory. Failures are
// left to Root.
void LoadRoots(const Context& ctx, const std::vector<std::shared_ptr<MergedRootsAccessor>>& accessors);

}  // namespace tarqo::policies
