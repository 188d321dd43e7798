/*
 * Keeps a tree of file records in one JSON document of a commit log, where a node has its record
 * under "file" and its children under "trees". Reading walks down from the root, handing each
 * node's revision text to children without their own, and goes on in another index where a
 * junction's configuration has one. Writing runs inside the commit log's write: the change tree is
 * checked against and merged into a copy of the document, node by node, and a null document is
 * returned when nothing changed. LogRoots, gathered before a write, let it notice that a node is
 * no longer what the plan was made for.
 */
#include "storage/namespace2/internal/index/index.h"

#include <cerrno>
#include <cstdlib>

#include "json/compare.h"
#include "storage/namespace2/fs/filter.h"
#include "storage/namespace2/internal/commitlog/json_metadata.h"
#include "utils/ferrors/ferrors.h"
#include "utils/mapstruct/mapstruct.h"
#include "utils/sprintf.h"

namespace tarqo::namespace2::internal::index {

namespace {

// A revision text or none. Files of one write share the write's own text
// through one pointer, so that setting it after the append shows in all.
using RevPtr = std::shared_ptr<const std::string>;

RevPtr Rev(std::string s) { return std::make_shared<const std::string>(std::move(s)); }
std::optional<std::string> Opt(const RevPtr& r) { return r ? std::optional<std::string>(*r) : std::nullopt; }

Error Corrupt(const fs::Path& path, std::string_view what) {
  return Errorf("corrupt index document at %q: %s", path.String(), what);
}

// A JSON number holding a decimal integer.
std::optional<int64_t> Integer(const json::Json& v) {
  // Anything but a plain integer is refused: in "1.5" or "1e3" the conversion stops at the point
  // or the letter, and the rest of the text gives it away.
  if (!v.IsFloat()) return std::nullopt;
  std::string text(v.Text());
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtoll sets errno only on failure, so an earlier value would pass for an overflow.
  errno = 0;
  long long n = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(n);
}

// The tag of a node's own (see kLogTagKey): none for collections files,
// whose tag is their log's and serves their texts at reads only.
std::string FileTag(fs::FileType type, const fs::FileMetadata& meta) {
  if (type == fs::FileTypeCollections) return std::string();
  return meta.GetString(kLogTagKey).value_or("");
}

// Returns the pointer it was given when the text stays the same, so that nodes go on sharing it.
// With tag "5", "10.3" becomes "10.5"; with tag "3", "10.5" is left alone.
RevPtr Retagged(const RevPtr& revision, const std::string& tag) {
  if (!revision || tag.empty()) return revision;
  std::string text = icl::RetagRevision(*revision, tag);
  return text == *revision ? revision : Rev(std::move(text));
}

// Where a namespace's document keeps its counter of revision tags.
constexpr std::string_view kTagsKey = "tags";

// A document's root as an object of its own to change.
Result<json::Object> Copy(const json::Json& doc) {
  if (doc.IsNull()) return json::NewObject();
  // Copies one level only. Binary values further down get an object of their own in
  // getOrCreateKey, as the merge reaches them, so untouched subtrees are not copied.
  if (json::Object o = doc.AsObject()) return o.Clone(false);
  return Corrupt(fs::Path(), "the document is not an object");
}

// What an index and the files it gives out have in common. Files hold it by shared pointer, so
// their contents and history can still be asked for when the index itself is gone.
struct shared {
  std::shared_ptr<icl::CommitLog> document;
  icl::Backends backends;
  std::shared_ptr<fs::NamespaceReadonlyProvider> nsProvider;
};

// Turns stored JSON into the backend's configuration value only when asked. A null backend stands
// for a junction type without one and makes Retrieve fail with the type's name; reading a tree
// meets that error too, as readTree retrieves the configuration of each junction it keeps.
class jsonContents : public fs::FileContents {
 public:
  jsonContents(std::shared_ptr<icl::StorageBackend> backend, std::string name, json::Json contents)
      : backend_(std::move(backend)), backendName_(std::move(name)), contents_(std::move(contents)) {}
  Result<std::any> Retrieve(const Context& ctx) const override {
    if (!backend_) return Errorf("unknown file system type %s", backendName_);
    return backend_->UnmarshalConfig(ctx, contents_);
  }

 private:
  std::shared_ptr<icl::StorageBackend> backend_;
  std::string backendName_;
  json::Json contents_;
};

// The history stored with a file: "c" is the index sequence of its last change, "p" that of the
// change before. With c 9 and p 4, PreviousFile opens the namespace at index revision 4 and reads
// the same path there.
class fileHistory : public fs::FileHistory {
 public:
  fileHistory(std::shared_ptr<fs::NamespaceReadonlyProvider> p, json::Object doc, fs::Path path)
      : nsProvider_(std::move(p)), doc_(std::move(doc)), path_(std::move(path)) {}
  int64_t LastChangeIndexRevision() const override { return Integer(doc_.Value("c")).value_or(0); }
  std::optional<int64_t> PreviousChangeIndexRevision() const override { return Integer(doc_.Value("p")); }
  Result<fs::FilePtr> PreviousFile(const Context& ctx) const override {
    std::optional<int64_t> p = PreviousChangeIndexRevision();
    // A file changed once has no "p"; it has no previous file, which is not an error.
    if (!p || !nsProvider_) return fs::FilePtr();
    TARQO_ASSIGN_OR_RETURN(auto reader, nsProvider_->OpenReadonly(ctx, fs::IndexRevisionPointer{*p, std::nullopt}));
    // Reads just this one node; for the root, everything below it is filtered out.
    fs::TreeFilterPtr filter =
        path_.empty() ? fs::FilterOutChildren() : fs::FilterToPathsWithOptions({path_}, false, false);
    fs::TreeResult r = reader->Read(ctx, filter);
    if (r.error) return r.error;
    if (!r.tree) return fs::FilePtr();
    fs::FileTreePtr node = r.tree->GetTree(path_);
    if (!node) return fs::FilePtr();
    return node->File();
  }

