/*
 * Builds, shares, edits and tears down the reference-counted nodes behind the JSON handles.
 * Constructors take memory from the thread's arena or the heap and hand the node's first reference
 * to a handle; when the last reference goes, DestroyNode walks the graph with a work list instead
 * of recursion. Readers try the in-memory node first, then the view over stored content. Changes
 * go through WritableMap or WritableSlice, which stop the process for anything that is not in
 * memory. In-memory objects must stay sorted by name without duplicates, because lookup is a
 * binary search.
 */
#include "json/value.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "json/arena.h"
#include "json/internal.h"
#include "json/number.h"
#include "json/pointer.h"
#include "utils/sprintf.h"

namespace tarqo::json {

using detail::Access;
using detail::ArraySliceNode;
using detail::ElemBufNode;
using detail::Entry;
using detail::Node;
using detail::NodeType;
using detail::ObjectMapNode;
using detail::StrNode;

// --- Faults ---------------------------------------------------------------------

void Fault(std::string_view text) {
  // The view need not end in a zero byte, so its length is passed as the precision.
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(text.size()), text.data());
  // Flushed by hand because abort does not promise to write out buffered output.
  std::fflush(stderr);
  std::abort();
}

void Corrupted(std::string text) { throw CorruptedData(Error::New(std::move(text))); }

namespace detail {

void CorruptedBinary(const Error& e) { Corrupted("json: corrupted binary: " + e.Message()); }

// --- Allocation -------------------------------------------------------------------

void* AllocNode(size_t bytes, uint8_t* flags) {
  // The arena is tried first, and a null from it falls through to the heap. The flag records which
  // one served the request, and whoever frees the node relies on it: arena memory must never reach
  // std::free.
  if (Arena* a = CurrentArena()) {
    if (void* p = a->Alloc(bytes)) {
      *flags = kArenaNode;
      return p;
    }
  }
  *flags = 0;
  void* p = std::malloc(bytes);
  if (!p) throw std::bad_alloc();
  return p;
}

namespace {

// Fills in only the common header; the caller must set the remaining fields before the node is
// used. The count starts at 1, and that reference is the one Access::FromNode hands to a handle.
template <class T>
T* InitNode(void* mem, NodeType type, uint8_t flags) {
  auto* n = static_cast<T*>(mem);
  // The memory is raw, so the atomic has to be constructed in place rather than assigned.
  new (&n->refs) std::atomic<uint32_t>(1);
  n->type = type;
  n->flags = flags;
  n->spare = 0;
  return n;
}

// Counterpart of AllocNode for a single node. It frees the memory only, so anything the node
// refers to must have been dropped before.
void FreeMem(Node* n) noexcept {
  if (n->flags & kArenaNode) {
    FreeArenaNode(n);
  } else {
    std::free(n);
  }
}

}  // namespace

// Header, bytes and a closing zero share one allocation. The zero is not counted in len, so a text
// of 20 bytes takes sizeof(StrNode) + 21.
StrNode* NewStrNode(NodeType type, const char* p, size_t len) {
  uint8_t flags;
  void* mem = AllocNode(sizeof(StrNode) + len + 1, &flags);
  auto* s = InitNode<StrNode>(mem, type, flags);
  s->len = len;
  // An empty text may come with a null pointer, which memcpy must not be given.
  if (len) std::memcpy(s->Data(), p, len);
  s->Data()[len] = 0;
  return s;
}

// The entries lie directly behind the header until Reserve moves them out. Slots from len up to
// cap are raw memory: a caller must construct an Entry there with placement new and raise len,
// never assign to the slot.
ObjectMapNode* NewObjectMapNode(uint32_t cap) {
  uint8_t flags;
  void* mem = AllocNode(sizeof(ObjectMapNode) + sizeof(Entry) * cap, &flags);
  auto* m = InitNode<ObjectMapNode>(mem, NodeType::ObjectMap, flags);
  m->entries = m->InlineEntries();
  m->len = 0;
  m->cap = cap;
  return m;
}

// An array takes two nodes: a buffer that owns the elements and a slice that is a window (off,
// len) onto it. Several slices can share one buffer. The result has length 0, so the caller stores
// its elements and then sets len.
ArraySliceNode* NewArraySliceNode(uint32_t cap) {
  uint8_t flags;
  void* mem = AllocNode(sizeof(ElemBufNode) + sizeof(File) * cap, &flags);
  auto* buf = InitNode<ElemBufNode>(mem, NodeType::ElemBuf, flags);
  buf->cap = cap;
  buf->spare2 = 0;
  // An all-zero handle is an absent one, so every slot up to cap is a live File from the start.
  // This is what allows plain assignment into slots and lets DestroyNode walk the whole buffer.
  std::memset(static_cast<void*>(buf->Items()), 0, sizeof(File) * cap);
  // A separate allocation that sets flags anew: one of the two nodes may come from the arena and
  // the other from the heap.
  void* mem2 = AllocNode(sizeof(ArraySliceNode), &flags);
  auto* a = InitNode<ArraySliceNode>(mem2, NodeType::ArraySlice, flags);
  a->buf = buf;
  a->off = 0;
  a->len = 0;
  return a;
}

// Picks the storage by length. Up to 14 bytes go inside the handle; 15 or more go to the arena if
// one is installed and has room, else to a heap or arena StrNode. The bytes are copied in each
// case, so the caller's buffer may go away afterwards.
Json MakeText(bool number, const char* p, size_t len) {
  if (len <= kSmallMax) return Access::Small<Json>(number ? kSmallNum : kSmallStr, p, len);
  if (Arena* a = CurrentArena()) {
    // Texts in an arena carry no header: the handle keeps their chunk alive.
    if (void* mem = a->Alloc(len)) {
      std::memcpy(mem, p, len);
      return Access::ArenaText<Json>(number ? kArenaNum : kArenaStr, static_cast<const char*>(mem), len);
    }
  }
  // Numbers and strings use the same node type; only the handle's tag tells them apart.
  return Access::FromNode<Json>(number ? kNumNode : kStrNode, NewStrNode(NodeType::Str, p, len));
}

// --- Destruction ------------------------------------------------------------------

namespace {

// A work list that keeps its first entries on the stack.
class WorkList {
 public:
  void Push(Node* n) {
    if (size_ < kInline) {
      inline_[size_++] = n;
    } else {
      spill_.push_back(n);
    }
  }
  // Takes from the spill first. Entries spill only while the inline part is full, so this keeps
  // last-in, first-out order across both. Null means the list is empty and ends the loop in
  // DestroyNode.
  Node* Pop() {
    if (!spill_.empty()) {
      Node* n = spill_.back();
      spill_.pop_back();
      return n;
    }
    return size_ ? inline_[--size_] : nullptr;
  }

