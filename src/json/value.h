// The JSON document model: values whose numbers keep their decimal text.
//
// A value is a 16-byte handle. Scalars (null, booleans, short strings and
// number texts) live inside the handle; longer texts, containers and blobs
// are reference-counted nodes shared between handles, so putting a value into
// a container or taking it out copies nothing (Go's reference semantics).
// Arrays and objects come in two forms: in memory (`ArraySlice`,
// `ObjectMap`), changeable in place, and read-only views over stored content
// (`ArrayBinary`, `ObjectBinary`, see reader.h) that decode on demand.
//
// Handle types: `File` is any stored item (a JSON value or a blob) or nothing
// at all (Go's nil); `Json` is a JSON value; `Object` and `Array` are the
// containers; `Blob` holds opaque bytes. A handle converts to its base type
// freely and to a narrower one with `AsJson`, `AsObject`, `AsArray`, `AsBlob`
// (which give an absent handle when the kind does not match).
//
// Containers take no locks: many threads may read a value at once while
// nobody changes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/arena.h"
#include "utils/ferrors/result.h"

namespace tarqo {
class FmtArg;
}

namespace tarqo::json {

// The kinds of stored items. Absent is "no value at all".
enum class Kind : uint8_t { Absent, Null, Bool, Float, String, Array, Object, Blob };

class File;
class View;
class Json;
class Object;
class Array;
class Blob;
class ByteSink;
class contentReader;
class arrayReader;
class objectReader;
struct Path;
class DecodingState;
class Walker;

namespace detail {

enum class NodeType : uint8_t { Str, BlobBytes, ArraySlice, ElemBuf, ObjectMap, ArrayBinary, ObjectBinary };

// Header of every shared node.
struct Node {
  std::atomic<uint32_t> refs;
  NodeType type;
  uint8_t flags;  // kArenaNode: memory belongs to an arena chunk
  uint16_t spare;
};
inline constexpr uint8_t kArenaNode = 1;

void DestroyNode(Node* n) noexcept;

inline void Retain(Node* n) noexcept { n->refs.fetch_add(1, std::memory_order_relaxed); }
inline void Release(Node* n) noexcept {
  // A sole owner needs no atomic read-modify-write: nobody else can add a reference.
  if (n->refs.load(std::memory_order_acquire) == 1 ||
      n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    DestroyNode(n);
  }
}

// Handle tags.
enum Tag : uint8_t {
  kAbsent = 0,
  kNull = 1,
  kFalse = 2,
  kTrue = 3,
  kSmallStr = 4,
  kSmallNum = 5,
  kArenaStr = 6,  // text in an arena chunk: the handle holds a chunk reference
  kArenaNum = 7,
  kStrNode = 8,  // from here on the handle holds a node
  kNumNode = 9,
  kArrayNode = 10,
  kObjectNode = 11,
  kBlobNode = 12,
};
inline constexpr size_t kSmallMax = 14;

class Access;

}  // namespace detail

// Any stored item: a JSON value, a blob, or nothing (absent).
class File {
 public:
  File() noexcept { Clear(); }
  File(const File& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    if (HasRef()) RetainRef();
  }
  File(File&& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    o.Clear();
  }
  File& operator=(const File& o) noexcept {
    if (this != &o) {
      File tmp(o);
      Swap(tmp);
    }
    return *this;
  }
  File& operator=(File&& o) noexcept {
    if (this != &o) {
      File tmp(std::move(o));
      Swap(tmp);
    }
    return *this;
  }
  ~File() {
    if (HasRef()) ReleaseRef();
  }

  Kind kind() const noexcept;
  explicit operator bool() const noexcept { return tag() != detail::kAbsent; }
  bool IsAbsent() const noexcept { return tag() == detail::kAbsent; }
  // True for every JSON value (not absent, not a blob).
  bool IsJson() const noexcept { return tag() != detail::kAbsent && tag() != detail::kBlobNode; }
  bool IsBlob() const noexcept { return tag() == detail::kBlobNode; }

  // Narrowing: an absent handle when the kind does not match.
  Json AsJson() const noexcept;
  Object AsObject() const noexcept;
  Array AsArray() const noexcept;
  Blob AsBlob() const noexcept;

