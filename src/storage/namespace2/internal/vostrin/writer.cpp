// The write side of the vostrin backend: a change tree checked against the
// index tree of the same piece becomes appends to the content logs, and the
// tree the index is to record.
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "json/collections.h"
#include "json/compare.h"
#include "json/snapshot.h"
#include "storage/namespace2/internal/commitlog/thread_pool.h"
#include "storage/namespace2/internal/vostrin/internal.h"
#include "utils/sprintf.h"
#include "utils/time/backoff.h"
#include "utils/time/clock.h"

namespace tarqo::namespace2::internal::vostrin {

namespace {

using RevOpt = std::optional<std::string>;
using WritableCollectionsPtr = std::shared_ptr<json::WritableCollections>;

struct inverseTreeNode {
  fs::FileTreePtr node;
  fs::FileTreePtr index;
  inverseTreeNode* parent = nullptr;
  std::atomic<uint32_t> changed{0};
};

struct fileWrite {
  fs::FileTreePtr commitTree;
  fs::FileTreePtr indexTree;
  fs::Path path;
  size_t filePathLength = 0;
  std::any contents;  // Bytes, json::Json, CollectionsPtr, WritableCollectionsPtr or nothing
  RevOpt indexRevisionAtLogEntry;
  RevOpt snapshotRevision;
  bool noContents = false;
  inverseTreeNode* parent = nullptr;
  bool changed = false;

  std::string SubPath() const { return path.Slice(path.size() - filePathLength).String(); }
};

// Who changed a file last; any of the three may be absent.
struct LMH {
  std::optional<std::any> by, through, at;
};

std::optional<Time> AsTime(const std::any& v) {
  if (const auto* t = std::any_cast<Time>(&v)) return *t;
  std::string text;
  if (const auto* s = std::any_cast<std::string>(&v)) text = *s;
  else if (const auto* j = std::any_cast<json::Json>(&v); j && j->IsString()) text = std::string(j->Text());
  else return std::nullopt;
  auto t = Time::Parse(Time::RFC3339Nano, text);
  if (!t.ok()) return std::nullopt;
  return *t;
}

std::optional<std::string> AsText(const std::any& v) {
  if (const auto* s = std::any_cast<std::string>(&v)) return *s;
  if (const auto* j = std::any_cast<json::Json>(&v); j && j->IsString()) return std::string(j->Text());
  return std::nullopt;
}

// The stamps of a file, or nothing when they do not decode.
std::optional<LMH> DecodeLMH(const fs::FilePtr& f) {
  fs::MetadataMap m;
  fs::MapTarget target(&m);
  if (f->Metadata().Unmarshal(target)) return std::nullopt;
  LMH out;
  auto pick = [&](const char* key, std::optional<std::any>& slot, bool time) {
    auto it = m.find(key);
    if (it == m.end() || !it->second.has_value()) return true;
    if (const auto* j = std::any_cast<json::Json>(&it->second); j && j->IsNull()) return true;
    if (time ? !AsTime(it->second) : !AsText(it->second)) return false;
    slot = it->second;
    return true;
  };
  if (!pick("last_modified_by", out.by, false) || !pick("last_modified_through", out.through, false) ||
      !pick("last_modified_at", out.at, true)) {
    return std::nullopt;
  }
  return out;
}

// The new file with the index file's stamps where both have them and they
// differ, or null when nothing was taken.
fs::FilePtr restoreLastModified(const fs::FilePtr& newFile, const fs::FilePtr& indexFile) {
  auto a = DecodeLMH(newFile), b = DecodeLMH(indexFile);
  if (!a || !b) return nullptr;
  fs::MetadataMap take;
  if (a->by && b->by && AsText(*a->by) != AsText(*b->by)) take["last_modified_by"] = *b->by;
  if (a->through && b->through && AsText(*a->through) != AsText(*b->through)) {
    take["last_modified_through"] = *b->through;
  }
  if (a->at && b->at && !AsTime(*a->at)->Equal(*AsTime(*b->at))) take["last_modified_at"] = *b->at;
  if (take.empty()) return nullptr;
  return fs::CopyFile(newFile)->WithMetadataMap(take);
}

bool IsJunctionVostrin(const fs::FilePtr& f) { return fs::GetJunctionType(f) == kJunctionType; }

// A file with other contents: a junction's root with its configuration.
class configuredFile : public fs::FileWrapper {
 public:
  configuredFile(fs::FilePtr file, std::any contents)
      : FileWrapper(std::move(file)), contents_(fs::NewFile()->WithContents(std::move(contents))->Contents()) {}
  std::shared_ptr<const fs::FileContents> Contents() const override { return contents_; }

