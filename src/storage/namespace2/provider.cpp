/*
 * Serves a tenant's file tree from an index log and a set of backends, one for each junction type.
 * A read takes the tree from the index, breaks it into pieces, lets each backend handle its piece
 * and assembles the result. A write reads the index first, splits the changes against it, runs the
 * pieces as parallel tasks and then writes their merged result to the index, starting over if the
 * index moved meanwhile. Around this stand the providers that open readers at a revision, the
 * transactions that buffer changes, and the filter that makes a write read enough of the old tree
 * to move junction contents.
 */
#include <algorithm>
#include <map>
#include <mutex>

#include "json/collections.h"
#include "security/security.h"
#include "storage/namespace/namespace.h"
#include "storage/namespace2/fs/filter.h"
#include "storage/namespace2/fs/pathmap/pathmap.h"
#include "storage/namespace2/internal/commitlog/commit_log.h"
#include "storage/namespace2/internal/commitlog/thread_pool.h"
#include "storage/namespace2/internal/index/index.h"
#include "storage/namespace2/internal/vostrin/vostrin.h"
#include "storage/namespace2/namespace2.h"
#include "storage/namespace2/pieces.h"
#include "utils/sprintf.h"

namespace tarqo::namespace2 {

namespace {

namespace icl = internal::commitlog;
namespace idx = internal::index;
namespace cl = ::tarqo::commitlog;

class namespaceProvider;

class namespaceReader : public fs::NamespaceReader {
 public:
  namespaceReader(std::shared_ptr<idx::FileIndex> index, std::shared_ptr<const Backends> backends, std::string tenant)
      : index_(std::move(index)), backends_(std::move(backends)), tenant_(std::move(tenant)) {}

  // Without an index tree breakTree goes by the junctions in the tree itself and plans no
  // migration. A backend returns only an error, so what it adds has to land in the piece's own
  // tree, which assembleTree then joins. One failing piece fails the whole read.
  fs::TreeResult Read(const Context& ctx, const fs::TreeFilterPtr& filter) override {
    fs::TreeResult r = index_->Read(ctx, filter, std::nullopt);
    if (r.error) return fs::TreeResult{nullptr, -1, r.error};
    auto pieces = breakTree(ctx, *backends_, r.tree, nullptr);
    if (!pieces.ok()) return fs::TreeResult{nullptr, -1, pieces.error()};
    for (const filesystem& p : *pieces) {
      if (Error err = p.backend->Read(ctx, tenant_, p.tree)) return fs::TreeResult{nullptr, -1, err};
    }
    auto tree = assembleTree(*pieces);
    if (!tree.ok()) return fs::TreeResult{nullptr, -1, tree.error()};
    return fs::TreeResult{*tree, r.revision, Error()};
  }
  std::string Tenant() const override { return tenant_; }

 protected:
  std::shared_ptr<idx::FileIndex> index_;
  std::shared_ptr<const Backends> backends_;
  std::string tenant_;
};

// The checks of a change tree where it enters the storage: it is rooted in a
// directory, and no segment is empty, "." or "..", which would name another
// file (or the log's root) once joined into a resource path.
Error CheckChanges(const fs::FileTreePtr& tree, bool junction) {
  if (!tree) return Error();
  fs::FilePtr root = tree->File();
  if (root->FileType() == fs::FileTypeDelete) return Error::New("cannot delete entire file system");
  if (root->FileType() != fs::FileTypeDirectory) return Error::New("file tree must be rooted in directory");
  if (junction && !fs::GetJunctionType(root).empty()) {
    return Error::New("there cannot be a junction point at the tree root");
  }
  // The error names the first file below the odd segment: the walk goes
  // there next.
  bool odd = false;
  // odd stays set once a bad segment is met, and the error waits for a node without children. For
  // x/../y the node x/.. sets it and the message names x/../y.
  return tree->Walk([&odd](const fs::FileTreePtr& node, const fs::Path& path) -> Error {
    if (!path.empty()) {
      std::string_view last = path.back();
      odd = odd || last.empty() || last == "." || last == "..";
    }
    if (odd && !node->HasChildren()) {
      return Errorf("invalid path %q: empty, \".\" or \"..\" segment", path.String());
    }
    return Error();
  });
}

class namespaceRW : public fs::NamespaceReadWriter {
 public:
  namespaceRW(std::shared_ptr<idx::FileIndex> index, std::shared_ptr<const Backends> backends, std::string tenant)
      : reader_(index, backends, tenant), index_(std::move(index)), backends_(std::move(backends)),
        tenant_(std::move(tenant)) {}