  // A copy: scalars give themselves; containers give a new in-memory
  // container whose members are shared, or deep copies with `deep`; blobs
  // give a new blob over a copy of the bytes.
  File Clone(bool deep) const;

  // The JSON text (compact, object members in name order); a blob's bytes
  // unchanged. An absent item writes nothing.
  void AppendTo(std::string& out) const;
  std::string MarshalJSON() const;
  // Writes the same text to a sink; at the first sink error it stops and
  // returns that error, with the count written so far in `written`.
  Error WriteTo(ByteSink& w, int64_t* written = nullptr) const;

  // The item as a plain value: a JSON value's JSON() (in memory, blob
  // members left out), a blob itself.
  File Contents() const;

  // The same item: the same node for containers, texts and blobs; the same
  // scalar otherwise.
  bool SameAs(const File& o) const noexcept;

  void Swap(File& o) noexcept {
    alignas(8) char t[16];
    std::memcpy(t, raw_, 16);
    std::memcpy(raw_, o.raw_, 16);
    std::memcpy(o.raw_, t, 16);
  }

 protected:
  friend class detail::Access;
  friend class View;

  uint8_t tag() const noexcept { return static_cast<uint8_t>(raw_[15]); }
  inline std::string_view TextImpl() const noexcept;
  bool HasNode() const noexcept { return tag() >= detail::kStrNode; }
  bool HasRef() const noexcept { return tag() >= detail::kArenaStr; }
  void RetainRef() const noexcept {
    if (HasNode()) {
      detail::Retain(node());
    } else {
      detail::RetainChunk(node());
    }
  }
  void ReleaseRef() const noexcept {
    if (HasNode()) {
      detail::Release(node());
    } else {
      detail::ReleaseChunkRefs(node(), 1);
    }
  }
  detail::Node* node() const noexcept {
    detail::Node* n;
    std::memcpy(&n, raw_, sizeof n);
    return n;
  }
  void Clear() noexcept { std::memset(raw_, 0, sizeof raw_); }
  void SetTag(uint8_t t) noexcept { raw_[15] = static_cast<char>(t); }
  // Takes over one reference to n.
  void SetNode(uint8_t t, detail::Node* n) noexcept {
    std::memcpy(raw_, &n, sizeof n);
    std::memset(raw_ + 8, 0, 7);
    raw_[15] = static_cast<char>(t);
  }

  alignas(8) char raw_[16];
};

// A JSON value: null, boolean, number, string, array or object (or absent).
class Json : public File {
 public:
  Json() noexcept = default;

  bool IsNull() const noexcept { return tag() == detail::kNull; }
  bool IsBool() const noexcept { return tag() == detail::kFalse || tag() == detail::kTrue; }
  bool IsFloat() const noexcept {
    return tag() == detail::kSmallNum || tag() == detail::kArenaNum || tag() == detail::kNumNode;
  }
  bool IsString() const noexcept {
    return tag() == detail::kSmallStr || tag() == detail::kArenaStr || tag() == detail::kStrNode;
  }
  bool IsArray() const noexcept { return tag() == detail::kArrayNode; }
  bool IsObject() const noexcept { return tag() == detail::kObjectNode; }

  // The boolean of a Bool (false for anything else).
  bool BoolValue() const noexcept { return tag() == detail::kTrue; }
  // The text of a String, or the decimal text of a Float; empty otherwise.
  // The view lives as long as this handle; a temporary handle gives a copy.
  std::string_view Text() const& noexcept;
  std::string Text() const&& { return std::string(TextImpl()); }

  // The value at a JSON Pointer: "json: path not found" (ErrPathNotFound) when
  // nothing is there; "Invalid pointer" for a malformed pointer.
  Result<Json> Extract(std::string_view pointer) const;
  Result<Json> extractImpl(const std::vector<std::string>& segments, size_t from = 0) const;

  // Calls finder for every value that matches the path (compare.h).
  void Find(const Path& path, const std::function<void(const Json&)>& finder) const;
  // Depth-first visit (compare.h). state may be null.
  void Walk(DecodingState* state, Walker& walker) const;

