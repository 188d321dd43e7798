// The namespace interfaces through which every component reads and writes a
// tenant's namespace: reader, reader-writer, provider and transaction. The
// versioned namespace storage implements them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/namespace2/fs/file_tree.h"
#include "storage/namespace2/fs/filter.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace tarqo::fs {

// The position at which a namespace is opened read-only: a Revision of 0 or
// more names that index revision; a negative one, or neither field, the
// newest; a Time alone the state at that time. The storage refuses both.
struct IndexRevisionPointer {
  std::optional<int64_t> Revision;
  std::optional<::tarqo::Time> Time;
};

// The pointer that reads the newest state: Revision -1, no Time.
const IndexRevisionPointer& HeadRevision();

// What reads and writes give: a tree, the index revision (-1 where none
// applies) and an error. The revision may be meaningful beside an error (the
// sequence a conflicting write read).
struct TreeResult {
  FileTreePtr tree;
  int64_t revision = -1;
  Error error;
};

class NamespaceReader {
 public:
  virtual ~NamespaceReader() = default;
  // The namespace as far as filter (null: everything) keeps it.
  virtual TreeResult Read(const Context& ctx, const TreeFilterPtr& filter) = 0;
  virtual std::string Tenant() const = 0;
};

class NamespaceReadWriter : public NamespaceReader {
 public:
  // Stores a change tree rooted in a directory: files to put, "delete" files
  // to remove, expected revisions to hold. A revision that does not hold
  // gives a WriteConflictError whose tree holds the conflicting files.
  virtual TreeResult Write(const Context& ctx, const FileTreePtr& changes, const std::string& reason) = 0;
};

// The legacy namespace of the versioned storage (a catalog of commit logs),
// which this layer only passes through; the storage's legacy interface
// derives from it.
class LegacyNamespace {
 public:
  virtual ~LegacyNamespace() = default;
};

class NamespaceReadonlyProvider {
 public:
  virtual ~NamespaceReadonlyProvider() = default;
  // A reader over a namespace kept in the legacy form.
  virtual Result<std::shared_ptr<NamespaceReader>> OpenFromNamespace1(
      const Context& ctx, const std::shared_ptr<LegacyNamespace>& legacy) = 0;
  // A reader fixed at a position; HeadRevision() names the newest state.
  virtual Result<std::shared_ptr<NamespaceReader>> OpenReadonly(const Context& ctx,
                                                                const IndexRevisionPointer& at) = 0;
};

class NamespaceProvider : public NamespaceReadonlyProvider {
 public:
  // The namespace of the tenant the context carries, for reading and writing.
  virtual Result<std::shared_ptr<NamespaceReadWriter>> Open(const Context& ctx) = 0;
};

// A buffered series of writes to one namespace, used by one task. It reads
// and writes like a namespace, so code written against NamespaceReadWriter
// can work inside a transaction (and find out with a cast that it does).
class Transaction : public NamespaceReadWriter {
 public:
  // A copy of the changes written and not yet committed.
  virtual FileTreePtr Changes() const = 0;
  // Stores all buffered changes in one write; on success the buffer and the
  // reasons are emptied.
  virtual TreeResult Commit(const Context& ctx, const std::string& reason) = 0;
  // The namespace as first read, with the buffered changes merged in, then
  // filtered; the revision is -1 once changes are buffered.
  TreeResult Read(const Context& ctx, const TreeFilterPtr& filter) override = 0;
  // The reasons given to Write, in order.
  virtual std::vector<std::string> Reasons() const = 0;
  // Buffers a change tree ("delete" files kept) and records the reason;
  // nothing is stored before Commit. Gives no tree and -1.
  TreeResult Write(const Context& ctx, const FileTreePtr& changes, const std::string& reason) override = 0;
};

// A Transaction over a read-writer that buffers as the interface says: writes
// merge into the buffer with MergeFiles keeping "delete" files; the first Read
// reads the whole namespace once and later reads answer from that copy with
// the buffer merged in (deletes applied).
std::shared_ptr<Transaction> NewBufferedTransaction(std::shared_ptr<NamespaceReadWriter> ns);

}  // namespace tarqo::fs
