/*
 * Turns writes to a resource tree into pointer operations and carries them out on a snapshot that
 * stays unchanged. A write finds its place with check or create and passes a batch to apply. For
 * each operation applyOne lets search choose the container to rewrite, applyOp encode its new form
 * behind the existing bytes, and then enters the redirect in patches_. The order matters, since
 * the new form is read through the redirects it makes obsolete. Reads use space_, which is rebuilt
 * after an append. Successful writes mostly end in collections, which wraps the new root.
 */
#include "json/cow.h"

#include <algorithm>

#include "json/collections.h"
#include "json/internal.h"
#include "json/number.h"
#include "json/pointer.h"
#include "json/stored.h"
#include "utils/sprintf.h"
#include "utils/time.h"

namespace tarqo::json {

using detail::deltaPatchArrayReader;
using detail::deltaPatchObjectReader;

namespace {

// Allocated once and never freed, so the reference stays valid even while static objects are
// destroyed at exit.
const Error& ErrPathNotFoundHere() {
  static const Error* e = new Error(Error::New("json: path not found"));
  return *e;
}

std::vector<std::string> Concat(const std::vector<std::string>& a, std::initializer_list<std::string_view> b) {
  std::vector<std::string> out = a;
  for (std::string_view s : b) out.emplace_back(s);
  return out;
}

// A blob travels in valueBinary, since it has no JSON form; other values go into Value. Operations
// that need no value, such as "remove", leave the argument out.
Op MakeOp(std::string op, const std::vector<std::string>& segments, const File& value = File()) {
  Op o;
  o.Op = std::move(op);
  o.Path = NewPointer(segments);
  if (value.IsBlob()) {
    o.valueBinary = value;
  } else {
    o.Value = value.AsJson();
  }
  return o;
}

// A node is a directory as long as it has no "kind" member. WriteBlob stores "2" there and
// WriteJSON "3".
bool IsDirectory(const Object& o) { return !o.valueImpl("kind"); }

using detail::IsDataMember;

// Go's strconv.ParseInt(s, 10, 32) errors for array segments.
Result<int32_t> ParseIndex(const std::string& s) {
  auto v = ParseInt32(s);
  if (v) return *v;
  // Reached only when parsing failed, to choose the wording of the error. One leading sign is
  // skipped: "99999999999" has only digits and is out of range, while "", "-" and "1x" are invalid
  // syntax.
  bool digits = !s.empty();
  size_t i = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) digits = false;
  for (; i < s.size() && digits; i++) digits = s[i] >= '0' && s[i] <= '9';
  return Errorf("strconv.ParseInt: parsing %s: %s", Quote(s), digits ? "value out of range" : "invalid syntax");
}

}  // namespace

// Lays the snapshot and whatever follows it out as one offset space, in which the scratch area
// starts exactly at S. The replacements of a stored delta become the first entries of patches_, so
// a reopened layer shows the changed document at once.
Result<std::shared_ptr<deltaPatch>> deltaPatch::Open(std::shared_ptr<MultiReader> snapshot, int64_t S,
                                                     std::shared_ptr<MultiReader> delta, std::any dependency) {
  if (S < 0 || snapshot->Len() < S) return Error::New("json: snapshot shorter than its length");
  if (S > kMaxRecordOffset) return ErrOffsetRange();
  std::shared_ptr<deltaPatch> p(new deltaPatch());
  p->snapshot_ = snapshot;
  p->slen_ = S;
  p->dependency_ = std::move(dependency);
  std::vector<ByteView> segs;
  snapshot->Segments(segs);
  // The reader may hold more than S bytes, so the pieces are cut to S in total. With S = 100 and
  // two pieces of 60 bytes, the first is taken whole and the second gives min(60, 40) = 40.
  int64_t at = 0;
  for (const ByteView& v : segs) {
    int64_t take = std::min<int64_t>(static_cast<int64_t>(v.size()), S - at);
    if (take <= 0) break;
    p->base_.push_back(v.Sub(0, static_cast<size_t>(take)));
    at += take;
  }
  if (delta) {
    TARQO_ASSIGN_OR_RETURN(auto dr, newDeltaReader(snapshot, S, delta));
    TARQO_ASSIGN_OR_RETURN(p->patches_, dr->Patches());
    // offset() skips the lookup for anything above maxKey_, so it must be at least the largest
    // key; a smaller value would bring replaced records back into view.
    for (const auto& [k, v] : p->patches_) p->maxKey_ = std::max(p->maxKey_, k);
    delta->Segments(p->scratch_);
    // delta is null after this move, so its pieces are taken before it and its length is read from
    // the member.
    p->delta_ = std::move(delta);
    p->scratchLen_ = p->delta_->Len();
    p->storedEnd_ = S + p->scratchLen_;
  } else {
    // Without a stored delta an empty one takes its place at S. storedEnd_ stays at S, so the
    // range that search tests for stored delta records is empty.
    p->scratch_.push_back(ByteView(std::string(kEmptyDelta)));
    p->scratchLen_ = static_cast<int64_t>(kEmptyDelta.size());
    p->storedEnd_ = S;
  }
  p->rebuildSpace();
  return p;
}