  // Display text: strings quoted like Go string literals, containers as
  // "[a,b]" and "{\"n\":v}".
  std::string String() const;

  // The value as a plain in-memory value: binary views read into memory and
  // blob members left out. Go's Contents() and JSON().
  Json JSON() const;
  Json Contents() const { return JSON(); }

  Json Clone(bool deep) const;

 protected:
  friend class File;
};

// A JSON object. Members are listed in ascending byte order of their names.
// In-memory objects (`ObjectMap`) change in place; read-only views refuse changes.
class Object : public Json {
 public:
  Object() noexcept = default;

  int64_t Len() const;
  std::vector<std::string> Names() const;
  // The member's JSON value; absent when missing or a blob.
  Json Value(std::string_view name) const;
  // The member as stored, blobs included; absent when missing.
  File valueImpl(std::string_view name) const;
  // Value of the i-th member in name order; a blob member is a fault.
  Json Iterate(int64_t i) const;

  // Inserts or replaces a member (in-memory objects only).
  void Set(std::string_view name, const Json& v) { setImpl(name, v); }
  void setImpl(std::string_view name, const File& v);
  // Replaces the value of the i-th member.
  void SetIdx(int64_t i, const File& v);
  // Removes a member; a missing name changes nothing.
  void Remove(std::string_view name);
  void RemoveIdx(int64_t i);

  Object Clone(bool deep) const;

  // True for a read-only view over stored content.
  bool IsBinary() const noexcept;
  // The reader behind a view; null for an in-memory object.
  std::shared_ptr<const objectReader> BinaryReader() const;

  // Calls fn(name, value) for every member in order, blobs included; fn may
  // return false to stop. The fast way to read a whole object.
  template <class F>
  void ForEach(F&& fn) const;

 private:
  void ForEachBinary(const std::function<bool(std::string_view, const File&)>& fn) const;
};

// A JSON array. In-memory arrays (`ArraySlice`) change in place; views refuse changes.
class Array : public Json {
 public:
  Array() noexcept = default;

  int64_t Len() const;
  // Element i as a JSON value; absent when it is a blob.
  Json Value(int64_t i) const;
  Json Iterate(int64_t i) const { return Value(i); }
  // Element i as stored.
  File At(int64_t i) const;

  void Append(const File& v);
  void Append(std::initializer_list<File> vs) {
    for (const auto& v : vs) Append(v);
  }
  void SetIdx(int64_t i, const File& v);
  void RemoveIdx(int64_t i);
  // Elements [from, to). An in-memory slice shares the element storage: a
  // SetIdx through one shows in the other.
  Array Slice(int64_t from, int64_t to) const;

  Array Clone(bool deep) const;

  bool IsBinary() const noexcept;
  std::shared_ptr<const arrayReader> BinaryReader() const;

  // Writes element i's text; its byte count is added to *counter.
  Error WriteI(ByteSink& w, int64_t i, int64_t* counter) const;

  // Calls fn(index, element) for every element in order; fn may return false to stop.
  template <class F>
  void ForEach(F&& fn) const;

