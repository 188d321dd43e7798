#include "json/reader.h"

#include <cstdlib>
#include <new>

#include "json/internal.h"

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
    case kRecNumber: return Float(Must(r.ReadString(offset)));
    case kRecArray: return NewArrayBinary(Must(r.ReadArray(offset)), 0, -1);
    case kRecObject:
    case kRecThinObject:
    case kRecDeltaObject: return NewObjectBinary(Must(r.ReadObject(offset)));
    case kRecBlob: return NewBlob(Must(r.ReadBytes(offset)));
    default: Corrupted("json: corrupted binary");
  }
}

namespace {

void WriteBinaryArray(const arrayReader& a, int64_t from, int64_t len, detail::TextOut& out) {
  if (len < 0) len = Must(a.ArrayLen());
  out.Put('[');
  for (int64_t i = 0; i < len; i++) {
    if (i > 0) out.Put(',');
    writeFileImpl(a, Must(a.ArrayValueOffset(from + i)), out);
    if (!out.Check()) return;
  }
  out.Put(']');
}

void WriteBinaryObject(const objectReader& o, detail::TextOut& out) {
  ObjectOffsets offs = Must(o.objectNameValueOffsets());
  out.Put('{');
  for (size_t i = 0; i < offs.names.size(); i++) {
    if (i > 0) out.Put(',');
    detail::PutStringJSON(out, offs.names[i], true);
    out.Put(':');
    writeFileImpl(o, offs.valueOffsets[i], out);
    if (!out.Check()) return;
  }
  out.Put('}');
}

}  // namespace

void writeFileImpl(const contentReader& r, int64_t offset, detail::TextOut& out) {
  switch (offset) {
    case -1: out.Put("null"); return;
    case -2: out.Put("false"); return;
    case -3: out.Put("true"); return;
    default: break;
  }
  if (offset < 0) Corrupted("json: corrupted file");
  int type = Must(r.ReadType(offset));
  switch (type) {
    case kRecNull: out.Put("null"); return;
    case kRecFalse: out.Put("false"); return;
    case kRecTrue: out.Put("true"); return;
    case kRecString: detail::PutStringJSON(out, Must(r.ReadString(offset)), true); return;
    case kRecStringInt: detail::PutStringJSON(out, IntText(Must(r.ReadVarInt(offset))), true); return;
    case kRecNumber: detail::PutStringJSON(out, Must(r.ReadString(offset)), false); return;
    case kRecArray: {
      auto a = Must(r.ReadArray(offset));
      WriteBinaryArray(*a, 0, -1, out);
      return;
    }
    case kRecObject:
    case kRecThinObject:
    case kRecDeltaObject: {
      auto o = Must(r.ReadObject(offset));
      WriteBinaryObject(*o, out);
      return;
    }
    case kRecBlob: out.Put(Must(r.ReadBytes(offset))); return;
    default: Corrupted("json: corrupted binary");
  }
}

namespace detail {

bool WriteBinaryView(TextOut& out, const File& v) {
  if (auto* a = ArrayBinaryOf(v)) {
    WriteBinaryArray(*a->content, a->offset, a->len, out);
    return !out.err;
  }
  if (auto* o = ObjectBinaryOf(v)) {
    WriteBinaryObject(*o->content, out);
    return !out.err;
  }
  return !out.err;
}

}  // namespace detail

}  // namespace tarqo::json