// Makes a new space instead of changing the present one. That lets apply put the earlier space
// back after a failed batch.
void deltaPatch::rebuildSpace() {
  std::vector<ByteView> all = base_;
  all.insert(all.end(), scratch_.begin(), scratch_.end());
  space_ = std::make_shared<const detail::ByteSpace>(nullptr, std::move(all));
}

void deltaPatch::appendScratch(std::string_view bytes) {
  scratchLen_ += static_cast<int64_t>(bytes.size());
  // tail_ is the last piece of scratch_, so when the bytes fit, only the last view has to be
  // replaced by a longer one.
  if (tail_ && tail_->size() + bytes.size() <= tail_->capacity()) {
    tail_->append(bytes);
    scratch_.back() = ByteView(tail_, 0, tail_->size());
  } else {
    // Pieces grow, so that most appended records lie in the last one; the
    // first holds changes to a few percent of the snapshot, so that the
    // records of a typical batch of changes are read from one piece.
    size_t reserve = tail_ ? tail_->capacity() * 2 : std::max<size_t>(size_t(64) << 10, static_cast<size_t>(slen_ / 32));
    tail_ = std::make_shared<std::string>();
    // The first piece is at least 64 KiB or 1/32 of the snapshot: a 64 MiB snapshot gives 2 MiB,
    // and the next piece reserves twice the capacity of the one before. A single record larger
    // than that gets a piece of its own size.
    tail_->reserve(std::max<size_t>(reserve, bytes.size()));
    tail_->append(bytes);
    scratch_.push_back(ByteView(tail_, 0, tail_->size()));
  }
  rebuildSpace();
}

Result<std::shared_ptr<const arrayReader>> deltaPatch::ReadArray(int64_t o) const { return openArray(o, 1); }
Result<std::shared_ptr<const objectReader>> deltaPatch::ReadObject(int64_t o) const { return openObject(o, 1); }
// The type is read at the resolved offset itself and a scalar's content starts one byte later,
// hence the + 1.
Result<std::string> deltaPatch::ReadBytes(int64_t o) const { return detail::readBytes(*space_, offset(o) + 1); }
Result<double> deltaPatch::ReadFloat(int64_t o) const { return detail::readFloat(*space_, offset(o) + 1); }
Result<std::string> deltaPatch::ReadString(int64_t o) const { return detail::readString(*space_, offset(o) + 1); }
Result<int> deltaPatch::ReadType(int64_t o) const { return detail::readType(*space_, offset(o)); }
Result<int64_t> deltaPatch::ReadVarInt(int64_t o) const {
  return detail::readVarint(*space_, offset(o) + 1, nullptr);
}

