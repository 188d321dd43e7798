// Reader interfaces over stored content, and the read-only views behind
// `Object` and `Array` that use them.
//
// The binary snapshot encoding implements these interfaces; a view decodes
// nothing until a value is asked for, and caches nothing. Every offset is a
// signed 64-bit position in the stored content; a value offset may also be
// an inline code: -1 null, -2 false, -3 true.
//
// Views have no error results: a reader error met by a view is damaged data
// and raises CorruptedData ("json: corrupted binary: ..."), to be caught at
// the boundary of the operation that read it (CatchCorruption).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/record_type.h"
#include "json/value.h"
#include "json/write.h"
#include "utils/ferrors/result.h"

namespace tarqo::json {

class arrayReader;
class objectReader;

class contentReader {
 public:
  virtual ~contentReader() = default;
  virtual Result<std::shared_ptr<const arrayReader>> ReadArray(int64_t offset) const = 0;
  virtual Result<std::string> ReadBytes(int64_t offset) const = 0;
  virtual Result<double> ReadFloat(int64_t offset) const = 0;
  virtual Result<std::shared_ptr<const objectReader>> ReadObject(int64_t offset) const = 0;
  virtual Result<std::string> ReadString(int64_t offset) const = 0;
  // The same text viewed in place where the reader can (else held in tmp),
  // so a caller that copies it anyway copies it once.
  virtual Result<std::string_view> ReadStringView(int64_t offset, std::string& tmp) const;
  virtual Result<int> ReadType(int64_t offset) const = 0;
  virtual Result<int64_t> ReadVarInt(int64_t offset) const = 0;
  // Writes the whole content; the count written goes to *written.
  virtual Error WriteTo(ByteSink& w, int64_t* written) const = 0;
};

class arrayReader : public contentReader {
 public:
  virtual Result<int64_t> ArrayLen() const = 0;
  virtual Result<int64_t> ArrayValueOffset(int64_t index) const = 0;
  // Calls fn with the value offsets of n elements from index from on until
  // it returns false.
  virtual Error ForEachElement(int64_t from, int64_t n, const std::function<bool(int64_t)>& fn) const;
};

// Member names with their value offsets (and name offsets), in stored order.
struct ObjectOffsets {
  std::vector<std::string> names;
  std::vector<int64_t> nameOffsets;  // filled by objectNameOffsetsValueOffsets only
  std::vector<int64_t> valueOffsets;
};

class objectReader : public contentReader {
 public:
  virtual int64_t ObjectLen() const = 0;
  virtual Result<std::vector<std::string>> ObjectNames() const = 0;
  // The offset of the member's name record / value; nullopt when absent.
  virtual Result<std::optional<int64_t>> ObjectNameOffset(std::string_view name) const = 0;
  virtual Result<std::optional<int64_t>> ObjectValueOffset(std::string_view name) const = 0;
  virtual Result<ObjectOffsets> objectNameOffsetsValueOffsets() const = 0;
  virtual Result<ObjectOffsets> objectNameValueOffsets() const = 0;
  // Calls fn with each member's name and value offset in stored order until
  // it returns false; the name lives until fn returns.
  virtual Error ForEachMember(const std::function<bool(std::string_view, int64_t)>& fn) const;
};

// The stored item at a value offset. Damaged data raises CorruptedData.
File newFile(const contentReader& r, int64_t offset);
// Writes the JSON text of the stored item at a value offset.
void writeFileImpl(const contentReader& r, int64_t offset, detail::TextOut& out);

namespace detail {
// Records may be shared (deltas refer to equal old values), so a few
// hostile bytes can stand for a tree of exponential size. A full read (a
// copy, a text, a diff, a walk) runs inside a ReadBudget and counts the
// members of every container it opens against an allowance proportional to
// the bytes it reads from. Scopes nest: the outermost one counts.
class ReadBudget {
 public:
  ReadBudget();
  ~ReadBudget();
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;

 private:
  bool outer_;
};
// Members counted per byte of the largest space read, and in any case.
inline constexpr int64_t kVisitsPerByte = 256;
inline constexpr int64_t kVisitsFloor = int64_t(1) << 20;
// Counts a container of n members read from a space of len bytes:
// "json: shared values expand too far" once the allowance of the open
// scope is spent; nothing outside a scope.
Error ChargeVisits(int64_t n, int64_t len);
}  // namespace detail

// Views.
Array NewArrayBinary(std::shared_ptr<const arrayReader> content, int64_t offset = 0, int64_t len = -1);
Object NewObjectBinary(std::shared_ptr<const objectReader> content);

}  // namespace tarqo::json