 private:
  std::shared_ptr<fs::NamespaceReadonlyProvider> nsProvider_;
  json::Object doc_;
  fs::Path path_;
};

// A file of the index document, read or merged.
class jsonFile : public fs::File {
 public:
  std::shared_ptr<const shared> index;
  std::shared_ptr<const fs::FileContents> contents;
  // The text a later write of this file has to match, inherited text included.
  RevPtr expectedRevision;
  // The root's text, taken from the index's sequence or a junction. Both walks give it to the root
  // only and pass null for children.
  RevPtr defaultRevision;
  // The node's own text. Null means that it takes its text from above, so that a change there
  // moves it too.
  RevPtr currentRevision;
  fs::FileType fileType = fs::FileTypeDirectory;
  json::Object doc;
  // Unset is a state of its own: it neither starts a history nor removes one.
  std::optional<bool> trackHistory;
  // Filled only for files with a history, whose reads need it.
  fs::Path path;
  fs::FileMetadata metadata;
  // Read files: the node as read.
  json::Object node;

  std::shared_ptr<const fs::FileContents> Contents() const override {
    // A merged file has its contents at hand; a read one makes them from its record on demand.
    if (contents) return contents;
    if (!doc) return nullptr;
    json::Json stored = doc.Value("contents");
    if (!stored) return nullptr;
    std::string junction = metadata.GetString("junction").value_or("");
    // Stored contents count only with a junction type, since the type chooses the backend that can
    // read them.
    if (junction.empty()) return nullptr;
    auto it = index->backends.find(junction);
    return std::make_shared<jsonContents>(it == index->backends.end() ? nullptr : it->second, junction, stored);
  }
  Result<std::optional<std::string>> CurrentRevision(const Context&) const override {
    // A child that inherits its text gives none here; ExpectedRevision has the inherited one.
    if (currentRevision) return Opt(currentRevision);
    return Opt(defaultRevision);
  }
  std::optional<std::string> ExpectedRevision() const override { return Opt(expectedRevision); }
  fs::FileType FileType() const override { return fileType; }
  std::shared_ptr<const fs::FileHistory> History() const override {
    if (!doc) return nullptr;
    json::Object h = doc.Value("h5y").AsObject();
    if (!h) return nullptr;
    return std::make_shared<fileHistory>(index->nsProvider, h, path);
  }
  fs::FileMetadata Metadata() const override { return metadata; }
};

using JsonFilePtr = std::shared_ptr<jsonFile>;

// The file of a record (absent for a node without "file"); refuses records
// the writer never produces.
Result<JsonFilePtr> newJsonFile(const std::shared_ptr<const shared>& index, const json::Json& record,
                                RevPtr defaultRevision, const fs::Path& path) {
  auto f = std::make_shared<jsonFile>();
  f->index = index;
  f->defaultRevision = std::move(defaultRevision);
  // A node without a record is a plain directory: the defaults of jsonFile stand.
  if (!record) return f;
  json::Object obj = record.AsObject();
  if (!obj) return Corrupt(path, "a file record is not an object");
  f->doc = obj;
  // mergeFiles records the type of everything but directories, so a record without one is a
  // directory.
  if (json::Json t = obj.Value("type")) {
    if (!t.IsFloat()) return Corrupt(path, "\"type\" is not a number");
    f->fileType = static_cast<fs::FileType>(Integer(t).value_or(0));
  }
  if (json::Json r = obj.Value("revision")) {
    if (!r.IsString()) return Corrupt(path, "\"revision\" is not a text");
    f->currentRevision = Rev(std::string(r.Text()));
  }
  if (json::Json m = obj.Value("meta")) {
    json::Object mo = m.AsObject();
    if (!mo) return Corrupt(path, "\"meta\" is not an object");
    f->metadata = fs::NewFileMetadata(fs::FileMetadata(), icl::NewJsonMetadata(mo));
  }
  if (json::Json h = obj.Value("h5y")) {
    json::Object ho = h.AsObject();
    // "c" must be there and "p" may be missing. Checked here, so that fileHistory need not report
    // a damaged number later.
    if (!ho || !Integer(ho.Value("c")) || (ho.Value("p") && !Integer(ho.Value("p")))) {
      return Corrupt(path, "\"h5y\" does not hold integers");
    }
    f->path = path.Copy();
  }
  return f;
}

// The node's expected revision: none for collections; else its own, else
// the default (root), else the inherited one.
void SetExpected(jsonFile& f, const RevPtr& inherited) {
  // Collections get no text here; mergeNode accepts any non-empty expectation for an existing one.
  if (f.fileType == fs::FileTypeCollections) return;
  f.expectedRevision = f.currentRevision ? f.currentRevision : f.defaultRevision ? f.defaultRevision : inherited;
  // The tag goes on last, whichever text was chosen: a child without a text of its own, tagged "5"
  // below a directory at "10", expects "10.5", and its own children inherit that.
  f.expectedRevision = Retagged(f.expectedRevision, FileTag(f.fileType, f.metadata));
}

// A linked index counts paths from its own root, while the filter was made for the outer tree. The
// prefix bridges the two: for a junction at a/b, the linked node x is put to the filter as a/b/x.
class treeFilterWithPathPrefix : public fs::TreeFilter {
 public:
  treeFilterWithPathPrefix(fs::Path prefix, fs::TreeFilterPtr filter)
      : prefix_(std::move(prefix)), filter_(std::move(filter)) {}
  Result<Decision> Filter(const fs::Path& path, const fs::FileAccessor& node) const override {
    TARQO_ASSIGN_OR_RETURN(Decision d, filter_->Filter(prefix_.Join(path), node));
    // The filter for the next level sees linked paths as well, so it needs the same prefix.
    if (d.next) d.next = std::make_shared<treeFilterWithPathPrefix>(prefix_, std::move(d.next));
    return d;
  }
  fs::Filtered Finalize(const fs::Path& path, fs::FileTreePtr node, Error err) const override {
    return filter_->Finalize(prefix_.Join(path), std::move(node), std::move(err));
  }

