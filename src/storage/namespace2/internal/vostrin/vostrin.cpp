/*
 * Serves file contents out of commit-log snapshots and keeps the configuration of a junction whose
 * index part has a log of its own. Read walks a tree and swaps its live files for wrappers that
 * hold a log, a path below the log root and an inherited revision. The walk leaves the snapshot
 * cache alone: a snapshot is fetched when a wrapper is asked for contents, or earlier through a
 * batch loader that several reads can join. A cache belongs to one Read, whose files share it. The
 * index from GetIndex feeds the revision of a successful write back into the configuration that
 * its reads start from.
 */
#include "storage/namespace2/internal/vostrin/vostrin.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "json/collections.h"
#include "storage/namespace2/internal/commitlog/thread_pool.h"
#include "storage/namespace2/internal/vostrin/internal.h"
#include "utils/cache.h"
#include "utils/sprintf.h"
#include "utils/time/clock.h"

namespace tarqo::namespace2::internal::vostrin {

// --- Configuration -------------------------------------------------------------

Result<json::Json> Config::ToJson() const {
  // IndexPartition is not written out: UnmarshalConfig derives it from the log name, so a
  // partition that has no log yet does not survive this form.
  if (commitLog.empty()) return json::Null();
  return json::Json(json::NewObject({{"log", json::String(commitLog)}, {"seq", json::Float(seq.load())}}));
}

std::string Config::String() const { return Sprintf("vostrin={IndexPartition: %v}", IndexPartition); }

Result<std::shared_ptr<index::FileIndex>> Config::GetIndex(const Context&, std::shared_ptr<cl::Registry> registry,
                                                           const std::string& tenant,
                                                           std::shared_ptr<fs::NamespaceReadonlyProvider> provider,
                                                           const icl::Backends& backends) {
  if (commitLog.empty()) return std::shared_ptr<index::FileIndex>();
  // The position is this configuration's seq, read afresh at every read.
  std::shared_ptr<Config> cfg = shared_from_this();
  // The lambda owns a reference to the Config, which keeps seq alive for as long as the log holds
  // the lambda. shared_from_this needs a Config owned by a shared_ptr, as NewConfig and
  // UnmarshalConfig make it.
  auto log = icl::NewCommitLogAt(
      registry, tenant, commitLog, [cfg] { return fs::IndexRevisionPointer{cfg->seq.load(), std::nullopt}; },
      std::string(icl::kIndexResource));
  auto inner = index::NewFileIndex(std::move(log), backends, std::move(provider));

  // Forwards to the partition's index and moves seq after a write.
  class linkedIndexWrapper : public index::FileIndex {
   public:
    linkedIndexWrapper(std::shared_ptr<index::FileIndex> inner, std::shared_ptr<Config> cfg)
        : inner_(std::move(inner)), cfg_(std::move(cfg)) {}
    fs::TreeResult Read(const Context& ctx, const fs::TreeFilterPtr& filter,
                        const std::optional<std::string>& revision) override {
      return inner_->Read(ctx, filter, revision);
    }
    fs::TreeResult Write(const Context& ctx, const fs::FileTreePtr& changes, const std::optional<std::string>& revision,
                         const std::optional<std::string>& current, const index::LogRoots* read,
                         icl::RevisionTags* tags) override {
      fs::TreeResult r = inner_->Write(ctx, changes, revision, current, read, tags);
      // A failed write leaves seq where it was, so reads go on at the last position recorded.
      if (!r.error) cfg_->seq.store(r.revision);
      return r;
    }

   private:
    std::shared_ptr<index::FileIndex> inner_;
    std::shared_ptr<Config> cfg_;
  };
  return std::shared_ptr<index::FileIndex>(std::make_shared<linkedIndexWrapper>(std::move(inner), cfg));
}

std::any NewConfig(bool indexPartition) {
  auto c = std::make_shared<Config>();
  c->IndexPartition = indexPartition;
  // The any must hold exactly shared_ptr<JunctionConfig>, not shared_ptr<Config>: any_cast matches
  // the exact type, and ValidateConfig and CompareConfigs use this one to spot an empty handle.
  return std::any(std::shared_ptr<icl::JunctionConfig>(std::move(c)));
}

// Null for a configuration of another class as well as for an empty handle; a caller that must
// tell them apart has to look into the any itself.
std::shared_ptr<Config> AsConfig(const std::any& v) {
  return std::dynamic_pointer_cast<Config>(icl::AsJunctionConfig(v));
}

std::shared_ptr<icl::StorageBackend> NewBackend(std::shared_ptr<cl::Registry> registry) {
  return std::make_shared<backend>(std::move(registry));
}

// A missing or null value leaves the defaults, no partition and seq -1. {"log":"L","seq":3} gives
// log L, seq 3 and a partition; {"seq":3} gives seq 3 and no partition.
Result<std::any> backend::UnmarshalConfig(const Context&, const json::Json& stored) {
  auto c = std::make_shared<Config>();
  if (stored && !stored.IsNull()) {
    json::Object o = stored.AsObject();
    if (!o) return Errorf("json: cannot unmarshal %s into Go value of type vostrin.Config", json::GoTypeName(stored));
    json::Json log = o.Value("log"), seq = o.Value("seq");
    if (log && !log.IsNull() && !log.IsString()) {
      return Errorf("json: cannot unmarshal %s into Go struct field .log of type string", json::GoTypeName(log));
    }
    if (log.IsString()) c->commitLog = std::string(log.Text());
    if (seq && !seq.IsNull()) {
      std::string text(seq.Text());
      char* end = nullptr;
      // The whole text must be used up: for 1.5 or 1e3 strtoll stops at the point or the e, so end
      // is not at the terminator and the value is refused.
      long long v = seq.IsFloat() ? std::strtoll(text.c_str(), &end, 10) : 0;
      if (!seq.IsFloat() || !end || *end != '\0') {
        return Errorf("json: cannot unmarshal %s into Go struct field .seq of type int64", json::GoTypeName(seq));
      }
      c->seq.store(v);
    }
    c->IndexPartition = !c->commitLog.empty();
  }
  return std::any(std::shared_ptr<icl::JunctionConfig>(std::move(c)));
}

Error backend::ValidateConfig(const std::any& config) const {
  // No value, an empty handle and a Config are accepted.
  if (!config.has_value() || AsConfig(config)) return Error();
  // AsConfig was null here for an empty handle and for a foreign value alike; this cast lets the
  // first pass and leaves the second to the error.
  if (const auto* p = std::any_cast<std::shared_ptr<icl::JunctionConfig>>(&config); p && !*p) return Error();
  return Errorf("invalid vostrin config type %s", icl::ConfigTypeName(config));
}

// Returns 0 for equal and -1 for different, with no ordering beyond that. Only IndexPartition
// counts: two partitions with different logs or seq compare equal.
int backend::CompareConfigs(const std::any& newer, const std::any& older) const {
  // Returns false for a foreign value only. An absent value or empty handle leaves out at false,
  // so it compares like a configuration without a partition.
  auto partition = [](const std::any& v, bool* out) {
    if (!v.has_value()) return true;
    if (const auto* p = std::any_cast<std::shared_ptr<icl::JunctionConfig>>(&v); p && !*p) return true;
    auto c = AsConfig(v);
    if (!c) return false;
    *out = c->IndexPartition;
    return true;
  };
  bool a = false, b = false;
  // A foreign value cannot be compared: its junction's contents must move.
  if (!partition(newer, &a) || !partition(older, &b)) return -1;
  return a != b ? -1 : 0;
}

// --- Reads ------------------------------------------------------------------------

Result<snapshotRevision> LoadSnapshot(const Context& ctx, cl::Registry& registry, const std::string& tenant,
                                      const std::string& log, const std::optional<std::string>& revision) {
  TARQO_ASSIGN_OR_RETURN(cl::RevisionHolder position, icl::ParseRevision(revision, log));
  Time now = time::Now();
  TARQO_ASSIGN_OR_RETURN(auto tx, registry.Begin(tenant, position));
  TARQO_ASSIGN_OR_RETURN(cl::LogSnapshot s, tx->Snapshot(ctx, log, now));
  // The number is kept beside its untagged text because a collections file builds its revision
  // from the number and its own tag.
  return snapshotRevision{s.data, icl::SeqToRevision(s.seq), s.seq};
}

namespace {

// latest keeps "no revision" apart from an empty revision text: for log L the first prints as L,
// the second as L@, and revision 1 as L@1.
struct snapshotKey {
  std::string name;
  std::string revision;
  bool latest = false;
  std::string String() const { return latest ? name : name + "@" + revision; }
};

using SnapshotCache = MapCache<snapshotKey, snapshotRevision>;

// The snapshot of log a revision text names: the sequence's text alone, so
// that a file with a tag of its own shares the load of its log's other files.
snapshotKey KeyOf(const std::string& log, const std::optional<std::string>& revision) {
  if (!revision) return snapshotKey{log, "", true};
  std::string_view tag = icl::RevisionTag(*revision);
  // The tag is cut from the end together with the one separator before it. A text of six
  // characters with a four-character tag loses five and keeps the single digit of its sequence.
  return snapshotKey{log, revision->substr(0, revision->size() - (tag.empty() ? 0 : tag.size() + 1)), false};
}

struct retrieved {
  std::any value;
  std::string revision;
};

// The contents of one file of one read, loaded on first use.
class fileContents : public fs::FileContents, public fs::FileLoader {
 public:
  fileContents(std::shared_ptr<SnapshotCache> cache, fs::Path path, fs::FilePtr file, std::string log,
               std::optional<std::string> revision)
      : cache_(std::move(cache)),
        path_(std::move(path)),
        file_(std::move(file)),
        log_(std::move(log)),
        revision_(std::move(revision)) {}