Result<std::shared_ptr<const arrayReader>> deltaPatch::openArray(int64_t o, int depth) const {
  TARQO_ASSIGN_OR_RETURN(auto impl, detail::openSnapshotArray(space_, offset(o), depth));
  return std::shared_ptr<const arrayReader>(
      std::make_shared<deltaPatchArrayReader>(shared_from_this(), std::move(impl), depth));
}

Result<std::shared_ptr<const objectReader>> deltaPatch::openObject(int64_t o, int depth) const {
  int64_t r = offset(o);
  TARQO_ASSIGN_OR_RETURN(int type, detail::readType(*space_, r));
  std::shared_ptr<const objectReader> impl;
  // A delta object record is opened with the layer as well as the space, the other object forms
  // with the space alone. The type is read at the resolved offset, so a replacement may have
  // another form than the record it stands for.
  if (type == kRecDeltaObject) {
    TARQO_ASSIGN_OR_RETURN(impl, newDeltaObjectReaderImpl(shared_from_this(), space_, r, depth));
  } else {
    TARQO_ASSIGN_OR_RETURN(impl, detail::openSnapshotObject(space_, r, depth));
  }
  return std::shared_ptr<const objectReader>(
      std::make_shared<deltaPatchObjectReader>(shared_from_this(), std::move(impl), depth));
}

// Compares the plain snapshot, read through base without replacements, with this layer. The keys
// are sorted so that the writer gets them in ascending offset order instead of the unspecified
// order of the hash map.
Result<DeltaBytes> deltaPatch::serialize() const {
  snapshotReader base(std::make_shared<const detail::ByteSpace>(nullptr, base_), 0);
  deltaWriter w(base, slen_);
  std::vector<int64_t> keys;
  keys.reserve(patches_.size());
  for (const auto& [k, v] : patches_) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  for (int64_t k : keys) {
    // k is passed twice on purpose: in the writer's base it names the old record, while *this
    // resolves the same offset to the replacement. Each key starts with an empty cache.
    hashCache newH(*this);
    TARQO_RETURN_IF_ERROR(w.diffImpl(*this, newH, k, k, false));
  }
  return w.Finish();
}

// written may be null. On an error it counts only pieces written whole: if the second of two
// pieces of 10 and 20 bytes fails, it is 10.
Error deltaPatch::WriteTo(ByteSink& w, int64_t* written) const {
  int64_t n = 0;
  for (const ByteView& v : base_) {
    if (Error e = w.Write(v.view())) {
      if (written) *written = n;
      return e;
    }
    n += static_cast<int64_t>(v.size());
  }
  auto d = serialize();
  if (!d.ok()) {
    if (written) *written = n;
    return d.error();
  }
  Error e = w.Write(d->reader.Data()->substr(0, static_cast<size_t>(d->length)));
  if (!e) n += d->length;
  if (written) *written = n;
  return e;
}

// Reports a failure through CorruptedBinary instead of returning it, so a caller that wants an
// Error, as search does, runs it inside CatchCorruption.
Object deltaPatch::rootView() const {
  auto r = RootReader();
  if (!r.ok()) detail::CorruptedBinary(r.error());
  return NewObjectBinary(*r);
}

// Steps from a container to one child and returns the child's value with its offset. The offset is
// the one recorded in the container, not its replacement, because patches_ is keyed by recorded
// offsets; the value itself is read through the layer.
Result<std::pair<File, int64_t>> deltaPatch::traverse(const File& node, const std::string& segment) const {
  std::pair<File, int64_t> out;
  if (node.kind() == Kind::Object) {
    auto reader = node.AsObject().BinaryReader();
    if (!reader) return Error::New("invalid patch");
    TARQO_ASSIGN_OR_RETURN(auto off, reader->ObjectValueOffset(segment));
    if (!off) return ErrPathNotFoundHere();
    out.second = *off;
    Error err = CatchCorruption([&] { out.first = newFile(*reader, *off); });
    if (err) return err;
    return out;
  }
  if (node.kind() == Kind::Array) {
    Array a = node.AsArray();
    auto reader = a.BinaryReader();
    if (!reader) return Error::New("invalid patch");
    // A segment that is no number fails here with a parse error. One that parses but lies outside
    // the array, such as -1, gives "path not found" below.
    TARQO_ASSIGN_OR_RETURN(int32_t i, ParseIndex(segment));
    TARQO_ASSIGN_OR_RETURN(int64_t n, reader->ArrayLen());
    if (i < 0 || i >= n) return ErrPathNotFoundHere();
    TARQO_ASSIGN_OR_RETURN(out.second, reader->ArrayValueOffset(i));
    Error err = CatchCorruption([&] { out.first = newFile(*reader, out.second); });
    if (err) return err;
    return out;
  }
  return Error::New("invalid patch");
}

