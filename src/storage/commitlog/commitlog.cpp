/*
 * Implements the value types of the commit log: revisions, object and commit ids, object metadata
 * and resolutions, with their comparison, text and JSON forms. Ids are 32 raw bytes, and both id
 * types share the same helpers for hex output and parsing. Parsing works on local values and
 * assigns the target only on success, so a failed read leaves it as it was. Resolutions pass
 * through a separate record on their way to and from JSON, which keeps the secret out of the
 * output.
 */
#include "storage/commitlog/commitlog.h"

#include <xxhash.h>

#include "json/compare.h"
#include "json/decode.h"
#include "json/record.h"
#include "nethttp/url.h"
#include "utils/ferrors/ferrors.h"
#include "utils/sprintf.h"

namespace tarqo::commitlog {

TARQO_JSON_DEFINE_FIELDS(LogSeq, {"l", &T::Log}, {"s", &T::Seq});
TARQO_JSON_DEFINE_FIELDS(LogSeqAttributes, {"l", &T::Log}, {"s", &T::Seq}, {"a", &T::Attributes});
TARQO_JSON_DEFINE_FIELDS(metaImpl, {"seq", &T::Seq}, {"id", &T::Oid}, {"depends", &T::Depends},
                         {"timestamp", &T::Ts});

// Returns a present but empty map, which Equal tells apart from attributes that are not set.
ResolutionAttributes NewResolutionAttributes() { return std::map<std::string, json::Json>(); }

bool Equal(const ResolutionAttributes& a, const ResolutionAttributes& b) {
  if (!a || !b) return !a && !b;
  if (a->size() != b->size()) return false;
  // Both maps are sorted by key and equally long, so walking them in step pairs up equal keys.
  for (auto ia = a->begin(), ib = b->begin(); ia != a->end(); ++ia, ++ib) {
    if (ia->first != ib->first || !json::Equal(ia->second, ib->second)) return false;
  }
  return true;
}

Result<Time> RevisionHolder::Timestamp() const {
  // Only a holder that names nothing but a time converts; one that also has a ref or revisions is
  // refused.
  if (Revisions.empty() && Ref.empty() && Time) return *Time;
  return Error::New("Unable to convert revision to timestamp");
}

// Returns the first entry for the log, or -1 and false when there is none; callers should go by
// the flag.
std::pair<int64_t, bool> RevisionHolder::Sequence(std::string_view log) const {
  for (const LogSeq& ls : Revisions) {
    if (ls.Log == log) return {ls.Seq, true};
  }
  return {-1, false};
}

bool RevisionHolder::Equal(const RevisionHolder& o) const {
  if (Revisions != o.Revisions || Ref != o.Ref) return false;
  if (Time.has_value() != o.Time.has_value()) return false;
  // Both have a time or both lack one at this point, so checking one side is enough.
  return !Time || Time->Equal(*o.Time);
}

// Shows a single part even if several are set: a time wins over a ref, and a ref over revisions.
// One revision {main, 3} gives "revision revisions [{main 3}]", and an empty holder gives
// "revision -".
std::string RevisionHolder::String() const {
  std::string part = "-";
  if (!Revisions.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < Revisions.size(); i++) {
      if (i) list += " ";
      list += Sprintf("{%s %d}", Revisions[i].Log, Revisions[i].Seq);
    }
    list += "]";
    part = "revisions " + list;
  }
  if (!Ref.empty()) part = Sprintf("ref '%s'", Ref);
  if (Time) part = Sprintf("time %s", Time->String());
  return Sprintf("revision %s", part);
}

const RevisionHolder& HeadRevision() {
  static const auto* head = new RevisionHolder{{}, "HEAD", std::nullopt};
  return *head;
}

// Keeps log and sequence of each entry and drops the attributes, which a holder has no place for.
RevisionHolder RevisionMeta::Revision() const {
  RevisionHolder h;
  for (const LogSeqAttributes& e : revision) h.Revisions.push_back(LogSeq{e.Log, e.Seq});
  return h;
}