 private:
  std::shared_ptr<const fs::FileContents> contents_;
};

// Whether doc's containers nest deeper than limit levels, counted without
// recursion: documents come as deep as the JSON reader allows.
bool NestsDeeper(const json::Json& doc, int64_t limit) {
  std::vector<std::pair<json::File, int64_t>> open{{doc, 1}};
  while (!open.empty()) {
    json::File v = std::move(open.back().first);
    const int64_t depth = open.back().second;
    open.pop_back();
    if (json::Array a = v.AsArray()) {
      if (depth > limit) return true;
      for (int64_t i = 0, n = a.Len(); i < n; i++) open.emplace_back(a.At(i), depth + 1);
    } else if (json::Object o = v.AsObject()) {
      if (depth > limit) return true;
      o.ForEach([&](std::string_view, const json::File& m) {
        open.emplace_back(m, depth + 1);
        return true;
      });
    }
  }
  return false;
}

class writeJob {
 public:
  writeJob(const Context& ctx, std::shared_ptr<cl::Registry> registry, std::string tenant, fs::FileTreePtr commit,
           fs::FileTreePtr index, int64_t indexSeq)
      : ctx_(ctx),
        registry_(std::move(registry)),
        commit_(std::move(commit)),
        index_(std::move(index)),
        tenant_(std::move(tenant)),
        currentIndexSeq_(indexSeq) {}

  Error write() {
    fs::PathBuffer path;
    TARQO_RETURN_IF_ERROR(planWrite(commit_, index_, "", "", "", "", path, 0, nullptr));
    if (conflicted_) return Error();
    TARQO_RETURN_IF_ERROR(updateJunction());
    std::vector<icl::Task> tasks;
    for (auto& [log, writes] : plan_) {
      tasks.push_back([this, log = log, w = &writes](const Context& ctx) { return logTask(ctx, log, *w); });
    }
    return icl::NewThreadPool(6).Run(ctx_, tasks);
  }

  fs::FileTreePtr conflicted_;
  fs::FileTreePtr result_ = fs::NewFileTree();

 private:
  // A new log, rooted at node when there is one. Its texts get their tag
  // where the index records them.
  Result<std::string> newLog(const fs::FileTreePtr& node) {
    TARQO_ASSIGN_OR_RETURN(std::string name, registry_->Open(ctx_, tenant_, std::nullopt, currentIndexSeq_ + 1));
    tags_[name] = std::string();
    if (node) node->SetFile(fs::CopyFile(node->File())->WithMetadataKey(std::string(index::kLogRootKey), name));
    return name;
  }

  static std::string TagOf(const fs::FilePtr& file) {
    return file->Metadata().GetString(index::kLogTagKey).value_or("");
  }

  void conflict(const fs::Path& path) {
    if (!conflicted_) conflicted_ = fs::NewFileTree();
    fs::CopyFileTreeBranch(*commit_, *conflicted_, path);
  }

  void copyToResult(const fs::Path& path) { fs::CopyFileTreeBranch(*commit_, *result_, path); }

  Result<std::any> validateContents(fs::FileType type, const std::shared_ptr<const fs::FileContents>& contents,
                                    const fs::Path& path) {
    if (type != fs::FileTypeFile && type != fs::FileTypeCollections) return std::any();
    TARQO_ASSIGN_OR_RETURN(std::any v, contents->Retrieve(ctx_));
    if (!v.has_value()) return std::any();
    if (type == fs::FileTypeFile) {
      if (const auto* s = std::any_cast<std::string>(&v)) return std::any(fs::Bytes(s->begin(), s->end()));
      if (std::any_cast<fs::Bytes>(&v)) return v;
      if (auto j = fs::AsJsonValue(v)) {
        if (*j) return std::any(*j);
        return std::any();
      }
    } else {
      if (const auto* c = std::any_cast<std::shared_ptr<json::Collections>>(&v)) return std::any(cl::CollectionsPtr(*c));
      if (std::any_cast<cl::CollectionsPtr>(&v)) return v;
      if (std::any_cast<WritableCollectionsPtr>(&v)) return v;
      if (const auto* c = std::any_cast<std::shared_ptr<const json::WritableCollections>>(&v)) {
        return std::any(std::const_pointer_cast<json::WritableCollections>(*c));
      }
    }
    return Errorf("invalid contents path for %s", path.String());
  }