 private:
  fs::Path prefix_;
  fs::TreeFilterPtr filter_;
};

// The outcome for one node. Neither tree nor error means that the node is to go, either deleted or
// left empty; the caller takes it out of the document. Only changed tells whether the document now
// differs, so callers carry it upwards.
struct mergeResult {
  fs::FileTreePtr tree;
  bool changed = false;
  Error err;
  bool linked = false;  // the node's children went to its junction's own index
};

// Makes obj[key] an in-memory object of its own (copying one level of a
// shared value) and gives it.
Result<json::Object> getOrCreateKey(json::Object& obj, std::string_view key, const fs::Path& path) {
  json::Json present = obj.Value(key);
  json::Object v = present.AsObject();
  if (present && !v) return Corrupt(path, Sprintf("%q is not an object", key));
  if (!v) {
    v = json::NewObject();
    obj.Set(key, v);
  } else if (v.IsBinary()) {
    // The copy is put back under its key, or later changes through the returned object would never
    // reach the document.
    v = v.Clone(false);
    obj.Set(key, v);
  }
  return v;
}

// Tells whether there was anything to remove, which callers add to their changed flag. They write
// it as the left operand of ||, because on the right it would not run once changed is true.
// valueImpl finds members that are not JSON.
bool RemoveKey(json::Object& obj, std::string_view key) {
  if (!obj.Value(key) && !obj.valueImpl(key)) return false;
  obj.Remove(key);
  return true;
}

// Gives a merged file the tag: its own texts and those it hands down carry it.
Error setTag(jsonFile& f, const std::string& tag) {
  json::Object record = f.doc ? f.doc : json::NewObject();
  // Metadata, revision and record change together: with tag "c", an own text "4" becomes "4.c" in
  // the file and in its record alike. A file that inherits its text gets the tag in its metadata
  // only, and Retagged applies it to the text.
  TARQO_ASSIGN_OR_RETURN(json::Object meta, getOrCreateKey(record, "meta", fs::Path()));
  meta.Set(kLogTagKey, json::String(tag));
  f.metadata = fs::NewFileMetadata(fs::FileMetadata(), icl::NewJsonMetadata(meta));
  if (f.currentRevision) {
    f.currentRevision = Rev(icl::RetagRevision(*f.currentRevision, tag));
    record.Set("revision", json::String(*f.currentRevision));
  }
  f.doc = record;
  return Error();
}

// Whether a log root's text goes over to its own log only now: it had none,
// or one its log never gave (inherited while the log was empty, or kept by a
// junction declared there), which the log's sequences, starting again at 0,
// would come back to. A log root's own texts only move forward.
bool ownLogBegins(const jsonFile& old, const jsonFile& merged) {
  if (merged.fileType != fs::FileTypeDirectory || !merged.metadata.GetString(kLogRootKey) || !merged.currentRevision) {
    return false;
  }
  if (!old.currentRevision) return true;
  if (*old.currentRevision == *merged.currentRevision) return false;
  Result<int64_t> before = icl::RevisionToSeq(*old.currentRevision), after = icl::RevisionToSeq(*merged.currentRevision);
  // Sequences decide, not tags: going from "10" (36) to "0" means that the new log begins here,
  // while "10" to "11" is the same log moving on. A text that does not parse counts as a
  // beginning.
  return !before.ok() || !after.ok() || *after <= *before;
}

// The node of a file read from an index (null for other files).
json::Object NodeOf(const fs::FilePtr& file) {
  const auto* f = dynamic_cast<const jsonFile*>(file.get());
  return f ? f->node : json::Object();
}

// Whether the node of the document still agrees with what the write read
// (see LogRoots); old is the node's file, current its current revision.
bool LogRootsHold(const LogRoots* read, const json::Object& node, const fs::FilePtr& old, const fs::FilePtr& change,
                  bool root, const RevPtr& current) {
  // Without an entry for this node, or with one marked unknown, there is nothing to compare.
  if (!read || !read->known) return true;
  const bool present = node.Len() > 0;
  // A missing node compares as one without a log root, so a node made or removed since the read
  // shows here if it roots a log.
  if ((present ? LogRootOf(old) : std::string()) != read->log) return false;
  if (!root && (present ? fs::GetJunctionType(old) : std::string()) != read->junction) return false;
  // What the write planned for it was for the type it read.
  if (!root && present && change->FileType() != fs::FileTypeDelete &&
      old->FileType() != (read->present ? read->type : change->FileType())) {
    // A node found by the read must still have its type; one made since then must have the type
    // the change writes.
    return false;
  }
  // A junction below carries over files read at the pinned revision, so the log root must not have
  // moved at all since.
  if (read->pinned && (!current || *current != *read->pinned)) return false;
  // A sealed node is compared whole, children included, because declaring a junction decides about
  // all that lies below it.
  if (read->sealed && (present != read->present || (present && !json::Equal(read->node, node)))) return false;
  // A log the write roots here: entries made below the node meanwhile would
  // point at it.
  const std::string mine = LogRootOf(change);
  return root || mine.empty() || mine == read->log || present == read->present;
}

// holder: the entry of the nearest log root above, whose revision a junction
// declared below it pins (the files it carries over are read there).
std::shared_ptr<LogRoots> readLogRoots(const fs::FileTree& change, const fs::FileTree* index, bool root,
                                       LogRoots* holder) {
  auto r = std::make_shared<LogRoots>();
  // An empty node of a stored document counts as absent, as the update sees it.
  const json::Object stored = index ? NodeOf(index->File()) : json::Object();
  // Files that come from elsewhere have no stored node; for them, being in the tree is enough to
  // count as present.
  r->present = index != nullptr && (!stored || stored.Len() > 0);
  const fs::FilePtr indexFile = index ? index->File() : nullptr;
  if (index) {
    r->log = LogRootOf(indexFile);
    r->junction = fs::GetJunctionType(indexFile);
    r->type = indexFile->FileType();
  }
  if (!r->log.empty() && indexFile->FileType() == fs::FileTypeDirectory) {
    r->revision = indexFile->ExpectedRevision();
    // From here down this entry is the nearest log root; one found deeper takes its place for its
    // own subtree only.
    holder = r.get();
  }
  const fs::FilePtr file = change.File();
  if (!root && file->FileType() == fs::FileTypeDirectory && file->Metadata().HasValue("junction")) {
    // The walk ends at a junction declaration. Nothing below gets an entry, so Child gives null
    // there and the merge compares nothing more; the sealed node covers the subtree instead.
    r->sealed = true;
    if (index) r->node = NodeOf(indexFile);
    // The files carried over belong to the log root above, which is therefore held to the revision
    // read. A node that roots a log itself needs no such pin.
    if (index && r->log.empty() && holder) holder->pinned = holder->revision;
    return r;
  }
  if (const fs::FileTree::Children* children = change.ChildTrees()) {
    for (const auto& [name, child] : *children) {
      fs::FileTreePtr indexChild = index ? index->Child(name) : nullptr;
      r->children.emplace(name, readLogRoots(*child, indexChild.get(), false, holder));
    }
  }
  return r;
}

class fileIndex : public FileIndex, public std::enable_shared_from_this<fileIndex> {
 public:
  explicit fileIndex(std::shared_ptr<const shared> s) : s_(std::move(s)) {}