  Result<std::any> Retrieve(const Context& ctx) const override {
    TARQO_ASSIGN_OR_RETURN(retrieved r, Get(ctx));
    return r.value;
  }

  Result<retrieved> Get(const Context& ctx) const {
    // Without a log root above it a file has no contents, which is an empty value and not an
    // error.
    if (log_.empty()) return retrieved{};
    // The file's own expected revision goes before the inherited one; with neither, KeyOf asks for
    // the latest snapshot.
    std::optional<std::string> rev = file_->ExpectedRevision();
    if (!rev) rev = revision_;
    TARQO_ASSIGN_OR_RETURN(snapshotRevision s, cache_->Get(ctx, KeyOf(log_, rev)));
    if (file_->FileType() == fs::FileTypeCollections) {
      // A collections file's revision is its log's, tagged as its log is.
      std::string tag = file_->Metadata().GetString(index::kLogTagKey).value_or("");
      return retrieved{std::any(s.snapshot), icl::SeqToTaggedRevision(s.seq, tag)};
    }
    std::any value;
    Error err = json::CatchCorruption([&] {
      auto r = s.snapshot->Resource(path_.String());
      // A resource the snapshot lacks leaves value empty, so Retrieve succeeds with nothing in it.
      if (!r) return;
      if (r->Kind() == json::KindBlob) {
        json::Blob blob = r->Blob();
        std::string_view b = blob.Value();
        // The view points into the blob, so the bytes are copied into a value that outlives it.
        value = fs::Bytes(b.begin(), b.end());
      } else if (r->Kind() == json::KindJSON) {
        value = r->JSON();
      }
    });
    if (err) return err;
    return retrieved{std::move(value), s.revision};
  }