  void planOne(const std::string& log, fileWrite w) { plan_[log].push_back(std::move(w)); }

  Error planWrite(const fs::FileTreePtr& node, const fs::FileTreePtr& indexNode, std::string currentLog,
                  RevOpt currentRevision, RevOpt indexRevisionAtLogEntry, RevOpt snapshotRevision,
                  fs::PathBuffer& buf, size_t depth, inverseTreeNode* parent) {
    fs::Path path = buf.View();
    fs::FilePtr file = node->File();
    RevOpt expected = file->ExpectedRevision();
    std::string indexLog;
    fs::FilePtr indexFile;
    bool stale = false;
    if (indexNode) {
      indexFile = indexNode->File();
      if (indexFile->FileType() != fs::FileTypeFile) {
        indexLog = indexFile->Metadata().GetString(index::kLogRootKey).value_or("");
      }
      if (indexFile->FileType() == fs::FileTypeDirectory) {
        // Its log's, or the one it takes from above, with the tags the
        // index read on the way.
        TARQO_ASSIGN_OR_RETURN(RevOpt cur, indexFile->CurrentRevision(ctx_));
        if (!cur) cur = indexFile->ExpectedRevision();
        if (cur) currentRevision = cur;
      } else if (indexFile->FileType() == fs::FileTypeFile) {
        // Its directory's, with its own tag when it has one (or what a
        // piece's root was given to inherit).
        if (RevOpt own = indexFile->ExpectedRevision()) currentRevision = own;
      } else if (indexFile->FileType() == fs::FileTypeCollections) {
        currentRevision = std::nullopt;
        // Only a collections write checks the sequence (at its append);
        // another type in its place at least never passes on a revision of
        // another log than the file's (its tag differs).
        stale = expected && !expected->empty() && *expected != index::kAnyRevision &&
                file->FileType() != fs::FileTypeCollections &&
                icl::RevisionTag(*expected) != TagOf(indexFile);
        if (expected && !expected->empty()) expected = "*";
      }
    } else {
      currentRevision = "";
    }

    if (stale || !fs::MatchRevisions(expected, currentRevision)) {
      if (file->FileType() != fs::FileTypeCollections) {
        node->SetFile(
            fs::SetFileRevision(file, currentRevision, stale ? file->ExpectedRevision() : expected));
      }
      conflict(path);
      return Error();
    }

    const fs::FileType type = file->FileType();
    bool rooted = false;
    if (!indexLog.empty() && type == indexFile->FileType()) {
      currentLog = indexLog;
      tags_[currentLog] = TagOf(indexFile);
      snapshotRevision = indexRevisionAtLogEntry = currentRevision;
      depth = 0;
      rooted = true;
    }
    if (type == fs::FileTypeDirectory || type == fs::FileTypeCollections) {
      std::string own = index::LogRootOf(file);
      if (!own.empty() && own != currentLog) {
        RevOpt dirRevision;
        bool use = true;
        if (type == fs::FileTypeDirectory) {
          TARQO_ASSIGN_OR_RETURN(dirRevision, file->CurrentRevision(ctx_));
          use = dirRevision.has_value();
        }
        if (use) {
          currentLog = own;
          tags_[currentLog] = TagOf(file);
          snapshotRevision = dirRevision;
          indexRevisionAtLogEntry = currentRevision;
          depth = 0;
          rooted = true;
        }
      }
    }

    // One write to the current log at this node, as far as planned now.
    auto newWrite = [&](const fs::FileTreePtr& index) {
      fileWrite w;
      w.commitTree = node;
      w.indexTree = index;
      w.path = path.Copy();
      w.filePathLength = depth;
      w.indexRevisionAtLogEntry = indexRevisionAtLogEntry;
      w.snapshotRevision = snapshotRevision;
      w.parent = parent;
      return w;
    };
    auto planFile = [&]() -> Error {
      fs::FilePtr f = node->File();
      fileWrite w = newWrite(indexNode);
      if (auto c = f->Contents()) {
        TARQO_ASSIGN_OR_RETURN(w.contents, validateContents(f->FileType(), c, path));
        // The snapshot counts its root object and one level per segment
        // below the log root above the document's own containers.
        const int64_t room = json::kMaxSnapshotDepth - static_cast<int64_t>(depth) - 1;
        if (const auto* doc = std::any_cast<json::Json>(&w.contents); doc && NestsDeeper(*doc, room)) {
          return Errorf("cannot store %s: the document nests deeper than %d levels", path.String(), room);
        }
      } else {
        w.noContents = true;
      }
      planOne(currentLog, std::move(w));
      return Error();
    };

    switch (type) {
      case fs::FileTypeDirectory: {
        // (A log root the export carries over keeps its log.)
        bool open = indexLog.empty() && !rooted &&
                    file->Metadata().GetBool("commit_log_root").value_or(false) &&
                    !(!currentLog.empty() && indexNode);
        if (const fs::FileTree::Children* children = node->ChildTrees()) {
          for (const auto& [name, child] : *children) {
            if (child->File()->FileType() == fs::FileTypeFile) open = open || currentLog.empty();
          }
        }
        if (open) {
          TARQO_ASSIGN_OR_RETURN(currentLog, newLog(node));
          snapshotRevision = std::nullopt;
          indexRevisionAtLogEntry = currentRevision;
          depth = 0;
        }
        if (node->File()->Metadata().GetBool("replace_contents").value_or(false)) planOne(currentLog, newWrite(nullptr));
        inverse_.emplace_back();
        inverseTreeNode* inv = &inverse_.back();
        inv->node = node;
        inv->index = indexNode;
        inv->parent = parent;
        if (!node->HasChildren()) {
          copyToResult(path);
          return Error();
        }
        if (const fs::FileTree::Children* children = node->ChildTrees()) {
          for (const auto& [name, child] : *children) {
            fs::FileTreePtr indexChild = indexNode ? indexNode->Child(name) : nullptr;
            buf.Push(name);
            Error err = planWrite(child, indexChild, currentLog, currentRevision, indexRevisionAtLogEntry,
                                  snapshotRevision, buf, depth + 1, inv);
            buf.Pop();
            if (err) return err;
          }
        }
        return Error();
      }
      case fs::FileTypeCollections:
        if (!rooted) {
          TARQO_ASSIGN_OR_RETURN(currentLog, newLog(node));
          indexRevisionAtLogEntry = currentRevision;
          depth = 0;
        }
        snapshotRevision = std::nullopt;
        return planFile();
      case fs::FileTypeFile:
        return planFile();
      case fs::FileTypeDelete:
        if (!currentLog.empty()) {
          planOne(currentLog, newWrite(indexNode));
        } else {
          copyToResult(path);
        }
        return Error();
    }
    return Errorf("unknown file type %v (%s)", type, path.String());
  }