  fs::TreeResult Read(const Context& ctx, const fs::TreeFilterPtr& filter,
                      const std::optional<std::string>& revision) override {
    auto read = s_->document->Read(ctx);
    if (!read.ok()) return fs::TreeResult{nullptr, -1, read.error()};
    // An index read for a junction takes the junction's text in place of its own sequence, so that
    // its files inherit the text of the outer tree.
    RevPtr indexRevision = Rev(revision ? *revision : icl::SeqToRevision(read->seq));
    // An empty log reads as a bare root directory, not as an error; without a text from outside
    // its revision is the empty one, for sequence -1.
    if (read->doc.IsNull()) return fs::TreeResult{RootOnly(indexRevision), read->seq, Error()};
    json::Object root = read->doc.AsObject();
    if (!root) return fs::TreeResult{nullptr, -1, Corrupt(fs::Path(), "the document is not an object")};
    fs::PathBuffer buf;
    fs::Filtered f = readTree(ctx, root, buf, filter, nullptr, indexRevision);
    if (f.error) return fs::TreeResult{nullptr, -1, f.error};
    return fs::TreeResult{f.tree, read->seq, Error()};
  }

  fs::TreeResult Write(const Context& ctx, const fs::FileTreePtr& changes, const std::optional<std::string>& revision,
                       const std::optional<std::string>& current, const LogRoots* read,
                       icl::RevisionTags* tags) override {
    // Absent changes are merged as an empty tree, which still checks the root.
    fs::FileTreePtr change = changes ? changes : fs::NewFileTree();
    fs::FileTreePtr result;
    // The log can call this again after losing a race. Each call therefore starts from a fresh
    // copy and its own texts, and result ends up holding the tree of the last call.
    icl::SeqResult w = s_->document->Write(ctx, [&](const json::Json& doc, int64_t seq) -> Result<json::Json> {
      json::Object copy;
      TARQO_ASSIGN_OR_RETURN(copy, Copy(doc));
      // The root's texts as read (checked) and after the write: for the
      // index of a junction the junction's, else the index's sequences.
      const RevPtr after = Rev(revision ? *revision : icl::SeqToRevision(seq + 1));
      // For an index on its own log read at sequence 9, before is "9" and after is "a". With a
      // junction's text but no current one, both are that text.
      const RevPtr before = current ? Rev(*current) : revision ? after : Rev(icl::SeqToRevision(seq));
      std::optional<icl::RevisionTags> counter;
      icl::RevisionTags* given = tags;
      // Only the outermost write makes a counter; the writes of linked indexes receive it through
      // tags, so that one write never gives the same tag in two indexes.
      if (!given) {
        counter = icl::RevisionTags::Read(copy.Value(kTagsKey), seq + 1, doc.IsNull());
        if (!counter) return Corrupt(fs::Path(), "\"tags\" is not a counter");
        given = &*counter;
      }
      fs::PathBuffer buf;
      // The root is checked against the text before the write, passed as its default, and takes
      // the one after it during the merge.
      mergeResult m = mergeWriteTree(ctx, copy, change, buf, before, after, before, false, seq + 1, read, given);
      if (m.err) return m.err;
      result = m.tree;
      if (!result) {
        // The root deleted: what it held goes, its own record stays (the
        // log it roots, its tag).
        result = RootOnly(after);
        m.changed = RemoveKey(copy, "trees") || m.changed;
        // A delete returns as unchanged, so mergeWriteTree has left this key in place.
        if (m.changed) copy.Remove("gone");
      }
      // The tree just built says sequence + 1, an entry that will not exist: read at 9, its files
      // would claim "a". The merge is done again on a fresh copy with the text before on both
      // sides. Texts handed in by a junction are left as they are.
      if (!m.changed) {
        // Nothing appended: the files read at the revision read.
        if (!revision) {
          TARQO_ASSIGN_OR_RETURN(json::Object again, Copy(doc));
          // A counter marked as belonging to a first write asks for no tags, so this second merge
          // adds none to the tree.
          icl::RevisionTags none = *icl::RevisionTags::Read(json::Json(), seq, true);
          fs::PathBuffer b;
          mergeResult same =
              mergeWriteTree(ctx, again, change, b, before, before, before, false, seq + 1, read, &none);
          if (same.err) return same.err;
          result = same.tree ? same.tree : RootOnly(before);
        }
        // A null document tells the log to append nothing.
        return json::Json();
      }
      // Stored only if a tag was taken, and only by the write that made the counter; a linked
      // index leaves a counter it was handed to the outer write.
      if (counter && counter->Taken()) copy.Set(kTagsKey, counter->ToJson());
      return json::Json(copy);
    });
    if (w.error) return fs::TreeResult{nullptr, w.seq, w.error};
    return fs::TreeResult{result, w.seq, Error()};
  }

 private:
  // A root without a record. Its text is set directly, since there is no document to take it from.
  fs::FileTreePtr RootOnly(const RevPtr& revision) const {
    auto f = std::make_shared<jsonFile>();
    f->index = s_;
    f->currentRevision = revision;
    f->expectedRevision = revision;
    return fs::SingleFileTree(f);
  }

  struct linkedIndex {
    std::shared_ptr<FileIndex> index;  // null: none
    // Kept beside the index because a write there can move the position inside this value;
    // mergeNode turns the same value into JSON again afterwards.
    std::any config;                   // the value the index writes move
  };

