// FileIndex: the namespace index, one JSON document in a commit log that
// lists every directory and file with its type, metadata, revision and
// change history, and the configuration of every junction's backend.
//
// The document is a node: {"file": record, "trees": {name: node}}; a
// record holds "type" (1 file, 2 collections, 3 delete; none for a
// directory), "revision", "meta", "contents" (a junction's configuration)
// and "h5y" (the history {"c": index sequence of the last change, "p": the
// one before}). The root of a namespace's document also keeps the tenant's
// counter of revision tags ("tags", see icl::RevisionTags). Documents
// written before may hold "gone" (children once removed): it is read as
// nothing and dropped where a write changes its node.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "storage/commitlog/commitlog.h"
#include "storage/namespace2/fs/namespace.h"
#include "storage/namespace2/internal/commitlog/commit_log.h"
#include "storage/namespace2/internal/commitlog/storage_backend.h"

namespace tarqo::namespace2::internal::index {

namespace icl = ::tarqo::namespace2::internal::commitlog;

// Revision texts: "*" (any existing revision) and "" (none).
inline constexpr std::string_view kAnyRevision = "*";
inline constexpr std::string_view kNoRevision = "";

// The metadata that makes a directory or a collections file the root of a
// content log: its text names the log that holds what lies below (or the
// collections file's contents).
inline constexpr std::string_view kLogRootKey = "vostrin_log";

// The tag of a node's revision texts (see icl::RevisionTags): on a log root
// its log's, on any other node but a collections file one of its own. The
// index alone gives it; a tag in a change file is not taken.
inline constexpr std::string_view kLogTagKey = "vostrin_tag";

// The log a file roots: kLogRootKey of a directory or collections file, ""
// for none (and for every other file).
std::string LogRootOf(const fs::FilePtr& file);

// What a write read of the log roots along its paths: for every node of its
// change tree, whether the index held the node, its type and the log it
// rooted. Below a node whose change declares or dissolves a junction nothing
// is recorded: the write lists that subtree anew from what it read, which is
// kept whole.
//
// Contents go to the log of the nearest log root above them, as the write
// found it, in the piece of the nearest junction above them. The index
// update therefore conflicts (and the write starts over) when some node on
// its paths became a log root or a junction, changed log or junction type,
// or stopped being either since; where the write roots a new log, when the
// node came or went meanwhile (entries others made there would point at that
// log, which does not hold them); when a node changed type, or one of
// another type than the write's came (what the write planned for it was for
// the type it read); and where it lists a subtree anew, when anything in it
// changed meanwhile, or the log above it whose files it carried over moved.
struct LogRoots {
  bool known = true;     // false: nothing recorded for the node itself
  bool present = false;  // the index held the node
  std::string log;       // the log it rooted, "" for none
  std::string junction;  // the junction type it had, "" for none
  fs::FileType type = fs::FileTypeDirectory;  // the type it had, when present
  bool sealed = false;   // a junction declared or dissolved here
  json::Object node;     // sealed: the node as read (null when absent)
  std::optional<std::string> revision;  // a log root: its revision as read
  std::optional<std::string> pinned;    // the revision it must still have
  std::map<std::string, std::shared_ptr<const LogRoots>, std::less<>> children;

  const LogRoots* Child(std::string_view name) const;
};
std::shared_ptr<const LogRoots> ReadLogRoots(const fs::FileTreePtr& changes, const fs::FileTreePtr& index);

class FileIndex {
 public:
  virtual ~FileIndex() = default;
  // The tree the document holds, pruned by filter (null: everything), every
  // file carrying its revisions; the root reports revision (the text of the
  // sequence read when none is given). Gives the sequence read.
  virtual fs::TreeResult Read(const Context& ctx, const fs::TreeFilterPtr& filter,
                              const std::optional<std::string>& revision) = 0;
  // Merges a change tree into the document after checking every expected
  // revision and, with read, that the log roots along the change's paths are
  // still those read; appends the new document only when something changed.
  // All conflicts come back at once as a WriteConflictError with the sequence
  // read. revision is the root's new revision (the text of the sequence read
  // when none is given), current the one its files are checked against
  // (revision when none is given): for the index of a junction, the
  // junction's revisions after and before the write. tags: the counter of
  // the write of the index above (null: this document's own).
  virtual fs::TreeResult Write(const Context& ctx, const fs::FileTreePtr& changes,
                               const std::optional<std::string>& revision, const std::optional<std::string>& current,
                               const LogRoots* read, icl::RevisionTags* tags) = 0;
};

// Implemented by junction configurations whose subtree keeps an index of its own.
class LinkedIndexGetter {
 public:
  virtual ~LinkedIndexGetter() = default;
  // The subtree's index, or null when there is none.
  virtual Result<std::shared_ptr<FileIndex>> GetIndex(const Context& ctx,
                                                      std::shared_ptr<::tarqo::commitlog::Registry> registry,
                                                      const std::string& tenant,
                                                      std::shared_ptr<fs::NamespaceReadonlyProvider> provider,
                                                      const icl::Backends& backends) = 0;
};

// An index over the document log, with the backends of junction types and
// the provider through which file histories read older revisions.
std::shared_ptr<FileIndex> NewFileIndex(std::shared_ptr<icl::CommitLog> document, icl::Backends backends,
                                        std::shared_ptr<fs::NamespaceReadonlyProvider> nsProvider);

// A filter that asks filter with prefix put before every path.
fs::TreeFilterPtr NewTreeFilterWithPathPrefix(fs::Path prefix, fs::TreeFilterPtr filter);

}  // namespace tarqo::namespace2::internal::index
