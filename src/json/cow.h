// The copy-on-write patch layer: a snapshot made writable without copying.
//
// A change re-encodes only the container it touches, appends the new record
// to a scratch area behind the snapshot (in the same offset space) and
// registers a replacement from the container's old offset to the new record.
// Reads through the layer resolve every offset through the replacements (once:
// a replacement's target is not looked up again), so the document seen
// through the layer is the changed one while the snapshot's bytes stay as
// they were. `serialize` turns the replacements into a delta against the
// snapshot.
//
// A layer takes no locks: one task at a time while anyone writes.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "json/delta.h"
#include "json/patch.h"
#include "json/reader.h"
#include "json/snapshot.h"
#include "utils/multi_reader.h"

namespace tarqo::json {

class Collections;

class deltaPatch final : public contentReader, public std::enable_shared_from_this<deltaPatch> {
 public:
  // A layer over a snapshot of length S, with a stored delta behind it or
  // none. dependency: the owner handle handed on to the collections it makes.
  static Result<std::shared_ptr<deltaPatch>> Open(std::shared_ptr<MultiReader> snapshot, int64_t S,
                                                  std::shared_ptr<MultiReader> delta, std::any dependency);

  // Reads at the resolved offset.
  Result<std::shared_ptr<const arrayReader>> ReadArray(int64_t offset) const override;
  Result<std::string> ReadBytes(int64_t offset) const override;
  Result<double> ReadFloat(int64_t offset) const override;
  Result<std::shared_ptr<const objectReader>> ReadObject(int64_t offset) const override;
  Result<std::string> ReadString(int64_t offset) const override;
  Result<int> ReadType(int64_t offset) const override;
  Result<int64_t> ReadVarInt(int64_t offset) const override;
  // The snapshot's bytes, then those of serialize.
  Error WriteTo(ByteSink& w, int64_t* written) const override;

  // The delta that turns the snapshot into the document seen through the layer.
  Result<DeltaBytes> serialize() const;

  // The offset that stands for offset: its replacement, or itself.
  int64_t offset(int64_t o) const {
    // Records written behind the last key, the scratch area among them, are never replaced.
    if (o > maxKey_) return o;
    auto it = patches_.find(o);
    return it == patches_.end() ? o : it->second;
  }
  const std::unordered_map<int64_t, int64_t>& Patches() const { return patches_; }
  // The bytes of the whole space as they are now.
  const detail::ByteSpace& Bytes() const { return *space_; }
  int64_t SnapshotLen() const { return slen_; }
  // Snapshot plus scratch area.
  int64_t Len() const { return slen_ + scratchLen_; }
  const std::shared_ptr<MultiReader>& Snapshot() const { return snapshot_; }
  // The stored delta the layer was opened with (null when none).
  const std::shared_ptr<MultiReader>& StoredDelta() const { return delta_; }
  // Whether anything was written through the layer.
  bool Modified() const { return modified_; }
  const std::any& Dependency() const { return dependency_; }

  // The root object's reader (offset 0).
  Result<std::shared_ptr<const objectReader>> RootReader() const { return openObject(0, 1); }

  // Readers at a nesting depth.
  Result<std::shared_ptr<const arrayReader>> openArray(int64_t offset, int depth) const;
  Result<std::shared_ptr<const objectReader>> openObject(int64_t offset, int depth) const;

  // Applies operations ("add", "create", "replace", "remove") in order. On an
  // error the layer is as it was before the call.
  Error apply(std::vector<Op> ops);

  // Resource-tree writes; each gives the collection's new state.
  Result<std::shared_ptr<Collections>> WriteBlob(std::string_view path, const Blob& blob);
  Result<std::shared_ptr<Collections>> WriteJSON(std::string_view path, const Json& doc);
  // found: whether the resource was there; an error leaves the layer as it was.
  // The pointers are rewritten to the resource's place in a copy of the
  // patch: the caller's patch is left as given (it is const and may be
  // shared), and no caller reads the rewritten pointers back.
  Result<std::shared_ptr<Collections>> PatchJSON(std::string_view path, const Patch& patch, bool* found);
  Result<std::shared_ptr<Collections>> WriteDirectory(std::string_view path);
  Result<std::shared_ptr<Collections>> Remove(std::string_view path, bool* removed);
  // Null when nothing was applied.
  Result<std::shared_ptr<Collections>> WriteMeta(std::string_view path, std::string_view key, const Json& value);

  // Stamps the "timestamp" metadata where it is missing and hands out a new collection record.
  Result<std::shared_ptr<Collections>> collections();

 private:
  deltaPatch() = default;

  struct Node {
    std::string pointer;
    std::vector<std::string> segments;
    int64_t offset = 0;
    File value;
  };
  Result<Node> search(const std::vector<std::string>& segments) const;
  Result<std::pair<File, int64_t>> traverse(const File& node, const std::string& segment) const;
  Error collect(int64_t offset, std::unordered_set<int64_t>& set, int depth) const;
  Result<int64_t> applyOp(const Node& node, const Op& op, const std::vector<std::string>& rel);
  Error applyOne(Op op);
  Object rootView() const;
  struct Checked {
    Object obj;
    std::vector<std::string> members;
  };
  std::optional<Checked> check(std::string_view path) const;
  Result<std::vector<std::string>> create(std::string_view path);
  void setMetaRecursively(const std::vector<std::string>& members, const Object& obj, const std::string& key,
                          const std::string& text, std::vector<Op>& out) const;
  Result<std::shared_ptr<Collections>> writeData(std::string_view path, const char* kind, const File& data);
  void appendScratch(std::string_view bytes);
  void rebuildSpace();