  // The index of a junction file whose configuration keeps one.
  Result<linkedIndex> getLinkedIndex(const Context& ctx, const fs::FilePtr& file) const {
    if (fs::GetJunctionType(file).empty()) return linkedIndex{};
    auto contents = file->Contents();
    if (!contents) return linkedIndex{};
    TARQO_ASSIGN_OR_RETURN(std::any config, contents->Retrieve(ctx));
    auto jc = icl::AsJunctionConfig(config);
    // A foreign configuration gives a null pointer above, and the cast of null is null, so it
    // counts as having no index.
    auto* getter = dynamic_cast<LinkedIndexGetter*>(jc.get());
    if (!getter) return linkedIndex{};
    TARQO_ASSIGN_OR_RETURN(auto idx, getter->GetIndex(ctx, s_->document->Registry(), s_->document->Tenant(),
                                                      s_->nsProvider, s_->backends));
    return linkedIndex{std::move(idx), std::move(config)};
  }

  // Once a node is kept, its outcome goes through the filter's Finalize, with an error as well,
  // which lets the filter change either. Without a filter an error drops the tree.
  fs::Filtered Done(const fs::TreeFilterPtr& filter, const fs::PathBuffer& buf, fs::FileTreePtr tree, Error err) {
    if (filter) return filter->Finalize(buf.View(), std::move(tree), std::move(err));
    return fs::Filtered{err ? nullptr : std::move(tree), std::move(err)};
  }

  fs::Filtered readTree(const Context& ctx, const json::Object& node, fs::PathBuffer& buf,
                        const fs::TreeFilterPtr& filter, const RevPtr& inherited, const RevPtr& defaultRevision) {
    fs::Path path = buf.View();
    auto made = newJsonFile(s_, node.Value("file"), defaultRevision, path);
    if (!made.ok()) return fs::Filtered{nullptr, made.error()};
    JsonFilePtr file = *made;
    // Settled before the children are read, as they inherit this text.
    SetExpected(*file, inherited);
    file->node = node;
    fs::FileTreePtr tree = fs::SingleFileTree(file);

    fs::TreeFilterPtr childFilter = filter;
    // The root is not put to the filter; it is kept, and the same filter applies to its children.
    if (filter && !path.empty()) {
      auto d = filter->Filter(path, *tree);
      if (!d.ok()) return fs::Filtered{nullptr, d.error()};
      // A dropped node is no error: the parent sees no tree and leaves the name out.
      if (!d->keep) return fs::Filtered{};
      childFilter = d->next;
    }

    auto linked = getLinkedIndex(ctx, file);
    if (!linked.ok()) return Done(filter, buf, nullptr, linked.error());
    if (linked->index) {
      fs::TreeFilterPtr sub = childFilter ? NewTreeFilterWithPathPrefix(path.Copy(), childFilter) : nullptr;
      // The junction's text becomes the root text of the linked index, so files there without
      // their own inherit it as if they were stored here.
      fs::TreeResult r = linked->index->Read(ctx, sub, Opt(file->expectedRevision));
      if (r.error) return Done(filter, buf, nullptr, r.error);
      fs::FileTreePtr sub_tree = r.tree ? r.tree : fs::NewFileTree();
      // The linked tree comes with a root file of its own; the junction's record takes its place.
      sub_tree->SetFile(file);
      return Done(filter, buf, sub_tree, Error());
    }

    json::Json treesValue = node.Value("trees");
    if (treesValue) {
      json::Object trees = treesValue.AsObject();
      if (!trees) return Done(filter, buf, tree, Corrupt(path, "\"trees\" is not an object"));
      std::vector<std::string> names = trees.Names();
      // Under a filter leaves go first: filters may count on seeing them before subtrees.
      for (int pass = childFilter ? 0 : 1; pass < 2; pass++) {
        for (const std::string& name : names) {
          json::Object child = trees.Value(name).AsObject();
          if (!child) return Done(filter, buf, tree, Corrupt(path.Append(name), "a node is not an object"));
          if (childFilter) {
            // Pass 0 takes the children without "trees" and pass 1 the rest. Without a filter
            // there is just the second pass, which takes them all.
            const bool leaf = !child.Value("trees");
            if ((pass == 0) != leaf) continue;
          }
          buf.Push(name);
          // The text handed down has this node's tag on it already. The default is null, as it
          // belongs to the root alone.
          fs::Filtered r = readTree(ctx, child, buf, childFilter, file->expectedRevision, nullptr);
          buf.Pop();
          if (r.error) {
            // The name has been taken off the path by now, so the filter is asked about this node,
            // with the children read so far.
            if (filter) return filter->Finalize(buf.View(), tree, r.error);
            return fs::Filtered{nullptr, r.error};
          }
          if (r.tree) tree->SetChild(name, r.tree);
        }
      }
    }
    return Done(filter, buf, tree, Error());
  }

  // Merges the old record and the change file.
  Result<JsonFilePtr> mergeFiles(const Context& ctx, const JsonFilePtr& old, const fs::FilePtr& change) {
    std::vector<fs::FilePtr> layers;  // oldest first
    // A change of type starts from the change alone: metadata, contents and revision of the old
    // file go. Only its stored history is carried over further down.
    if (old->FileType() == change->FileType()) layers.push_back(old);
    layers.push_back(change);
    auto merged = std::make_shared<jsonFile>();
    merged->index = s_;
    merged->fileType = change->FileType();
    merged->defaultRevision = old->defaultRevision;
    merged->path = old->path;
    json::Object record = json::NewObject();

    // Newest first: the change's contents win, and the old ones stay when it brings none.
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
      auto c = (*it)->Contents();
      if (!c) continue;
      merged->contents = c;
      std::string junction = fs::GetJunctionType(*it);
      if (!junction.empty()) {
        TARQO_ASSIGN_OR_RETURN(std::any config, c->Retrieve(ctx));
        auto b = s_->backends.find(junction);
        if (b == s_->backends.end()) return Errorf("unknown junction type %s", junction);
        // Checked on every merge, for contents kept from the old file too, before they go into the
        // record.
        TARQO_RETURN_IF_ERROR(b->second->ValidateConfig(config));
        TARQO_ASSIGN_OR_RETURN(json::Json j, icl::ConfigToJson(config));
        record.Set("contents", j);
      }
      break;
    }

