/*
 * Moves native values to JSON text, to document values and back, through tables of offsets and
 * function pointers. CollectEntries flattens a field list with its embedded records, and
 * FieldTable settles name clashes once, then hands each field's storage to its FieldOps. Lists and
 * maps work the same way through ListOps and MapOps. Writers stop at the first error, while
 * readers share one DecodeCtx, which keeps the first error as reading goes on. Keys and indices
 * are pushed there before a nested decode and popped after it, because error places are built from
 * them.
 */
#include "json/record.h"

#include <cmath>

#include "json/decode.h"
#include "json/internal.h"
#include "json/number.h"
#include "json/pointer.h"
#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"

namespace tarqo::json::detail {

namespace {
Error UnknownField(std::string_view name) { return Error::New(Sprintf("json: unknown field %q", name)); }
}  // namespace

namespace {

// Every key and "[index]" from the top, keys joined by ".".
std::string FieldPlace(const std::vector<std::string>& where) {
  std::string at;
  for (const std::string& step : where) {
    // An index attaches without a dot, so the steps a, [2], b give a.[2] nowhere but a[2].b. For
    // an empty key step[0] is the terminating zero, which std::string allows.
    if (!at.empty() && step[0] != '[') at += '.';
    at += step;
  }
  return at;
}

// A text as a message quotes it: at most 40 bytes, cut at a character.
std::string CutForMessage(std::string_view s) {
  if (s.size() <= 40) return std::string(s);
  // 37 bytes and the three dots make 40. If a three-byte UTF-8 character starts at byte 36, s[37]
  // is a continuation byte and the cut moves back to 36, dropping the character whole.
  size_t end = 37;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end--;
  return std::string(s.substr(0, end)) + "...";
}

}  // namespace

void DecodeCtx::FailAt(const Error& e, std::string what, std::string_view goType) {
  // Reading goes on after a failure, so later ones arrive here too and must not replace the first.
  if (err) return;
  err = Error::WithPayload(e.Message(), UnmarshalTypeError{std::move(what), FieldPlace(where), std::string(goType)}, e);
}

void DecodeCtx::FailFromHook(const Error& e) {
  const auto* mismatch = As<UnmarshalTypeError>(e);
  // An error without the payload has no place to correct and is kept as it is.
  if (!mismatch) return Fail(e);
  if (err) return;
  // A hook that reads records of its own places its mismatches from itself.
  std::string at = FieldPlace(where);
  const std::string& inner = mismatch->Field;
  // With a.b as the outer place, an inner [2] gives a.b[2] and an inner x gives a.b.x. At the top
  // the inner place stands alone, without a leading dot.
  if (!inner.empty()) at = at.empty() ? inner : inner[0] == '[' ? at + inner : at + "." + inner;
  err = Error::WithPayload(e.Message(), UnmarshalTypeError{mismatch->Value, std::move(at), mismatch->Type}, e);
}

void DecodeCtx::Mismatch(std::string_view what, std::string_view goType) {
  if (err) return;
  std::string p;
  for (size_t i = 0; i < path.size(); i++) {
    if (i) p += '.';
    p += path[i];
  }
  // The payload and the message place the error differently: where includes list indices and map
  // keys, path only record fields. A number 5 in items[2] of a Response is reported as field
  // Response.items, while the payload's Field says items[2].
  UnmarshalTypeError payload{std::string(what), FieldPlace(where), std::string(goType)};
  if (path.empty() || record.empty()) {
    err = Error::WithPayload(Sprintf("json: cannot unmarshal %s into Go value of type %s", what, goType),
                             std::move(payload));
    return;
  }
  err = Error::WithPayload(
      Sprintf("json: cannot unmarshal %s into Go struct field %s.%s of type %s", what, record, p, goType),
      std::move(payload));
}

namespace {

// A shallower field hides deeper ones of the same name; two at the same
// depth hide each other.
std::vector<FieldEntry> Resolve(std::vector<FieldEntry> all) {
  // Two passes are needed, since a later entry can still hide or cancel an earlier one. Depths 1,
  // 1 and 0 for one name end as (0, 1), so the outermost entry stays; depths 1 and 1 end as (1,
  // 2), and neither does. The survivors keep their order and have unique names.
  std::unordered_map<std::string, std::pair<int, int>> best;  // name -> (depth, count at it)
  for (const auto& f : all) {
    auto it = best.find(f.name);
    if (it == best.end() || f.depth < it->second.first) {
      best[f.name] = {f.depth, 1};
    } else if (f.depth == it->second.first) {
      it->second.second++;
    }
  }
  std::vector<FieldEntry> out;
  for (auto& f : all) {
    const auto& b = best[f.name];
    if (f.depth == b.first && b.second == 1) out.push_back(std::move(f));
  }
  return out;
}

// The field's storage, or null when an embedded optional record on the way
// is absent.
const void* FieldPtr(const FieldEntry& f, const void* record) {
  const char* p = static_cast<const char*>(record);
  for (const auto& s : f.path) {
    // Offsets count from the record reached so far. Passing through an optional moves p to the
    // contained record, from which the next offset counts.
    p += s.offset;
    if (s.opt) {
      p = static_cast<const char*>(s.opt->get(p));
      if (!p) return nullptr;
    }
  }
  return p + f.offset;
}

// The same for writing: absent embedded records are made.
void* FieldPtrForWrite(const FieldEntry& f, void* record) {
  char* p = static_cast<char*>(record);
  for (const auto& s : f.path) {
    p += s.offset;
    // Decode comes here only for a key that names a field, so an embedded optional record stays
    // absent when none of its keys occurs in the input.
    if (s.opt) p = static_cast<char*>(s.opt->emplace(p));
  }
  return p + f.offset;
}

}  // namespace

std::vector<FieldEntry> CollectEntries(const void* first, size_t n, size_t stride) {
  std::vector<FieldEntry> all;
  for (size_t i = 0; i < n; i++) {
    // The elements are FieldDef<T> objects seen through their base; the caller's stride gives the
    // step between them without knowing T.
    const auto& d = *reinterpret_cast<const FieldDefBase*>(static_cast<const char*>(first) + i * stride);
    if (d.embedded) {
      // The inner list is already resolved by its own FieldTable, so names that cancelled each
      // other inside the embedded record do not turn up here.
      for (const auto& in : d.embedded().List()) {
        FieldEntry e = in;
        e.depth = in.depth + 1;
        // The inner path starts at the embedded record, so this step goes in front: embedding A,
        // whose field lies in its own embedded B, gives the path A, B.
        e.path.insert(e.path.begin(), Step{d.offset, d.opt});
        all.push_back(std::move(e));
      }
      continue;
    }
    FieldEntry e;
    e.name = d.name;
    // Escaping happens once here, with the colon included, so Encode can write the key as it
    // stands.
    e.key = QuotedKey(d.name);
    e.opts = d.opts;
    e.offset = d.offset;
    e.ops = d.ops;
    all.push_back(std::move(e));
  }
  return all;
}

FieldTable::FieldTable(std::string typeName, std::vector<FieldEntry> all)
    : typeName_(std::move(typeName)), list_(Resolve(std::move(all))) {
  // The map holds indices into list_, so it must be filled after Resolve and list_ must keep its
  // order from then on. Names are unique by now, so emplace refuses none.
  for (size_t i = 0; i < list_.size(); i++) byName_.emplace(list_[i].name, i);
}

const FieldEntry* FieldTable::Lookup(std::string_view key) const {
  auto it = byName_.find(std::string(key));
  if (it != byName_.end()) return &list_[it->second];
  // The slow scan runs only for keys without an exact match, and the first field in list order
  // wins.
  for (const auto& f : list_) {
    if (EqualFold(f.name, key)) return &f;
  }
  return nullptr;
}

Error FieldTable::Encode(const void* record, TextOut& out) const {
  out.Put('{');
  bool first = true;
  for (const auto& f : list_) {
    const void* p = FieldPtr(f, record);
    // A null here means an absent embedded record, so its fields are left out whether or not they
    // carry OmitEmpty.
    if (!p) continue;
    if ((f.opts & OmitEmpty) && f.ops->isEmpty(p)) continue;
    // The comma depends on what was written, not on the position in the list, because skipped
    // fields must leave no stray comma.
    if (!first) out.Put(',');
    first = false;
    out.Put(f.key);
    // On an error the text already written stays in out, so the caller has to discard it, as the
    // Encode template does by returning the error alone.
    TARQO_RETURN_IF_ERROR(f.ops->encode(p, out));
  }
  out.Put('}');
  return Error();
}

Result<Json> FieldTable::ToJson(const void* record) const {
  std::vector<std::pair<std::string, File>> members;
  members.reserve(list_.size());
  for (const auto& f : list_) {
    const void* p = FieldPtr(f, record);
    if (!p) continue;
    if ((f.opts & OmitEmpty) && f.ops->isEmpty(p)) continue;
    TARQO_ASSIGN_OR_RETURN(Json j, f.ops->toJson(p));
    members.emplace_back(f.name, std::move(j));
  }
  return Json(NewObject(std::move(members)));
}

void FieldTable::Decode(const Json& in, void* record, DecodeCtx& ctx) const {
  if (in.IsNull()) return;
  if (!in.IsObject()) {
    ctx.Mismatch(JsonKindText(in), typeName_);
    return;
  }
  // Nested records share ctx and set their own name. Restoring the outer one at the end lets a
  // later mismatch in the enclosing record name the right type.
  std::string outer = std::move(ctx.record);
  ctx.record = typeName_;
  in.AsObject().ForEach([&](std::string_view name, const File& member) {
    const FieldEntry* f = Lookup(name);
    // Fail only notes the error; the remaining members are still read into the record.
    if (!f && ctx.opts.disallowUnknownFields) ctx.Fail(UnknownField(name));
    if (!f || !member.IsJson()) return;
    // The declared name is pushed, not the key as read, so input ITEMS matched to items is
    // reported as items.
    ctx.path.push_back(f->name);
    ctx.where.push_back(f->name);
    f->ops->decode(member.AsJson(), FieldPtrForWrite(*f, record), ctx);
    ctx.where.pop_back();
    ctx.path.pop_back();
  });
  ctx.record = std::move(outer);
}

std::string JsonKindText(const Json& v) {
  switch (v.kind()) {
    case Kind::String: return "string";
    case Kind::Float: return "number " + std::string(v.Text());
    case Kind::Bool: return "bool";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    default: return "null";
  }
}

void EncodeJsonValue(const File& v, TextOut& out) {
  if (!v) {
    out.Put("null");
    return;
  }
  std::string doc = v.MarshalJSON();
  std::string escaped;
  escaped.reserve(doc.size());
  // Escaping the finished text in one go is enough, since in valid JSON the characters <, > and &
  // can occur only inside strings.
  AppendHTMLEscaped(escaped, doc);
  out.Put(escaped);
}

Result<Json> NumbersToFloat64(const Json& v) {
  switch (v.kind()) {
    case Kind::Float: {
      auto d = ParseDouble(v.Text());
      if (!d) return Error::New(Sprintf("json: cannot unmarshal number %s into Go value of type float64", v.Text()));
      std::string t = FormatJSONFloat(*d);
      // Returning v itself for an unchanged text lets the SameAs checks of the enclosing array or
      // object see that no copy is needed.
      if (t == v.Text()) return v;
      return Float(std::string_view(t));
    }
    case Kind::Array: {
      Array a = v.AsArray();
      Array copy;
      int64_t n = a.Len();
      for (int64_t i = 0; i < n; i++) {
        Json e = a.Value(i);
        TARQO_ASSIGN_OR_RETURN(Json c, NumbersToFloat64(e));
        // The copy is made at the first changed element, when the earlier ones are known to be
        // equal. For [1, 2.50, 3] it is made at index 1, which receives 2.5, and a list already in
        // shortest form is returned without a copy.
        if (!copy && !c.SameAs(e)) copy = a.Clone(false);
        if (copy) copy.SetIdx(i, c);
      }
      return copy ? Json(copy) : v;
    }
    case Kind::Object: {
      Object o = v.AsObject();
      Object copy;
      Error err;
      o.ForEach([&](std::string_view name, const File& m) -> bool {
        if (!m.IsJson()) return true;
        auto c = NumbersToFloat64(m.AsJson());
        if (!c.ok()) {
          // The callback can only answer whether to go on, so the error travels out through err
          // and false ends the walk.
          err = c.error();
          return false;
        }
        if (!copy && !c->SameAs(m)) copy = o.Clone(false);
        // Changes go into the copy, so the object being walked is not modified under ForEach.
        if (copy) copy.Set(name, *c);
        return true;
      });
      if (err) return err;
      return copy ? Json(copy) : v;
    }
    default: return v;
  }
}

std::string QuotedKey(std::string_view name) {
  std::string k = Quoted(name, Escape::HTMLSafe);
  k += ':';
  return k;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding ASCII letters never changes the length, so unequal sizes settle it. Other bytes must
  // match exactly, so É and é count as different.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void Codec<bool>::Decode(const Json& in, bool& out, DecodeCtx& ctx) {
  if (in.IsNull()) return;
  if (!in.IsBool()) return ctx.Mismatch(JsonKindText(in), "bool");
  out = in.BoolValue();
}

void Codec<std::string>::Decode(const Json& in, std::string& out, DecodeCtx& ctx) {
  if (in.IsNull()) return;
  if (ctx.opts.scalarsAsText && (in.IsFloat() || in.IsBool())) {
    out = in.IsFloat() ? std::string(in.Text()) : std::string(in.BoolValue() ? "true" : "false");
    return;
  }
  if (!in.IsString()) return ctx.Mismatch(JsonKindText(in), "string");
  out = std::string(in.Text());
}

std::string IntGoName(size_t size, bool isSigned) {
  std::string n = isSigned ? "int" : "uint";
  if (size == 1) return n + "8";
  if (size == 2) return n + "16";
  // Four bytes take the plain name: an int32_t is reported as int, while an int64_t is reported as
  // int64.
  if (size == 4) return isSigned ? "int" : "uint";
  return n + "64";
}

bool DecodeInt(const Json& in, int64_t* out, int64_t lo, int64_t hi, std::string_view goName, DecodeCtx& ctx) {
  // False stands for both null and a noted mismatch. In either case *out is not written, and the
  // caller must leave its field alone.
  if (in.IsNull()) return false;
  if (!in.IsFloat()) {
    ctx.Mismatch(JsonKindText(in), goName);
    return false;
  }
  auto v = ParseInt64(in.Text());
  // A value outside the target's range is a mismatch, not a truncation: 300 read into an int8_t
  // exceeds hi, 127. The test of v comes first because the others dereference it or rely on a
  // non-empty text.
  if (!v || *v < lo || *v > hi || in.Text()[0] == '+') {
    ctx.Mismatch(JsonKindText(in), goName);
    return false;
  }
  *out = *v;
  return true;
}

bool DecodeUint(const Json& in, uint64_t* out, uint64_t hi, std::string_view goName, DecodeCtx& ctx) {
  if (in.IsNull()) return false;
  if (!in.IsFloat()) {
    ctx.Mismatch(JsonKindText(in), goName);
    return false;
  }
  std::string_view t = in.Text();
  uint64_t v = 0;
  bool ok = !t.empty();
  for (char c : t) {
    // The bound is checked before multiplying, so v cannot wrap. With v at 1844674407370955161 a
    // next digit 5 gives exactly UINT64_MAX and passes, while for 6 the limit is one lower and the
    // number is refused. A sign, point or exponent fails as a non-digit.
    if (c < '0' || c > '9' || v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) {
      ok = false;
      break;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!ok || v > hi) {
    ctx.Mismatch(JsonKindText(in), goName);
    return false;
  }
  *out = v;
  return true;
}

Error EncodeList(const void* list, const ListOps& ops, TextOut& out) {
  const char* p = static_cast<const char*>(ops.data(list));
  size_t n = ops.size(list);
  out.Put('[');
  for (size_t i = 0; i < n; i++) {
    if (i) out.Put(',');
    // Elements are addressed by bytes, since their type is unknown here. For an empty list the
    // loop does not run, so a null data pointer is never used.
    TARQO_RETURN_IF_ERROR(ops.elem->encode(p + i * ops.stride, out));
  }
  out.Put(']');
  return Error();
}

Result<Json> ListToJson(const void* list, const ListOps& ops) {
  const char* p = static_cast<const char*>(ops.data(list));
  size_t n = ops.size(list);
  std::vector<File> items;
  items.reserve(n);
  for (size_t i = 0; i < n; i++) {
    TARQO_ASSIGN_OR_RETURN(Json j, ops.elem->toJson(p + i * ops.stride));
    items.push_back(std::move(j));
  }
  return Json(NewArraySlice(std::move(items)));
}

void DecodeList(const Json& in, void* list, const ListOps& ops, DecodeCtx& ctx) {
  if (in.IsNull()) {
    // Null empties the list, unlike the scalar decoders, which leave the old value in place.
    ops.clear(list);
    return;
  }
  if (!in.IsArray()) return ctx.Mismatch(JsonKindText(in), ops.goName());
  Array a = in.AsArray();
  // The pointer must come from resize, which may move the storage. Elements that were there keep
  // their values and are decoded over: reading ["x", null] into a list of a and b gives x and b.
  char* p = static_cast<char*>(ops.resize(list, static_cast<size_t>(a.Len())));
  a.ForEach([&](int64_t i, const File& e) {
    ctx.where.push_back("[" + std::to_string(i) + "]");
    ops.elem->decode(e.AsJson(), p + static_cast<size_t>(i) * ops.stride, ctx);
    ctx.where.pop_back();
  });
}

Error EncodeMap(const void* map, const MapOps& ops, TextOut& out) {
  std::vector<std::pair<std::string, const void*>> sorted;
  // The entries point at values inside the map, so it must not change until the loop below is
  // done.
  ops.entries(map, &sorted);
  if (!ops.sorted) {
    // A map ordered by integer keys still needs this: 9 comes before 10 as a number, but the text
    // 10 sorts before 9.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  out.Put('{');
  bool first = true;
  for (const auto& [k, x] : sorted) {
    if (!first) out.Put(',');
    first = false;
    PutQuoted(out, k, Escape::HTMLSafe);
    out.Put(':');
    TARQO_RETURN_IF_ERROR(ops.value->encode(x, out));
  }
  out.Put('}');
  return Error();
}

Result<Json> MapToJson(const void* map, const MapOps& ops) {
  std::vector<std::pair<std::string, const void*>> entries;
  ops.entries(map, &entries);
  std::vector<std::pair<std::string, File>> members;
  members.reserve(entries.size());
  for (auto& [k, x] : entries) {
    TARQO_ASSIGN_OR_RETURN(Json j, ops.value->toJson(x));
    // The key texts are local copies, so they can be moved out.
    members.emplace_back(std::move(k), std::move(j));
  }
  return Json(NewObject(std::move(members)));
}

void DecodeMap(const Json& in, void* map, const MapOps& ops, DecodeCtx& ctx) {
  if (in.IsNull()) {
    ops.clear(map);
    return;
  }
  if (!in.IsObject()) return ctx.Mismatch(JsonKindText(in), ops.goName());
  // Members are added to what the map holds: reading {"b":2} into a map with a leaves a there. A
  // key that occurs in both gets a fresh value from slot, not a merge with the old one.
  in.AsObject().ForEach([&](std::string_view name, const File& e) {
    if (!e.IsJson()) return;
    void* v = ops.slot(map, name, ctx);
    // The slot function has already noted the bad key, so only this member is skipped.
    if (!v) return;
    ctx.where.emplace_back(name);
    ops.value->decode(e.AsJson(), v, ctx);
    ctx.where.pop_back();
  });
}

bool ParseKey(std::string_view s, std::string* k) {
  *k = std::string(s);
  return true;
}
// ExtractWalk also uses this for list indices and checks the range itself, since negative numbers
// parse here.
bool ParseKey(std::string_view s, int64_t* k) {
  auto v = ParseInt64(s);
  if (!v) return false;
  *k = *v;
  return true;
}
bool ParseKey(std::string_view s, uint64_t* k) {
  // Without this check an empty text would run through no digits and pass as key 0.
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    // The overflow test is that of DecodeUint. Leading zeros are accepted, so 007 and 7 name the
    // same key.
    if (c < '0' || c > '9' || v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *k = v;
  return true;
}

void PutInt(TextOut& out, int64_t v) {
  // The longest result has 20 characters and the terminator makes 21, so snprintf never cuts it
  // and n is the true length.
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  out.Put(std::string_view(buf, static_cast<size_t>(n)));
}

void PutUint(TextOut& out, uint64_t v) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
  out.Put(std::string_view(buf, static_cast<size_t>(n)));
}

namespace {

Error Unsupported(double v, int bits) {
  return Error::New("json: unsupported value: " + FormatFloat(v, 'g', -1, bits));
}

}  // namespace

Error PutFloat(TextOut& out, double v, int bits) {
  // JSON has no number text for NaN or infinity, so they must fail before anything is written.
  if (std::isnan(v) || std::isinf(v)) return Unsupported(v, bits);
  out.Put(FormatJSONFloat(v, bits));
  return Error();
}

Result<Json> FloatToJson(double v, int bits) {
  if (std::isnan(v) || std::isinf(v)) return Unsupported(v, bits);
  // The formatted string is a temporary that lives to the end of this expression, long enough for
  // the view handed to Float.
  return Float(std::string_view(FormatJSONFloat(v, bits)));
}

bool DecodeFloat(const Json& in, double* out, int bits, DecodeCtx& ctx) {
  if (in.IsNull()) return false;
  std::string goName = bits == 32 ? "float32" : "float64";
  if (!in.IsFloat()) {
    ctx.Mismatch(JsonKindText(in), goName);
    return false;
  }
  auto v = ParseDouble(in.Text());
  // The limit is the largest finite float. Without it, 1e39 would pass as a double and the
  // caller's cast to float would be undefined.
  if (!v || (bits == 32 && std::fabs(*v) > 3.4028234663852886e38)) {
    ctx.Mismatch(JsonKindText(in), goName);
    return false;
  }
  *out = *v;
  return true;
}

Error Codec<Time>::Encode(const Time& v, TextOut& out) {
  // RFC 3339 has exactly four digits for the year, so other years cannot be written.
  if (v.Year() < 0 || v.Year() > 9999) {
    return Error::New(
        "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]");
  }
  out.Put('"');
  out.Put(v.Format(Time::RFC3339Nano));
  out.Put('"');
  return Error();
}

Result<Json> Codec<Time>::ToJson(const Time& v) {
  if (v.Year() < 0 || v.Year() > 9999) return Error::New("Time.MarshalJSON: year outside of range [0,9999]");
  return String(v.Format(Time::RFC3339Nano));
}

void Codec<Time>::Decode(const Json& in, Time& out, DecodeCtx& ctx) {
  if (in.IsNull()) return;
  if (ctx.opts.timeFromMillis && in.IsFloat()) {
    // Whole numbers are parsed as integers first, because a double cannot hold every value above
    // 2^53 exactly.
    std::optional<int64_t> ms = ParseInt64(in.Text());
    if (!ms) {
      std::optional<double> d = ParseDouble(in.Text());
      // The bounds lie just inside the int64_t range, as converting a larger double would be
      // undefined. For 1500.7 the integer parse fails and the cast gives 1500.
      if (d && *d > -9.2e18 && *d < 9.2e18) ms = static_cast<int64_t>(*d);
    }
    if (!ms) return ctx.Mismatch(JsonKindText(in), "time.Time");
    out = Time::UnixMilli(*ms);
    return;
  }
  if (!in.IsString()) {
    return ctx.FailAt(Error::New("Time.UnmarshalJSON: input is not a JSON string"), JsonKindText(in), "time.Time");
  }
  auto t = Time::Parse(Time::RFC3339, in.Text());
  // The parser's own message is kept, and the text is shortened so that a long string does not
  // swell the payload.
  if (!t.ok()) return ctx.FailAt(t.error(), Sprintf("string %q", CutForMessage(in.Text())), "time.Time");
  out = *t;
}

namespace {

// Removes white space outside strings and escapes <, >, & and U+2028/9, as
// Go's encoder does with a marshaller's text. The text must be valid JSON.
void CompactInto(std::string_view s, TextOut& out) {
  std::string buf;
  buf.reserve(s.size());
  bool inString = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (inString) {
      buf += c;
      if (c == '\\' && i + 1 < s.size()) {
        buf += s[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    // Only white space outside strings gets here: {"a" : "b c"} becomes {"a":"b c"}.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    buf += c;
  }
  std::string escaped;
  escaped.reserve(buf.size());
  AppendHTMLEscaped(escaped, buf);
  out.Put(escaped);
}

}  // namespace

Error EncodeMarshalerText(Result<std::string> text, std::string_view goName, TextOut& out) {
  if (!text.ok()) return text.error();
  // Validation has to come before CompactInto, which tracks strings by their quotes alone and
  // would garble broken text without noticing.
  if (Error e = ValidateJson(*text)) {
    return Errorf("json: error calling MarshalJSON for type %s: %w", goName, e);
  }
  CompactInto(*text, out);
  return Error();
}

Result<Json> MarshalerTextToJson(Result<std::string> text) {
  if (!text.ok()) return text.error();
  Decoder d(*text);
  return d.Decode();
}

std::string JsonText(const Json& v) { return v.MarshalJSON(); }

Error WrapNew(const Error& e) { return Errorf("json: unable to encode to JSON: %w", e); }

}  // namespace tarqo::json::detail

namespace tarqo::json {

Error TypeMismatch(const Json& v, std::string_view goType) {
  // Go's decoder names the kind alone here, without a number's text.
  std::string kind = v.IsFloat() ? "number" : detail::JsonKindText(v);
  return Error::WithPayload(Sprintf("json: cannot unmarshal %s into Go value of type %s", kind, goType),
                            UnmarshalTypeError{detail::JsonKindText(v), "", std::string(goType)});
}

Result<Json> ExtractNative(const Json& converted, std::string_view pointer) {
  auto r = converted.Extract(pointer);
  // Only the missing-path error is exchanged; other failures of Extract pass through unchanged.
  if (!r.ok() && r.error().SameAs(ErrPathNotFound())) return NativePathNotFound();
  return r;
}

Result<Json> ExtractNative(const Json& converted, const std::vector<std::string>& segs, size_t i) {
  // The walk resumes at segment i, because ExtractWalk has already used the earlier ones on native
  // maps and lists.
  auto r = converted.extractImpl(segs, i);
  if (!r.ok() && r.error().SameAs(ErrPathNotFound())) return NativePathNotFound();
  return r;
}

// A native walk's own error: the same text as ErrPathNotFound, another value.
Error NativePathNotFound() { return Error::New("json: path not found"); }

// Splitting the pointer up front lets ExtractWalk go through the segments by index.
Result<std::vector<std::string>> NativePointerSegments(std::string_view pointer) { return preparePointer(pointer); }

}  // namespace tarqo::json
