// Native records and values to and from JSON, driven by one field list per
// record type.
//
// A record declares its JSON fields once, beside the struct:
//
//   struct ObjectMeta {
//     std::string CreatedBy;
//     std::optional<Time> CreatedAt;
//   };
//   TARQO_JSON_FIELDS(ObjectMeta,
//       {"created_by", &T::CreatedBy, json::OmitEmpty},
//       {"created_at", &T::CreatedAt, json::OmitEmpty});
//
//   struct Response {
//     ResponseHeader Header;           // embedded: its keys stand at this level
//     std::vector<std::string> Items;  // [] when empty
//     std::optional<std::vector<std::string>> Tags;  // null when never set
//   };
//   TARQO_JSON_FIELDS(Response,
//       {json::Embed, &T::Header},
//       {"items", &T::Items},
//       {"tags", &T::Tags, json::OmitEmpty});
//
// Field types: bool, integers, floating point, std::string, Time (RFC 3339
// text), Duration (integer nanoseconds), Json/Object/Array/File (any JSON
// value; absent is null or left out), std::optional<X> and std::shared_ptr<X>
// (a Go pointer: null when absent), std::vector<X>, std::map<std::string, X>,
// enums (their integer), other records, and any type with hooks of its own
// found by argument-dependent lookup:
//   Result<std::string> MarshalJSON(const X&) / Error UnmarshalJSON(std::string_view, X&)
//       the whole JSON text (Go's json.Marshaler), or
//   Result<Json> ToJson(const X&) / Error FromJson(const Json&, X&)
//       the value as a document.
// A single field may bring its own codec: {"d", &T::D, 0, MyCodec{}} where
// MyCodec has static ToJson/FromJson (and optionally IsEmpty, and Marshal
// giving the compact JSON text directly) for the field.
//
// In a header of many records, declare the list with
// TARQO_JSON_DECLARE_FIELDS(Type) (record_decl.h) and define it in a .cpp file
// with TARQO_JSON_DEFINE_FIELDS(Type, ...). A record with hooks of its own may
// still have a field list; EncodeFields and DecodeFields give its plain form.
//
// The rules are those of Go's encoding/json: keys in field order (Encode) or
// sorted (New); embedded keys at the place of the embedding, hidden by a key
// of the outer record; "omit empty" leaves out "", 0, false, empty or absent
// lists and maps and absent values, never a record held by value. Reading
// ignores unknown keys, matches keys without regard to case when no exact
// match exists, leaves missing keys alone, and null leaves a field as it was
// (optional fields and lists and maps become absent or empty).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/decode.h"
#include "json/record_decl.h"
#include "json/value.h"
#include "json/write.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace tarqo::json {

inline constexpr unsigned OmitEmpty = 1;

struct EmbedTag {};
inline constexpr EmbedTag Embed{};

struct DecodeOptions {
  // Numbers landing in a Json slot keep their text; otherwise they become
  // 64-bit floating-point values, written back in shortest form.
  bool useNumber = false;
  // An object key that names no field of the record fails the reading
  // ("json: unknown field \"x\""), as Go's DisallowUnknownFields.
  bool disallowUnknownFields = false;
  // A number read into a point in time counts milliseconds since 1970 (a
  // fraction cut off) and gives the time in the local zone, as the
  // map-to-record decoding of DecodeInto does.
  bool timeFromMillis = false;
  // A number or boolean read into a text field gives its text ("1.50",
  // "true"), as YAML scalars written without quotes are read where text is
  // asked.
  bool scalarsAsText = false;
};

template <class T>
class Fields;
template <class T>
struct FieldDef;