  fs::TreeResult Read(const Context& ctx, const fs::TreeFilterPtr& filter) override { return reader_.Read(ctx, filter); }
  std::string Tenant() const override { return tenant_; }

  // Each attempt is tied to the index revision it read, seq. The pieces are written first and the
  // index last, so the index takes up the new files in a single write and only after each piece
  // has succeeded. Errors that are not conflicts end the write at once, and a cancelled context
  // ends it between attempts.
  fs::TreeResult Write(const Context& ctx, const fs::FileTreePtr& changes, const std::string& reason) override {
    if (Error err = CheckChanges(changes, true)) return fs::TreeResult{nullptr, -1, err};
    std::mutex mu;
    while (!ctx.Err()) {
      // Fresh each attempt: files of an attempt that lost the race (a log
      // it opened for a directory another writer made meanwhile) must not
      // merge into the next attempt's files.
      fs::FileTreePtr result = fs::NewFileTree();
      fs::FileTreePtr conflicts = fs::NewFileTree();
      fs::TreeResult old = index_->Read(ctx, newFilterByTreePlusJunctions(changes), std::nullopt);
      if (old.error) return fs::TreeResult{nullptr, -1, old.error};
      const int64_t seq = old.revision;
      // Before the pieces take their parts of the index tree away.
      std::shared_ptr<const idx::LogRoots> roots = idx::ReadLogRoots(changes, old.tree);
      auto pieces = breakTree(ctx, *backends_, changes, old.tree);
      if (!pieces.ok()) return fs::TreeResult{nullptr, -1, pieces.error()};
      std::vector<icl::Task> tasks;
      for (filesystem& p : *pieces) {
        // The task holds a pointer to its piece, since p is bound anew on each turn of the loop.
        // The pieces vector must therefore not grow until the pool has run.
        tasks.push_back([&, piece = &p](const Context& ctx) {
          return pieceTask(ctx, *piece, seq, reason, mu, result, conflicts);
        });
      }
      if (Error err = icl::NewThreadPool(0).Run(ctx, tasks)) return fs::TreeResult{nullptr, -1, err};
      // pieceTask records conflicts here and reports success, so that one error can name the
      // conflicting files of several pieces. The index is not written in that case.
      if (conflicts->HasFile() || conflicts->HasChildren()) {
        return fs::TreeResult{nullptr, seq, fs::NewWriteConflictError(conflicts)};
      }
      fs::TreeResult w = index_->Write(ctx, result, std::nullopt, std::nullopt, roots.get(), nullptr);
      // A conflict reported at another revision than seq means that another writer got in between,
      // so everything is redone from a new read. Having read at 7, a conflict at 9 starts over,
      // while a conflict at 7 is about the files themselves and goes to the caller.
      if (w.error && fs::ConflictingFiles(w.error) && w.revision != seq) continue;  // the index moved
      return w;
    }
    return fs::TreeResult{nullptr, -1, ctx.Err()};
  }