  // The Config of a tree root's "vostrin" junction, or null.
  Result<std::shared_ptr<Config>> getJunctionConfig(const fs::FileTreePtr& root) {
    if (!root || !root->HasFile() || !IsJunctionVostrin(root->File())) return std::shared_ptr<Config>();
    auto contents = root->File()->Contents();
    if (!contents) return std::shared_ptr<Config>();
    TARQO_ASSIGN_OR_RETURN(std::any v, contents->Retrieve(ctx_));
    auto c = AsConfig(v);
    if (!c) return Errorf("invalid vostrin config type %s", icl::ConfigTypeName(v));
    return c;
  }

  Error updateJunction() {
    TARQO_ASSIGN_OR_RETURN(auto given, getJunctionConfig(commit_));
    if (!given || !given->IndexPartition) return Error();
    auto c = std::make_shared<Config>();
    c->IndexPartition = true;
    c->commitLog = given->commitLog;
    c->seq.store(given->seq.load());
    TARQO_ASSIGN_OR_RETURN(auto old, getJunctionConfig(index_));
    if (old) {
      c->commitLog = old->commitLog;
      c->seq.store(old->seq.load());
    }
    if (c->commitLog.empty()) {
      TARQO_ASSIGN_OR_RETURN(c->commitLog, newLog(nullptr));
      c->seq.store(-1);
    }
    // On the copy's root itself, so that the revision its log task gives it
    // stays beside the configuration.
    commit_->SetFile(std::make_shared<configuredFile>(commit_->File(), std::any(std::shared_ptr<icl::JunctionConfig>(c))));
    result_->SetFile(commit_->File());
    return Error();
  }

  // Marks w's directories changed up to the first one already marked.
  static void markChanged(inverseTreeNode* n) {
    for (; n; n = n->parent) {
      uint32_t zero = 0;
      if (!n->changed.compare_exchange_strong(zero, 1)) return;
    }
  }

