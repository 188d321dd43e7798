#include "json/reader.h"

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
  n->refs.store(1, std::memory_order_relaxed);
  n->type = type;
  n->flags = 0;
  n->spare = 0;
  return n;
}

std::string IntText(int64_t v) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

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
  if (offset < 0) Corrupted("json: corrupted file");
  int type = Must(r.ReadType(offset));
  switch (type) {
    case kRecNull: return Null();
    case kRecFalse: return Bool(false);
    case kRecTrue: return Bool(true);
    case kRecString: return String(Must(r.ReadString(offset)));
    case kRecStringInt: return String(IntText(Must(r.ReadVarInt(offset))));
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
