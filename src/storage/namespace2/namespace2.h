// The namespace provider: a tenant's namespace made of the index document in
// the commit log "sys/catalog" and the content backends its junction
// directories name. Reads and writes split trees at junctions into pieces,
// one per backend; writes are optimistic and start over when another writer
// moved the index.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage/commitlog/commitlog.h"
#include "storage/namespace2/fs/namespace.h"
#include "storage/namespace2/internal/commitlog/storage_backend.h"

namespace tarqo::namespace2 {

using Backends = internal::commitlog::Backends;

// A provider over registry. Without backends the "vostrin" backend of the
// same registry is the only one.
std::shared_ptr<fs::NamespaceProvider> NewNamespaceProvider(std::shared_ptr<::tarqo::commitlog::Registry> registry,
                                                            Backends backends = {});

// Loads the contents of many files together: one snapshot load per log and
// revision, at most parallelism at once (no bound for 0 or less). Failures
// are left to each file's own Retrieve.
void LoadFiles(const Context& ctx, const std::vector<fs::FilePtr>& files, int parallelism);

// A reader of a fixed tree at a fixed revision.
std::shared_ptr<fs::NamespaceReader> NewTreeReader(fs::FileTreePtr tree, int64_t revision, std::string tenant);

// A buffered transaction over ns: writes are checked at the root and kept
// until Commit; reads see the buffer, and their files carry no
// "replace_contents" of the store unless it is set.
std::shared_ptr<fs::Transaction> NewTransaction(std::shared_ptr<fs::NamespaceReadWriter> ns);

// Runs fn in a new transaction and commits it, again while the commit meets
// a write conflict at an index sequence other than the previous conflict's,
// until ctx ends. Nothing written gives no tree, -1 and no error; the commit
// reason is reason(reasons) ("" without reason).
using TransactionFunc = std::function<Error(const Context& ctx, fs::Transaction& tx)>;
using ReasonFunc = std::function<std::string(const std::vector<std::string>& reasons)>;
fs::TreeResult RetryTransaction(const Context& ctx, const std::shared_ptr<fs::NamespaceReadWriter>& ns,
                                const TransactionFunc& fn, const ReasonFunc& reason = nullptr);

// The filter a write reads the index with: the change tree's paths, plus the
// whole old subtree of every junction the change declares or dissolves.
fs::TreeFilterPtr newFilterByTreePlusJunctions(const fs::FileTreePtr& change);

}  // namespace tarqo::namespace2