 private:
  static constexpr size_t kInline = 32;
  Node* inline_[kInline];
  size_t size_ = 0;
  std::vector<Node*> spill_;
};

// Frees arena memory in runs: consecutive nodes of one chunk are returned
// to it with one atomic operation.
class Freer {
 public:
  // The last run has no following chunk change to trigger its release, so it is returned here.
  ~Freer() { Flush(); }
  // Heap nodes are freed at once. Arena nodes only count as one more reference to give back, so
  // their memory stays readable until the next Flush.
  void Free(Node* n) noexcept {
    if (!(n->flags & kArenaNode)) {
      std::free(n);
      return;
    }
    Unref(n);
  }
  // Drops one reference to the chunk of p.
  void Unref(const void* p) noexcept {
    void* c = ChunkOf(p);
    // A new chunk ends the current run. Three nodes from chunk A followed by one from chunk B give
    // a single release of 3 for A and later a release of 1 for B.
    if (c != chunk_) {
      Flush();
      chunk_ = c;
      any_ = p;
    }
    pending_++;
  }
  void Flush() noexcept {
    // The remembered pointer lies in a chunk that the pending references still keep alive, so it
    // can be used to find that chunk.
    if (pending_) ReleaseChunkRefs(any_, pending_);
    pending_ = 0;
    chunk_ = nullptr;
  }