// Finds the container whose record a change at segments has to rewrite. This may be an ancestor of
// the place named; the result's segments tell how far the search went, and applyOne works out the
// remaining path from them.
Result<deltaPatch::Node> deltaPatch::search(const std::vector<std::string>& segments) const {
  Node cur;
  Error err = CatchCorruption([&] { cur.value = rootView(); });
  if (err) return err;
  cur.offset = 0;
  // Stops at the outermost container that is already replaced, here the root and in the loop any
  // below it. Offsets under a replaced container can point into appended records, and offset()
  // relies on those never becoming keys.
  if (patches_.count(0)) return cur;
  Node parent;
  for (size_t i = 0; i < segments.size(); i++) {
    if (i > 0 && patches_.count(cur.offset)) return cur;
    if (cur.value.kind() == Kind::Array) {
      // An array holds the last segment's element; an array written by a
      // stored delta may share element records, so changes below it are
      // made on the array itself.
      int64_t r = offset(cur.offset);
      bool fromStoredDelta = delta_ && r >= slen_ && r < storedEnd_;
      if (i + 1 == segments.size() || fromStoredDelta) return cur;
    }
    TARQO_ASSIGN_OR_RETURN(auto child, traverse(cur.value, segments[i]));
    parent = cur;
    cur.segments.push_back(segments[i]);
    cur.value = std::move(child.first);
    cur.offset = child.second;
  }
  cur.pointer = NewPointer(cur.segments);
  // A scalar member shares its record with equal texts (or has none at all):
  // its change is made at the object that holds it.
  if (!segments.empty() && cur.value.kind() != Kind::Object && cur.value.kind() != Kind::Array) {
    parent.pointer = NewPointer(parent.segments);
    return parent;
  }
  return cur;
}

// Adds o and every offset reachable below it to set, unresolved as patches_ needs them, while
// reading the tree through the layer. Offsets already in the set are skipped, so a shared record
// is walked once; negative offsets name no record. The readers are opened at depth 1 because depth
// is counted by this recursion itself.
Error deltaPatch::collect(int64_t o, std::unordered_set<int64_t>& set, int depth) const {
  if (o < 0 || set.count(o)) return Error();
  TARQO_RETURN_IF_ERROR(detail::CheckDepth(depth));
  auto t = ReadType(o);
  if (!t.ok()) return Errorf("json: corrupted binary: %v", t.error());
  if (*t == kRecArray) {
    auto a = openArray(o, 1);
    if (!a.ok()) return Errorf("json: corrupted binary: %v", a.error());
    auto n = (*a)->ArrayLen();
    if (!n.ok()) return Errorf("json: corrupted binary: %v", n.error());
    for (int64_t i = 0; i < *n; i++) {
      TARQO_ASSIGN_OR_RETURN(int64_t e, (*a)->ArrayValueOffset(i));
      TARQO_RETURN_IF_ERROR(collect(e, set, depth + 1));
    }
  } else if (*t == kRecObject || *t == kRecThinObject || *t == kRecDeltaObject) {
    auto ob = openObject(o, 1);
    if (!ob.ok()) return Errorf("json: corrupted binary: %v", ob.error());
    auto offs = (*ob)->objectNameValueOffsets();
    if (!offs.ok()) return Errorf("json: corrupted binary: %v", offs.error());
    for (int64_t v : offs->valueOffsets) TARQO_RETURN_IF_ERROR(collect(v, set, depth + 1));
  }
  set.insert(o);
  return Error();
}