 private:
  // Runs on a pool thread, at the same time as the other pieces. The slow backend calls are made
  // without the lock; mu guards only result and conflicts, which the tasks share.
  Error pieceTask(const Context& ctx, filesystem& p, int64_t seq, const std::string& reason, std::mutex& mu,
                  const fs::FileTreePtr& result, const fs::FileTreePtr& conflicts) {
    fs::FileTreePtr tree = p.tree;
    if (p.migration) {
      TARQO_ASSIGN_OR_RETURN(fs::FileTreePtr exported,
                             p.backend->PrepareExport(ctx, tenant_, p.migration, p.migrationSourcePath,
                                                      p.tree ? p.tree->File() : fs::EmptyDirectory()));
      if (exported) {
        // The export is moved below the piece root when the contents come from a junction that was
        // undone there. For a new junction the destination is empty and the export is used as it
        // is.
        if (!p.migrationDestinationPath.empty()) exported = exported->WithBasePath(p.migrationDestinationPath);
        tree = fs::MergeTrees(fs::MergeFiles, false, {exported, tree});
        if (p.index) {
          // The old children go: the exported files count as new.
          fs::FileTreePtr at = p.index->GetTree(p.migrationDestinationPath);
          if (at) p.index->PutTree(fs::SingleFileTree(at->File()), p.migrationDestinationPath);
        }
      }
    }
    auto written = p.backend->Write(ctx, tenant_, tree, p.index, seq, reason);
    std::lock_guard lock(mu);
    if (!written.ok()) {
      fs::FileTreePtr conflict = fs::ConflictingFiles(written.error());
      if (!conflict) return written.error();
      // The backend's paths are relative to its piece, so p.path puts them back where they belong
      // in the whole tree.
      conflicts->MergeIn(conflict.get(), p.path, fs::MergeFiles, false);
      return Error();
    }
    if (*written) result->MergeIn(written->get(), p.path, fs::MergeFiles, false);
    return Error();
  }

  // This member must stay declared before the three below. Members are initialised in declaration
  // order, and the later ones move from the parameters that reader_ copies.
  namespaceReader reader_;
  std::shared_ptr<idx::FileIndex> index_;
  std::shared_ptr<const Backends> backends_;
  std::string tenant_;
};

// A read-only provider of one tenant that shares the index logs of each revision.
class cachingProvider : public fs::NamespaceReadonlyProvider, public std::enable_shared_from_this<cachingProvider> {
 public:
  cachingProvider(std::shared_ptr<cl::Registry> registry, std::shared_ptr<const Backends> backends, std::string tenant)
      : registry_(std::move(registry)), backends_(std::move(backends)), tenant_(std::move(tenant)) {}

  Result<std::shared_ptr<fs::NamespaceReader>> OpenFromNamespace1(
      const Context& ctx, const std::shared_ptr<fs::LegacyNamespace>& legacy) override;

  // Two readers of the same revision get the same log but an index each. The provider passes
  // itself on through shared_from_this, so it must be owned by a shared_ptr.
  Result<std::shared_ptr<fs::NamespaceReader>> OpenReadonly(const Context&, const fs::IndexRevisionPointer& at) override {
    std::shared_ptr<icl::CommitLog> log;
    if (at.Revision) {
      std::lock_guard lock(lock_);
      // The lock is held until the slot is filled, so threads that ask for one revision at the
      // same time end up with a single log.
      auto& slot = cache_[*at.Revision];
      if (!slot) slot = NewIndexLog(at);
      log = slot;
    } else {
      // Without a revision there is nothing fixed to key the cache on, so the reader gets a log of
      // its own.
      log = NewIndexLog(at);
    }
    auto index = idx::NewFileIndex(log, *backends_, shared_from_this());
    return std::shared_ptr<fs::NamespaceReader>(std::make_shared<namespaceReader>(index, backends_, tenant_));
  }

  std::shared_ptr<icl::CommitLog> NewIndexLog(const fs::IndexRevisionPointer& at) {
    return icl::NewCommitLog(registry_, tenant_, ns::CatalogLog(), at, std::string(icl::kIndexResource));
  }