  // Sets one write's contents in base; true in whole when value is a whole snapshot.
  bool setContents(json::WritableCollections& base, const std::string& path, const std::any& value,
                   const std::set<std::string>& keep, cl::CollectionsPtr* whole, Time now) {
    if (const auto* b = std::any_cast<fs::Bytes>(&value)) {
      auto r = base.Resource(path);
      std::string bytes(b->begin(), b->end());
      if (r && r->Kind() == json::KindBlob && r->Blob().Value() == bytes) return false;
      base.WriteBlob(path, json::NewBlob(std::move(bytes)));
      return true;
    }
    if (const auto* j = std::any_cast<json::Json>(&value)) {
      auto r = base.Resource(path);
      if (r && r->Kind() == json::KindJSON && json::Equal(r->JSON(), *j)) return false;
      base.WriteJSON(path, *j);
      return true;
    }
    if (const auto* c = std::any_cast<cl::CollectionsPtr>(&value)) {
      *whole = *c;
      return true;
    }
    if (const auto* w = std::any_cast<WritableCollectionsPtr>(&value)) {
      *whole = (*w)->Prepare(now);
      return true;
    }
    // Nothing: remove the resource and everything below it that no write keeps.
    auto r = base.Resource(path);
    if (!r) return false;
    std::vector<std::string> paths;
    r->Walk([&](const json::Resource& x) {
      paths.push_back(x.Name());
      return true;
    });
    bool changed = false;
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
      // The log's root itself stays: removing it would empty the whole tree.
      if (it->empty() || keep.count(*it)) continue;
      changed = base.Remove(*it) || changed;
    }
    return changed;
  }

  Result<cl::CollectionsPtr> applyChanges(const WritableCollectionsPtr& base, std::vector<fileWrite>& writes,
                                          Time now) {
    if (!base) return cl::CollectionsPtr();
    std::set<std::string> keep;
    for (const fileWrite& w : writes) {
      if (w.contents.has_value() || w.noContents) keep.insert(w.SubPath());
    }
    bool any = false;
    for (fileWrite& w : writes) {
      if (w.noContents) continue;
      cl::CollectionsPtr whole;
      bool changed = false;
      Error err = json::CatchCorruption([&] { changed = setContents(*base, w.SubPath(), w.contents, keep, &whole, now); });
      if (err) return err;
      if (changed || whole) {
        w.changed = true;
        any = true;
        markChanged(w.parent);
      }
      if (whole) return whole;
    }
    if (!any) return cl::CollectionsPtr();
    cl::CollectionsPtr snap;
    TARQO_RETURN_IF_ERROR(json::CatchCorruption([&] { snap = base->Prepare(now); }));
    return snap;
  }

  cl::AppendResult appendCommit(const Context& ctx, const std::string& log, int64_t expected,
                                const cl::CollectionsPtr& snap, Time now) {
    for (int64_t attempt = 0;; attempt++) {
      cl::AppendResult a =
          registry_->Append(ctx, tenant_, log, expected, std::nullopt, snap, now, cl::NewResolutionAttributes());
      if (!a.error || expected >= 0 || !cl::IsTransient(a.error)) return a;
      if (time::WaitBackoff(ctx.Done(), attempt)) return cl::AppendResult{{}, ctx.Err()};
    }
  }