// Applies op to the node's value, encodes the whole result as one record, appends it and returns
// its offset. Entering the replacement is left to the caller. The bytes are appended only after
// encoding succeeded.
Result<int64_t> deltaPatch::applyOp(const Node& node, const Op& op, const std::vector<std::string>& rel) {
  Op relOp = op;
  relOp.Path = NewPointer(rel);
  File out;
  bool changed = false;
  TARQO_RETURN_IF_ERROR(relOp.applyTo(node.value, false, &out, &changed));
  // The record will start at the present end of the space, and its encoding is given that offset.
  // Nothing may be appended between this line and appendScratch.
  int64_t base = Len();
  if (base > kMaxRecordOffset) return ErrOffsetRange();
  opBuf_.clear();
  opCache_.Reset();
  TARQO_RETURN_IF_ERROR(json::serialize(out, opCache_, opBuf_, static_cast<int32_t>(base)));
  appendScratch(opBuf_);
  if (opBuf_.capacity() > (size_t(1) << 20)) opBuf_ = std::string();  // not kept after a large value
  return base;
}

Error deltaPatch::applyOne(Op op) {
  TARQO_ASSIGN_OR_RETURN(std::vector<std::string> segs, preparePointer(op.Path));
  const std::string& name = op.Op;
  Result<Node> node = Error::New("json: invalid patch");
  if (name == "create") {
    // Missing objects on the way become part of the value.
    File cur;
    Error err = CatchCorruption([&] { cur = rootView(); });
    if (err) return err;
    for (size_t i = 0; i + 1 < segs.size(); i++) {
      // Any failed step counts as a missing object, and the rest of the path is then folded into
      // the value.
      auto next = traverse(cur, segs[i]);
      if (next.ok()) {
        cur = next->first;
        continue;
      }
      File value = op.valueBinary ? op.valueBinary : File(op.Value);
      // Wraps from the innermost name outwards. Creating a/b/c with value 1 where only a exists
      // fails at i = 1: the value becomes {"c":1} and the path is cut to a/b.
      for (size_t j = segs.size() - 1; j > i; j--) {
        Object wrap = NewObject();
        wrap.setImpl(segs[j], value);
        value = wrap;
      }
      segs.resize(i + 1);
      op.Path = NewPointer(segs);
      op.Value = value.AsJson();
      op.valueBinary = File();
      break;
    }
  }
  if (name == "add" || name == "create") {
    if (segs.empty()) {
      node = search(segs);
    } else {
      std::vector<std::string> up(segs.begin(), segs.end() - 1);
      auto parent = search(up);
      auto target = search(segs);
      // An existing target is preferred, since only its own record then needs rewriting; for a
      // scalar or an array element search has already moved up to the holder. A new member has no
      // target, so its parent is rewritten.
      node = target.ok() ? std::move(target) : std::move(parent);
    }
  } else if (name == "remove") {
    if (segs.empty()) return Error::New("json: invalid patch");
    // The container that loses the member is the one to rewrite, so the search stops one segment
    // short.
    node = search(std::vector<std::string>(segs.begin(), segs.end() - 1));
  } else if (name == "replace") {
    node = search(segs);
  } else {
    return Error::New("json: only add, create, replace, and remove supported");
  }
  if (!node.ok()) return node.error();
  // Every container below a node lies after it in the space, so replacements
  // below it can only exist when one is keyed above its offset.
  std::unordered_set<int64_t> below;
  if (maxKey_ > node->offset) TARQO_RETURN_IF_ERROR(collect(node->offset, below, 0));
  // The path that remains below the node: for a/b/c and a node found at a, it is b/c.
  std::vector<std::string> rel(segs.begin() + static_cast<std::ptrdiff_t>(node->segments.size()), segs.end());
  // Must run before the replacements below are erased. It reads the node's children through them,
  // and without them it would encode the old children. Once the fresh record holds the changed
  // children, those entries are no longer needed.
  TARQO_ASSIGN_OR_RETURN(int64_t fresh, applyOp(*node, op, rel));
  below.erase(node->offset);
  for (int64_t o : below) patches_.erase(o);
  patches_[node->offset] = fresh;
  // Never lowered when keys are erased. Too high a value costs a lookup, too low a value would
  // hide a replacement.
  maxKey_ = std::max(maxKey_, node->offset);
  modified_ = true;
  return Error();
}