  std::shared_ptr<cl::Registry> registry_;
  std::shared_ptr<const Backends> backends_;
  std::string tenant_;
  std::mutex lock_;
  // Keyed by revision; entries stay as long as the provider. It holds logs and not readers, so the
  // cache does not keep its own provider alive.
  std::map<int64_t, std::shared_ptr<icl::CommitLog>> cache_;
};

Result<std::shared_ptr<fs::NamespaceReader>> OpenLegacy(const Context& ctx, const std::shared_ptr<const Backends>& backends,
                                                        const std::shared_ptr<fs::LegacyNamespace>& legacy) {
  auto n = std::dynamic_pointer_cast<ns::Namespace>(legacy);
  if (!n) return Error::New("not a legacy namespace");
  // The reader works on this one snapshot of the catalog log, and the tenant comes from the legacy
  // namespace, not from the context. A separate cachingProvider is handed to the index for opening
  // other revisions.
  TARQO_ASSIGN_OR_RETURN(cl::LogSnapshot snap, ns::CatalogSnapshot(ctx, *n));
  const std::string tenant = n->Tenant();
  auto log = icl::NewReadOnlyCommitLogFromSnapshot(n->Registry(), tenant, snap.data, snap.seq,
                                                   std::string(icl::kIndexResource));
  auto history = std::make_shared<cachingProvider>(n->Registry(), backends, tenant);
  auto index = idx::NewFileIndex(log, *backends, history);
  return std::shared_ptr<fs::NamespaceReader>(std::make_shared<namespaceReader>(index, backends, tenant));
}

// Defined outside the class because OpenLegacy creates a cachingProvider and needs the complete
// type.
Result<std::shared_ptr<fs::NamespaceReader>> cachingProvider::OpenFromNamespace1(
    const Context& ctx, const std::shared_ptr<fs::LegacyNamespace>& legacy) {
  return OpenLegacy(ctx, backends_, legacy);
}

class namespaceProvider : public fs::NamespaceProvider {
 public:
  namespaceProvider(std::shared_ptr<cl::Registry> registry, std::shared_ptr<const Backends> backends)
      : registry_(std::move(registry)), backends_(std::move(backends)) {}

  Result<std::shared_ptr<fs::NamespaceReadWriter>> Open(const Context& ctx) override {
    TARQO_ASSIGN_OR_RETURN(std::string tenant, security::Tenant(ctx));
    auto log = icl::NewCommitLog(registry_, tenant, ns::CatalogLog(), fs::IndexRevisionPointer{},
                                 std::string(icl::kIndexResource));
    auto index = idx::NewFileIndex(log, *backends_, std::make_shared<cachingProvider>(registry_, backends_, tenant));
    return std::shared_ptr<fs::NamespaceReadWriter>(std::make_shared<namespaceRW>(index, backends_, tenant));
  }

  Result<std::shared_ptr<fs::NamespaceReader>> OpenReadonly(const Context& ctx, const fs::IndexRevisionPointer& at) override {
    TARQO_ASSIGN_OR_RETURN(std::string tenant, security::Tenant(ctx));
    // The provider made here serves this one call, so its cache is not shared between calls. It is
    // still made as a shared_ptr, which shared_from_this requires.
    return std::make_shared<cachingProvider>(registry_, backends_, tenant)->OpenReadonly(ctx, at);
  }

  Result<std::shared_ptr<fs::NamespaceReader>> OpenFromNamespace1(
      const Context& ctx, const std::shared_ptr<fs::LegacyNamespace>& legacy) override {
    return OpenLegacy(ctx, backends_, legacy);
  }

 private:
  std::shared_ptr<cl::Registry> registry_;
  std::shared_ptr<const Backends> backends_;
};

class treeReader : public fs::NamespaceReader {
 public:
  treeReader(fs::FileTreePtr tree, int64_t revision, std::string tenant)
      : tree_(std::move(tree)), revision_(revision), tenant_(std::move(tenant)) {}
  fs::TreeResult Read(const Context&, const fs::TreeFilterPtr& filter) override {
    if (!tree_) return fs::TreeResult{nullptr, revision_, Error()};
    fs::Filtered f = tree_->Filter(filter);
    if (f.error) return fs::TreeResult{nullptr, 0, f.error};
    return fs::TreeResult{f.tree, revision_, Error()};
  }
  std::string Tenant() const override { return tenant_; }