// Declares the field list of a record type (in the record's namespace).
#define TARQO_JSON_FIELDS(Type, ...)                                                   \
  [[maybe_unused]] inline const ::tarqo::json::Fields<Type>& JsonFields(const Type*) { \
    using T = Type;                                                                    \
    static const auto* fields = new ::tarqo::json::Fields<Type>(#Type, {__VA_ARGS__}); \
    return *fields;                                                                    \
  }

// The out-of-line form of TARQO_JSON_FIELDS, for a list declared with
// TARQO_JSON_DECLARE_FIELDS (record_decl.h): written once, in a .cpp file.
#define TARQO_JSON_DEFINE_FIELDS(Type, ...)                                            \
  const ::tarqo::json::Fields<Type>& JsonFields(const Type*) {                         \
    using T = Type;                                                                    \
    static const auto* fields = new ::tarqo::json::Fields<Type>(#Type, {__VA_ARGS__}); \
    return *fields;                                                                    \
  }

// The payload of a type mismatch while reading into a record (Go's
// UnmarshalTypeError): what the JSON held ("array", "number 1.5", ...), where
// ("result.items[2].name": keys joined by ".", array indices in brackets;
// empty for the whole value) and the Go name of the type it was read into.
// Find it with tarqo::As.
struct UnmarshalTypeError {
  std::string Value;
  std::string Field;
  std::string Type;
};

// For JSON hooks of a type: the error for a value of the wrong kind, worded
// as Go's decoder words it ("json: cannot unmarshal number into Go value of
// type string"). The reader places it (the payload's Field) like its own.
Error TypeMismatch(const Json& v, std::string_view goType);

namespace detail {

// Reading state: the first type mismatch is kept while reading goes on, as
// Go's decoder does.
struct DecodeCtx {
  DecodeOptions opts;
  Error err;
  std::string record;             // innermost record type being read
  std::vector<std::string> path;  // JSON keys of record fields from the top
  std::vector<std::string> where;  // every key and "[index]" from the top
  void Mismatch(std::string_view what, std::string_view goType);
  // A failure in its own words (a time that does not parse) that still
  // carries where it happened and what was there, as Mismatch records it.
  void FailAt(const Error& e, std::string what, std::string_view goType);
  // A hook's failure; a TypeMismatch gets the place it happened.
  void FailFromHook(const Error& e);
  void Fail(Error e) {
    if (!err) err = std::move(e);
  }
};

// What a JSON value is called in messages: "string", "number 1.5", "object"...
std::string JsonKindText(const Json& v);
// Writes a document value as Go's encoder embeds it (HTML-safe).
void EncodeJsonValue(const File& v, TextOut& out);
// Numbers of v as 64-bit floating-point values (for untyped slots).
Result<Json> NumbersToFloat64(const Json& v);
// Writes a key with its colon, HTML-safe.
std::string QuotedKey(std::string_view name);
// Case-insensitive equality of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

template <class M, class = void>
struct Codec;

template <class M>
concept HasTextHooks = requires(const M& m, M& w, std::string_view s) {
  { MarshalJSON(m) } -> std::same_as<Result<std::string>>;
  { UnmarshalJSON(s, w) } -> std::same_as<Error>;
};
template <class M>
concept HasValueHooks = !HasTextHooks<M> && requires(const M& m, M& w, const Json& j) {
  { ToJson(m) } -> std::same_as<Result<Json>>;
  { FromJson(j, w) } -> std::same_as<Error>;
};
template <class M>
concept IsRecord = !HasTextHooks<M> && !HasValueHooks<M> && requires(const M* p) { JsonFields(p); };
template <class M>
concept IsHandle = std::is_base_of_v<File, M>;

// The operations on one field type, shared by every field of that type.
struct FieldOps {
  bool (*isEmpty)(const void* field);
  Error (*encode)(const void* field, TextOut& out);
  Result<Json> (*toJson)(const void* field);
  void (*decode)(const Json& in, void* field, DecodeCtx& ctx);
};

template <class M, class C>
struct OpsFor {
  static bool IsEmpty(const void* f) { return C::IsEmpty(*static_cast<const M*>(f)); }
  static Error Encode(const void* f, TextOut& out) { return C::Encode(*static_cast<const M*>(f), out); }
  static Result<Json> ToJson(const void* f) { return C::ToJson(*static_cast<const M*>(f)); }
  static void Decode(const Json& in, void* f, DecodeCtx& ctx) { C::Decode(in, *static_cast<M*>(f), ctx); }
  static constexpr FieldOps kOps{&IsEmpty, &Encode, &ToJson, &Decode};
};

// An embedded optional record on the way to a field.
struct OptionalOps {
  const void* (*get)(const void* opt);  // null when absent
  void* (*emplace)(void* opt);          // makes it present
};
template <class E>
struct OptionalOpsFor {
  static const void* Get(const void* o) {
    const auto& opt = *static_cast<const std::optional<E>*>(o);
    return opt ? &*opt : nullptr;
  }
  static void* Emplace(void* o) {
    auto& opt = *static_cast<std::optional<E>*>(o);
    if (!opt) opt.emplace();
    return &*opt;
  }
  static constexpr OptionalOps kOps{&Get, &Emplace};
};

// One step from a record to an embedded record: the member's offset, and
// for an optional embedded record the operations to look inside it.
struct Step {
  size_t offset;
  const OptionalOps* opt;
};

struct FieldEntry {
  std::string name;
  std::string key;  // "name": pre-escaped
  unsigned opts = 0;
  int depth = 0;
  std::vector<Step> path;  // embedded records on the way
  size_t offset = 0;       // of the field in its (innermost) record
  const FieldOps* ops = nullptr;
};

// The offset of a data member (Itanium C++ ABI: a data member pointer holds it).
template <class T, class M>
size_t OffsetOf(M T::*m) {
  static_assert(sizeof(m) == sizeof(std::ptrdiff_t));
  return static_cast<size_t>(std::bit_cast<std::ptrdiff_t>(m));
}

// A codec given for one field: static ToJson/FromJson, optional IsEmpty.
template <class M, class C>
struct CustomCodec {
  static bool IsEmpty(const M& v) {
    if constexpr (requires { C::IsEmpty(v); }) {
      return C::IsEmpty(v);
    } else {
      return Codec<M>::IsEmpty(v);
    }
  }
  // C::Marshal, when given, makes the JSON text itself (keeping record key
  // order and unescaped text, which a document value would not).
  static Error Encode(const M& v, TextOut& out) {
    if constexpr (requires { C::Marshal(v); }) {
      TARQO_ASSIGN_OR_RETURN(std::string text, C::Marshal(v));
      out.Put(text);
      return Error();
    } else {
      TARQO_ASSIGN_OR_RETURN(Json j, C::ToJson(v));
      EncodeJsonValue(j, out);
      return Error();
    }
  }
  static Result<Json> ToJson(const M& v) { return C::ToJson(v); }
  static void Decode(const Json& in, M& out, DecodeCtx& ctx) {
    if (Error e = C::FromJson(in, out)) ctx.Fail(e);
  }
};

// The type-independent part of a field list.
class FieldTable {
 public:
  FieldTable(std::string typeName, std::vector<FieldEntry> all);
  const std::vector<FieldEntry>& List() const { return list_; }
  const std::string& TypeName() const { return typeName_; }
  // The field for a key: exact name first, then without regard to case.
  const FieldEntry* Lookup(std::string_view key) const;

  Error Encode(const void* record, TextOut& out) const;
  Result<Json> ToJson(const void* record) const;
  void Decode(const Json& in, void* record, DecodeCtx& ctx) const;

 private:
  std::string typeName_;
  std::vector<FieldEntry> list_;
  std::unordered_map<std::string, size_t> byName_;
};

struct FieldDefBase;
// The entries of n field list entries laid out every `stride` bytes from
// `first` (FieldDef<T> adds nothing to its base), in order.
std::vector<FieldEntry> CollectEntries(const void* first, size_t n, size_t stride);

}  // namespace detail

namespace detail {
// The type-independent part of a field list entry: plain data, so that a
// field list compiles to a table of constants and one call.
struct FieldDefBase {
  const char* name = nullptr;
  unsigned opts = 0;
  size_t offset = 0;
  const FieldOps* ops = nullptr;
  // An embedded record: its field list, and for an optional one the
  // operations to look inside it.
  const FieldTable& (*embedded)() = nullptr;
  const OptionalOps* opt = nullptr;
};

template <class E>
const FieldTable& EmbeddedTable() {
  return JsonFields(static_cast<const E*>(nullptr));
}
}  // namespace detail

// One entry of a field list (see TARQO_JSON_FIELDS).
template <class T>
struct FieldDef : detail::FieldDefBase {
  template <class M>
  FieldDef(const char* n, M T::*member, unsigned o = 0) {
    name = n;
    opts = o;
    offset = detail::OffsetOf(member);
    ops = &detail::OpsFor<M, detail::Codec<M>>::kOps;
  }
  template <class M, class C>
  FieldDef(const char* n, M T::*member, unsigned o, C) {
    name = n;
    opts = o;
    offset = detail::OffsetOf(member);
    ops = &detail::OpsFor<M, detail::CustomCodec<M, C>>::kOps;
  }
  // An embedded record, or an embedded optional record (a Go embedded pointer).
  template <class E>
  FieldDef(EmbedTag, E T::*member) {
    offset = detail::OffsetOf(member);
    if constexpr (requires { typename E::value_type; E().has_value(); }) {
      using In = typename E::value_type;
      embedded = &detail::EmbeddedTable<In>;
      opt = &detail::OptionalOpsFor<In>::kOps;
    } else {
      embedded = &detail::EmbeddedTable<E>;
    }
  }
};

// The resolved JSON field list of a record type.
template <class T>
class Fields : public detail::FieldTable {
 public:
  Fields(const char* typeName, std::initializer_list<FieldDef<T>> defs)
      : FieldTable(typeName, detail::CollectEntries(defs.begin(), defs.size(), sizeof(FieldDef<T>))) {
    static_assert(std::is_standard_layout_v<FieldDef<T>>);
  }
};

// The field list of a record type (computed once per type).
template <class T>
const Fields<T>& CachedTypeFields() {
  return JsonFields(static_cast<const T*>(nullptr));
}

namespace detail {

// --- Codecs of the field types ------------------------------------------------------

template <>
struct Codec<bool> {
  static bool IsEmpty(bool v) { return !v; }
  static Error Encode(bool v, TextOut& out) {
    out.Put(v ? "true" : "false");
    return Error();
  }
  static Result<Json> ToJson(bool v) { return Bool(v); }
  static void Decode(const Json& in, bool& out, DecodeCtx& ctx);
  static std::string GoName() { return "bool"; }
};

template <>
struct Codec<std::string> {
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static Error Encode(const std::string& v, TextOut& out) {
    PutQuoted(out, v, Escape::HTMLSafe);
    return Error();
  }
  static Result<Json> ToJson(const std::string& v) { return String(v); }
  static void Decode(const Json& in, std::string& out, DecodeCtx& ctx);
  static std::string GoName() { return "string"; }
};

// Integers: their decimal text. Reading refuses fractions and values out of range.
std::string IntGoName(size_t size, bool isSigned);
bool DecodeInt(const Json& in, int64_t* out, int64_t lo, int64_t hi, std::string_view goName, DecodeCtx& ctx);
bool DecodeUint(const Json& in, uint64_t* out, uint64_t hi, std::string_view goName, DecodeCtx& ctx);
void PutInt(TextOut& out, int64_t v);
void PutUint(TextOut& out, uint64_t v);

template <class M>
struct Codec<M, std::enable_if_t<std::is_integral_v<M> && !std::is_same_v<M, bool>>> {
  static bool IsEmpty(M v) { return v == 0; }
  static Error Encode(M v, TextOut& out) {
    if constexpr (std::is_signed_v<M>) {
      PutInt(out, static_cast<int64_t>(v));
    } else {
      PutUint(out, static_cast<uint64_t>(v));
    }
    return Error();
  }
  static Result<Json> ToJson(M v) {
    if constexpr (std::is_signed_v<M>) {
      return Float(static_cast<int64_t>(v));
    } else {
      return Float(std::string_view(std::to_string(static_cast<uint64_t>(v))));
    }
  }
  static void Decode(const Json& in, M& out, DecodeCtx& ctx) {
    if constexpr (std::is_signed_v<M>) {
      int64_t v;
      if (DecodeInt(in, &v, std::numeric_limits<M>::min(), std::numeric_limits<M>::max(), GoName(), ctx)) {
        out = static_cast<M>(v);
      }
    } else {
      uint64_t v;
      if (DecodeUint(in, &v, std::numeric_limits<M>::max(), GoName(), ctx)) out = static_cast<M>(v);
    }
  }
  static std::string GoName() { return IntGoName(sizeof(M), std::is_signed_v<M>); }
};

// Enums: their integer.
template <class M>
struct Codec<M, std::enable_if_t<std::is_enum_v<M> && !HasTextHooks<M> && !HasValueHooks<M>>> {
  using U = std::underlying_type_t<M>;
  static bool IsEmpty(M v) { return static_cast<U>(v) == 0; }
  static Error Encode(M v, TextOut& out) { return Codec<U>::Encode(static_cast<U>(v), out); }
  static Result<Json> ToJson(M v) { return Codec<U>::ToJson(static_cast<U>(v)); }
  static void Decode(const Json& in, M& out, DecodeCtx& ctx) {
    U u = static_cast<U>(out);
    Codec<U>::Decode(in, u, ctx);
    out = static_cast<M>(u);
  }
  static std::string GoName() { return Codec<U>::GoName(); }
};

// Floating point: the shortest text at the value's width; NaN and
// infinities fail with "json: unsupported value: ...".
Error PutFloat(TextOut& out, double v, int bits);
Result<Json> FloatToJson(double v, int bits);
bool DecodeFloat(const Json& in, double* out, int bits, DecodeCtx& ctx);

template <class M>
struct Codec<M, std::enable_if_t<std::is_floating_point_v<M>>> {
  static constexpr int kBits = sizeof(M) == 4 ? 32 : 64;
  static bool IsEmpty(M v) { return v == 0; }
  static Error Encode(M v, TextOut& out) { return PutFloat(out, static_cast<double>(v), kBits); }
  static Result<Json> ToJson(M v) { return FloatToJson(static_cast<double>(v), kBits); }
  static void Decode(const Json& in, M& out, DecodeCtx& ctx) {
    double v;
    if (DecodeFloat(in, &v, kBits, ctx)) out = static_cast<M>(v);
  }
  static std::string GoName() { return kBits == 32 ? "float32" : "float64"; }
};

// Document values: any JSON; absent is empty (and written as null). Objects
// and arrays stand for Go's maps and slices: empty ones are empty too.
template <class M>
struct Codec<M, std::enable_if_t<IsHandle<M>>> {
  static bool IsEmpty(const M& v) {
    if constexpr (std::is_same_v<M, Object> || std::is_same_v<M, Array>) {
      return !v || v.Len() == 0;
    } else {
      return !v;
    }
  }
  static Error Encode(const M& v, TextOut& out) {
    EncodeJsonValue(v, out);
    return Error();
  }
  static Result<Json> ToJson(const M& v) { return v ? v.AsJson() : Null(); }
  static void Decode(const Json& in, M& out, DecodeCtx& ctx) {
    Json v = in;
    if (!ctx.opts.useNumber) {
      auto n = NumbersToFloat64(in);
      if (!n.ok()) {
        ctx.Fail(n.error());
        return;
      }
      v = *n;
    }
    if constexpr (std::is_same_v<M, Object>) {
      if (!v.IsObject() && !v.IsNull()) return ctx.Mismatch(JsonKindText(v), GoName());
      out = v.AsObject();
    } else if constexpr (std::is_same_v<M, Array>) {
      if (!v.IsArray() && !v.IsNull()) return ctx.Mismatch(JsonKindText(v), GoName());
      out = v.AsArray();
    } else {
      out = v;
    }
  }
  static std::string GoName() {
    if constexpr (std::is_same_v<M, Object>) {
      return "map[string]interface {}";
    } else if constexpr (std::is_same_v<M, Array>) {
      return "[]interface {}";
    } else {
      return "interface {}";
    }
  }
};

template <>
struct Codec<Time> {
  static bool IsEmpty(const Time&) { return false; }
  static Error Encode(const Time& v, TextOut& out);
  static Result<Json> ToJson(const Time& v);
  static void Decode(const Json& in, Time& out, DecodeCtx& ctx);
  static std::string GoName() { return "time.Time"; }
};

template <>
struct Codec<Duration> {
  static bool IsEmpty(const Duration& v) { return v.Nanoseconds() == 0; }
  static Error Encode(const Duration& v, TextOut& out) {
    PutInt(out, v.Nanoseconds());
    return Error();
  }
  static Result<Json> ToJson(const Duration& v) { return Float(v.Nanoseconds()); }
  static void Decode(const Json& in, Duration& out, DecodeCtx& ctx) {
    int64_t v;
    if (DecodeInt(in, &v, INT64_MIN, INT64_MAX, "time.Duration", ctx)) out = Duration(v);
  }
  static std::string GoName() { return "time.Duration"; }
};

// A Go pointer: null when absent.
template <class E>
struct Codec<std::optional<E>> {
  static bool IsEmpty(const std::optional<E>& v) { return !v; }
  static Error Encode(const std::optional<E>& v, TextOut& out) {
    if (!v) {
      out.Put("null");
      return Error();
    }
    return Codec<E>::Encode(*v, out);
  }
  static Result<Json> ToJson(const std::optional<E>& v) {
    if (!v) return Null();
    return Codec<E>::ToJson(*v);
  }
  static void Decode(const Json& in, std::optional<E>& out, DecodeCtx& ctx) {
    if (in.IsNull()) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    Codec<E>::Decode(in, *out, ctx);
  }
  static std::string GoName() { return "*" + Codec<E>::GoName(); }
};

// A Go pointer to a value that may be shared: null when absent.
template <class E>
struct Codec<std::shared_ptr<E>> {
  static bool IsEmpty(const std::shared_ptr<E>& v) { return !v; }
  static Error Encode(const std::shared_ptr<E>& v, TextOut& out) {
    if (!v) {
      out.Put("null");
      return Error();
    }
    return Codec<E>::Encode(*v, out);
  }
  static Result<Json> ToJson(const std::shared_ptr<E>& v) {
    if (!v) return Null();
    return Codec<E>::ToJson(*v);
  }
  static void Decode(const Json& in, std::shared_ptr<E>& out, DecodeCtx& ctx) {
    if (in.IsNull()) {
      out.reset();
      return;
    }
    if (!out) out = std::make_shared<E>();
    Codec<E>::Decode(in, *out, ctx);
  }
  static std::string GoName() { return "*" + Codec<E>::GoName(); }
};

// Lists and maps go through the type-independent code below, which reaches
// the elements through these tables: each list or map type adds only its
// few storage operations, not a copy of the codec.
struct ListOps {
  const FieldOps* elem;
  size_t stride;  // bytes from one element to the next
  std::string (*goName)();
  size_t (*size)(const void* list);
  const void* (*data)(const void* list);
  void* (*resize)(void* list, size_t n);  // gives the elements' storage
  void (*clear)(void* list);
};
Error EncodeList(const void* list, const ListOps& ops, TextOut& out);
Result<Json> ListToJson(const void* list, const ListOps& ops);
void DecodeList(const Json& in, void* list, const ListOps& ops, DecodeCtx& ctx);

template <class E>
struct Codec<std::vector<E>> {
  using L = std::vector<E>;
  static std::string GoName() { return "[]" + Codec<E>::GoName(); }
  static size_t Size(const void* l) { return static_cast<const L*>(l)->size(); }
  static const void* Data(const void* l) { return static_cast<const L*>(l)->data(); }
  static void* Resize(void* l, size_t n) {
    auto* v = static_cast<L*>(l);
    v->resize(n);
    return v->data();
  }
  static void Clear(void* l) { static_cast<L*>(l)->clear(); }
  static constexpr ListOps kOps{&OpsFor<E, Codec<E>>::kOps, sizeof(E), &GoName, &Size, &Data, &Resize, &Clear};

  static bool IsEmpty(const L& v) { return v.empty(); }
  static Error Encode(const L& v, TextOut& out) { return EncodeList(&v, kOps, out); }
  static Result<Json> ToJson(const L& v) { return ListToJson(&v, kOps); }
  static void Decode(const Json& in, L& out, DecodeCtx& ctx) { DecodeList(in, &out, kOps, ctx); }
};

// Map keys: texts, or integers written in decimal.
template <class K>
std::string KeyText(const K& k) {
  if constexpr (std::is_integral_v<K>) {
    return std::to_string(k);
  } else {
    return std::string(k);
  }
}
bool ParseKey(std::string_view s, std::string* k);
bool ParseKey(std::string_view s, int64_t* k);
bool ParseKey(std::string_view s, uint64_t* k);

// Maps with text or integer keys; written in the byte order of the key
// texts, as Go's encoder does.
struct MapOps {
  const FieldOps* value;
  std::string (*goName)();
  // The key texts and values in the map's own order; `sorted` when that is
  // already the byte order of the texts.
  void (*entries)(const void* map, std::vector<std::pair<std::string, const void*>>* out);
  bool sorted;
  void (*clear)(void* map);
  // A fresh value stored under the key read from `name`; null (with the
  // mismatch noted) when the text is no key of the map's type.
  void* (*slot)(void* map, std::string_view name, DecodeCtx& ctx);
};
Error EncodeMap(const void* map, const MapOps& ops, TextOut& out);
Result<Json> MapToJson(const void* map, const MapOps& ops);
void DecodeMap(const Json& in, void* map, const MapOps& ops, DecodeCtx& ctx);

template <class Map>
struct MapCodec {
  using K = typename Map::key_type;
  using V = typename Map::mapped_type;
  static std::string GoName() { return "map[" + Codec<K>::GoName() + "]" + Codec<V>::GoName(); }
  static void Entries(const void* m, std::vector<std::pair<std::string, const void*>>* out) {
    const auto& v = *static_cast<const Map*>(m);
    out->reserve(v.size());
    for (const auto& [k, x] : v) out->emplace_back(KeyText(k), &x);
  }
  static void Clear(void* m) { static_cast<Map*>(m)->clear(); }
  static void* Slot(void* m, std::string_view name, DecodeCtx& ctx) {
    using P = std::conditional_t<std::is_integral_v<K>, std::conditional_t<std::is_signed_v<K>, int64_t, uint64_t>, std::string>;
    P key{};
    if (!ParseKey(name, &key) || (std::is_integral_v<K> && !FitsKey<K>(key))) {
      ctx.Mismatch("number " + std::string(name), Codec<K>::GoName());
      return nullptr;
    }
    V& v = (*static_cast<Map*>(m))[static_cast<K>(key)];
    v = V{};
    return &v;
  }
  // std::less on texts is their byte order.
  static constexpr bool kSorted = std::is_same_v<Map, std::map<std::string, V>>;
  static constexpr MapOps kOps{&OpsFor<V, Codec<V>>::kOps, &GoName, &Entries, kSorted, &Clear, &Slot};

  static bool IsEmpty(const Map& v) { return v.empty(); }
  static Error Encode(const Map& v, TextOut& out) { return EncodeMap(&v, kOps, out); }
  static Result<Json> ToJson(const Map& v) { return MapToJson(&v, kOps); }
  static void Decode(const Json& in, Map& out, DecodeCtx& ctx) { DecodeMap(in, &out, kOps, ctx); }

 private:
  template <class KK, class P>
  static bool FitsKey(const P& p) {
    if constexpr (std::is_integral_v<KK> && std::is_integral_v<P>) {
      return std::in_range<KK>(p);
    } else {
      return true;
    }
  }
};

template <class K, class V>
struct Codec<std::map<K, V>> : MapCodec<std::map<K, V>> {};
template <class K, class V>
struct Codec<std::unordered_map<K, V>> : MapCodec<std::unordered_map<K, V>> {};

// Records with a field list.
template <class M>
struct Codec<M, std::enable_if_t<IsRecord<M>>> {
  static const FieldTable& F() { return JsonFields(static_cast<const M*>(nullptr)); }
  static bool IsEmpty(const M&) { return false; }
  static Error Encode(const M& v, TextOut& out) { return F().Encode(&v, out); }
  static Result<Json> ToJson(const M& v) { return F().ToJson(&v); }
  static void Decode(const Json& in, M& out, DecodeCtx& ctx) { F().Decode(in, &out, ctx); }
  static std::string GoName() { return F().TypeName(); }
};

Error EncodeMarshalerText(Result<std::string> text, std::string_view goName, TextOut& out);
Result<Json> MarshalerTextToJson(Result<std::string> text);
std::string JsonText(const Json& v);

// Types with MarshalJSON / UnmarshalJSON hooks.
template <class M>
struct Codec<M, std::enable_if_t<HasTextHooks<M>>> {
  static bool IsEmpty(const M& v) {
    if constexpr (requires { IsEmptyJson(v); }) {
      return IsEmptyJson(v);
    } else {
      return false;
    }
  }
  static Error Encode(const M& v, TextOut& out) { return EncodeMarshalerText(MarshalJSON(v), GoName(), out); }
  static Result<Json> ToJson(const M& v) { return MarshalerTextToJson(MarshalJSON(v)); }
  static void Decode(const Json& in, M& out, DecodeCtx& ctx) {
    if (in.IsNull()) return;
    if (Error e = UnmarshalJSON(JsonText(in), out)) ctx.FailFromHook(e);
  }
  static std::string GoName() { return "value"; }
};

template <class M>
Result<Json> CallToJsonHook(const M& v) {
  return ToJson(v);
}
template <class M>
Error CallFromJsonHook(const Json& in, M& out) {
  return FromJson(in, out);
}

// Types with ToJson / FromJson hooks.
template <class M>
struct Codec<M, std::enable_if_t<HasValueHooks<M>>> {
  static bool IsEmpty(const M& v) {
    if constexpr (requires { IsEmptyJson(v); }) {
      return IsEmptyJson(v);
    } else {
      return false;
    }
  }
  static Error Encode(const M& v, TextOut& out) {
    TARQO_ASSIGN_OR_RETURN(Json j, CallToJsonHook(v));
    EncodeJsonValue(j, out);
    return Error();
  }
  static Result<Json> ToJson(const M& v) { return CallToJsonHook(v); }
  static void Decode(const Json& in, M& out, DecodeCtx& ctx) {
    if (Error e = CallFromJsonHook(in, out)) ctx.FailFromHook(e);
  }
  static std::string GoName() { return "value"; }
};

Error WrapNew(const Error& e);

}  // namespace detail

// The JSON text of a value, as Go's standard encoder writes it: compact,
// record keys in field order, map keys sorted, <, > and & escaped.
template <class T>
Result<std::string> Encode(const T& v) {
  std::string out;
  Error err;
  {
    detail::TextOut o(&out);
    err = detail::Codec<T>::Encode(v, o);
  }
  if (err) return err;
  return out;
}

// The plain field form of a record, also when it has JSON hooks of its own
// (for use inside those hooks).
template <class T>
Result<std::string> EncodeFields(const T& v) {
  std::string out;
  Error err;
  {
    detail::TextOut o(&out);
    err = JsonFields(static_cast<const T*>(nullptr)).Encode(&v, o);
  }
  if (err) return err;
  return out;
}
template <class T>
Error DecodeFields(const Json& v, T* out, DecodeOptions opts = {}) {
  detail::DecodeCtx ctx;
  ctx.opts = opts;
  JsonFields(static_cast<const T*>(nullptr)).Decode(v ? v : Null(), out, ctx);
  return ctx.err;
}

// The document value of a native value (records with members sorted by
// name). Failures are wrapped as "json: unable to encode to JSON: %w".
template <class T>
Result<Json> New(const T& v) {
  auto r = detail::Codec<T>::ToJson(v);
  if (!r.ok()) return detail::WrapNew(r.error());
  return r;
}

// Reads a document value into a native target.
template <class T>
Error Unmarshal(const Json& v, T* out, DecodeOptions opts = {}) {
  detail::DecodeCtx ctx;
  ctx.opts = opts;
  detail::Codec<T>::Decode(v ? v : Null(), *out, ctx);
  return ctx.err;
}

// Reads JSON text into a native target (Go's json.Unmarshal).
template <class T>
Error Unmarshal(std::string_view text, T* out, DecodeOptions opts = {}) {
  TARQO_ASSIGN_OR_RETURN(Json v, DecodeText(text));
  return Unmarshal(v, out, opts);
}

// The value at a JSON Pointer inside a document (its own Extract, with
// ErrPathNotFound) or inside a native value (as a document value; a new
// "json: path not found" error when nothing is there).
inline Result<Json> Extract(const Json& doc, std::string_view pointer) { return doc.Extract(pointer); }
Result<Json> ExtractNative(const Json& converted, std::string_view pointer);
Result<Json> ExtractNative(const Json& converted, const std::vector<std::string>& segs, size_t i);
Error NativePathNotFound();
Result<std::vector<std::string>> NativePointerSegments(std::string_view pointer);

namespace detail {

template <class T>
struct IsStdVector : std::false_type {};
template <class E>
struct IsStdVector<std::vector<E>> : std::true_type {};
template <class T>
struct IsStdOptional : std::false_type {};
template <class E>
struct IsStdOptional<std::optional<E>> : std::true_type {};
template <class T>
struct IsStdMap : std::false_type {};
template <class K, class V>
struct IsStdMap<std::map<K, V>> : std::true_type {};
template <class K, class V>
struct IsStdMap<std::unordered_map<K, V>> : std::true_type {};

// Walks maps, lists and optional values natively, so that a map key is
// read by its own type (the segment 007 selects the integer key 7); below
// anything else the walk goes on in the value's document form.
template <class T>
Result<Json> ExtractWalk(const T& v, const std::vector<std::string>& segs, size_t i) {
  if constexpr (IsStdMap<T>::value) {
    if (i < segs.size()) {
      using K = typename T::key_type;
      typename T::const_iterator it;
      if constexpr (std::is_integral_v<K>) {
        using P = std::conditional_t<std::is_signed_v<K>, int64_t, uint64_t>;
        P key{};
        if (!ParseKey(segs[i], &key) || !std::in_range<K>(key)) return NativePathNotFound();
        it = v.find(static_cast<K>(key));
      } else {
        it = v.find(K(segs[i]));
      }
      if (it == v.end()) return NativePathNotFound();
      return ExtractWalk(it->second, segs, i + 1);
    }
  } else if constexpr (IsStdVector<T>::value) {
    if (i < segs.size()) {
      int64_t idx = 0;
      if (!ParseKey(segs[i], &idx) || idx < 0 || idx >= static_cast<int64_t>(v.size())) return NativePathNotFound();
      return ExtractWalk(v[static_cast<size_t>(idx)], segs, i + 1);
    }
  } else if constexpr (IsStdOptional<T>::value) {
    if (i < segs.size()) {
      if (!v) return NativePathNotFound();
      return ExtractWalk(*v, segs, i);
    }
  }
  TARQO_ASSIGN_OR_RETURN(Json doc, New(v));
  return ExtractNative(doc, segs, i);
}

}  // namespace detail

template <class T>
  requires(!std::is_base_of_v<File, T>)
Result<Json> Extract(const T& native, std::string_view pointer) {
  TARQO_ASSIGN_OR_RETURN(std::vector<std::string> segs, NativePointerSegments(pointer));
  return detail::ExtractWalk(native, segs, 0);
}

}  // namespace tarqo::json
