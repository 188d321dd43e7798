/*
 * Builds document values from stored content. newFile is the entry: it settles the inline codes,
 * then reads the record's type and makes the matching value. Scalars, texts and blobs are read at
 * once, whereas arrays and objects become heap nodes that hold a shared reader for later access.
 * The reader classes return their errors, while newFile raises them through Must or Corrupted.
 */
#include "json/reader.h"

#include <charconv>
#include <cstdlib>
#include <new>

#include "json/internal.h"
#include "json/number.h"

namespace tarqo::json {

using detail::Access;
using detail::ArrayBinaryNode;
using detail::Must;
using detail::ObjectBinaryNode;

namespace {

template <class T>
T* NewHeapNode(detail::NodeType type) {
  void* mem = std::malloc(sizeof(T));
  if (!mem) throw std::bad_alloc();
  auto* n = new (mem) T();
  // The count starts at one for the handle the caller builds; relaxed order is enough because no
  // other thread can see the node yet.
  n->refs.store(1, std::memory_order_relaxed);
  n->type = type;
  n->flags = 0;
  n->spare = 0;
  return n;
}

}  // namespace

Result<std::string_view> contentReader::ReadStringView(int64_t offset, std::string& tmp) const {
  TARQO_ASSIGN_OR_RETURN(tmp, ReadString(offset));
  // The view points into tmp, so it is good only until the caller changes or destroys tmp.
  return std::string_view(tmp);
}

Error arrayReader::ForEachElement(int64_t from, int64_t n, const std::function<bool(int64_t)>& fn) const {
  for (int64_t i = from; i < from + n; i++) {
    TARQO_ASSIGN_OR_RETURN(int64_t v, ArrayValueOffset(i));
    // Stopping early is no error, unlike a failed offset lookup, which ends the walk after earlier
    // elements have already reached fn.
    if (!fn(v)) break;
  }
  return Error();
}

Error objectReader::ForEachMember(const std::function<bool(std::string_view, int64_t)>& fn) const {
  TARQO_ASSIGN_OR_RETURN(ObjectOffsets offs, objectNameValueOffsets());
  for (size_t i = 0; i < offs.names.size(); i++) {
    if (!fn(offs.names[i], offs.valueOffsets[i])) break;
  }
  return Error();
}

Array NewArrayBinary(std::shared_ptr<const arrayReader> content, int64_t offset, int64_t len) {
  auto* n = NewHeapNode<ArrayBinaryNode>(detail::NodeType::ArrayBinary);
  n->content = std::move(content);
  n->offset = offset;
  n->len = len;
  return Access::FromNode<Array>(detail::kArrayNode, n);
}

Object NewObjectBinary(std::shared_ptr<const objectReader> content) {
  auto* n = NewHeapNode<ObjectBinaryNode>(detail::NodeType::ObjectBinary);
  n->content = std::move(content);
  return Access::FromNode<Object>(detail::kObjectNode, n);
}

File newFile(const contentReader& r, int64_t offset) {
  switch (offset) {
    case -1: return Null();
    case -2: return Bool(false);
    case -3: return Bool(true);
    default: break;
  }
  // The codes -1 to -3 were taken above, so -4 or lower is neither a code nor a position.
  if (offset < 0) Corrupted("json: corrupted file");
  int type = Must(r.ReadType(offset));
  switch (type) {
    case kRecNull: return Null();
    case kRecFalse: return Bool(false);
    case kRecTrue: return Bool(true);
    case kRecString: {
      std::string tmp;
      return String(Must(r.ReadStringView(offset, tmp)));
    }
    case kRecStringInt: {
      char buf[24];
      // The longest int64_t text, -9223372036854775808, has 20 characters, so it fits. to_chars
      // writes no terminator, hence the length from res.ptr.
      auto res = std::to_chars(buf, buf + sizeof buf, Must(r.ReadVarInt(offset)));
      return String(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
    }
    case kRecNumber: {
      // Written back unquoted: a text that is no number would change the
      // shape of the JSON around it.
      std::string text = Must(r.ReadString(offset));
      if (!IsValidNumber(text)) Corrupted("json: corrupted binary");
      return Float(text);
    }
    case kRecArray: return NewArrayBinary(Must(r.ReadArray(offset)), 0, -1);
    case kRecObject:
    case kRecThinObject:
    case kRecDeltaObject: return NewObjectBinary(Must(r.ReadObject(offset)));
    case kRecBlob: return NewBlob(Must(r.ReadBytes(offset)));
    default: Corrupted("json: corrupted binary");
  }
}

void writeFileImpl(const contentReader& r, int64_t offset, detail::TextOut& out) {
  detail::WriteStored(out, r, offset);
}

}  // namespace tarqo::json
