// Resource trees: directories, blobs and JSON documents, each with metadata,
// held inside one JSON object so that a whole tree is one document.
//
// Every resource is an object (its node): "kind" holds the text 2 (blob) or
// 3 (JSON document) and is missing for a directory; "data" holds the blob or
// document; "data:" + name holds a child's node; "meta:" + key holds a
// metadata value. Paths are "/"-separated; one leading "/" is ignored and ""
// names the root.
//
// A `WritableCollections` is the tree in memory; `Prepare` seals it into a
// read-only `Collections` over one binary snapshot. Writes into a
// `Collections` go through the copy-on-write layer (cow.h), which appends
// small records behind the snapshot instead of re-encoding it.
//
// Damaged stored data met by an operation without an error result raises
// CorruptedData ("json: corrupted binary..."); catch it with CatchCorruption.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/delta.h"
#include "json/patch.h"
#include "json/value.h"
#include "utils/ferrors/result.h"
#include "utils/multi_reader.h"
#include "utils/time.h"

namespace tarqo::json {

class deltaPatch;

// Resource kinds (Go's Kind of this package; json::Kind names value kinds).
using ResourceKind = uint32_t;
inline constexpr ResourceKind KindDirectory = 1;
inline constexpr ResourceKind KindBlob = 2;
inline constexpr ResourceKind KindJSON = 3;

// One resource: its path name and its node. It reads the node directly, so
// it sees later changes made through the same writable tree.
class Resource {
 public:
  // The resource of the path segments over its node.
  Resource(std::vector<std::string> segments, Object node);

  // The blob in "data" (absent when "data" holds no blob); a resource of
  // another kind is the fault "json: not a blob".
  json::Blob Blob() const;
  // The "data" member, whatever the kind (absent when missing).
  json::File File() const;
  // The document; a resource of another kind is the fault "json: not a json".
  Json JSON() const;
  ResourceKind Kind() const;
  // The metadata value of key, or absent.
  Json Meta(std::string_view key) const;
  const std::string& Name() const { return name_; }
  // The resource at sub-path below this one (Go's Resource(path)).
  std::optional<json::Resource> ResourceAt(std::string_view subPath) const;
  // The children in ascending byte order of their names; a resource that is
  // not a directory is the fault "json: not a directory".
  std::vector<json::Resource> Resources() const;
  // Visits this resource and, while fn returns true for a directory, its
  // children, depth first.
  void Walk(const std::function<bool(const json::Resource&)>& fn) const;

  const Object& Node() const { return obj_; }
  const std::vector<std::string>& Segments() const { return segs_; }

 private:
  std::vector<std::string> segs_;
  std::string name_;
  Object obj_;
};

// The metadata value of key as text: absent gives ("", false); a String its
// text; anything else is decoded as a JSON string when it is one.
std::pair<std::string, bool> ResourceMetaText(const Resource& r, std::string_view key);

class WritableCollections;

// A read-only tree over a binary snapshot, possibly with a delta or with
// pending copy-on-write changes. Not safe for concurrent use while written.
class Collections {
 public:
  // The kinds of root reader.
  enum class Source { Plain, Delta, Patch };

  // The names of all JSON documents, sorted (Go's Collections()).
  std::vector<std::string> CollectionNames() const;
  // The delta part of the space: the stored delta, or the pending changes
  // serialised as one; a plain snapshot is the fault "not reached".
  std::shared_ptr<MultiReader> DeltaReader() const;
  // The delta that, appended behind this tree's space, makes it read as
  // other. This tree must be a plain snapshot: a delta cannot be stacked on
  // another, so a tree with a stored delta or pending changes is refused.
  Result<DeltaBytes> Diff(const Collections& other) const;
  // The length of the whole offset space.
  int64_t Len() const { return blen_; }
  const std::vector<std::any>& Objects() const { return objects_; }
  // Applies a JSON Patch to the document at path through the layer. False
  // without an error when there is no such resource; an error changes nothing.
  Result<bool> PatchJSON(std::string_view path, const Patch& patch);
  // The space of a plain snapshot; any other is the fault "not reached".
  std::shared_ptr<MultiReader> Reader() const;
  // Removes a resource unless it is a directory with children.
  bool Remove(std::string_view path);
  std::optional<json::Resource> Resource(std::string_view path) const;
  void Walk(const std::function<bool(const json::Resource&)>& fn) const;
  // An independent in-memory copy.
  std::shared_ptr<WritableCollections> Writable() const;
  void WriteBlob(std::string_view path, const Blob& blob);
  void WriteDirectory(std::string_view path);
  void WriteJSON(std::string_view path, const Json& doc);
  // Sets (value present) or removes (absent) a metadata value; false when
  // there is no such resource, or nothing to remove.
  bool WriteMeta(std::string_view path, std::string_view key, const Json& value);
  // The bytes of the space: the snapshot and any delta.
  Error WriteTo(ByteSink& w, int64_t* written = nullptr) const;