 private:
  fs::FileTreePtr tree_;
  int64_t revision_;
  std::string tenant_;
};

// Widens the filter made from a change tree, so that a write also reads the old contents that
// breakTree may have to move. The map holds true where the change declares a junction type and
// false where it has the key without a type.
class filterByTreePlusJunctions : public fs::TreeFilter {
 public:
  filterByTreePlusJunctions(fs::TreeFilterPtr inner, std::shared_ptr<const pathmap::PathMap<bool>> junctions)
      : inner_(std::move(inner)), junctions_(std::move(junctions)) {}
  Result<Decision> Filter(const fs::Path& path, const fs::FileAccessor& node) const override {
    if (const bool* declared = junctions_->Get(path)) {
      // A declared junction lets the node in with no filter for what lies below it, as the old
      // contents may move into it. An undone one needs that only if the index really has a
      // junction there; otherwise the inner filter decides.
      if (*declared || !fs::GetJunctionType(node.File()).empty()) return Decision{true, nullptr};
    }
    TARQO_ASSIGN_OR_RETURN(Decision d, inner_->Filter(path, node));
    // The filter for the next level is wrapped again, or junctions deeper in the change would be
    // missed.
    if (d.next) d.next = std::make_shared<filterByTreePlusJunctions>(std::move(d.next), junctions_);
    return d;
  }

 private:
  fs::TreeFilterPtr inner_;
  std::shared_ptr<const pathmap::PathMap<bool>> junctions_;
};

// Marks files of a transaction's read as not replacing unless they say so.
Error MaskReplaceContents(const fs::FileTreePtr& tree) {
  if (!tree) return Error();
  return tree->Walk([](const fs::FileTreePtr& n, const fs::Path&) {
    // Nodes without a file are passed over, and a file that already has replace_contents set to
    // true keeps it.
    if (!n->HasFile() || n->File()->Metadata().GetBool("replace_contents").value_or(false)) return Error();
    n->SetFile(fs::SetFileMetadata(n->File(), fs::MetadataMap{{"replace_contents", std::any()}}, true));
    return Error();
  });
}

// Leaves the buffering to the inner transaction and adds two things: reads get replace_contents
// masked, and changes are checked as they are written, so a bad path fails at its own Write and
// not first at Commit.
class transaction : public fs::Transaction {
 public:
  explicit transaction(std::shared_ptr<fs::NamespaceReadWriter> ns) : inner_(fs::NewBufferedTransaction(std::move(ns))) {}
  fs::FileTreePtr Changes() const override { return inner_->Changes(); }
  fs::TreeResult Commit(const Context& ctx, const std::string& reason) override { return inner_->Commit(ctx, reason); }
  fs::TreeResult Read(const Context& ctx, const fs::TreeFilterPtr& filter) override {
    fs::TreeResult r = inner_->Read(ctx, filter);
    if (r.error) return r;
    // The read is the buffer's own copy: its nodes may take new files.
    if (Error err = MaskReplaceContents(r.tree)) return fs::TreeResult{nullptr, -1, err};
    return r;
  }
  std::vector<std::string> Reasons() const override { return inner_->Reasons(); }
  std::string Tenant() const override { return inner_->Tenant(); }
  fs::TreeResult Write(const Context& ctx, const fs::FileTreePtr& changes, const std::string& reason) override {
    if (Error err = CheckChanges(changes, false)) return fs::TreeResult{nullptr, -1, err};
    return inner_->Write(ctx, changes, reason);
  }