  Error logTask(const Context& ctx, const std::string& log, std::vector<fileWrite>& writes) {
    const fileWrite& first = writes.front();
    fs::Path rootPath = first.path.Slice(0, first.path.size() - first.filePathLength);
    fs::FileTreePtr rootNode = commit_->GetTree(rootPath);
    fs::FilePtr rootFile = rootNode ? rootNode->File() : fs::EmptyDirectory();
    Time now = time::Now();
    auto tagged = tags_.find(log);
    const std::string tag = tagged == tags_.end() ? std::string() : tagged->second;
    int64_t expectedSeq = -1;
    WritableCollectionsPtr base;
    bool anyContents = false;
    if (rootFile->FileType() == fs::FileTypeCollections) {
      // A revision of another log at this place (its tag differs) is not one of this log.
      RevOpt expected = rootFile->ExpectedRevision();
      if (expected && !expected->empty() && *expected != index::kAnyRevision && icl::RevisionTag(*expected) != tag) {
        std::lock_guard lock(mu_);
        conflict(rootPath);
        return Error();
      }
      TARQO_ASSIGN_OR_RETURN(cl::RevisionHolder at, icl::ParseRevision(expected, log));
      if (!at.Revisions.empty()) expectedSeq = at.Revisions[0].Seq + 1;
      base = json::NewCollections();
    } else {
      for (const fileWrite& w : writes) anyContents = anyContents || !w.noContents;
      if (anyContents) {
        TARQO_ASSIGN_OR_RETURN(cl::RevisionHolder at, icl::ParseRevision(first.snapshotRevision, log));
        if (!at.Revisions.empty() && at.Revisions[0].Seq >= 0) {
          TARQO_ASSIGN_OR_RETURN(auto tx, registry_->Begin(tenant_, at));
          TARQO_ASSIGN_OR_RETURN(cl::LogSnapshot s, tx->Snapshot(ctx, log, now));
          base = s.data->Writable();
        } else {
          base = json::NewCollections();
        }
      }
    }
    TARQO_ASSIGN_OR_RETURN(cl::CollectionsPtr snap, applyChanges(base, writes, now));

    std::optional<std::string> newRevision;
    bool lost = false;
    if (snap) {
      cl::AppendResult a = appendCommit(ctx, log, expectedSeq, snap, now);
      if (a.error && !cl::IsTransient(a.error)) return a.error;
      lost = static_cast<bool>(a.error);
      newRevision = icl::SeqToTaggedRevision(a.error || a.revision.empty() ? expectedSeq : a.revision[0].Seq, tag);
    }

    std::lock_guard lock(mu_);
    if (snap && rootNode) {
      rootNode->SetFile(fs::SetFileRevision(rootFile, newRevision, first.indexRevisionAtLogEntry));
    } else if (anyContents && rootNode) {
      // Nothing to append against the base read: that holds while the log
      // is still there, which the index checks as it does for an entry (the
      // base may hold what the index no longer lists, the same bytes as a
      // file made again among them).
      rootNode->SetFile(fs::SetFileRevision(rootFile, std::nullopt, first.indexRevisionAtLogEntry));
    }
    if (lost) {
      conflict(rootPath);
      return Error();
    }
    for (fileWrite& w : writes) {
      if (!w.indexTree || w.noContents) continue;
      fs::FilePtr indexFile = w.indexTree->File();
      fs::FilePtr mine = w.commitTree->File();
      if (w.changed) {
        const bool deleted = indexFile->Metadata().GetBool("vostrin_deleted").value_or(false);
        if (deleted && w.contents.has_value()) {
          w.commitTree->SetFile(fs::CopyFile(mine)->WithMetadataKey("vostrin_deleted", std::any()));
        } else if (!deleted && !w.contents.has_value() && indexFile->FileType() != fs::FileTypeDelete) {
          w.commitTree->SetFile(fs::CopyFile(mine)->WithMetadataKey("vostrin_deleted", true));
        }
        continue;
      }
      fs::FilePtr restored = restoreLastModified(mine, indexFile);
      if (!restored) continue;
      w.commitTree->SetFile(restored);
      for (inverseTreeNode* n = w.parent; n && n->index; n = n->parent) {
        uint32_t zero = 0;
        if (!n->changed.compare_exchange_strong(zero, 1)) break;
        if (fs::FilePtr r = restoreLastModified(n->node->File(), n->index->File())) n->node->SetFile(r);
      }
    }
    copyToResult(rootPath);
    return Error();
  }

  Context ctx_;
  std::shared_ptr<cl::Registry> registry_;
  std::mutex mu_;
  fs::FileTreePtr commit_;
  fs::FileTreePtr index_;
  std::string tenant_;
  int64_t currentIndexSeq_;
  std::map<std::string, std::string> tags_;  // the tag of each planned log
  std::map<std::string, std::vector<fileWrite>> plan_;
  std::deque<inverseTreeNode> inverse_;
};

}  // namespace

Result<fs::FileTreePtr> backend::Write(const Context& ctx, const std::string& tenant, const fs::FileTreePtr& changes,
                                       const fs::FileTreePtr& index, int64_t indexSeq, const std::string&) {
  if (!changes) return fs::FileTreePtr();
  TARQO_ASSIGN_OR_RETURN(fs::FileTreePtr copy, changes->Clone());
  writeJob job(ctx, registry_, tenant, copy, index, indexSeq);
  TARQO_RETURN_IF_ERROR(job.write());
  if (job.conflicted_) {
    if (!job.conflicted_->HasFile() && !job.conflicted_->HasChildren()) return fs::FileTreePtr();
    return fs::NewWriteConflictError(job.conflicted_);
  }
  return job.result_;
}