 private:
  void* chunk_ = nullptr;
  const void* any_ = nullptr;
  int64_t pending_ = 0;
};

// True when the caller held the last reference and must now destroy the node. On the shortcut the
// count stays at 1, which does no harm because nobody else can reach the node any more.
inline bool Drop(Node* n) noexcept {
  return n->refs.load(std::memory_order_acquire) == 1 || n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

// Fetches the node of a handle that will be dropped soon: freeing a large
// document is bound by the latency of reading its nodes' counts.
inline void Prefetch(const File& f) {
  // The second argument asks for the cache line in a writable state, since Drop usually has to
  // change the count in it.
  if (Node* n = Access::NodeOf(f)) __builtin_prefetch(n, 1);
}

// Gives back what a handle holds without running its destructor, so the slot is dead afterwards
// and must be neither read nor destroyed. It depends on the order of the tags: below kArenaStr
// nothing is held, below kStrNode a chunk reference, and from there on a node.
inline void DropFile(const File& f, WorkList& work, Freer& freer) {
  uint8_t t = Access::TagOf(f);
  if (t < kArenaStr) return;
  if (t < kStrNode) {
    // The first eight bytes of an arena text handle are the pointer to its characters.
    freer.Unref(*reinterpret_cast<const void* const*>(Access::Raw(f)));
    return;
  }
  Node* n = Access::NodeOf(f);
  if (!Drop(n)) return;
  // Texts and blobs refer to nothing else and can go right away. Containers are queued, so a
  // deeply nested document does not deepen the call stack.
  if (n->type == NodeType::Str || n->type == NodeType::BlobBytes) {
    freer.Free(n);
  } else {
    work.Push(n);
  }
}

}  // namespace

// Expects a node whose last reference was just given up. Each node popped from the list drops its
// children, which may queue further containers, and is then freed itself.
void DestroyNode(Node* n) noexcept {
  // Leaves skip the setup of the work list, whose inline part alone is 32 pointers.
  if (n->type == NodeType::Str || n->type == NodeType::BlobBytes) {
    FreeMem(n);
    return;
  }
  WorkList work;
  Freer freer;
  work.Push(n);
  while (Node* x = work.Pop()) {
    switch (x->type) {
      case NodeType::Str:
      case NodeType::BlobBytes:
        break;
      case NodeType::ObjectMap: {
        auto* m = static_cast<ObjectMapNode*>(x);
        constexpr uint32_t kAhead = 4;
        for (uint32_t i = 0; i < m->len; i++) {
          // Looks four entries ahead, so that the counts are likely in the cache by the time
          // DropFile reaches them.
          if (i + kAhead < m->len) {
            Prefetch(m->entries[i + kAhead].name);
            Prefetch(m->entries[i + kAhead].value);
          }
          DropFile(m->entries[i].name, work, freer);
          DropFile(m->entries[i].value, work, freer);
        }
        // Entries moved out by Reserve are a block of their own from malloc, even when the node is
        // in an arena. Inline entries disappear together with the node.
        if (m->entries != m->InlineEntries()) std::free(m->entries);
        break;
      }
      case NodeType::ArraySlice: {
        auto* a = static_cast<ArraySliceNode*>(x);
        // Other slices may still use the buffer; its elements are dropped only with the last
        // slice.
        if (Drop(a->buf)) work.Push(a->buf);
        break;
      }
      case NodeType::ElemBuf: {
        auto* b = static_cast<ElemBufNode*>(x);
        File* items = b->Items();
        constexpr uint32_t kAhead = 8;
        // Runs to cap and not to a slice's len, because elements outside the last slice's window
        // are still owned by the buffer. Slots never used are absent handles and cost only a tag
        // test.
        for (uint32_t i = 0; i < b->cap; i++) {
          if (i + kAhead < b->cap) Prefetch(items[i + kAhead]);
          DropFile(items[i], work, freer);
        }
        break;
      }
      case NodeType::ArrayBinary: {
        auto* a = static_cast<ArrayBinaryNode*>(x);
        // Views have a destructor that must run before their memory is returned. The continue then
        // skips the common free at the bottom of the loop, which would free the node a second
        // time.
        a->~ArrayBinaryNode();
        std::free(a);
        continue;
      }
      case NodeType::ObjectBinary: {
        auto* o = static_cast<ObjectBinaryNode*>(x);
        o->~ObjectBinaryNode();
        std::free(o);
        continue;
      }
    }
    freer.Free(x);
  }
}

// Needs entries sorted by name. Among a, c, e a search for d tests c, then e, and gives 2, the
// place where d would be inserted. The result is len when every name is smaller, so callers must
// check both the range and the name before treating it as a match.
uint32_t LowerBound(const ObjectMapNode* m, std::string_view name) noexcept {
  uint32_t lo = 0, hi = m->len;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (m->entries[mid].name.Text() < name) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace detail

using detail::ArrayBinaryNode;
using detail::ArrayBinaryOf;
using detail::Must;
using detail::ObjectBinaryNode;
using detail::ObjectBinaryOf;

// --- File ---------------------------------------------------------------------------

Kind File::kind() const noexcept {
  // Strings and numbers each have three storage forms, which become one kind here. Both in-memory
  // containers and views carry the same container tag.
  switch (tag()) {
    case detail::kAbsent: return Kind::Absent;
    case detail::kNull: return Kind::Null;
    case detail::kFalse:
    case detail::kTrue: return Kind::Bool;
    case detail::kSmallStr:
    case detail::kArenaStr:
    case detail::kStrNode: return Kind::String;
    case detail::kSmallNum:
    case detail::kArenaNum:
    case detail::kNumNode: return Kind::Float;
    case detail::kArrayNode: return Kind::Array;
    case detail::kObjectNode: return Kind::Object;
    default: return Kind::Blob;
  }
}

Json File::AsJson() const noexcept {
  Json j;
  // The derived handle types add no fields, so assigning the File part sets the whole handle and
  // takes a reference of its own.
  if (IsJson()) static_cast<File&>(j) = *this;
  return j;
}
Object File::AsObject() const noexcept {
  Object o;
  // The tag alone is tested, so a read-only view passes as an Object too.
  if (tag() == detail::kObjectNode) static_cast<File&>(o) = *this;
  return o;
}
Array File::AsArray() const noexcept {
  Array a;
  if (tag() == detail::kArrayNode) static_cast<File&>(a) = *this;
  return a;
}
Blob File::AsBlob() const noexcept {
  Blob b;
  if (tag() == detail::kBlobNode) static_cast<File&>(b) = *this;
  return b;
}

File File::Contents() const {
  if (IsJson()) return AsJson().JSON();
  return *this;
}

// Identity, not equality, for texts outside the handle. Inline texts compare by content, but two
// arena texts compare by pointer and length, so equal characters at different addresses are not
// the same item.
bool File::SameAs(const File& o) const noexcept {
  if (tag() != o.tag()) return false;
  if (HasNode()) return node() == o.node();
  return std::memcmp(raw_, o.raw_, sizeof raw_) == 0;
}

// Only containers and blobs get new storage. Longer texts are shared even in a deep copy; nothing
// here changes a text once it is made.
File File::Clone(bool deep) const {
  detail::ReadBudget budget;
  switch (tag()) {
    case detail::kArrayNode: return AsArray().Clone(deep);
    case detail::kObjectNode: return AsObject().Clone(deep);
    case detail::kBlobNode: return NewBlob(std::string(AsBlob().Value()));
    default: return *this;
  }
}

void File::AppendTo(std::string& out) const {
  detail::TextOut o(&out);
  detail::WriteValue(o, *this);
}

std::string File::MarshalJSON() const {
  std::string out;
  AppendTo(out);
  return out;
}

Error File::WriteTo(ByteSink& w, int64_t* written) const {
  std::string buf;
  detail::TextOut o(&buf, &w);
  // The sink receives text in portions, so what is still in the buffer after a complete write
  // needs a last Flush. After a failed write the remainder is not sent.
  if (detail::WriteValue(o, *this)) o.Flush();
  // Set on failure as well, so the caller learns how much had gone out before the error.
  if (written) *written = o.flushed;
  return o.err;
}

// --- Json ---------------------------------------------------------------------------

Json Json::Clone(bool deep) const { return File::Clone(deep).AsJson(); }

const Error& ErrPathNotFound() {
  // Allocated on the first call and deliberately never deleted, so the reference stays valid even
  // while other static objects are destroyed at exit.
  static const Error* e = new Error(Error::New("json: path not found"));
  return *e;
}

Result<Json> Json::Extract(std::string_view pointer) const {
  // The pointer is split and checked before any lookup, so a malformed one fails regardless of the
  // document.
  auto segs = preparePointer(pointer);
  if (!segs.ok()) return segs.error();
  return extractImpl(*segs, 0);
}

// Walks one segment at a time, starting at index from. For {"a":[10,20]} the segments a and 1 lead
// to the array and then to 20. With no segments left to follow, the value itself is the result.
Result<Json> Json::extractImpl(const std::vector<std::string>& segments, size_t from) const {
  const Json* cur = this;
  // Owns the value reached so far. A member decoded from a view may have no other owner, and cur
  // points here after the first step.
  Json hold;
  for (size_t i = from; i < segments.size(); i++) {
    const std::string& s = segments[i];
    if (cur->IsArray()) {
      Array a = cur->AsArray();
      auto idx = ParseInt32(s);
      // Checked here because At stops the process for a bad index, whereas a pointer that leads
      // nowhere is an ordinary error.
      if (!idx || *idx < 0 || *idx >= a.Len()) return ErrPathNotFound();
      hold = a.Value(*idx);
    } else if (cur->IsObject()) {
      hold = cur->AsObject().Value(s);
    } else {
      return ErrPathNotFound();
    }
    // Catches missing members and also blobs, which Value turns into an absent handle. A JSON null
    // is not absent and counts as found.
    if (!hold) return ErrPathNotFound();
    cur = &hold;
  }
  return *cur;
}

namespace {

void AppendDisplay(std::string& out, const File& v, bool inMap);

void AppendDisplayObject(std::string& out, const Object& o) {
  out += '{';
  bool first = true;
  bool binary = o.IsBinary();
  o.ForEach([&](std::string_view name, const File& v) {
    if (!first) out += ',';
    first = false;
    out += Quote(name);
    out += ':';
    // A blob member shows as <nil> in an in-memory object, but as its byte count in a view.
    if (v.IsBlob() && !binary) {
      out += "<nil>";
    } else {
      AppendDisplay(out, v, true);
    }
  });
  out += '}';
}

void AppendDisplay(std::string& out, const File& v, bool inMap) {
  switch (v.kind()) {
    case Kind::Absent: out += "<nil>"; return;
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += v.AsJson().BoolValue() ? "true" : "false"; return;
    case Kind::Float: out += v.AsJson().Text(); return;
    case Kind::String: out += Quote(v.AsJson().Text()); return;
    case Kind::Blob: out += v.AsBlob().String(); return;
    case Kind::Array: {
      out += '[';
      v.AsArray().ForEach([&](int64_t i, const File& e) {
        if (i > 0) out += ',';
        AppendDisplay(out, e, false);
      });
      out += ']';
      return;
    }
    case Kind::Object: AppendDisplayObject(out, v.AsObject()); return;
  }
  (void)inMap;
}

}  // namespace

std::string Json::String() const {
  std::string out;
  AppendDisplay(out, *this, false);
  return out;
}

// Scalars return themselves. Containers are always rebuilt, recursively, so the result shares no
// container with the source and can be changed freely.
Json Json::JSON() const {
  switch (kind()) {
    case Kind::Array: {
      Array src = AsArray();
      std::vector<File> items;
      items.reserve(static_cast<size_t>(src.Len()));
      // A blob element becomes an absent one instead of being left out, so later elements keep
      // their indexes.
      src.ForEach([&](int64_t, const File& e) { items.push_back(e.IsJson() ? File(e.AsJson().JSON()) : File()); });
      return NewArraySlice(std::move(items));
    }
    case Kind::Object: {
      Object src = AsObject();
      // Len also counts blob members, so the capacity is an upper bound and the loop below never
      // has to grow the map.
      Object dst = detail::Access::FromNode<Object>(detail::kObjectNode,
                                                    detail::NewObjectMapNode(static_cast<uint32_t>(src.Len())));
      auto* m = detail::Access::MapOf(dst);
      src.ForEach([&](std::string_view name, const File& v) {
        if (!v.IsJson()) return;
        // ForEach delivers names in ascending order, so appending keeps the map sorted and no sort
        // is needed.
        Entry* e = &m->entries[m->len++];
        new (e) Entry{json::String(name), v.AsJson().JSON()};
      });
      return dst;
    }
    default: return *this;
  }
}

// --- Factories ------------------------------------------------------------------------

Json Null() { return Access::FromTag<Json>(detail::kNull); }
Json Bool(bool b) { return Access::FromTag<Json>(b ? detail::kTrue : detail::kFalse); }
Json Float(std::string_view text) { return detail::MakeText(true, text.data(), text.size()); }
Json Float(int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters and a closing zero.
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  return detail::MakeText(true, buf, static_cast<size_t>(n));
}
Json Float(double v) { return Float(std::string_view(FormatJSONFloat(v))); }
Json String(std::string_view text) { return detail::MakeText(false, text.data(), text.size()); }

Array NewArraySlice(std::vector<File> elements) {
  auto* a = detail::NewArraySliceNode(static_cast<uint32_t>(elements.size()));
  File* items = a->Items();
  // The slots already hold absent handles, so move assignment is correct here; the count of each
  // element passes over unchanged.
  for (size_t i = 0; i < elements.size(); i++) items[i] = std::move(elements[i]);
  a->len = static_cast<uint32_t>(elements.size());
  return Access::FromNode<Array>(detail::kArrayNode, a);
}

Array NewArraySlice(std::initializer_list<Json> elements) {
  // Elements of an initializer list are const and cannot be moved from, so each handle is copied
  // and takes a reference.
  std::vector<File> v(elements.begin(), elements.end());
  return NewArraySlice(std::move(v));
}

namespace {

// With the bytes swapped, the first character is the most significant, so comparing two integers
// gives the byte order of the texts: "ab" sorts before "b" because 0x61 is less than 0x62. The
// memcpy allows any alignment.
inline uint64_t LoadBE(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// Byte order of two names. Inline names are zero-padded, which keeps the
// order: a tie on the padded bytes is decided by the length.
inline int CompareNames(const Json& a, const Json& b) {
  const char* ra = Access::Raw(a);
  const char* rb = Access::Raw(b);
  if (Access::TagOf(a) == detail::kSmallStr && Access::TagOf(b) == detail::kSmallStr) {
    uint64_t x = LoadBE(ra), y = LoadBE(rb);
    if (x != y) return x < y ? -1 : 1;
    // The second load covers bytes 6 to 13 and so completes the 14 text bytes. It overlaps the
    // first by two bytes, which are known to be equal by now, and stays clear of the length and
    // the tag.
    x = LoadBE(ra + 6);
    y = LoadBE(rb + 6);
    if (x != y) return x < y ? -1 : 1;
    // Reached only when all padded bytes agree, as for a one-byte name and the same name followed
    // by a zero byte: length 1 sorts before length 2.
    auto la = static_cast<uint8_t>(ra[14]), lb = static_cast<uint8_t>(rb[14]);
    return la == lb ? 0 : (la < lb ? -1 : 1);
  }
  int c = a.Text().compare(b.Text());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Sorts entries by name, keeping the last of equal names.
void SortAndDedupe(ObjectMapNode* m) {
  Entry* e = m->entries;
  uint32_t n = m->len;
  // Finds how far the names are already strictly ascending. Sorted input without duplicates, as
  // well as zero or one entry, ends here without any change.
  uint32_t i = 1;
  while (i < n && CompareNames(e[i - 1].name, e[i].name) < 0) i++;
  if (i >= n) return;
  if (n <= 24) {
    // Stable insertion sort on raw handles.
    alignas(8) char tmp[sizeof(Entry)];
    // Starts at i, since everything before it is in order. Entries are moved as raw bytes, which
    // touches no reference counts; that is valid because each entry ends up in exactly one slot.
    for (; i < n; i++) {
      if (CompareNames(e[i - 1].name, e[i].name) <= 0) continue;
      std::memcpy(tmp, static_cast<void*>(&e[i]), sizeof(Entry));
      const Json& key = *reinterpret_cast<const Json*>(tmp);
      uint32_t j = i;
      while (j > 0 && CompareNames(e[j - 1].name, key) > 0) j--;
      std::memmove(static_cast<void*>(&e[j + 1]), static_cast<void*>(&e[j]), sizeof(Entry) * (i - j));
      std::memcpy(static_cast<void*>(&e[j]), tmp, sizeof(Entry));
    }
  } else {
    // Stability matters: equal names must stay in the order they were added for the last one to
    // win.
    std::stable_sort(e, e + n, [](const Entry& a, const Entry& b) { return CompareNames(a.name, b.name) < 0; });
  }
  uint32_t w = 0;
  for (uint32_t k = 0; k < n; k++) {
    // Equal names are neighbours after the sort. Each one followed by another is destroyed, so
    // only the last of a run survives.
    if (k + 1 < n && CompareNames(e[k].name, e[k + 1].name) == 0) {
      e[k].~Entry();
      continue;
    }
    // The bytes move down to the write position and the old slot counts as dead. Its destructor
    // must not run, or the references would be released twice.
    if (w != k) std::memcpy(static_cast<void*>(&e[w]), static_cast<void*>(&e[k]), sizeof(Entry));
    w++;
  }
  m->len = w;
}

}  // namespace

namespace detail {
void SortEntries(ObjectMapNode* m) { SortAndDedupe(m); }
}  // namespace detail

Object NewObject(std::vector<std::pair<std::string, File>> members) {
  auto* m = detail::NewObjectMapNode(static_cast<uint32_t>(members.size()));
  for (auto& [name, v] : members) {
    // Capacity equals the number of pairs, so the map cannot overflow. Duplicates take a slot each
    // until the sort removes them.
    new (&m->entries[m->len++]) Entry{json::String(name), std::move(v)};
  }
  SortAndDedupe(m);
  return Access::FromNode<Object>(detail::kObjectNode, m);
}

Object NewObject(std::initializer_list<std::pair<std::string_view, Json>> members) {
  auto* m = detail::NewObjectMapNode(static_cast<uint32_t>(members.size()));
  for (const auto& [name, v] : members) {
    new (&m->entries[m->len++]) Entry{json::String(name), v};
  }
  SortAndDedupe(m);
  return Access::FromNode<Object>(detail::kObjectNode, m);
}

Blob NewBlob(std::string bytes) {
  // Blobs reuse the text node's layout; the node type and the handle tag mark them as bytes.
  return Access::FromNode<Blob>(detail::kBlobNode, detail::NewStrNode(NodeType::BlobBytes, bytes.data(), bytes.size()));
}

// --- Object ------------------------------------------------------------------------

bool Object::IsBinary() const noexcept { return ObjectBinaryOf(*this) != nullptr; }

std::shared_ptr<const objectReader> Object::BinaryReader() const {
  if (auto* b = ObjectBinaryOf(*this)) return b->content;
  return nullptr;
}

int64_t Object::Len() const {
  if (auto* m = Access::MapOf(*this)) return m->len;
  if (auto* b = ObjectBinaryOf(*this)) return b->content->ObjectLen();
  return 0;
}

std::vector<std::string> Object::Names() const {
  if (auto* m = Access::MapOf(*this)) {
    std::vector<std::string> names;
    names.reserve(m->len);
    for (uint32_t i = 0; i < m->len; i++) names.emplace_back(m->entries[i].name.Text());
    return names;
  }
  if (auto* b = ObjectBinaryOf(*this)) return Must(b->content->ObjectNames());
  return {};
}

File Object::valueImpl(std::string_view name) const {
  if (auto* m = Access::MapOf(*this)) {
    uint32_t i = detail::LowerBound(m, name);
    // LowerBound only gives the position where the name belongs, so the entry there still has to
    // be compared.
    if (i < m->len && m->entries[i].name.Text() == name) return m->entries[i].value;
    return File();
  }
  if (auto* b = ObjectBinaryOf(*this)) {
    auto off = Must(b->content->ObjectValueOffset(name));
    if (!off) return File();
    return newFile(*b->content, *off);
  }
  return File();
}

Json Object::Value(std::string_view name) const { return valueImpl(name).AsJson(); }

Json Object::Iterate(int64_t i) const {
  if (auto* m = Access::MapOf(*this)) {
    if (i < 0 || i >= m->len) Fault("json: index out of range");
    const File& v = m->entries[i].value;
    if (!v.IsJson()) Fault("json: member is not a JSON value");
    return v.AsJson();
  }
  // Each call on a view lists all names and then looks one up, so a loop over Iterate costs far
  // more than a single ForEach.
  auto names = Names();
  if (i < 0 || i >= static_cast<int64_t>(names.size())) Fault("json: index out of range");
  return Value(names[static_cast<size_t>(i)]);
}

namespace {

// Null from MapOf means a view or an absent object. Fault does not return, so callers get a usable
// map.
ObjectMapNode* WritableMap(const Object& o, const char* fault) {
  auto* m = Access::MapOf(o);
  if (!m) Fault(fault);
  return m;
}

// Grows to at least double, with a minimum of 4: a full map of 4 that needs 5 gets 8, and an empty
// one that needs 1 gets 4. Pointers and references to entries are invalid after growth, while
// indexes stay good.
void Reserve(ObjectMapNode* m, uint32_t need) {
  if (need <= m->cap) return;
  uint32_t cap = std::max<uint32_t>(need, std::max<uint32_t>(4, m->cap * 2));
  auto* fresh = static_cast<Entry*>(std::malloc(sizeof(Entry) * cap));
  if (!fresh) throw std::bad_alloc();
  // Moves the entries as bytes, so their references now belong to the new block and the old copies
  // must not be destroyed.
  std::memcpy(static_cast<void*>(fresh), static_cast<void*>(m->entries), sizeof(Entry) * m->len);
  // Inline entries are part of the node's own allocation and cannot be freed separately.
  if (m->entries != m->InlineEntries()) std::free(m->entries);
  m->entries = fresh;
  m->cap = cap;
}

}  // namespace

void Object::setImpl(std::string_view name, const File& v) {
  auto* m = WritableMap(*this, "json: unsupported set");
  uint32_t i = detail::LowerBound(m, name);
  if (i < m->len && m->entries[i].name.Text() == name) {
    // The name stays, so the order holds and only the old value's reference is dropped.
    m->entries[i].value = v;
    return;
  }
  File keep = v;  // v may live inside the entries that move
  Reserve(m, m->len + 1);
  std::memmove(static_cast<void*>(m->entries + i + 1), static_cast<void*>(m->entries + i),
               sizeof(Entry) * (m->len - i));
  // After the shift, slot i still has the bytes of an entry that now lives at i + 1. Constructing
  // over it is required; an assignment would release that entry's references.
  new (&m->entries[i]) Entry{json::String(name), std::move(keep)};
  m->len++;
}

void Object::SetIdx(int64_t i, const File& v) {
  auto* m = WritableMap(*this, "json: unsupported set");
  if (i < 0 || i >= m->len) Fault("json: index out of range");
  m->entries[i].value = v;
}

void Object::RemoveIdx(int64_t i) {
  auto* m = WritableMap(*this, "json: unsupported remove");
  if (i < 0 || i >= m->len) Fault("json: index out of range");
  // Takes the entry out so that its references are dropped on return, when the map is already
  // consistent again.
  Entry gone = std::move(m->entries[i]);
  m->entries[i].~Entry();
  // Closes the gap with raw bytes: with 4 entries and i = 1, entries 2 and 3 move down by one.
  std::memmove(static_cast<void*>(m->entries + i), static_cast<void*>(m->entries + i + 1),
               sizeof(Entry) * (m->len - i - 1));
  m->len--;
}

void Object::Remove(std::string_view name) {
  auto* m = WritableMap(*this, "json: unsupported remove");
  uint32_t i = detail::LowerBound(m, name);
  if (i < m->len && m->entries[i].name.Text() == name) RemoveIdx(i);
}

Object Object::Clone(bool deep) const {
  if (!*this) return Object();
  detail::ReadBudget budget;
  if (auto* src = Access::MapOf(*this)) {
    auto* m = detail::NewObjectMapNode(src->len);
    for (uint32_t i = 0; i < src->len; i++) {
      const Entry& e = src->entries[i];
      // Copied in the source's order, which is already sorted and free of duplicates. Without
      // deep, the value handle is shared.
      new (&m->entries[i]) Entry{e.name, deep ? e.value.Clone(true) : e.value};
    }
    m->len = src->len;
    return Access::FromNode<Object>(detail::kObjectNode, m);
  }
  auto* b = ObjectBinaryOf(*this);
  ObjectOffsets offs = Must(b->content->objectNameValueOffsets());
  auto* m = detail::NewObjectMapNode(static_cast<uint32_t>(offs.names.size()));
  // From here the handle owns the map, so it is released if decoding a value below throws.
  Object out = Access::FromNode<Object>(detail::kObjectNode, m);
  for (size_t i = 0; i < offs.names.size(); i++) {
    File v = newFile(*b->content, offs.valueOffsets[i]);
    if (deep) v = v.Clone(true);
    new (&m->entries[m->len++]) Entry{json::String(offs.names[i]), std::move(v)};
  }
  return out;
}

// The slow side of ForEach, for views. The handle passed to fn is a temporary that ends with the
// call, so fn must copy it to keep the value. This function has no error result, so a read error
// is thrown as CorruptedData.
void Object::ForEachBinary(const std::function<bool(std::string_view, const File&)>& fn) const {
  auto* b = ObjectBinaryOf(*this);
  if (!b) return;
  const objectReader& r = *b->content;
  Error err =
      r.ForEachMember([&](std::string_view name, int64_t value) { return fn(name, newFile(r, value)); });
  if (err) detail::CorruptedBinary(err);
}

// --- Array -------------------------------------------------------------------------

bool Array::IsBinary() const noexcept { return ArrayBinaryOf(*this) != nullptr; }

std::shared_ptr<const arrayReader> Array::BinaryReader() const {
  if (auto* b = ArrayBinaryOf(*this)) return b->content;
  return nullptr;
}

int64_t Array::Len() const {
  if (auto* s = Access::SliceOf(*this)) return s->len;
  // A view made by Slice carries its own length. A negative len stands for the whole stored array,
  // whose length is asked from the reader.
  if (auto* b = ArrayBinaryOf(*this)) return b->len >= 0 ? b->len : Must(b->content->ArrayLen());
  return 0;
}

File Array::At(int64_t i) const {
  if (auto* s = Access::SliceOf(*this)) {
    if (i < 0 || i >= s->len) Fault("json: index out of range");
    return s->Items()[i];
  }
  if (auto* b = ArrayBinaryOf(*this)) {
    if (i < 0 || i >= Len()) Fault("json: index out of range");
    // Indexes count from the start of the view: with offset 2, element 1 is stored element 3.
    return newFile(*b->content, Must(b->content->ArrayValueOffset(b->offset + i)));
  }
  Fault("json: index out of range");
}

Json Array::Value(int64_t i) const { return At(i).AsJson(); }

namespace {

ArraySliceNode* WritableSlice(const Array& a, const char* fault) {
  auto* s = Access::SliceOf(a);
  if (!s) Fault(fault);
  return s;
}

}  // namespace

// Writes in place only if there is a free slot and no other slice uses the buffer; otherwise the
// elements go to a new buffer. After such a move, changes here no longer show in slices that
// shared the old one.
void Array::Append(const File& v) {
  auto* s = WritableSlice(*this, "json: unsupported append");
  ElemBufNode* buf = s->buf;
  // A shared buffer may have live elements right behind this window. Appending in place to the
  // first two of three elements would overwrite the third for the other slice.
  bool sole = buf->refs.load(std::memory_order_acquire) == 1;
  if (sole && s->off + s->len < buf->cap) {
    buf->Items()[s->off + s->len] = v;
    s->len++;
    return;
  }
  // v may be an element of the old buffer, which can be destroyed by the release at the end.
  File keep = v;
  // Always more than len, so the new element has a slot: length 1 gives 4, length 3 gives 6.
  uint32_t cap = std::max<uint32_t>(4, s->len * 2);
  uint8_t flags;
  void* mem = detail::AllocNode(sizeof(ElemBufNode) + sizeof(File) * cap, &flags);
  auto* fresh = static_cast<ElemBufNode*>(mem);
  new (&fresh->refs) std::atomic<uint32_t>(1);
  fresh->type = NodeType::ElemBuf;
  fresh->flags = flags;
  fresh->spare = 0;
  fresh->cap = cap;
  fresh->spare2 = 0;
  File* dst = fresh->Items();
  std::memset(static_cast<void*>(dst), 0, sizeof(File) * cap);
  File* src = s->Items();
  // Copied, not moved, because other slices may still read the old buffer.
  for (uint32_t i = 0; i < s->len; i++) dst[i] = src[i];
  dst[s->len] = std::move(keep);
  s->buf = fresh;
  // The new buffer holds just this window, so the window begins at its first slot.
  s->off = 0;
  s->len++;
  detail::Release(buf);
}

void Array::SetIdx(int64_t i, const File& v) {
  auto* s = WritableSlice(*this, "json: unsupported set");
  if (i < 0 || i >= s->len) Fault("json: index out of range");
  s->Items()[i] = v;
}

void Array::RemoveIdx(int64_t i) {
  auto* s = WritableSlice(*this, "json: unsupported remove");
  if (i < 0 || i >= s->len) Fault("json: index out of range");
  File* items = s->Items();
  // The shift happens in the shared buffer, so other slices over the same elements see it too.
  for (uint32_t k = static_cast<uint32_t>(i); k + 1 < s->len; k++) items[k] = std::move(items[k + 1]);
  // When the last element is removed the loop above does not run, and this is what drops its
  // reference.
  items[s->len - 1] = File();
  s->len--;
}

Array Array::Slice(int64_t from, int64_t to) const {
  if (auto* s = Access::SliceOf(*this)) {
    if (from < 0 || to < from || to > s->len) Fault("json: slice bounds out of range");
    uint8_t flags;
    void* mem = detail::AllocNode(sizeof(ArraySliceNode), &flags);
    auto* a = static_cast<ArraySliceNode*>(mem);
    new (&a->refs) std::atomic<uint32_t>(1);
    a->type = NodeType::ArraySlice;
    a->flags = flags;
    a->spare = 0;
    // Both slices now own the buffer, so it outlives whichever of them goes first.
    detail::Retain(s->buf);
    a->buf = s->buf;
    // Offsets add up: taking from 1 in a slice that starts at 2 begins at buffer slot 3. Equal
    // bounds are allowed and give an empty slice.
    a->off = s->off + static_cast<uint32_t>(from);
    a->len = static_cast<uint32_t>(to - from);
    return Access::FromNode<Array>(detail::kArrayNode, a);
  }
  if (auto* b = ArrayBinaryOf(*this)) {
    if (from < 0 || to < from || to > Len()) Fault("out of range");
    // The new view uses the same reader and only narrows the range; no element is decoded.
    return NewArrayBinary(b->content, b->offset + from, to - from);
  }
  Fault("out of range");
}

Array Array::Clone(bool deep) const {
  if (!*this) return Array();
  detail::ReadBudget budget;
  int64_t n = Len();
  auto* a = detail::NewArraySliceNode(static_cast<uint32_t>(n));
  Array out = Access::FromNode<Array>(detail::kArrayNode, a);
  File* dst = a->Items();
  // len is still 0 while the copies are made. If one of them throws, the elements stored so far
  // are still released, because destruction covers the buffer's whole capacity.
  ForEach([&](int64_t i, const File& e) { dst[i] = deep ? e.Clone(true) : e; });
  a->len = static_cast<uint32_t>(n);
  return out;
}

void Array::ForEachBinary(const std::function<bool(int64_t, const File&)>& fn) const {
  auto* b = ArrayBinaryOf(*this);
  if (!b) return;
  const arrayReader& r = *b->content;
  // The reader reports only where each value is, so the index is counted here, from 0 at the start
  // of the view.
  int64_t i = 0;
  Error err = r.ForEachElement(b->offset, Len(), [&](int64_t v) { return fn(i++, newFile(r, v)); });
  if (err) detail::CorruptedBinary(err);
}

Error Array::WriteI(ByteSink& w, int64_t i, int64_t* counter) const {
  if (i < 0 || i >= Len()) Fault("json: index out of range");
  std::string buf;
  detail::TextOut o(&buf, &w);
  if (auto* b = ArrayBinaryOf(*this)) {
    // For a view the element is written straight from the stored content, without making a handle
    // for it first.
    writeFileImpl(*b->content, Must(b->content->ArrayValueOffset(b->offset + i)), o);
  } else {
    detail::WriteValue(o, At(i));
  }
  if (!o.err) o.Flush();
  // Added to the caller's count, not stored over it, so one counter can run through several
  // elements. On an error it grows by what was flushed.
  if (counter) *counter += o.flushed;
  return o.err;
}

// --- Blob ---------------------------------------------------------------------------

std::string_view Blob::Value() const& noexcept {
  if (!IsBlob()) return {};
  auto* s = static_cast<const StrNode*>(node());
  return {s->Data(), s->len};
}

std::string Blob::String() const { return Sprintf("<%d bytes of binary>", Value().size()); }

// --- Type names and formatting --------------------------------------------------------

std::string_view GoTypeName(const File& v) {
  switch (v.kind()) {
    case Kind::Absent:
    case Kind::Null: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Float: return "json.Number";
    case Kind::String: return "string";
    case Kind::Array: return "[]interface {}";
    case Kind::Object: return "map[string]interface {}";
    case Kind::Blob: return "[]uint8";
  }
  return "<nil>";
}

std::string_view ModelTypeName(const File& v) {
  switch (v.kind()) {
    case Kind::Absent: return "<nil>";
    case Kind::Null: return "json.Null";
    case Kind::Bool: return "json.Bool";
    case Kind::Float: return "json.Float";
    case Kind::String: return "json.String";
    case Kind::Array: return v.AsArray().IsBinary() ? "json.ArrayBinary" : "*json.ArraySlice";
    case Kind::Object: return v.AsObject().IsBinary() ? "json.ObjectBinary" : "*json.ObjectMap";
    case Kind::Blob: return "*json.blobImpl";
  }
  return "<nil>";
}

tarqo::FmtArg ToFmtArg(const File& v) {
  switch (v.kind()) {
    case Kind::Absent:
    case Kind::Null: return FmtArg::Nil();
    case Kind::Bool: return FmtArg::Bool(v.AsJson().BoolValue());
    // Passed on as its decimal text under the type name json.Number, so no digits are lost in a
    // conversion to a binary number.
    case Kind::Float: return FmtArg::String(std::string(v.AsJson().Text()), "json.Number");
    case Kind::String: return FmtArg::String(std::string(v.AsJson().Text()));
    case Kind::Blob: return FmtArg::Bytes(std::string(v.AsBlob().Value()));
    case Kind::Array: {
      std::vector<FmtArg> items;
      v.AsArray().ForEach([&](int64_t, const File& e) { items.push_back(ToFmtArg(e)); });
      return FmtArg::List(std::move(items), "[]interface {}");
    }
    case Kind::Object: {
      std::vector<std::pair<FmtArg, FmtArg>> entries;
      v.AsObject().ForEach([&](std::string_view name, const File& e) {
        // Blob members are left out here, while a blob inside an array is kept as bytes, so the
        // array's positions stay the same.
        if (e.IsJson()) entries.emplace_back(FmtArg::String(std::string(name)), ToFmtArg(e));
      });
      return FmtArg::Map(std::move(entries), "map[string]interface {}");
    }
  }
  return FmtArg::Nil();
}

}  // namespace tarqo::json