 private:
  std::shared_ptr<fs::Transaction> inner_;
};

}  // namespace

std::shared_ptr<fs::NamespaceProvider> NewNamespaceProvider(std::shared_ptr<cl::Registry> registry, Backends backends) {
  // An empty map gets the one default backend. A caller that passes its own map must include this
  // type, because breakTree looks it up for the root piece of each tree.
  if (backends.empty()) backends[std::string(internal::vostrin::kJunctionType)] = internal::vostrin::NewBackend(registry);
  return std::make_shared<namespaceProvider>(std::move(registry), std::make_shared<const Backends>(std::move(backends)));
}

// Works in two rounds. Files first enter their loaders into one map, where files can share a batch
// under the same key, and then each batch becomes a task. Null files and contents that are no
// loader are skipped. Errors are not reported to the caller.
void LoadFiles(const Context& ctx, const std::vector<fs::FilePtr>& files, int parallelism) {
  fs::FileLoaders loaders;
  for (const fs::FilePtr& f : files) {
    if (!f) continue;
    auto c = f->Contents();
    // Loaders join batches held by the shared map: they are changed there.
    auto* loader = dynamic_cast<fs::FileLoader*>(const_cast<fs::FileContents*>(c.get()));
    if (loader) loader->Load(ctx, loaders);
  }
  std::vector<icl::Task> tasks;
  for (auto& [key, loader] : loaders) {
    tasks.push_back([&loaders, l = loader](const Context& ctx) {
      l->Load(ctx, loaders);
      return Error();
    });
  }
  (void)icl::NewThreadPool(parallelism).Run(ctx, tasks);
}

std::shared_ptr<fs::NamespaceReader> NewTreeReader(fs::FileTreePtr tree, int64_t revision, std::string tenant) {
  return std::make_shared<treeReader>(std::move(tree), revision, std::move(tenant));
}

std::shared_ptr<fs::Transaction> NewTransaction(std::shared_ptr<fs::NamespaceReadWriter> ns) {
  return std::make_shared<transaction>(std::move(ns));
}

// fn may run several times, each time on a new transaction, so its effects outside the transaction
// must bear repeating. If it leaves no reasons, nothing is committed and the result has no tree,
// revision -1 and no error.
fs::TreeResult RetryTransaction(const Context& ctx, const std::shared_ptr<fs::NamespaceReadWriter>& ns,
                                const TransactionFunc& fn, const ReasonFunc& reason) {
  int64_t previous = 0;
  while (!ctx.Err()) {
    auto tx = NewTransaction(ns);
    if (Error err = fn(ctx, *tx)) return fs::TreeResult{nullptr, -1, err};
    std::vector<std::string> reasons = tx->Reasons();
    if (reasons.empty()) return fs::TreeResult{nullptr, -1, Error()};
    fs::TreeResult r = tx->Commit(ctx, reason ? reason(reasons) : std::string());
    // Retries go on only while the conflict's revision changes. After a conflict at 5 the function
    // runs again; a second conflict at 5 is returned, as another run would meet the same state,
    // while one at 6 leads to a further try.
    if (r.error && fs::ConflictingFiles(r.error) && r.revision != previous) {
      previous = r.revision;
      continue;
    }
    return r;
  }
  return fs::TreeResult{nullptr, -1, ctx.Err()};
}

fs::TreeFilterPtr newFilterByTreePlusJunctions(const fs::FileTreePtr& change) {
  fs::TreeFilterPtr base = fs::FilterByTree(change, false);
  if (!change) return base;
  std::shared_ptr<pathmap::PathMap<bool>> junctions;
  (void)change->Walk([&](const fs::FileTreePtr& n, const fs::Path& path) {
    if (path.empty() || !n->HasFile()) return Error();
    fs::FilePtr f = n->File();
    auto [type, present] = getJunctionType(f);
    // These are the cases in which collect may move old contents: the junction key is present and
    // replace_contents is not set. With replace_contents the old contents are not carried over, so
    // the plain filter is enough.
    if (!present || f->Metadata().GetBool("replace_contents").value_or(false)) return Error();
    if (!junctions) junctions = std::make_shared<pathmap::PathMap<bool>>();
    junctions->Insert(path.Copy(), !type.empty());
    return Error();
  });
  if (!junctions) return base;
  return std::make_shared<filterByTreePlusJunctions>(base, junctions);
}

}  // namespace tarqo::namespace2