  void Load(const Context& ctx, fs::FileLoaders& loaders) override;

 private:
  friend class batchContentsLoader;
  std::shared_ptr<SnapshotCache> cache_;
  fs::Path path_;
  // The file as it was before readTree wrapped it. Holding the wrapper instead would make a
  // reference cycle, since the wrapper owns this object.
  fs::FilePtr file_;
  std::string log_;
  std::optional<std::string> revision_;
};

// Loads each snapshot once for every cache of every read that joined the batch.
class batchContentsLoader : public fs::FileLoader {
 public:
  // Files that want the same snapshot meet under one key. Three files of one read at L@1 make one
  // entry listing their cache three times, and so one task.
  void Add(const snapshotKey& key, std::shared_ptr<SnapshotCache> cache) {
    std::lock_guard lock(mu_);
    auto& entry = keys_[key.String()];
    entry.first = key;
    entry.second.push_back(std::move(cache));
  }

  void Load(const Context& ctx, fs::FileLoaders&) override {
    std::vector<icl::Task> tasks;
    // The lock stays held across the pool's run, so tasks work on their own copies of key and
    // caches and must not call Add.
    std::lock_guard lock(mu_);
    for (auto& [text, entry] : keys_) {
      tasks.push_back([key = entry.first, caches = entry.second](const Context& ctx) {
        auto spread = [&](size_t from, const snapshotRevision& v) {
          for (size_t i = 0; i < caches.size(); i++) {
            if (i != from) caches[i]->Put(key, v);
          }
        };
        // Look in every cache before loading: one that already holds the snapshot can supply the
        // others.
        for (size_t i = 0; i < caches.size(); i++) {
          if (auto v = caches[i]->Lookup(key)) {
            spread(i, *v);
            return Error();
          }
        }
        // No cache has it, so each one's own loader is tried in turn until one succeeds.
        for (size_t i = 0; i < caches.size(); i++) {
          auto v = caches[i]->Get(ctx, key);
          if (v.ok()) {
            spread(i, *v);
            break;
          }
        }
        // A failed load is left to the file's own Retrieve, which reports it.
        return Error();
      });
    }
    (void)icl::NewThreadPool(6).Run(ctx, tasks);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<snapshotKey, std::vector<std::shared_ptr<SnapshotCache>>>> keys_;
};

void fileContents::Load(const Context&, fs::FileLoaders& loaders) {
  if (log_.empty()) return;  // nothing to load
  // The loaders map is shared by the files being loaded: the first one creates the batch under the
  // junction type and later ones join it.
  auto& slot = loaders[std::string(kJunctionType)];
  if (!slot) slot = std::make_shared<batchContentsLoader>();
  auto batch = std::dynamic_pointer_cast<batchContentsLoader>(slot);
  if (!batch) return;
  batch->Add(KeyOf(log_, revision_), cache_);
}

// A file with the contents of its read; a deleted file has none.
class fileWithContents : public fs::FileWrapper {
 public:
  fileWithContents(fs::FilePtr file, std::shared_ptr<const fileContents> contents)
      : FileWrapper(std::move(file)), contents_(std::move(contents)) {}
  std::shared_ptr<const fs::FileContents> Contents() const override { return contents_; }
  // A collections file gets its revision from the snapshot, so asking for it can load the log;
  // other files answer from the wrapped file.
  Result<std::optional<std::string>> CurrentRevision(const Context& ctx) const override {
    if (!contents_) return std::optional<std::string>();
    if (FileType() == fs::FileTypeCollections) {
      TARQO_ASSIGN_OR_RETURN(retrieved r, contents_->Get(ctx));
      return std::optional<std::string>(r.revision);
    }
    return FileWrapper::CurrentRevision(ctx);
  }