    if (merged->fileType != fs::FileTypeCollections) {
      for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
        // The member is read directly because CurrentRevision falls back to the root's default.
        // That text would then be recorded as the root's own and would no longer move with the
        // index.
        if (auto* jf = dynamic_cast<const jsonFile*>(it->get())) {
          if (jf->currentRevision) {
            merged->currentRevision = jf->currentRevision;
            break;
          }
          continue;
        }
        TARQO_ASSIGN_OR_RETURN(std::optional<std::string> cur, (*it)->CurrentRevision(ctx));
        if (cur) {
          merged->currentRevision = Rev(*cur);
          break;
        }
      }
    }

    fs::MetadataMap meta;
    for (const fs::FilePtr& layer : layers) {
      fs::MetadataMap m;
      fs::MapTarget target(&m);
      TARQO_RETURN_IF_ERROR(layer->Metadata().Unmarshal(target));
      for (auto& [k, v] : m) {
        if (k == kLogTagKey && layer != old) continue;  // the index's own
        // An instruction for the write and not metadata: it is taken out here and may come as a
        // plain or a JSON boolean. The stored history itself remembers that tracking is on.
        if (k == "track_history") {
          if (const bool* b = std::any_cast<bool>(&v)) merged->trackHistory = *b;
          else if (const json::Json* j = std::any_cast<json::Json>(&v); j && j->IsBool()) {
            merged->trackHistory = j->BoolValue();
          }
          continue;
        }
        // Merged key by key, later layers over earlier ones, so a change that names one key leaves
        // the others standing.
        meta.insert_or_assign(k, std::move(v));
      }
    }
    // Applies to this write only; mergeTrees reads it from the change itself.
    meta.erase("replace_contents");

    if (merged->fileType != fs::FileTypeDirectory) record.Set("type", json::Float(int64_t(merged->fileType)));
    if (merged->currentRevision) record.Set("revision", json::String(*merged->currentRevision));
    std::vector<std::pair<std::string, json::File>> members;
    for (const auto& [k, v] : meta) {
      // An empty or null value has already replaced the older one above and is now left out, which
      // is how a change removes a key.
      if (!v.has_value()) continue;
      auto j = mapstruct::ToDocument(v);
      if (!j.ok()) return Error::New("cannot build JSON");
      if (j->IsNull()) continue;
      members.emplace_back(k, *j);
    }
    if (!members.empty()) record.Set("meta", json::NewObject(std::move(members)));
    if (old->doc) {
      if (json::Json h = old->doc.Value("h5y")) {
        record.Set("h5y", h);
        // A file with a history goes on being tracked until a change sets track_history to false.
        if (!merged->trackHistory) merged->trackHistory = true;
      }
    }
    // With nothing to record the file has no document, and its node gets no "file" member.
    if (record.Len() > 0) merged->doc = record;
    if (json::Object m = record.Value("meta").AsObject()) {
      merged->metadata = fs::NewFileMetadata(fs::FileMetadata(), icl::NewJsonMetadata(m));
    }
    return merged;
  }

  // read: what the write read of the log roots at this node, or null; tags:
  // the counter of the whole write.
  mergeResult mergeWriteTree(const Context& ctx, json::Object& node, const fs::FileTreePtr& change,
                             fs::PathBuffer& buf, const RevPtr& parentCurrent, const RevPtr& parentNew,
                             const RevPtr& defaultRevision, bool replace, int64_t newSeq, const LogRoots* read,
                             icl::RevisionTags* tags) {
    mergeResult m =
        mergeNode(ctx, node, change, buf, parentCurrent, parentNew, defaultRevision, replace, newSeq, read, tags);
    // What documents of before remember removed is of no use: it goes with
    // the change of its node.
    if (!m.err && m.changed) node.Remove("gone");
    return m;
  }