namespace {

std::string Hex(const std::array<uint8_t, 32>& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t c : b) {
    // The high half of the byte comes first: 0xaf becomes "af".
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts exactly 64 hex digits in either case. Since Hex writes lower case, an id given in
// capitals prints differently from its input.
Error ParseId(std::string_view text, std::array<uint8_t, 32>& out) {
  std::array<uint8_t, 32> b{};
  bool ok = text.size() == 64;
  for (size_t i = 0; ok && i < 32; i++) {
    // Two digits make a byte: for "a7", hi is 10 and lo is 7, giving 10 * 16 + 7 = 167.
    int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) ok = false;
    else b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (!ok) return Errorf("commitlog: invalid object identifier: %s", text);
  out = b;
  return Error();
}

// Decodes the JSON value before parsing, so escapes in the string are resolved; null is refused
// like any other value that is not a string.
Error UnmarshalIdJSON(std::string_view text, std::array<uint8_t, 32>& out) {
  TARQO_ASSIGN_OR_RETURN(json::Json v, json::DecodeText(text));
  if (!v.IsString()) {
    return Errorf("json: cannot unmarshal %s into Go value of type string", json::GoTypeName(v));
  }
  return ParseId(v.Text(), out);
}

}  // namespace

std::string ObjectId::String() const { return Hex(bytes); }
// The seed is fixed at 0, so equal ids hash alike in every process. The unsigned result is
// reinterpreted as signed and can be negative.
int64_t ObjectId::Hash() const { return static_cast<int64_t>(XXH64(bytes.data(), bytes.size(), 0)); }
Error ObjectId::UnmarshalText(std::string_view text) { return ParseId(text, bytes); }
// Hex digits need no JSON escaping, so adding quotes is enough.
Result<std::string> MarshalJSON(const ObjectId& id) { return "\"" + id.String() + "\""; }
Error UnmarshalJSON(std::string_view text, ObjectId& id) { return UnmarshalIdJSON(text, id.bytes); }

std::string CommitId::String() const { return Hex(bytes); }
Error CommitId::UnmarshalText(std::string_view text) { return ParseId(text, bytes); }
ObjectId CommitId::ObjectId() const { return commitlog::ObjectId{bytes}; }
Result<std::string> MarshalJSON(const CommitId& id) { return "\"" + id.String() + "\""; }
Error UnmarshalJSON(std::string_view text, CommitId& id) { return UnmarshalIdJSON(text, id.bytes); }

// Two absent ids are equal; an absent one never equals a present one.
bool Equal(const std::optional<CommitId>& a, const std::optional<CommitId>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// A stored -1 means the object depends on nothing; the flag spares callers from knowing that
// marker.
std::pair<int64_t, bool> metaImpl::DependsOn() const {
  if (Depends == -1) return {-1, false};
  return {Depends, true};
}

// Compares through the interface's accessors, so o may be another implementation of ObjectMeta. A
// null o is unequal.
bool metaImpl::Equal(const ObjectMeta* o) const {
  if (!o) return false;
  return Seq == o->Sequence() && Oid == o->Id() && DependsOn() == o->DependsOn() && Timestamp().Equal(o->Timestamp());
}

std::string metaImpl::String() const {
  std::string dep = Depends == -1 ? "" : std::to_string(Depends);
  return Sprintf("object: seq = %d, id = %s, depends on = [%s], time = %s", Seq, Oid.String(), dep,
                 Timestamp().String());
}

Time metaImpl::Timestamp() const { return Time::Unix(0, Ts); }

// A set secret prints as five asterisks and an empty one as nothing, so a log line still tells
// whether there was one. A missing Meta prints as <nil>.
std::string Resolution::String() const {
  // The secret itself never appears in logs.
  return Sprintf("log: %s, meta: %s, url: %s, secret: %s", Log, Meta ? Meta->String() : std::string("<nil>"),
                 Url ? Url->String() : std::string(), Secret.empty() ? "" : "*****");
}

namespace {

// The JSON record of a Resolution: the URL as its text, the secret left empty.
struct resolutionJSON {
  std::string Log;
  std::optional<metaImpl> Meta;
  std::string Url;
  std::string Secret;
  ResolutionAttributes Attributes;
  int64_t Invalidated = 0;
  int64_t Dependant = 0;
};
TARQO_JSON_FIELDS(resolutionJSON, {"Log", &T::Log}, {"Meta", &T::Meta}, {"Url", &T::Url}, {"Secret", &T::Secret},
                  {"Attributes", &T::Attributes}, {"Invalidated", &T::Invalidated}, {"Dependant", &T::Dependant});

}  // namespace

Result<std::string> MarshalJSON(const Resolution& r) {
  // The fields are given by position and must follow the order of the struct. A missing Url is
  // written as empty text.
  resolutionJSON j{r.Log, r.Meta, r.Url ? r.Url->String() : std::string(), "", r.Attributes, r.Invalidated,
                   r.Dependant};
  return json::Encode(j);
}

Error UnmarshalJSON(std::string_view text, Resolution& r) {
  resolutionJSON j;
  TARQO_RETURN_IF_ERROR(json::Unmarshal(text, &j));
  TARQO_ASSIGN_OR_RETURN(nethttp::URL u, nethttp::ParseURL(j.Url));
  // Reached only after both the record and its URL have parsed. Url is non-null from here on, even
  // when the Resolution that was written had none, and a secret present in the text is taken over.
  r = Resolution{j.Log, j.Meta, std::make_shared<const nethttp::URL>(std::move(u)), j.Secret, j.Attributes,
                 j.Invalidated, j.Dependant};
  return Error();
}

// One shared value, so that IsTransient has a fixed error to match against.
const Error& ErrConcurrentAppend() {
  static const auto* err = new Error(Error::New("commitlog: concurrent log append detected (retry)"));
  return *err;
}

// An empty err, meaning success, is not transient.
bool IsTransient(const Error& err) { return err && ferrors::Is(err, ErrConcurrentAppend()); }

}  // namespace tarqo::commitlog