Error deltaPatch::apply(std::vector<Op> ops) {
  // A failed batch leaves the layer as it was.
  auto patches = patches_;
  int64_t maxKey = maxKey_;
  auto scratch = scratch_;
  int64_t scratchLen = scratchLen_;
  auto tail = tail_;
  size_t tailSize = tail_ ? tail_->size() : 0;
  auto space = space_;
  bool modified = modified_;
  for (Op& op : ops) {
    if (Error err = applyOne(std::move(op))) {
      patches_ = std::move(patches);
      maxKey_ = maxKey;
      scratch_ = std::move(scratch);
      scratchLen_ = scratchLen;
      tail_ = std::move(tail);
      // Records may have been appended to this piece in place, so restoring the pointer is not
      // enough. Shrinking the string does not move its buffer, and the restored views still point
      // into it.
      if (tail_) tail_->resize(tailSize);
      space_ = std::move(space);
      modified_ = modified;
      return err;
    }
  }
  return Error();
}

// Follows a resource path from the root: segments a and b lead to the members "data:a" and
// "data:b". Gives nothing when a member is missing or a resource stands where a directory is
// needed. The last node may be either, and an empty path gives the root with no members.
std::optional<deltaPatch::Checked> deltaPatch::check(std::string_view path) const {
  Checked c;
  c.obj = rootView();
  for (const std::string& s : PathSegments(path)) {
    std::string member = "data:" + s;
    c.members.push_back(member);
    if (!IsDirectory(c.obj)) return std::nullopt;
    File m = c.obj.valueImpl(member);
    if (m.kind() != Kind::Object) return std::nullopt;
    c.obj = m.AsObject();
  }
  return c;
}

Result<std::vector<std::string>> deltaPatch::create(std::string_view path) {
  std::vector<std::string> segs = PathSegments(path);
  // Every restart makes the tree one step closer to holding the path.
  for (size_t round = 0; round < 4 * segs.size() + 4; round++) {
    // The views are taken anew in each round, because those from before an apply show the tree
    // without its change.
    Object cur = rootView();
    std::vector<std::string> members;
    bool restart = false;
    for (size_t i = 0; i < segs.size() && !restart; i++) {
      // A resource in the middle of the path gives way to an empty object, which drops its
      // metadata too.
      if (i + 1 < segs.size() && !IsDirectory(cur)) {
        TARQO_RETURN_IF_ERROR(apply({MakeOp("replace", members, NewObject())}));
        restart = true;
        break;
      }
      // A node that holds data and is to get a child loses only "kind" and "data"; its other
      // members stay.
      if (cur.valueImpl("data")) {
        TARQO_RETURN_IF_ERROR(
            apply({MakeOp("remove", Concat(members, {"kind"})), MakeOp("remove", Concat(members, {"data"}))}));
        restart = true;
        break;
      }
      members.push_back("data:" + segs[i]);
      File m = cur.valueImpl(members.back());
      if (m.kind() != Kind::Object) {
        TARQO_RETURN_IF_ERROR(apply({MakeOp("add", members, NewObject())}));
        restart = true;
        break;
      }
      cur = m.AsObject();
    }
    if (!restart) return members;
  }
  return Error::New("json: resource path cannot be made");
}