 private:
  void ForEachBinary(const std::function<bool(int64_t, const File&)>& fn) const;
};

// Opaque bytes, stored as an object member of resource trees.
class Blob : public File {
 public:
  Blob() noexcept = default;
  // The bytes; a temporary handle gives a copy.
  std::string_view Value() const& noexcept;
  std::string Value() const&& { return std::string(static_cast<const Blob&>(*this).Value()); }
  std::string_view Contents() const& noexcept { return Value(); }
  std::string Contents() const&& { return std::string(Value()); }
  // "<%d bytes of binary>"
  std::string String() const;
};

// --- Making values -----------------------------------------------------------

Json Null();
Json Bool(bool b);
// A number held as its decimal text, unchecked (see IsValidNumber in number.h).
Json Float(std::string_view text);
// A number from an integer (its decimal text) or a double (the shortest
// text that reads back, as JSON encoders write it).
Json Float(int64_t v);
Json Float(double v);
inline Json Float(int v) { return Float(static_cast<int64_t>(v)); }
Json String(std::string_view text);
inline Json String(const char* text) { return String(std::string_view(text)); }
Array NewArraySlice(std::vector<File> elements = {});
Array NewArraySlice(std::initializer_list<Json> elements);
// An object of the pairs, sorted by name; for a repeated name the last pair wins.
Object NewObject(std::vector<std::pair<std::string, File>> members = {});
Object NewObject(std::initializer_list<std::pair<std::string_view, Json>> members);
Blob NewBlob(std::string bytes);

// The error "json: path not found" that Extract of a document gives.
const Error& ErrPathNotFound();

// Go's type name of a value as seen through interface{} (%T): "<nil>",
// "bool", "json.Number", "string", "[]interface {}",
// "map[string]interface {}", "[]uint8".
std::string_view GoTypeName(const File& v);
// The document model's own type name: "json.Null", "json.Bool", "json.Float",
// "json.String", "*json.ArraySlice", "json.ArrayBinary", "*json.ObjectMap",
// "json.ObjectBinary", "*json.blobImpl", "<nil>".
std::string_view ModelTypeName(const File& v);

// %v and %T of values: nil, bool, json.Number, string, []interface {},
// map[string]interface {}.
tarqo::FmtArg ToFmtArg(const File& v);

// --- Faults -------------------------------------------------------------------

// A programming error (index out of range, a change to a read-only view):
// writes the text to the standard error stream and stops the process.
[[noreturn]] void Fault(std::string_view text);

// Damaged stored data met by a view whose operation has no error result. It
// is thrown and caught at the boundary of the operation that read the data
// (see CatchCorruption), never across a component boundary.
class CorruptedData : public std::exception {
 public:
  explicit CorruptedData(Error e) : err_(std::move(e)) {}
  const char* what() const noexcept override { return err_.Message().c_str(); }
  const Error& error() const noexcept { return err_; }