  // The root object.
  const Object& Root() const { return root_; }
  Source Kind() const { return source_; }
  int64_t SnapshotLen() const { return slen_; }

  // Made by Prepare, the openers below and the layer.
  Collections(Object root, int64_t slen, int64_t blen, std::vector<std::any> objects, Source source,
              std::shared_ptr<MultiReader> plain, std::shared_ptr<deltaPatch> layer);

 private:
  std::shared_ptr<deltaPatch> newDeltaPatch();
  void takeOver(const std::shared_ptr<Collections>& next);

  Object root_;
  int64_t slen_ = 0;
  int64_t blen_ = 0;
  std::vector<std::any> objects_;
  Source source_ = Source::Plain;
  std::shared_ptr<MultiReader> plain_;   // Plain: the snapshot's space
  std::shared_ptr<deltaPatch> layer_;    // Delta and Patch
};

// A tree in memory.
class WritableCollections {
 public:
  explicit WritableCollections(Object data) : data_(std::move(data)) {}

  // Fails with "not JSON" when path holds no JSON document; a patch error
  // changes nothing. True when the document changed.
  Result<bool> PatchJSON(std::string_view path, const Patch& patch);
  // Stamps missing "timestamp" metadata (nanoseconds since 1970 as text,
  // inherited from the nearest stamped ancestor) and encodes the tree into
  // a new snapshot. The writable tree stays usable and independent.
  std::shared_ptr<Collections> Prepare(Time t);
  bool Remove(std::string_view path);
  std::optional<json::Resource> Resource(std::string_view path) const;
  void WriteBlob(std::string_view path, const Blob& blob);
  // Creates the directory and the missing ones above it; a blob or document
  // at the path becomes a directory that keeps its metadata.
  void WriteDirectory(std::string_view path);
  void WriteJSON(std::string_view path, const Json& doc);
  bool WriteMeta(std::string_view path, std::string_view key, const Json& value);

  const Object& Root() const { return data_; }

 private:
  json::Resource createImpl(std::string_view path);
  void setMetaRecursively(const json::Resource& r, const std::string& key, const Json& value);
  Object data_;
};

// A new empty writable tree.
std::shared_ptr<WritableCollections> NewCollections();

// A tree over a stored plain snapshot.
Result<std::shared_ptr<Collections>> OpenCollections(std::shared_ptr<MultiReader> snapshot,
                                                     std::vector<std::any> objects = {std::any()});
// A tree over a stored snapshot of length S and a delta stored behind it.
// objects holds at least two entries (the second is handed on to later writes).
Result<std::shared_ptr<Collections>> OpenCollectionsWithDelta(std::shared_ptr<MultiReader> snapshot, int64_t S,
                                                              std::shared_ptr<MultiReader> delta,
                                                              std::vector<std::any> objects = {std::any(),
                                                                                               std::any()});

namespace detail {
// The kind of a node: 1 without "kind", 2 or 3 for those texts, else 0.
ResourceKind kindImpl(const Object& node);
// The resource at path below root (whose own name segments are prefix).
std::optional<json::Resource> findImpl(const Object& root, std::vector<std::string> segments, size_t depth);
}  // namespace detail

}  // namespace tarqo::json