// Only collects the operations, so the tree does not change while it is being walked. It goes down
// into directories and leaves a key that is already there alone.
void deltaPatch::setMetaRecursively(const std::vector<std::string>& members, const Object& obj,
                                    const std::string& key, const std::string& text, std::vector<Op>& out) const {
  std::string member = "meta:" + key;
  if (!obj.valueImpl(member)) out.push_back(MakeOp("add", Concat(members, {member}), String(text)));
  if (!IsDirectory(obj)) return;
  obj.ForEach([&](std::string_view name, const File& v) {
    if (!IsDataMember(name) || v.kind() != Kind::Object) return;
    setMetaRecursively(Concat(members, {name}), v.AsObject(), key, text, out);
  });
}

Result<std::shared_ptr<Collections>> deltaPatch::collections() {
  std::string now = std::to_string(Time::Now().UnixNano());
  std::vector<Op> ops;
  Error err = CatchCorruption([&] { setMetaRecursively({}, rootView(), "timestamp", now, ops); });
  if (err) return err;
  if (!ops.empty()) TARQO_RETURN_IF_ERROR(apply(std::move(ops)));
  // Opened after the stamps are applied, so that the root handed out and the length from Len()
  // include them.
  TARQO_ASSIGN_OR_RETURN(auto root, RootReader());
  return std::make_shared<Collections>(NewObjectBinary(root), slen_, Len(),
                                       std::vector<std::any>{std::any(), dependency_}, Collections::Source::Patch,
                                       nullptr, shared_from_this());
}

Result<std::shared_ptr<Collections>> deltaPatch::writeData(std::string_view path, const char* kind,
                                                           const File& data) {
  TARQO_ASSIGN_OR_RETURN(std::vector<std::string> members, create(path));
  Error inner;
  Error err = CatchCorruption([&] {
    auto target = check(path);
    if (!target) {
      inner = Error::New("json: resource not made");
      return;
    }
    // A resource has no children, so when a directory is overwritten its child members are removed
    // first.
    for (const std::string& name : target->obj.Names()) {
      if (!IsDataMember(name)) continue;
      if ((inner = apply({MakeOp("remove", Concat(members, {name}))}))) return;
    }
  });
  if (err) return err;
  if (inner) return inner;
  // One batch, so that "kind" and "data" appear together or not at all.
  TARQO_RETURN_IF_ERROR(apply({MakeOp("add", Concat(members, {"kind"}), String(kind)),
                                MakeOp("add", Concat(members, {"data"}), data)}));
  return collections();
}

Result<std::shared_ptr<Collections>> deltaPatch::WriteBlob(std::string_view path, const Blob& blob) {
  return writeData(path, "2", blob);
}

Result<std::shared_ptr<Collections>> deltaPatch::WriteJSON(std::string_view path, const Json& doc) {
  // An absent document is stored as null, which leaves the resource with a "data" member.
  return writeData(path, "3", doc ? File(doc) : File(Null()));
}

Result<std::shared_ptr<Collections>> deltaPatch::PatchJSON(std::string_view path, const Patch& patch, bool* found) {
  *found = false;
  std::optional<Checked> target;
  Error err = CatchCorruption([&] { target = check(path); });
  if (err) return err;
  if (!target) return std::shared_ptr<Collections>();
  // The caller's patch stays as given: the pointers are rewritten in a copy.
  std::vector<Op> ops = patch.Ops;
  for (Op& op : ops) {
    TARQO_ASSIGN_OR_RETURN(std::vector<std::string> segs, preparePointer(op.Path));
    // A document removed whole would leave a JSON resource without data.
    if (segs.empty() && op.Op == "remove") return Error::New("json patch: binary result");
    // The pointer x for the resource a becomes data:a, data, x, so the patch cannot reach outside
    // the resource's document.
    std::vector<std::string> full = Concat(target->members, {"data"});
    full.insert(full.end(), segs.begin(), segs.end());
    op.Path = NewPointer(full);
  }
  TARQO_RETURN_IF_ERROR(apply(std::move(ops)));
  *found = true;
  return collections();
}

