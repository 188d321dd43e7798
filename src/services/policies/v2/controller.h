// The write and read service of the versioned policy store: Upsert writes,
// changes or deletes files of one overlay with validation; Promote moves or
// copies files to the next stage (stash to draft, draft to review or
// published, review to published, or a named overlay); Get lists files and
// packages by root.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apis/policies/v2/policies.h"
#include "storage/namespace2/fs/namespace.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace tarqo::policies {

using apis::policies::v2::PoliciesCommit;
using apis::policies::v2::PoliciesPromote;
using apis::policies::v2::PoliciesUnderRoot;

struct SetPoliciesOptions {
  bool ReadOnlyRoots = false;      // roots whose descriptor is read-only may be written
  bool ProtectedOverlays = false;  // the "protected" overlay may be written
};

struct GetPoliciesOptions {
  bool Content = false;       // file records carry the text
  bool Labels = false;        // file records carry the labels
  std::map<std::string, std::string> LabelsFilter;  // only files whose labels hold every pair
  bool FileMetadata = false;  // file records carry who changed them
  bool Files = false;         // list files
  bool Revisions = false;     // file records carry their revision
  bool Namespace = false;     // list packages
  bool Modules = false;       // package records list their modules one by one
  std::optional<std::vector<std::string>> Types;  // overlays (absent: all five)
  std::string Context;        // only this context of review, draft and stash
  bool Rules = false;         // package or module records list their rules
  bool EmptyRoots = false;    // every root visited is listed, even without files
  bool RegoMetadata = false;  // package or module records carry rule metadata
  std::vector<std::string> RegoMetadataTypes;  // metadata names to keep (empty: all)
  std::vector<fs::Path> NamespacePrefixes;     // only files whose package starts with one
};

class Controller {
 public:
  virtual ~Controller() = default;
  // The files and packages below path, by root (a root above path included).
  virtual Result<std::map<std::string, PoliciesUnderRoot>> Get(const Context& ctx, const std::string& path,
                                                               const GetPoliciesOptions& options) = 0;
  virtual Error Promote(const Context& ctx, const std::string& path, const PoliciesPromote& request,
                        const SetPoliciesOptions& options) = 0;
  // Writes the payload (keys below path) into the commit's overlay in one
  // namespace write, or nothing when an entry fails.
  virtual Error Upsert(const Context& ctx, const std::string& path, const PoliciesCommit& commit,
                       const SetPoliciesOptions& options) = 0;
};

// A controller over ns, announcing through the notifier of ns's tenant.
std::shared_ptr<Controller> NewController(const Context& ctx, std::shared_ptr<fs::NamespaceReadWriter> ns);

}  // namespace tarqo::policies
