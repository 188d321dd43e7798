// FileIndex: the namespace index, one JSON document in a commit log that
// lists every directory and file with its type, metadata, revision and
// change history, and the configuration of every junction's backend.
//
// The document is a node: {"file": record, "trees": {name: node}}; a record
// holds "type" (1 file, 2 collections, 3 delete; none for a directory),
// "revision", "meta", "contents" (a junction's configuration) and "h5y" (the
// history {"c": index sequence of the last change, "p": the one before}).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "storage/commitlog/commitlog.h"
#include "storage/namespace2/fs/namespace.h"
#include "storage/namespace2/internal/commitlog/commit_log.h"
#include "storage/namespace2/internal/commitlog/storage_backend.h"

namespace tarqo::namespace2::internal::index {

namespace icl = ::tarqo::namespace2::internal::commitlog;

// Revision texts: "*" (any existing revision) and "" (none).
inline constexpr std::string_view kAnyRevision = "*";
inline constexpr std::string_view kNoRevision = "";

class FileIndex {
 public:
  virtual ~FileIndex() = default;
  // The tree the document holds, pruned by filter (null: everything), every
  // file carrying its revisions; the root reports revision (the text of the
  // sequence read when none is given). Gives the sequence read.
  virtual fs::TreeResult Read(const Context& ctx, const fs::TreeFilterPtr& filter,
                              const std::optional<std::string>& revision) = 0;
  // Merges a change tree into the document after checking every expected
  // revision; appends the new document only when something changed. All
  // conflicts come back at once as a WriteConflictError with the sequence read.
  virtual fs::TreeResult Write(const Context& ctx, const fs::FileTreePtr& changes,
                               const std::optional<std::string>& revision) = 0;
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

// file, which the index accepts at its node only while the node holds no
// revision of its own (or nothing at all). A content backend gives it to the
// directory it roots a new log at: the revision such a directory inherits may
// equal the first revision of a log another writer made for it meanwhile, so
// comparing revisions cannot tell the two apart. Anything else sees file.
fs::FilePtr ExpectNoRevisionOfItsOwn(fs::FilePtr file);

// An index over the document log, with the backends of junction types and
// the provider through which file histories read older revisions.
std::shared_ptr<FileIndex> NewFileIndex(std::shared_ptr<icl::CommitLog> document, icl::Backends backends,
                                        std::shared_ptr<fs::NamespaceReadonlyProvider> nsProvider);

// A filter that asks filter with prefix put before every path.
fs::TreeFilterPtr NewTreeFilterWithPathPrefix(fs::Path prefix, fs::TreeFilterPtr filter);

}  // namespace tarqo::namespace2::internal::index