  std::shared_ptr<MultiReader> snapshot_;
  int64_t slen_ = 0;
  std::shared_ptr<MultiReader> delta_;  // the stored delta, or null
  std::vector<ByteView> base_;          // the snapshot's pieces
  std::vector<ByteView> scratch_;       // the stored delta (or an empty one), then appended records
  // The chunk that new records are appended to. Appends stay within its
  // capacity, so bytes that readers already hold never move.
  std::shared_ptr<std::string> tail_;
  int64_t scratchLen_ = 0;
  int64_t storedEnd_ = 0;               // where the stored delta ends in the space
  std::shared_ptr<const detail::ByteSpace> space_;
  std::unordered_map<int64_t, int64_t> patches_;
  // The encoding cache and buffer of one change, kept for their memory.
  encodingCache opCache_;
  std::string opBuf_;
  // No replacement is keyed above this offset (it only grows).
  int64_t maxKey_ = -1;
  std::any dependency_;
  bool modified_ = false;
};

namespace detail {

// Readers over records resolved through the layer: tables come from the
// record, every value read goes through the layer.
class deltaPatchArrayReader final : public arrayReader {
 public:
  deltaPatchArrayReader(std::shared_ptr<const deltaPatch> layer, std::shared_ptr<const arrayReader> impl, int depth)
      : layer_(std::move(layer)), impl_(std::move(impl)), depth_(depth) {}

  Result<std::shared_ptr<const arrayReader>> ReadArray(int64_t o) const override {
    return layer_->openArray(o, depth_ + 1);
  }
  Result<std::string> ReadBytes(int64_t o) const override { return layer_->ReadBytes(o); }
  Result<double> ReadFloat(int64_t o) const override { return layer_->ReadFloat(o); }
  Result<std::shared_ptr<const objectReader>> ReadObject(int64_t o) const override {
    return layer_->openObject(o, depth_ + 1);
  }
  Result<std::string> ReadString(int64_t o) const override { return layer_->ReadString(o); }
  Result<int> ReadType(int64_t o) const override { return layer_->ReadType(o); }
  Result<int64_t> ReadVarInt(int64_t o) const override { return layer_->ReadVarInt(o); }
  Error WriteTo(ByteSink& w, int64_t* written) const override { return layer_->WriteTo(w, written); }
  const deltaPatch* Layer() const { return layer_.get(); }
  const arrayReader* Impl() const { return impl_.get(); }
  Result<int64_t> ArrayLen() const override { return impl_->ArrayLen(); }
  Result<int64_t> ArrayValueOffset(int64_t i) const override { return impl_->ArrayValueOffset(i); }

 private:
  std::shared_ptr<const deltaPatch> layer_;
  std::shared_ptr<const arrayReader> impl_;
  int depth_;
};

class deltaPatchObjectReader final : public objectReader {
 public:
  deltaPatchObjectReader(std::shared_ptr<const deltaPatch> layer, std::shared_ptr<const objectReader> impl, int depth)
      : layer_(std::move(layer)), impl_(std::move(impl)), depth_(depth) {}

  Result<std::shared_ptr<const arrayReader>> ReadArray(int64_t o) const override {
    return layer_->openArray(o, depth_ + 1);
  }
  Result<std::string> ReadBytes(int64_t o) const override { return layer_->ReadBytes(o); }
  Result<double> ReadFloat(int64_t o) const override { return layer_->ReadFloat(o); }
  Result<std::shared_ptr<const objectReader>> ReadObject(int64_t o) const override {
    return layer_->openObject(o, depth_ + 1);
  }
  Result<std::string> ReadString(int64_t o) const override { return layer_->ReadString(o); }
  Result<int> ReadType(int64_t o) const override { return layer_->ReadType(o); }
  Result<int64_t> ReadVarInt(int64_t o) const override { return layer_->ReadVarInt(o); }
  Error WriteTo(ByteSink& w, int64_t* written) const override { return layer_->WriteTo(w, written); }

  const deltaPatch* Layer() const { return layer_.get(); }
  const objectReader* Impl() const { return impl_.get(); }
  int64_t ObjectLen() const override { return impl_->ObjectLen(); }
  Result<std::vector<std::string>> ObjectNames() const override { return impl_->ObjectNames(); }
  Result<std::optional<int64_t>> ObjectNameOffset(std::string_view n) const override {
    return impl_->ObjectNameOffset(n);
  }
  Result<std::optional<int64_t>> ObjectValueOffset(std::string_view n) const override {
    return impl_->ObjectValueOffset(n);
  }
  Result<ObjectOffsets> objectNameOffsetsValueOffsets() const override {
    return impl_->objectNameOffsetsValueOffsets();
  }
  Result<ObjectOffsets> objectNameValueOffsets() const override { return impl_->objectNameValueOffsets(); }

 private:
  std::shared_ptr<const deltaPatch> layer_;
  std::shared_ptr<const objectReader> impl_;
  int depth_;
};

}  // namespace detail

}  // namespace tarqo::json
