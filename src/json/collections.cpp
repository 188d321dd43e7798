/*
 * Implements resource trees stored inside one JSON object, in a mutable and a sealed form. Lookups
 * in both go through findImpl, which steps from node to node and lets kindImpl decide whether a
 * node may have children. The mutable tree edits its nodes in place through shared object handles;
 * Prepare stamps it and encodes it into a snapshot. A sealed tree sends each write to a
 * copy-on-write layer, receives a new tree from it and copies that tree's state over its own, so a
 * write that fails leaves the old state standing.
 */
#include "json/collections.h"

#include <algorithm>

#include "json/cow.h"
#include "json/internal.h"
#include "json/pointer.h"
#include "json/snapshot.h"
#include "utils/sprintf.h"

namespace tarqo::json {

namespace {

using detail::IsDataMember;
using detail::kDataPrefix;
constexpr std::string_view kMetaPrefix = "meta:";

// The root has no segments and so gets the empty name; {"a", "b"} gives "a/b".
std::string Join(const std::vector<std::string>& segs) {
  std::string out;
  for (size_t i = 0; i < segs.size(); i++) {
    if (i) out += '/';
    out += segs[i];
  }
  return out;
}

std::string DataMember(std::string_view child) { return std::string(kDataPrefix) + std::string(child); }
std::string MetaMember(std::string_view key) { return std::string(kMetaPrefix) + std::string(key); }

// Turns an error result into the corruption fault, for callers whose signature cannot return an
// error. Being noreturn, it lets them use the result right after the check.
[[noreturn]] void CorruptedWith(const Error& e) { Corrupted(Sprintf("json: corrupted binary: %v", e)); }

}  // namespace

namespace detail {

// A missing "kind" is what marks a directory, so turning a file into a directory means removing
// that member, not writing "1". Text that names neither 2 nor 3 gives 0, which callers treat as
// neither a directory nor a file.
ResourceKind kindImpl(const Object& node) {
  File k = node.valueImpl("kind");
  if (!k) return KindDirectory;
  // A kind stored as anything but text, even the number 3, counts as damaged data and raises the
  // fault instead of giving 0.
  if (k.kind() != json::Kind::String) Corrupted("json: corrupted binary");
  Json kj = k.AsJson();
  std::string_view t = kj.Text();
  // A decimal integer read from the start of the text.
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  int64_t v = 0;
  size_t digits = 0;
  // Parsing stops at the first non-digit, so "2x" reads as 2 and "7" as 7, which is then mapped to
  // 0. The limit of 18 digits keeps v below 10^18, which fits in int64_t.
  while (i < t.size() && t[i] >= '0' && t[i] <= '9' && digits < 18) {
    v = v * 10 + (t[i++] - '0');
    digits++;
  }
  if (digits == 0 || neg) return 0;
  if (v == KindBlob || v == KindJSON) return static_cast<ResourceKind>(v);
  return 0;
}

// depth is the number of leading segments that already lead to root, so they are kept for the name
// but not looked up. Looking for "b" below resource "a" passes {"a", "b"} with depth 1 and steps
// through "b" alone. When no segments remain, root itself is the result.
std::optional<json::Resource> findImpl(const Object& root, std::vector<std::string> segments, size_t depth) {
  Object node = root;
  for (size_t d = depth; d < segments.size(); d++) {
    // Tested before each step down, so that nothing is found below a blob, a document or a node of
    // unknown kind.
    if (kindImpl(node) != KindDirectory) return std::nullopt;
    File child = node.valueImpl(DataMember(segments[d]));
    // Covers both a missing child and a member that is not a node.
    if (child.kind() != json::Kind::Object) return std::nullopt;
    node = child.AsObject();
  }
  return json::Resource(std::move(segments), node);
}

}  // namespace detail

// --- Resource ----------------------------------------------------------------------

Resource::Resource(std::vector<std::string> segments, Object node)
    : segs_(std::move(segments)), name_(Join(segs_)), obj_(std::move(node)) {}

json::Blob Resource::Blob() const {
  if (Kind() != KindBlob) Fault("json: not a blob");
  return obj_.valueImpl("data").AsBlob();
}

json::File Resource::File() const { return obj_.valueImpl("data"); }

Json Resource::JSON() const {
  if (Kind() != KindJSON) Fault("json: not a json");
  return obj_.Value("data");
}

ResourceKind Resource::Kind() const { return detail::kindImpl(obj_); }

Json Resource::Meta(std::string_view key) const { return obj_.Value(MetaMember(key)); }

std::optional<json::Resource> Resource::ResourceAt(std::string_view subPath) const {
  std::vector<std::string> segs = segs_;
  // The new segments go behind this resource's own, so the result is named from the root of the
  // tree and not from here.
  for (std::string& s : PathSegments(subPath)) segs.push_back(std::move(s));
  return detail::findImpl(obj_, std::move(segs), segs_.size());
}

std::vector<json::Resource> Resource::Resources() const {
  if (Kind() != KindDirectory) Fault("json: not a directory");
  std::vector<json::Resource> out;
  obj_.ForEach([&](std::string_view name, const json::File& v) {
    // Skips "kind", "data" and metadata members, which live in the same object as the children.
    if (!IsDataMember(name) || v.kind() != json::Kind::Object) return;
    std::vector<std::string> segs = segs_;
    segs.emplace_back(name.substr(kDataPrefix.size()));
    out.emplace_back(std::move(segs), v.AsObject());
  });
  return out;
}

void Resource::Walk(const std::function<bool(const json::Resource&)>& fn) const {
  detail::ReadBudget budget;
  // The visitor runs before the kind is tested, so files are visited too. Its false result prunes
  // this subtree only: the caller's loop gets no result back and goes on with the next sibling.
  if (!fn(*this) || Kind() != KindDirectory) return;
  for (const json::Resource& child : Resources()) child.Walk(fn);
}

std::pair<std::string, bool> ResourceMetaText(const Resource& r, std::string_view key) {
  Json v = r.Meta(key);
  if (!v) return {"", false};
  if (v.IsString()) return {std::string(v.Text()), true};
  return {"", false};
}

// --- Writable trees ------------------------------------------------------------------

std::shared_ptr<WritableCollections> NewCollections() { return std::make_shared<WritableCollections>(NewObject()); }

// Walks to the node at path, making what is missing, and returns a handle through which the caller
// edits the tree. Each node is checked before the step below it, so ancestors are converted to
// directories while the final node keeps its content for the caller to replace.
json::Resource WritableCollections::createImpl(std::string_view path) {
  std::vector<std::string> segs = PathSegments(path);
  Object node = data_;
  for (const std::string& s : segs) {
    // An ancestor that is a file loses all its members, metadata included. With "kind" gone it
    // reads as an empty directory.
    if (detail::kindImpl(node) != KindDirectory) {
      while (node.Len() > 0) node.RemoveIdx(node.Len() - 1);
    }
    std::string member = DataMember(s);
    File child = node.valueImpl(member);
    // A member that is not an object cannot serve as a node and is replaced. The fresh object is
    // linked into its parent before the walk enters it, so later edits land in the tree.
    if (child.kind() != json::Kind::Object) {
      Object fresh = NewObject();
      node.setImpl(member, fresh);
      child = fresh;
    }
    node = child.AsObject();
  }
  return json::Resource(std::move(segs), node);
}

std::optional<json::Resource> WritableCollections::Resource(std::string_view path) const {
  return detail::findImpl(data_, PathSegments(path), 0);
}

namespace {

// Makes the node a file of the given kind. Metadata members are left alone, while children are
// removed because a file has none; left in place, they would reappear once the node became a
// directory again.
void SetData(const Object& node, const char* kind, const File& data) {
  // A second handle to the same node, not a copy of its content: the parameter is const, and the
  // edits must reach the tree.
  Object n = node;
  n.setImpl("kind", String(kind));
  n.setImpl("data", data);
  for (const std::string& name : n.Names()) {
    if (IsDataMember(name)) n.Remove(name);
  }
}

}  // namespace

void WritableCollections::WriteBlob(std::string_view path, const Blob& blob) {
  SetData(createImpl(path).Node(), "2", blob);
}

void WritableCollections::WriteJSON(std::string_view path, const Json& doc) {
  SetData(createImpl(path).Node(), "3", doc);
}

// Like the copy-on-write layer, an existing blob or document at the path
// becomes a directory (its metadata stays), so both kinds of tree agree.
void WritableCollections::WriteDirectory(std::string_view path) {
  // createImpl converts only the ancestors, so the node at the path itself may still be a file
  // here.
  Object node = createImpl(path).Node();
  if (detail::kindImpl(node) != KindDirectory) {
    node.Remove("data");
    node.Remove("kind");
  }
}

bool WritableCollections::WriteMeta(std::string_view path, std::string_view key, const Json& value) {
  auto r = Resource(path);
  if (!r) return false;
  Object node = r->Node();
  if (value) {
    node.setImpl(MetaMember(key), value);
  } else {
    // Removing a key that is not there still ends in true; the result tells whether the resource
    // exists.
    node.Remove(MetaMember(key));
  }
  return true;
}

bool WritableCollections::Remove(std::string_view path) {
  // The path is split once, as every other operation splits it, so that
  // the resource removed is the one the path names.
  std::vector<std::string> segs = PathSegments(path);
  auto r = detail::findImpl(data_, segs, 0);
  if (!r) return false;
  // Only a directory can be refused; a blob or a document is removed at once.
  if (r->Kind() == KindDirectory) {
    bool children = false;
    r->Node().ForEach([&](std::string_view name, const File&) {
      if (IsDataMember(name)) children = true;
    });
    if (children) return false;
  }
  // The root has no parent to be removed from, so the object is exchanged. Resources obtained
  // earlier still hold the old one and do not see later writes.
  if (segs.empty()) {
    data_ = NewObject();
    return true;
  }
  std::string last = segs.back();
  segs.pop_back();
  // The parent needs no check, because the lookup above has just passed through it.
  auto parent = detail::findImpl(data_, std::move(segs), 0);
  Object node = parent->Node();
  node.Remove(DataMember(last));
  return true;
}

Result<bool> WritableCollections::PatchJSON(std::string_view path, const Patch& patch) {
  auto r = Resource(path);
  if (!r || r->Kind() != KindJSON) return Error::New("not JSON");
  bool changed = false;
  // A failing patch returns here, before anything is written, so the stored document stays whole.
  // A patch that replaces 1 by 1 leaves changed false and skips the write.
  TARQO_ASSIGN_OR_RETURN(Json doc, patch.ApplyTo(r->Node().Value("data"), &changed));
  if (changed) WriteJSON(path, doc);
  return changed;
}

// A node that has its own value keeps it and hands it down in place of the value received. If "a"
// carries an older stamp, a new child "a/y" gets that stamp and not the current one.
void WritableCollections::setMetaRecursively(const json::Resource& r, const std::string& key, const Json& value) {
  Json own = r.Meta(key);
  Json pass = value;
  if (own) {
    pass = own;
  } else {
    Object node = r.Node();
    node.setImpl(MetaMember(key), value);
  }
  if (r.Kind() != KindDirectory) return;
  for (const json::Resource& child : r.Resources()) setMetaRecursively(child, key, pass);
}

std::shared_ptr<Collections> WritableCollections::Prepare(Time t) {
  Json stamp = String(std::to_string(t.UnixNano()));
  // The stamps are written into the mutable tree itself, which is why a later Prepare finds and
  // keeps them.
  setMetaRecursively(json::Resource({}, data_), "timestamp", stamp);
  auto tr = translate(data_);
  if (!tr.ok()) CorruptedWith(tr.error());
  auto root = tr->reader->ReadObject(0);
  if (!root.ok()) CorruptedWith(root.error());
  // Both lengths are equal because there is no delta yet. The single empty entry in the object
  // list is what newDeltaPatch hands to the layer on the first write.
  return std::make_shared<Collections>(NewObjectBinary(*root), tr->length, tr->length, std::vector<std::any>{std::any()},
                                       Collections::Source::Plain, tr->reader->Reader(), nullptr);
}

// --- Read-only trees ------------------------------------------------------------------

Collections::Collections(Object root, int64_t slen, int64_t blen, std::vector<std::any> objects, Source source,
                         std::shared_ptr<MultiReader> plain, std::shared_ptr<deltaPatch> layer)
    : root_(std::move(root)),
      slen_(slen),
      blen_(blen),
      objects_(std::move(objects)),
      source_(source),
      plain_(std::move(plain)),
      layer_(std::move(layer)) {}

Result<std::shared_ptr<Collections>> OpenCollections(std::shared_ptr<MultiReader> snapshot,
                                                     std::vector<std::any> objects) {
  auto r = newSnapshotReader(snapshot);
  TARQO_ASSIGN_OR_RETURN(auto root, r->ReadObject(0));
  int64_t n = snapshot->Len();
  // Offsets start at 0, so a space of n bytes ends at offset n - 1; a length of kMaxRecordOffset +
  // 1 is the largest that still fits.
  if (n > kMaxRecordOffset + 1) return ErrOffsetRange();
  return std::make_shared<Collections>(NewObjectBinary(root), n, n, std::move(objects), Collections::Source::Plain,
                                       std::move(snapshot), nullptr);
}

Result<std::shared_ptr<Collections>> OpenCollectionsWithDelta(std::shared_ptr<MultiReader> snapshot, int64_t S,
                                                              std::shared_ptr<MultiReader> delta,
                                                              std::vector<std::any> objects) {
  // The second entry belongs to the delta. A shorter list is tolerated and gives the layer an
  // empty value.
  std::any dependency = objects.size() > 1 ? objects[1] : std::any();
  TARQO_ASSIGN_OR_RETURN(auto layer, deltaPatch::Open(std::move(snapshot), S, std::move(delta), dependency));
  TARQO_ASSIGN_OR_RETURN(auto root, layer->RootReader());
  return std::make_shared<Collections>(NewObjectBinary(root), S, layer->Len(), std::move(objects),
                                       Collections::Source::Delta, nullptr, layer);
}

std::optional<json::Resource> Collections::Resource(std::string_view path) const {
  return detail::findImpl(root_, PathSegments(path), 0);
}

void Collections::Walk(const std::function<bool(const json::Resource&)>& fn) const {
  json::Resource({}, root_).Walk(fn);
}

std::vector<std::string> Collections::CollectionNames() const {
  std::vector<std::string> names;
  Walk([&](const json::Resource& r) {
    if (r.Kind() == KindJSON) names.push_back(r.Name());
    return true;
  });
  // The walk order differs from the order of full names: "a/b" is visited with directory "a",
  // ahead of its sibling "a-b", yet '-' sorts before '/'.
  std::sort(names.begin(), names.end());
  return names;
}

std::shared_ptr<WritableCollections> Collections::Writable() const {
  return std::make_shared<WritableCollections>(root_.Clone(true));
}

std::shared_ptr<MultiReader> Collections::Reader() const {
  if (source_ != Source::Plain) Fault("not reached");
  return plain_;
}

std::shared_ptr<MultiReader> Collections::DeltaReader() const {
  if (source_ == Source::Plain) Fault("not reached");
  // The stored bytes can be reused only while the layer is unmodified; after a write they no
  // longer describe the tree, and the delta is serialised anew.
  if (!layer_->Modified() && layer_->StoredDelta()) return layer_->StoredDelta();
  auto d = layer_->serialize();
  if (!d.ok()) CorruptedWith(d.error());
  return NewMultiReaderFromBytesReader(d->reader);
}

Result<DeltaBytes> Collections::Diff(const Collections& other) const {
  if (source_ != Source::Plain) {
    return Error::New("json: diff of a collection with a delta or pending changes: store it as a new snapshot first");
  }
  auto oldR = newSnapshotReader(plain_);
  // The other tree may be layered, since it is merely read; it is then compared through its layer,
  // which covers snapshot and changes together.
  if (other.source_ == Source::Plain) {
    auto newR = newSnapshotReader(other.plain_);
    return diff(*oldR, Len(), *newR);
  }
  return diff(*oldR, Len(), *other.layer_);
}

Error Collections::WriteTo(ByteSink& w, int64_t* written) const {
  if (source_ == Source::Plain) return newSnapshotReader(plain_)->WriteTo(w, written);
  if (!layer_->Modified() && layer_->StoredDelta()) {
    int64_t n = 0, m = 0;
    // If the snapshot part fails, the delta is not attempted and written reports the snapshot
    // bytes alone. Otherwise it reports the sum of both parts, even when the second one fails.
    if (Error e = newSnapshotReader(layer_->Snapshot())->WriteTo(w, &n)) {
      if (written) *written = n;
      return e;
    }
    Error e = newSnapshotReader(layer_->StoredDelta())->WriteTo(w, &m);
    if (written) *written = n + m;
    return e;
  }
  return layer_->WriteTo(w, written);
}

// Does not store the layer it opens. It reaches this tree through takeOver after a successful
// write, so a failed first write leaves the tree a plain snapshot.
std::shared_ptr<deltaPatch> Collections::newDeltaPatch() {
  if (layer_) return layer_;
  auto layer = deltaPatch::Open(plain_, slen_, nullptr, objects_.empty() ? std::any() : objects_[0]);
  if (!layer.ok()) CorruptedWith(layer.error());
  return *layer;
}

// Copies every member, so that those who share this object see the new state. The members describe
// one space together: a root from one tree with the lengths or layer of another would be
// inconsistent.
void Collections::takeOver(const std::shared_ptr<Collections>& next) {
  root_ = next->root_;
  slen_ = next->slen_;
  blen_ = next->blen_;
  objects_ = next->objects_;
  source_ = next->source_;
  plain_ = next->plain_;
  layer_ = next->layer_;
}

void Collections::WriteBlob(std::string_view path, const Blob& blob) {
  auto r = newDeltaPatch()->WriteBlob(path, blob);
  if (!r.ok()) CorruptedWith(r.error());
  takeOver(*r);
}

void Collections::WriteJSON(std::string_view path, const Json& doc) {
  auto r = newDeltaPatch()->WriteJSON(path, doc);
  if (!r.ok()) CorruptedWith(r.error());
  takeOver(*r);
}

void Collections::WriteDirectory(std::string_view path) {
  auto r = newDeltaPatch()->WriteDirectory(path);
  if (!r.ok()) CorruptedWith(r.error());
  takeOver(*r);
}

Result<bool> Collections::PatchJSON(std::string_view path, const Patch& patch) {
  bool found = false;
  auto r = newDeltaPatch()->PatchJSON(path, patch, &found);
  if (!r.ok()) return r.error();
  // A null tree without an error means there is nothing to take over; found alone tells the caller
  // whether the resource exists.
  if (*r) takeOver(*r);
  return found;
}

bool Collections::Remove(std::string_view path) {
  bool removed = false;
  auto r = newDeltaPatch()->Remove(path, &removed);
  if (!r.ok()) CorruptedWith(r.error());
  if (*r) takeOver(*r);
  return removed;
}

bool Collections::WriteMeta(std::string_view path, std::string_view key, const Json& value) {
  auto r = newDeltaPatch()->WriteMeta(path, key, value);
  if (!r.ok()) CorruptedWith(r.error());
  // A null tree means the layer applied nothing, as when removing an absent key, and this is
  // reported as false.
  if (!*r) return false;
  takeOver(*r);
  return true;
}

}  // namespace tarqo::json