 private:
  std::shared_ptr<const fileContents> contents_;
};

// Replaces the files at and below node. log and inherited are what the directory above passes
// down, and path is relative to the nearest log root.
Error readTree(const Context& ctx, const std::shared_ptr<SnapshotCache>& cache, const fs::FileTreePtr& node,
               fs::PathBuffer& path, const std::string& log, const std::optional<std::string>& inherited) {
  fs::FilePtr file = node->File();
  std::string own = file->Metadata().GetString(index::kLogRootKey).value_or("");
  std::optional<std::string> revision;
  // A collections file takes no revision from above: that one would belong to another log.
  if (file->FileType() != fs::FileTypeCollections) {
    TARQO_ASSIGN_OR_RETURN(std::optional<std::string> cur, file->CurrentRevision(ctx));
    revision = cur ? cur : inherited;
  }
  // The deleted mark outranks the stored type, so a directory that carries it is not descended
  // into.
  fs::FileType kind =
      file->Metadata().GetBool("vostrin_deleted").value_or(false) ? fs::FileTypeDelete : file->FileType();
  fs::PathBuffer restarted;
  // A log root starts an empty path of its own and leaves the caller's buffer untouched. With d
  // rooting L, the file d/sub/b is looked up in L as sub/b.
  fs::PathBuffer& here = own.empty() ? path : restarted;
  const std::string& currentLog = own.empty() ? log : own;
  switch (kind) {
    case fs::FileTypeDirectory:
      if (const fs::FileTree::Children* children = node->ChildTrees()) {
        for (const auto& [name, child] : *children) {
          here.Push(name);
          Error err = readTree(ctx, cache, child, here, currentLog, revision);
          // Pop comes before the error check so that the buffer is balanced on both ways out.
          here.Pop();
          if (err) return err;
        }
      }
      return Error();
    case fs::FileTypeFile:
    case fs::FileTypeCollections:
      // The path is copied because the buffer changes as the walk goes on, while the contents are
      // read later.
      node->SetFile(std::make_shared<fileWithContents>(
          file, std::make_shared<fileContents>(cache, here.View().Copy(), file, currentLog, revision)));
      return Error();
    case fs::FileTypeDelete:
      node->SetFile(std::make_shared<fileWithContents>(file, nullptr));
      return Error();
  }
  return Errorf("unknown file type %v", kind);
}

}  // namespace

// Changes the given tree in place; a null tree is accepted and does nothing.
Error backend::Read(const Context& ctx, const std::string& tenant, const fs::FileTreePtr& tree) {
  if (!tree) return Error();
  // The cache's loader can run long after Read has returned, so it holds the backend, and with it
  // the registry, by shared_ptr.
  auto self = shared_from_this();
  auto cache = std::make_shared<SnapshotCache>(
      NewMapCacheStore<snapshotRevision>(),
      [self, tenant](const Context& ctx, const snapshotKey& key) -> Result<snapshotRevision> {
        // A latest key becomes nullopt again, so that it does not reach ParseRevision as an empty
        // text.
        return LoadSnapshot(ctx, *self->registry_, tenant, key.name,
                            key.latest ? std::nullopt : std::optional<std::string>(key.revision));
      });
  fs::PathBuffer path;
  return readTree(ctx, cache, tree, path, "", std::nullopt);
}

namespace {

// Reports no current revision and the expected one it was given; everything else comes from the
// wrapped file.
class noRevisionFile : public fs::File {
 public:
  noRevisionFile(fs::FilePtr f, std::optional<std::string> expected) : f_(std::move(f)), expected_(std::move(expected)) {}
  std::shared_ptr<const fs::FileContents> Contents() const override { return f_->Contents(); }
  Result<std::optional<std::string>> CurrentRevision(const Context&) const override {
    return std::optional<std::string>();
  }
  std::optional<std::string> ExpectedRevision() const override { return expected_; }
  fs::FileType FileType() const override { return f_->FileType(); }
  std::shared_ptr<const fs::FileHistory> History() const override { return f_->History(); }
  fs::FileMetadata Metadata() const override { return f_->Metadata(); }

 private:
  fs::FilePtr f_;
  std::optional<std::string> expected_;
};

}  // namespace

fs::FilePtr WithoutCurrentRevision(fs::FilePtr file, std::optional<std::string> expected) {
  return std::make_shared<noRevisionFile>(std::move(file), std::move(expected));
}

}  // namespace tarqo::namespace2::internal::vostrin
