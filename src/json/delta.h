// Deltas: how a document held in a snapshot changed into another, stored
// right behind the snapshot's bytes in the same offset space.
//
// A delta is a 4-byte big-endian position H of its header, the records of
// the new values (snapshot records and type-10 records that list only the
// changed members of an object), then the header: a varint count m, m old
// offsets in ascending order and the m new offsets that replace them. Read
// through a delta, a reference to an old offset reads the record at its new
// offset instead (once: the new offset is not looked up again).
//
// Every read of a delta is bounds-checked; the header tables must lie inside
// the delta, and a type-10 record's base object must lie before it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <unordered_map>

#include "json/reader.h"
#include "json/snapshot.h"
#include "utils/ferrors/result.h"
#include "utils/multi_reader.h"

namespace tarqo::json {

// The value offset of a removed member in a type-10 record.
inline constexpr int64_t kRemovedMember = -10;

// The bytes of an empty delta.
inline constexpr std::string_view kEmptyDelta{"\x00\x00\x00\x04\x00", 5};

// The 64-bit hashes of values, cached per offset for one diff.
class hashCache {
 public:
  explicit hashCache(const contentReader& r);
  Result<uint64_t> Hash(int64_t offset);

 private:
  const contentReader* r_;
  // The bytes of a plain snapshot reader, read without the reader.
  const detail::ByteSpace* bytes_ = nullptr;
  std::optional<detail::Cursor> plain_;
  std::unordered_map<int64_t, uint64_t> cache_;
};
inline hashCache newHashCache(const contentReader& r) { return hashCache(r); }

// The type number of the value at an offset (1, 2, 3 for -1, -2, -3).
Result<int> resolveType(const contentReader& r, int64_t offset);
// Whether two stored values are equal, record types included.
Result<bool> elementEqual(const contentReader& a, int64_t aoff, const contentReader& b, int64_t boff);

struct DeltaBytes {
  BytesReader reader;   // over the delta's bytes
  int64_t length = 0;
  bool empty = true;    // no replacement
};

// Writes one delta against an old side of base length S.
class deltaWriter {
 public:
  deltaWriter(const contentReader& oldR, int64_t S);

  // Compares the old value at oldOffset with the new one at newOffset and
  // writes what changed. Gives the offset that now stands for the value (0
  // when unchanged) and whether the caller has to record it itself.
  Result<std::pair<int64_t, bool>> diffImpl(const contentReader& newR, hashCache& newH, int64_t oldOffset,
                                            int64_t newOffset, bool inlineAllowed);
  // The header over the records written: the finished delta.
  Result<DeltaBytes> Finish();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The delta that, behind the old side's space of length S, makes it read as
// the new side. Both documents are read from offset 0.
Result<DeltaBytes> diff(const contentReader& oldR, int64_t S, const contentReader& newR);

// A stored delta opened behind its snapshot.
class deltaReader {
 public:
  std::shared_ptr<MultiReader> content;   // the snapshot followed by the delta
  std::shared_ptr<MultiReader> snapshot;
  std::shared_ptr<MultiReader> delta;
  int64_t slen = 0;
  int64_t dops = 0;       // m
  int64_t dooffsets = 0;  // absolute offset of the old-offset table
  int64_t dvoffsets = 0;  // absolute offset of the new-offset table

  // Old offset to new offset.
  Result<std::unordered_map<int64_t, int64_t>> Patches() const;
};

Result<std::shared_ptr<deltaReader>> newDeltaReader(std::shared_ptr<MultiReader> snapshot, int64_t S,
                                                    std::shared_ptr<MultiReader> delta);

// Reads a type-10 record; member values are read through `values`, which
// resolves offsets through the replacements.
class deltaObjectReaderImpl final : public objectReader {
 public:
  deltaObjectReaderImpl(std::shared_ptr<const contentReader> values, std::shared_ptr<const detail::ByteSpace> content,
                        std::shared_ptr<snapshotObjectReader> sobj, int64_t n, int64_t changed, int64_t noffsets,
                        int64_t voffsets)
      : values_(std::move(values)),
        content_(std::move(content)),
        sobj_(std::move(sobj)),
        n_(n),
        changed_(changed),
        noffsets_(noffsets),
        voffsets_(voffsets) {}

  Result<std::shared_ptr<const arrayReader>> ReadArray(int64_t o) const override { return values_->ReadArray(o); }
  Result<std::string> ReadBytes(int64_t o) const override { return values_->ReadBytes(o); }
  Result<double> ReadFloat(int64_t o) const override { return values_->ReadFloat(o); }
  Result<std::shared_ptr<const objectReader>> ReadObject(int64_t o) const override { return values_->ReadObject(o); }
  Result<std::string> ReadString(int64_t o) const override { return values_->ReadString(o); }
  Result<int> ReadType(int64_t o) const override { return values_->ReadType(o); }
  Result<int64_t> ReadVarInt(int64_t o) const override { return values_->ReadVarInt(o); }
  Error WriteTo(ByteSink& w, int64_t* written) const override { return values_->WriteTo(w, written); }

  int64_t ObjectLen() const override { return n_; }
  Result<std::vector<std::string>> ObjectNames() const override;
  Result<std::optional<int64_t>> ObjectNameOffset(std::string_view name) const override;
  Result<std::optional<int64_t>> ObjectValueOffset(std::string_view name) const override;
  Result<ObjectOffsets> objectNameOffsetsValueOffsets() const override;
  Result<ObjectOffsets> objectNameValueOffsets() const override;

 private:
  Result<int64_t> objectNameOffset(int64_t i) const;
  Result<int64_t> objectValueOffset(int64_t i) const;
  // The entry of the name, or -1.
  Result<int64_t> objectNameIndex(std::string_view name) const;
  Result<ObjectOffsets> merged(bool withNames) const;

  std::shared_ptr<const contentReader> values_;
  std::shared_ptr<const detail::ByteSpace> content_;
  std::shared_ptr<snapshotObjectReader> sobj_;
  int64_t n_, changed_, noffsets_, voffsets_;
};

// Opens the type-10 record at offset of content (depth: the nesting depth).
Result<std::shared_ptr<deltaObjectReaderImpl>> newDeltaObjectReaderImpl(std::shared_ptr<const contentReader> values,
                                                                         std::shared_ptr<const detail::ByteSpace> content,
                                                                         int64_t offset, int depth);

}  // namespace tarqo::json