Result<std::shared_ptr<Collections>> deltaPatch::WriteDirectory(std::string_view path) {
  TARQO_ASSIGN_OR_RETURN(std::vector<std::string> members, create(path));
  std::optional<Checked> target;
  Error err = CatchCorruption([&] { target = check(path); });
  if (err) return err;
  // Turns a resource into a directory by dropping its content; its metadata stays. A directory
  // that was there already is left as it is.
  if (target && target->obj.valueImpl("kind")) {
    TARQO_RETURN_IF_ERROR(
        apply({MakeOp("remove", Concat(members, {"data"})), MakeOp("remove", Concat(members, {"kind"}))}));
  }
  return collections();
}

Result<std::shared_ptr<Collections>> deltaPatch::Remove(std::string_view path, bool* removed) {
  *removed = false;
  std::optional<Checked> target;
  bool children = false;
  Error err = CatchCorruption([&] {
    target = check(path);
    if (target && IsDirectory(target->obj)) {
      target->obj.ForEach([&](std::string_view name, const File&) {
        if (IsDataMember(name)) children = true;
      });
    }
  });
  if (err) return err;
  // A missing path and a directory with children are no errors: nothing is removed, removed stays
  // false, and the collection is still returned.
  if (!target || children) return collections();
  // The root has no parent to remove it from, so it is replaced by an empty object.
  if (target->members.empty()) {
    TARQO_RETURN_IF_ERROR(apply({MakeOp("replace", {}, NewObject())}));
  } else {
    TARQO_RETURN_IF_ERROR(apply({MakeOp("remove", target->members)}));
  }
  *removed = true;
  return collections();
}

Result<std::shared_ptr<Collections>> deltaPatch::WriteMeta(std::string_view path, std::string_view key,
                                                           const Json& value) {
  std::optional<Checked> target;
  Error err = CatchCorruption([&] { target = check(path); });
  if (err) return err;
  if (!target) return std::shared_ptr<Collections>();
  std::string member = "meta:" + std::string(key);
  if (value) {
    TARQO_RETURN_IF_ERROR(apply({MakeOp("add", Concat(target->members, {member}), value)}));
  } else {
    // An absent value asks for removal. The member is looked up first, so that a missing key gives
    // a null result instead of an operation on nothing.
    bool has = false;
    err = CatchCorruption([&] { has = static_cast<bool>(target->obj.valueImpl(member)); });
    if (err) return err;
    if (!has) return std::shared_ptr<Collections>();
    TARQO_RETURN_IF_ERROR(apply({MakeOp("remove", Concat(target->members, {member}))}));
  }
  return collections();
}

namespace detail {

// Gives the bytes and offset of a container that is a single snapshot-form record, read directly
// or through a layer. A delta object gives nothing. The result holds plain pointers; with a layer,
// the bytes are those of its present space, which the next append replaces, so use the result
// before writing again.
std::optional<StoredAt> Locate(const contentReader* r) {
  if (auto* w = dynamic_cast<const deltaPatchObjectReader*>(r)) {
    if (auto* so = dynamic_cast<const snapshotObjectReader*>(w->Impl())) {
      return StoredAt{&w->Layer()->Bytes(), w->Layer(), so->Offset()};
    }
    return std::nullopt;
  }
  if (auto* w = dynamic_cast<const deltaPatchArrayReader*>(r)) {
    if (auto* sa = dynamic_cast<const snapshotArrayReader*>(w->Impl())) {
      return StoredAt{&w->Layer()->Bytes(), w->Layer(), sa->Offset()};
    }
    return std::nullopt;
  }
  if (auto* so = dynamic_cast<const snapshotObjectReader*>(r)) return StoredAt{&so->Bytes(), nullptr, so->Offset()};
  if (auto* sa = dynamic_cast<const snapshotArrayReader*>(r)) return StoredAt{&sa->Bytes(), nullptr, sa->Offset()};
  return std::nullopt;
}

}  // namespace detail

}  // namespace tarqo::json