namespace {

// The files below node whose log root lies above it (inLog: node or a
// directory above it, up to the exported one, roots a log), relative to it.
void findOrphans(const fs::FileTree& node, bool inLog, fs::PathBuffer& buf, std::vector<fs::Path>& found) {
  const fs::FilePtr file = node.File();
  inLog = inLog || !index::LogRootOf(file).empty();
  if (file->FileType() == fs::FileTypeFile && !inLog) found.push_back(buf.View().Copy());
  if (const fs::FileTree::Children* children = node.ChildTrees()) {
    for (const auto& [name, child] : *children) {
      buf.Push(name);
      findOrphans(*child, inLog, buf, found);
      buf.Pop();
    }
  }
}

}  // namespace

Result<fs::FileTreePtr> backend::PrepareExport(const Context& ctx, const std::string& tenant,
                                               const fs::FileTreePtr& old, const fs::Path& path,
                                               const fs::FilePtr& root) {
  if (!old) return fs::FileTreePtr();
  TARQO_ASSIGN_OR_RETURN(fs::FileTreePtr copy, old->Clone());
  fs::FileTreePtr at = copy->GetTree(path);
  if (!at) return fs::FileTreePtr();
  const std::string junction = fs::GetJunctionType(root);
  const bool foreign = !junction.empty() && junction != kJunctionType;
  if (foreign) {
    TARQO_RETURN_IF_ERROR(Read(ctx, tenant, copy));
    TARQO_RETURN_IF_ERROR(at->Walk([](const fs::FileTreePtr& n, const fs::Path&) {
      n->SetFile(WithoutCurrentRevision(
          fs::SetFileMetadata(n->File(), fs::MetadataMap{{std::string(index::kLogRootKey), std::any()}}, true),
          std::string()));
      return Error();
    }));
  } else {
    // Files whose log root lies above the exported directory stay in no
    // log of the new piece: their contents are read now and written anew,
    // into a new log.
    std::vector<fs::Path> orphans;
    fs::PathBuffer buf;
    findOrphans(*at, false, buf, orphans);
    if (!orphans.empty()) {
      TARQO_ASSIGN_OR_RETURN(fs::FileTreePtr read, old->Clone());
      TARQO_RETURN_IF_ERROR(Read(ctx, tenant, read));
      fs::FileTreePtr readAt = read->GetTree(path);
      for (const fs::Path& p : orphans) at->GetTree(p)->SetFile(readAt->GetFile(p));
    }
  }
  // Rooting no log, the directory takes the revision of the log around it,
  // not the one it had as a junction.
  if (!foreign && index::LogRootOf(at->File()).empty()) {
    at->SetFile(WithoutCurrentRevision(at->File(), at->File()->ExpectedRevision()));
  }
  // The files below count as new (the direct children must not exist);
  // log roots keep the revision of their log, whose contents stay. A
  // directory below that roots none keeps its files in the log above: the
  // request to root a log of its own it once made must not make it one now.
  if (const fs::FileTree::Children* children = at->ChildTrees()) {
    for (const auto& [name, child] : *children) {
      TARQO_RETURN_IF_ERROR(child->Walk([&](const fs::FileTreePtr& n, const fs::Path& p) {
        if (!n->HasFile()) return Error();
        if (!foreign && n->File()->FileType() == fs::FileTypeDirectory && index::LogRootOf(n->File()).empty() &&
            n->File()->Metadata().HasValue("commit_log_root")) {
          n->SetFile(fs::SetFileMetadata(n->File(), fs::MetadataMap{{"commit_log_root", std::any()}}, true));
        }
        if (!n->File()->ExpectedRevision()) return Error();
        std::optional<std::string> expected = p.empty() ? std::optional<std::string>("") : std::nullopt;
        if (!foreign && !index::LogRootOf(n->File()).empty()) {
          n->SetFile(fs::SetFileRevision(n->File(), std::nullopt, std::move(expected)));
        } else {
          n->SetFile(WithoutCurrentRevision(n->File(), std::move(expected)));
        }
        return Error();
      }));
    }
  }
  return at;
}

}  // namespace tarqo::namespace2::internal::vostrin