  // Handles one node in a fixed order: check the expected revision and the log roots, merge the
  // file, tag it if its origin changed, settle its new text and history, then go on to the
  // children, here or in a linked index. The checks must come first, as a delete returns right
  // after them.
  mergeResult mergeNode(const Context& ctx, json::Object& node, const fs::FileTreePtr& change, fs::PathBuffer& buf,
                        const RevPtr& parentCurrent, const RevPtr& parentNew, const RevPtr& defaultRevision,
                        bool replace, int64_t newSeq, const LogRoots* read, icl::RevisionTags* tags) {
    fs::Path path = buf.View();
    fs::FilePtr changeFile = change->File();
    auto oldMade = newJsonFile(s_, node.Value("file"), defaultRevision, path);
    if (!oldMade.ok()) return mergeResult{nullptr, false, oldMade.error()};
    JsonFilePtr old = *oldMade;
    // Noted now, because the node gains members below and would no longer look new.
    const bool present = node.Len() > 0;

    RevPtr current;
    std::optional<std::string> expected = changeFile->ExpectedRevision();
    if (node.Len() > 0) {
      if (old->fileType == fs::FileTypeCollections) {
        // Collections have no text here to compare with. Any non-empty expectation is turned into
        // the one current is given; an empty one stays and is compared as it is.
        current = Rev(std::string(kAnyRevision));
        if (expected && !expected->empty()) expected = std::string(kAnyRevision);
      } else {
        // The same order of choice as in SetExpected, with the parent's text from before the
        // write, so that a text handed out by a read is the one found here.
        current = old->currentRevision ? old->currentRevision : defaultRevision ? defaultRevision : parentCurrent;
        current = Retagged(current, FileTag(old->fileType, old->metadata));
      }
    } else {
      // A missing node has the empty text; a root without a document still has its default.
      current = defaultRevision ? defaultRevision : Rev("");
    }
    if (!fs::MatchRevisions(expected, Opt(current)) ||
        !LogRootsHold(read, node, old, changeFile, path.empty(), current)) {
      // The conflict carries the text found in place of the one expected, and the change's
      // children with it, for the caller to report.
      auto conflict = fs::SingleFileTree(fs::SetFileRevision(changeFile, std::nullopt, Opt(current)));
      conflict->SetChildMap(change->ChildMap());
      return mergeResult{nullptr, false, fs::NewWriteConflictError(conflict)};
    }
    // Neither tree nor error: mergeTrees takes the node out, and Write handles a deleted root.
    if (changeFile->FileType() == fs::FileTypeDelete) return mergeResult{};

    auto mergedMade = mergeFiles(ctx, old, changeFile);
    if (!mergedMade.ok()) return mergeResult{nullptr, false, mergedMade.error()};
    JsonFilePtr merged = *mergedMade;
    // The root was checked at the revision before the write, and takes the one after it.
    if (path.empty()) merged->defaultRevision = parentNew;
    // Recorded with another origin than the node had: a tag of its own,
    // unless the text it takes from above is new already (see icl::RevisionTags).
    const bool renewed = present ? old->fileType != merged->fileType || LogRootOf(old) != LogRootOf(merged) ||
                                       fs::GetJunctionType(old) != fs::GetJunctionType(merged) ||
                                       ownLogBegins(*old, *merged)
                                 : !path.empty();
    // Only such a node may do without a tag, as its text can already be new through a tag from
    // above. The root, collections and files with their own text do not inherit.
    const bool inherits = !path.empty() && !merged->currentRevision && merged->fileType != fs::FileTypeCollections;
    if (renewed && tags->Needs(inherits, Opt(parentCurrent), Opt(parentNew))) {
      // If a directory turns into a file while its parent goes from "3" to "4", the inherited "4"
      // would not show it. With tag "c" the file reads "4.c" from now on.
      if (Error err = setTag(*merged, tags->Take())) return mergeResult{nullptr, false, err};
    }
    RevPtr newRev;
    if (merged->fileType != fs::FileTypeCollections) {
      // The choice of SetExpected again, now with the parent's text after the write.
      newRev = merged->currentRevision ? merged->currentRevision
               : merged->defaultRevision ? merged->defaultRevision
                                         : parentNew;
      newRev = Retagged(newRev, FileTag(merged->fileType, merged->metadata));
    }
    merged->expectedRevision = newRev;

    json::Object record = merged->doc ? merged->doc : json::NewObject();
    if (merged->fileType == fs::FileTypeFile && current && newRev && merged->trackHistory != false) {
      // A new history entry is made only when the text moves: with an old "c" of 4 and a write at
      // 9, the record gets c 9 and p 4. An unset flag compares as neither true nor false, so it
      // falls through without an entry.
      if (merged->trackHistory == true && *newRev != *current) {
        std::vector<std::pair<std::string, json::File>> h{{"c", json::Float(newSeq)}};
        if (old->doc) {
          if (json::Object oh = old->doc.Value("h5y").AsObject()) {
            if (json::Json c = oh.Value("c")) h.emplace_back("p", c);
          }
        }
        record.Set("h5y", json::NewObject(std::move(h)));
      }
    } else {
      record.Remove("h5y");
    }
    if (record.Len() > 0) {
      merged->doc = record;
      if (record.Value("h5y")) merged->path = path.Copy();
    } else {
      merged->doc = json::Object();
    }

    bool changed = false;
    json::Json oldRecord = node.Value("file");
    if (merged->doc) {
      // Compared by value, so writing the same record again does not count as a change and may
      // lead to no append.
      changed = !oldRecord || !json::Equal(oldRecord, merged->doc);
      node.Set("file", merged->doc);
    } else if (oldRecord) {
      node.Remove("file");
      changed = true;
    }
    // Only directories have children here.
    if (merged->fileType != fs::FileTypeDirectory) changed = RemoveKey(node, "trees") || changed;

    if (!path.empty()) {
      auto linked = getLinkedIndex(ctx, merged);
      if (!linked.ok()) return mergeResult{nullptr, false, linked.error()};
      if (linked->index) {
        // Nothing to write below the junction: its index is left alone, and the change itself
        // serves as the result.
        if (!change->HasChildren()) return mergeResult{change, changed, Error()};
        // The junction's own file is recorded in this document, so the linked index gets a plain
        // directory as root, with the children only.
        auto sub = fs::SingleFileTree(fs::NewDirectory());
        sub->SetChildMap(change->ChildMap());
        // The junction's own log root was checked here; its subtree's are the
        // linked index's.
        LogRoots below;
        below.known = false;
        if (read) below.children = read->children;
        // The text after the write and the one before it become the root texts of the linked
        // index; its children are checked and labelled as if they were part of this document.
        fs::TreeResult r = linked->index->Write(ctx, sub, Opt(newRev), Opt(current), read ? &below : nullptr, tags);
        if (r.error) return mergeResult{nullptr, false, r.error};
        // The linked write may have moved the configuration's position.
        auto j = icl::ConfigToJson(linked->config);
        if (!j.ok()) return mergeResult{nullptr, false, j.error()};
        auto fileRecordMade = getOrCreateKey(node, "file", path);
        if (!fileRecordMade.ok()) return mergeResult{nullptr, false, fileRecordMade.error()};
        json::Object fileRecord = *fileRecordMade;
        if (j->IsNull() || !*j) {
          changed = RemoveKey(fileRecord, "contents") || changed;
        } else if (!json::Equal(fileRecord.Value("contents"), *j)) {
          fileRecord.Set("contents", *j);
          changed = true;
        }
        // The children live in the linked index, so any left in this document go.
        changed = RemoveKey(node, "trees") || changed;
        return mergeResult{r.tree, changed, Error(), true};
      }
    }

    const std::string newJunction = fs::GetJunctionType(merged);
    const std::string changeJunction = fs::GetJunctionType(changeFile);
    const std::string oldJunction = fs::GetJunctionType(old);
    // As the write's pieces decided: a change of the junction's type
    // without configuration keeps the junction's (the merged file has it),
    // and its children.
    const bool keeps = !changeJunction.empty() && oldJunction == changeJunction && old->Contents() &&
                       !changeFile->Contents();
    if (!changeJunction.empty() && !keeps) {
      auto changeContents = changeFile->Contents();
      auto oldContents = old->Contents();
      if (oldJunction == changeJunction && changeContents && oldContents) {
        auto newer = changeContents->Retrieve(ctx);
        if (!newer.ok()) return mergeResult{nullptr, false, newer.error()};
        auto older = oldContents->Retrieve(ctx);
        if (!older.ok()) return mergeResult{nullptr, false, older.error()};
        auto b = s_->backends.find(changeJunction);
        if (b == s_->backends.end()) {
          return mergeResult{nullptr, false, Errorf("unknown junction type %s", changeJunction)};
        }
        // A negative answer means that the contents have to move, so the children recorded under
        // the older configuration go. Otherwise they stay, and the node counts as changed either
        // way unless there was nothing to remove.
        if (b->second->CompareConfigs(*newer, *older) < 0) {
          changed = RemoveKey(node, "trees") || changed;
        } else {
          changed = true;
        }
      } else {
        // A new junction, another type, or one side without a configuration: the children recorded
        // so far do not belong to it.
        changed = RemoveKey(node, "trees") || changed;
      }
    } else if (!oldJunction.empty() && newJunction.empty()) {
      // The node has stopped being a junction, and what was recorded below belonged to the
      // junction.
      changed = RemoveKey(node, "trees") || changed;
    }

    // Children get this node's texts from before and after the write, tags included, as their
    // parent's.
    mergeResult m = mergeTrees(ctx, node, merged, change, buf, current, newRev, replace, newSeq, read, tags);
    m.changed = m.changed || changed;
    return m;
  }

