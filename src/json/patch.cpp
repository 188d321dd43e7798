/*
 * Applies JSON Patch operations, reads them from text or objects and writes them back.
 * Patch::ApplyTo feeds each operation the document the previous one left; Op::applyTo splits the
 * path and hands over to apply, which walks down, lets ApplyMember, ApplyElement or ApplyWhole act
 * at the end, and rebuilds the containers on the way up. Changes are made to clones, and a flag
 * saying whether the document has changed so far travels along with it. Both readers, NewPatch and
 * Patch::Unmarshal, check operations through newOpFromMap.
 */
#include "json/patch.h"

#include "json/compare.h"
#include "json/number.h"
#include "json/pointer.h"
#include "json/record.h"
#include "json/write.h"
#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"

namespace tarqo::json {

tarqo::Error NewJsonPatchTestFailed(std::string path) {
  // The message is taken from p before p is moved into the payload.
  JsonPatchTestFailed p{std::move(path)};
  std::string msg = p.Error();
  return tarqo::Error::WithPayload(std::move(msg), std::move(p));
}

namespace {

using tarqo::Error;

Error Binary() { return Error::New("json patch: binary"); }

// At the end of a path both do the same; "create" differs in that apply makes the missing levels
// above it.
bool IsAddLike(std::string_view op) { return op == "add" || op == "create"; }

// The operation on member s of d, the last segment of the path.
Error ApplyMember(const Object& d, const std::string& s, const File& v, std::string_view op, bool c, File* out,
                  bool* outChanged) {
  if (IsAddLike(op)) {
    // c says that an earlier operation already changed the document. The result is then reported
    // as changed whatever this one does, so comparing would gain nothing; otherwise an equal value
    // hands back d itself.
    if (!c) {
      File cur = d.valueImpl(s);
      if (cur && Equal(cur, v)) {
        *out = d;
        *outChanged = false;
        return Error();
      }
    }
    Object copy = d.Clone(false);
    copy.setImpl(s, v);
    *out = copy;
    *outChanged = true;
    return Error();
  }
  if (op == "test") {
    Json cur = d.Value(s);
    if (!cur) return Errorf("json patch: object member '%v' not found", s);
    if (!v.IsJson()) return Binary();
    // The path isn't known here; Op::applyTo puts it in.
    if (!Equal(cur, v)) return NewJsonPatchTestFailed("");
    *out = d;
    *outChanged = c;
    return Error();
  }
  if (op == "remove") {
    if (!d.valueImpl(s)) return Errorf("json patch: key %s is not found", s);
    Object copy = d.Clone(false);
    copy.Remove(s);
    *out = copy;
    *outChanged = true;
    return Error();
  }
  if (op == "replace") {
    File cur = d.valueImpl(s);
    if (!cur) return Errorf("json patch: object member '%v' not found", s);
    if (c || !Equal(cur, v)) {
      Object copy = d.Clone(false);
      copy.setImpl(s, v);
      *out = copy;
      *outChanged = true;
    } else {
      *out = d;
      *outChanged = false;
    }
    return Error();
  }
  return Errorf("json patch: invalid operation %s", op);
}

// The index that segment s names in d; where the path ends, "add" may name the end.
Result<int64_t> ElementIndex(const Array& d, const std::string& s, bool last, std::string_view op) {
  int64_t n = d.Len();
  int64_t idx;
  if (s == "-") {
    // "-" names the place after the last element, so it passes the range check only for a final
    // add or create.
    idx = n;
  } else {
    auto parsed = ParseInt32(s);
    if (!parsed) return Errorf("json patch: invalid array index '%s'", s);
    // "0" alone passes, "01" doesn't.
    if (s.size() >= 2 && s[0] == '0') return Errorf("json patch: leading zeroes are not allowed in array index %s", s);
    idx = *parsed;
  }
  // With three elements an add may name 0 to 3, the other operations and the inner segments 0 to
  // 2.
  if (idx < 0 || (last && IsAddLike(op) ? idx > n : idx >= n)) return Errorf("json: invalid array index %s", s);
  return idx;
}

// The operation on element idx of d, the last segment of the path.
Error ApplyElement(const Array& d, int64_t idx, const File& v, std::string_view op, bool c, File* out,
                   bool* outChanged) {
  int64_t n = d.Len();
  if (IsAddLike(op)) {
    if (idx == n) {
      Array copy = d.Clone(false);
      copy.Append(v);
      *out = copy;
    } else {
      // v goes in ahead of element idx and the rest move up by one: 9 at 1 in [1,2] gives [1,9,2].
      // idx == n never comes up in this loop, hence the append above.
      std::vector<File> items;
      items.reserve(static_cast<size_t>(n) + 1);
      d.ForEach([&](int64_t i, const File& e) {
        if (i == idx) items.push_back(v);
        items.push_back(e);
      });
      *out = NewArraySlice(std::move(items));
    }
    *outChanged = true;
    return Error();
  }
  if (op == "test") {
    if (!v.IsJson()) return Binary();
    if (!Equal(d.Value(idx), v)) return NewJsonPatchTestFailed("");
    *out = d;
    *outChanged = c;
    return Error();
  }
  if (op == "remove") {
    Array copy = d.Clone(false);
    copy.RemoveIdx(idx);
    *out = copy;
    *outChanged = true;
    return Error();
  }
  if (op == "replace") {
    if (c || !Equal(d.At(idx), v)) {
      Array copy = d.Clone(false);
      copy.SetIdx(idx, v);
      *out = copy;
      *outChanged = true;
    } else {
      *out = d;
      *outChanged = false;
    }
    return Error();
  }
  return Errorf("json patch: invalid operation %s", op);
}

// The operation on the whole of d, where the path ends.
Error ApplyWhole(const File& d, const File& v, std::string_view op, bool c, File* out, bool* outChanged) {
  // Only an empty path leads here, as a longer one is finished at its last segment. Adding to the
  // whole document means replacing it.
  if (IsAddLike(op) || op == "replace") {
    *out = v;
    *outChanged = c || !Equal(v, d);
    return Error();
  }
  if (op == "test") {
    if (!d.IsJson() || !v.IsJson()) return Binary();
    if (!Equal(d, v)) return NewJsonPatchTestFailed("");
    *out = d;
    *outChanged = false;
    return Error();
  }
  if (op == "remove") {
    *out = File();
    *outChanged = false;
    return Error();
  }
  return Errorf("json patch: invalid operation %s", op);
}

// A container on the way down: the object (with "create"'s copy of it that
// holds the missing member) and the member name, or the array and the index.
struct Step {
  Object object;
  Object created;
  // Set for objects and null for arrays, which is how the way up tells them apart. It points into
  // the segs of apply, which outlive the steps.
  const std::string* name = nullptr;
  Array array;
  int64_t idx = 0;
};

}  // namespace

// Walks down the path keeping the containers passed, applies the operation
// where it ends, then copies each container that changed on the way up: no
// recursion, so that the deepest path fits a small thread stack.
tarqo::Error apply(const File& d, const std::vector<std::string>& segs, size_t at, const File& v, std::string_view op,
                   bool c, File* out, bool* outChanged) {
  std::vector<Step> steps;
  File cur = d;
  for (;; at++) {
    // Checked before the end of the path, so an absent document is refused even for an empty path.
    if (!cur) return tarqo::Error::New("json patch: not found");
    if (at == segs.size()) {
      TARQO_RETURN_IF_ERROR(ApplyWhole(cur, v, op, c, out, outChanged));
      break;
    }
    const std::string& s = segs[at];
    bool last = at + 1 == segs.size();
    if (cur.kind() == Kind::Object) {
      Object o = cur.AsObject();
      if (last) {
        TARQO_RETURN_IF_ERROR(ApplyMember(o, s, v, op, c, out, outChanged));
        break;
      }
      Json member = o.Value(s);
      Object created;
      if (!member) {
        if (op != "create") return Errorf("json patch: key %s is not found", s);
        created = o.Clone(false);
        // The new level is placed in a clone of o and then becomes cur, so the next segment meets
        // an empty object. For /a/b/c on {}, a and b are made here and c is set by ApplyMember.
        Object fresh = NewObject();
        created.Set(s, fresh);
        member = fresh;
      }
      steps.push_back(Step{o, created, &s, Array(), 0});
      cur = member;
      continue;
    }
    if (cur.kind() == Kind::Array) {
      Array a = cur.AsArray();
      TARQO_ASSIGN_OR_RETURN(int64_t idx, ElementIndex(a, s, last, op));
      if (last) {
        TARQO_RETURN_IF_ERROR(ApplyElement(a, idx, v, op, c, out, outChanged));
        break;
      }
      steps.push_back(Step{Object(), Object(), nullptr, a, idx});
      cur = a.Value(idx);
      continue;
    }
    // Reached by a value that is neither object nor array while segments remain.
    return Errorf("json patch: unsupported type '%s'", ModelTypeName(cur));
  }
  // From the innermost container outwards, *out holds the finished child and becomes the finished
  // parent.
  for (size_t k = steps.size(); k-- > 0;) {
    const Step& st = steps[k];
    if (st.name) {
      if (*outChanged) {
        // created is already a clone of object, so it's filled in directly instead of being cloned
        // again.
        Object copy = st.created ? st.created : st.object.Clone(false);
        copy.setImpl(*st.name, *out);
        *out = copy;
      } else {
        *out = st.created ? File(st.created) : File(st.object);
      }
    } else if (*outChanged) {
      Array copy = st.array.Clone(false);
      copy.SetIdx(st.idx, *out);
      *out = copy;
    } else {
      *out = st.array;
    }
  }
  return tarqo::Error();
}

namespace {

// "create" makes a level for each missing segment: a path deeper than any
// document the reader accepts is refused before it can make one.
Result<std::vector<std::string>> TargetSegments(std::string_view path) {
  auto segs = preparePointer(path);
  if (segs.ok() && segs->size() > static_cast<size_t>(kMaxDepth)) {
    return Errorf("json patch: path of more than %d segments", kMaxDepth);
  }
  return segs;
}

}  // namespace

tarqo::Error Op::applyTo(const File& doc, bool changed, File* out, bool* outChanged) const {
  const std::string& op = this->Op;
  if (op == "add" || op == "create" || op == "remove" || op == "replace" || op == "test") {
    auto segs = TargetSegments(Path);
    if (!segs.ok()) return segs.error();
    // A set valueBinary takes the place of Value.
    File v = valueBinary ? valueBinary : File(Value);
    tarqo::Error err = apply(doc, *segs, 0, v, op, changed, out, outChanged);
    // The helpers leave the path of a failed test empty; the full path is known here.
    if (err && ferrors::As<JsonPatchTestFailed>(err)) return NewJsonPatchTestFailed(Path);
    return err;
  }
  if (op == "copy" || op == "move") {
    if (!doc.IsJson()) return tarqo::Error::New(op == "copy" ? "json patch: binary copy" : "json patch: binary move");
    // Read before the removal below, so that a move still holds the value.
    auto v = doc.AsJson().Extract(From);
    if (!v.ok()) return v.error();
    auto to = TargetSegments(Path);
    if (!to.ok()) return to.error();
    if (op == "copy") return apply(doc, *to, 0, *v, "add", changed, out, outChanged);
    // Comes after Extract, so a path that can't be read still fails even when source and target
    // are the same.
    if (Path == From) {
      *out = doc;
      *outChanged = changed;
      return tarqo::Error();
    }
    auto from = TargetSegments(From);
    if (!from.ok()) return from.error();
    File removed;
    bool removedChanged = false;
    // The target path is resolved after the removal: moving /0 to /2 in [1,2,3] first leaves
    // [2,3], then appends the 1 to give [2,3,1].
    TARQO_RETURN_IF_ERROR(apply(doc, *from, 0, File(), "remove", changed, &removed, &removedChanged));
    return apply(removed, *to, 0, *v, "add", removedChanged, out, outChanged);
  }
  return Errorf("json patch: invalid operation %s", op);
}

Result<Json> Op::ApplyTo(const Json& doc) const {
  File out;
  bool changed = false;
  TARQO_RETURN_IF_ERROR(applyTo(doc, false, &out, &changed));
  if (!out.IsJson()) return tarqo::Error::New("json patch: binary result");
  return out.AsJson();
}

std::string Op::MarshalJSON() const {
  std::vector<std::pair<std::string, File>> members = {{"op", String(this->Op)}, {"path", String(Path)}};
  // A null value counts as present and is written; an absent one leaves the member out.
  if (Value) members.emplace_back("value", Value);
  if (this->Op == "copy" || this->Op == "move") members.emplace_back("from", String(From));
  return NewObject(std::move(members)).MarshalJSON();
}

Result<Json> Patch::ApplyTo(const Json& doc, bool* changed) const {
  bool running = false;
  File cur = doc;
  for (const auto& op : Ops) {
    File next;
    bool c = false;
    TARQO_RETURN_IF_ERROR(op.applyTo(cur, running, &next, &c));
    cur = std::move(next);
    // Once true it stays true: an operation may report no change of its own, as a test of the
    // whole document does.
    running = running || c;
  }
  if (!cur.IsJson()) return tarqo::Error::New("json patch: binary result");
  // Written on success alone; after a failed operation the caller's flag keeps its value.
  if (changed) *changed = running;
  return cur.AsJson();
}

std::string Patch::String() const {
  std::string text = "[";
  for (size_t i = 0; i < Ops.size(); i++) {
    if (i) text += ',';
    text += Ops[i].MarshalJSON();
  }
  text += ']';
  std::string out;
  out.reserve(text.size());
  AppendHTMLEscaped(out, text);
  return out;
}

Result<Op> newOpFromMap(const Object& m) {
  Json op = m.Value("op");
  if (!op) return tarqo::Error::New("json patch: op is missing");
  if (!op.IsString()) return tarqo::Error::New("json patch: op is not a string");
  Json path = m.Value("path");
  // The member has to be there but may be an empty string, which names the whole document.
  if (!path) return tarqo::Error::New("json patch: path is missing");
  if (!path.IsString()) return tarqo::Error::New("json patch: path is not a string");
  Op out;
  out.Op = std::string(op.Text());
  out.Path = std::string(path.Text());
  if (out.Op == "add" || out.Op == "create" || out.Op == "replace" || out.Op == "test") {
    Json v = m.Value("value");
    // An explicit null passes; a missing member is refused.
    if (!v) return tarqo::Error::New("json patch: value is missing");
    out.Value = v;
  } else if (out.Op == "move" || out.Op == "copy") {
    Json from = m.Value("from");
    if (!from) return tarqo::Error::New("json patch: from is missing");
    if (!from.IsString()) return tarqo::Error::New("json patch: from is not a string");
    out.From = std::string(from.Text());
  } else if (out.Op != "remove") {
    // "remove" needs nothing beyond its path, so what arrives here is an unknown name.
    return Errorf("json patch: invalid op %q", out.Op);
  }
  return out;
}

Result<Patch> NewPatch(const JsonPatchSpec& spec) {
  Patch p;
  for (const auto& m : spec) {
    TARQO_ASSIGN_OR_RETURN(Op op, newOpFromMap(m));
    p.Ops.push_back(std::move(op));
  }
  return p;
}

Result<Patch> NewPatch(const Array& spec) {
  JsonPatchSpec maps;
  int64_t n = spec.Len();
  for (int64_t i = 0; i < n; i++) {
    Json e = spec.Value(i);
    // An element that is no object has no "op".
    maps.push_back(e.IsObject() ? e.AsObject() : NewObject());
  }
  return NewPatch(maps);
}

tarqo::Error Patch::Unmarshal(Decoder& d) {
  // Reading replaces what the patch held. If it fails midway, the operations read so far remain.
  Ops.clear();
  return d.UnmarshalArray([&](Decoder& in) -> tarqo::Error {
    // Members may come in any order, so they're gathered first and checked together by
    // newOpFromMap.
    Object m = NewObject();
    TARQO_RETURN_IF_ERROR(in.UnmarshalObject([&](std::string_view name, Decoder& member) -> tarqo::Error {
      // Reading these as strings makes the decoder refuse other types before newOpFromMap sees
      // them.
      if (name == "op" || name == "path" || name == "from") {
        TARQO_ASSIGN_OR_RETURN(std::string s, member.UnmarshalString());
        m.Set(name, json::String(s));
        return tarqo::Error();
      }
      if (name == "value") {
        TARQO_ASSIGN_OR_RETURN(Json v, member.Decode());
        m.Set(name, v);
        return tarqo::Error();
      }
      // Members with other names are passed over so that the decoder can go on to the next.
      return member.Skip();
    }));
    TARQO_ASSIGN_OR_RETURN(Op op, newOpFromMap(m));
    Ops.push_back(std::move(op));
    return tarqo::Error();
  });
}

tarqo::Error Patch::UnmarshalJSON(std::string_view text) {
  Decoder d(text);
  return Unmarshal(d);
}

Result<std::string> MarshalJSON(const Patch& p) { return p.String(); }
tarqo::Error UnmarshalJSON(std::string_view text, Patch& p) { return p.UnmarshalJSON(text); }

}  // namespace tarqo::json