 private:
  Error err_;
};
[[noreturn]] void Corrupted(std::string text);

// Runs fn and turns a CorruptedData raised inside it into its Error.
template <class F>
Error CatchCorruption(F&& fn) {
  try {
    fn();
    return Error();
  } catch (const CorruptedData& c) {
    return c.error();
  }
}

// --- Internals the rest of the component builds on -------------------------------

namespace detail {

struct StrNode : Node {
  uint64_t len;
  char* Data() noexcept { return reinterpret_cast<char*>(this + 1); }
  const char* Data() const noexcept { return reinterpret_cast<const char*>(this + 1); }
};

struct Entry {
  Json name;  // always a string
  File value;
};

struct ObjectMapNode : Node {
  Entry* entries;
  uint32_t len;
  uint32_t cap;
  Entry* InlineEntries() noexcept { return reinterpret_cast<Entry*>(this + 1); }
};

struct ElemBufNode : Node {
  uint32_t cap;
  uint32_t spare2;
  File* Items() noexcept { return reinterpret_cast<File*>(this + 1); }
};

struct ArraySliceNode : Node {
  ElemBufNode* buf;
  uint32_t off;
  uint32_t len;
  File* Items() noexcept { return buf->Items() + off; }
};

// Privileged access to handle internals, for the reader, the writer and
// the other parts of this component.
class Access {
 public:
  static uint8_t TagOf(const File& f) noexcept { return f.tag(); }
  static Node* NodeOf(const File& f) noexcept { return f.HasNode() ? f.node() : nullptr; }
  static const char* Raw(const File& f) noexcept { return f.raw_; }
  static ObjectMapNode* MapOf(const File& f) noexcept {
    return f.tag() == kObjectNode && f.node()->type == NodeType::ObjectMap
               ? static_cast<ObjectMapNode*>(f.node())
               : nullptr;
  }
  static ArraySliceNode* SliceOf(const File& f) noexcept {
    return f.tag() == kArrayNode && f.node()->type == NodeType::ArraySlice
               ? static_cast<ArraySliceNode*>(f.node())
               : nullptr;
  }
  // Makes a handle that takes over one reference to n.
  template <class H>
  static H FromNode(uint8_t tag, Node* n) noexcept {
    H h;
    h.SetNode(tag, n);
    return h;
  }
  template <class H>
  static H FromTag(uint8_t tag) noexcept {
    H h;
    h.SetTag(tag);
    return h;
  }
  // A handle holding a short text inline (len <= kSmallMax).
  template <class H>
  static H Small(uint8_t tag, const char* p, size_t len) noexcept {
    H h;
    if (len) std::memcpy(h.raw_, p, len);  // an empty text may come without a pointer
    h.raw_[14] = static_cast<char>(len);
    h.raw_[15] = static_cast<char>(tag);
    return h;
  }
  static void SetRaw(File& f, const char* raw16) noexcept { std::memcpy(f.raw_, raw16, 16); }
  // The text of a String or Float handle, without copying the handle.
  static std::string_view Text(const File& f) noexcept { return f.TextImpl(); }
  // A handle of a text in an arena chunk; takes over one chunk reference.
  template <class H>
  static H ArenaText(uint8_t tag, const char* p, size_t len) noexcept {
    H h;
    std::memcpy(h.raw_, &p, sizeof p);
    uint64_t l = len;
    std::memcpy(h.raw_ + 8, &l, 6);
    h.raw_[15] = static_cast<char>(tag);
    return h;
  }
};

// Allocation of nodes: from the current arena of the thread when one is
// installed (the reader does so while it builds a document), else the heap.
void* AllocNode(size_t bytes, uint8_t* flags);
StrNode* NewStrNode(NodeType type, const char* p, size_t len);
ObjectMapNode* NewObjectMapNode(uint32_t cap);
ArraySliceNode* NewArraySliceNode(uint32_t cap);

// Makes a text handle (String or Float) of the bytes.
Json MakeText(bool number, const char* p, size_t len);

// Finds the first entry whose name is not less than name.
uint32_t LowerBound(const ObjectMapNode* m, std::string_view name) noexcept;

}  // namespace detail

inline std::string_view Json::Text() const& noexcept { return TextImpl(); }

inline std::string_view File::TextImpl() const noexcept {
  uint8_t t = tag();
  if (t == detail::kSmallStr || t == detail::kSmallNum) {
    return {raw_, static_cast<uint8_t>(raw_[14])};
  }
  if (t == detail::kArenaStr || t == detail::kArenaNum) {
    uint64_t len = 0;
    std::memcpy(&len, raw_ + 8, 6);
    return {reinterpret_cast<const char*>(node()), static_cast<size_t>(len)};
  }
  if (t == detail::kStrNode || t == detail::kNumNode) {
    auto* s = static_cast<const detail::StrNode*>(node());
    return {s->Data(), s->len};
  }
  return {};
}

template <class F>
void Object::ForEach(F&& fn) const {
  if (auto* m = detail::Access::MapOf(*this)) {
    for (uint32_t i = 0; i < m->len; i++) {
      const detail::Entry& e = m->entries[i];
      if constexpr (std::is_void_v<decltype(fn(std::string_view(), e.value))>) {
        fn(e.name.Text(), e.value);
      } else {
        if (!fn(e.name.Text(), e.value)) return;
      }
    }
    return;
  }
  if (!*this) return;
  ForEachBinary([&](std::string_view name, const File& v) -> bool {
    if constexpr (std::is_void_v<decltype(fn(name, v))>) {
      fn(name, v);
      return true;
    } else {
      return fn(name, v);
    }
  });
}

template <class F>
void Array::ForEach(F&& fn) const {
  if (auto* s = detail::Access::SliceOf(*this)) {
    File* items = s->Items();
    for (uint32_t i = 0; i < s->len; i++) {
      if constexpr (std::is_void_v<decltype(fn(int64_t(), items[i]))>) {
        fn(int64_t(i), items[i]);
      } else {
        if (!fn(int64_t(i), items[i])) return;
      }
    }
    return;
  }
  if (!*this) return;
  ForEachBinary([&](int64_t i, const File& v) -> bool {
    if constexpr (std::is_void_v<decltype(fn(i, v))>) {
      fn(i, v);
      return true;
    } else {
      return fn(i, v);
    }
  });
}

}  // namespace tarqo::json