  mergeResult mergeTrees(const Context& ctx, json::Object& node, const JsonFilePtr& merged,
                         const fs::FileTreePtr& change, fs::PathBuffer& buf, const RevPtr& parentCurrent,
                         const RevPtr& parentNew, bool replace, int64_t newSeq, const LogRoots* read,
                         icl::RevisionTags* tags) {
    fs::FileTreePtr result = fs::SingleFileTree(merged);
    if (merged->fileType != fs::FileTypeDirectory) return mergeResult{result, false, Error()};
    // Contents keep a directory without children only when recorded (a
    // dissolved junction's configuration is not); the root stays whatever
    // it holds.
    const bool hasContents = (merged->doc && merged->doc.Value("contents")) || buf.View().empty();
    // Once set, it holds for the whole subtree, as it is passed on to each child.
    replace = replace || change->File()->Metadata().GetBool("replace_contents").value_or(false);
    // getOrCreateKey adds an empty "trees" where there was none. Remembering the state before lets
    // the end of this method tell a real removal from taking that object out again.
    const bool hadTrees = static_cast<bool>(node.Value("trees"));
    auto treesMade = getOrCreateKey(node, "trees", buf.View());
    if (!treesMade.ok()) return mergeResult{nullptr, false, treesMade.error()};
    json::Object trees = *treesMade;
    bool changed = false;
    fs::FileTreePtr conflicts;
    if (const fs::FileTree::Children* children = change->ChildTrees()) {
      for (const auto& [name, child] : *children) {
        const bool had = static_cast<bool>(trees.Value(name));
        buf.Push(name);
        auto childMade = getOrCreateKey(trees, name, buf.View());
        if (!childMade.ok()) return mergeResult{nullptr, false, childMade.error()};
        json::Object childNode = *childMade;
        mergeResult r = mergeWriteTree(ctx, childNode, child, buf, parentCurrent, parentNew, nullptr, replace, newSeq,
                                       read ? read->Child(name) : nullptr, tags);
        buf.Pop();
        if (r.err) {
          // Conflicts are collected, so that one error names all conflicting files below this
          // node; any other error ends the merge at once.
          fs::FileTreePtr ct = fs::ConflictingFiles(r.err);
          if (!ct) return r;
          if (!conflicts) conflicts = fs::SingleFileTree(change->File());
          conflicts->SetChild(name, ct);
          if (!had) trees.Remove(name);
          continue;
        }
        if (!r.tree) {
          // Deleted or left empty, below a junction too; a node this write
          // made for nothing is dropped without counting.
          trees.Remove(name);
          changed = changed || had;
          continue;
        }
        changed = changed || r.changed;
        result->SetChild(name, r.tree);
      }
    }
    if (replace) {
      // Whatever the change does not name goes.
      for (const std::string& name : trees.Names()) {
        if (!change->Child(name)) {
          trees.Remove(name);
          changed = true;
        }
      }
    }
    Error err = conflicts ? fs::NewWriteConflictError(conflicts) : Error();
    if (trees.Len() > 0) return mergeResult{result, changed, err};
    node.Remove("trees");
    // A directory left empty vanishes unless contents are recorded or it is the root. Deleting the
    // only file of a/b thus removes b, and then a if it held nothing else.
    return mergeResult{hasContents ? result : nullptr, changed || hadTrees, err};
  }

  std::shared_ptr<const shared> s_;
};

}  // namespace

fs::TreeFilterPtr NewTreeFilterWithPathPrefix(fs::Path prefix, fs::TreeFilterPtr filter) {
  return std::make_shared<treeFilterWithPathPrefix>(std::move(prefix), std::move(filter));
}

std::shared_ptr<FileIndex> NewFileIndex(std::shared_ptr<icl::CommitLog> document, icl::Backends backends,
                                        std::shared_ptr<fs::NamespaceReadonlyProvider> nsProvider) {
  auto s = std::make_shared<shared>();
  s->document = std::move(document);
  s->backends = std::move(backends);
  s->nsProvider = std::move(nsProvider);
  return std::make_shared<fileIndex>(std::move(s));
}

std::string LogRootOf(const fs::FilePtr& file) {
  if (!file) return std::string();
  const fs::FileType type = file->FileType();
  // The key counts on directories and collections only; in the metadata of other files it is
  // ignored.
  if (type != fs::FileTypeDirectory && type != fs::FileTypeCollections) return std::string();
  return file->Metadata().GetString(kLogRootKey).value_or("");
}

const LogRoots* LogRoots::Child(std::string_view name) const {
  auto it = children.find(name);
  // Null for a name without an entry, which makes the merge skip the log root checks there.
  return it == children.end() ? nullptr : it->second.get();
}

std::shared_ptr<const LogRoots> ReadLogRoots(const fs::FileTreePtr& changes, const fs::FileTreePtr& index) {
  if (!changes) return std::make_shared<const LogRoots>();
  // A null index is allowed: each node of the change is then noted as absent, and the write
  // conflicts where a log root has appeared since.
  return readLogRoots(*changes, index.get(), true, nullptr);
}

}  // namespace tarqo::namespace2::internal::index
