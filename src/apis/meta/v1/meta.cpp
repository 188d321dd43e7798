/*
 * Converts error responses to and from JSON, where the fixed members and any extra ones share a
 * single object. Writing encodes the two groups separately and joins the texts; reading decodes
 * the same text twice and removes the fixed keys from the second result. The list of reserved
 * names serves both directions, which keeps a fixed key from ending up among the extras. The rest
 * renders an error as one line of text and compares object metadata.
 */
#include "apis/meta/v1/meta.h"

#include "json/decode.h"
#include "json/number.h"
#include "json/write.h"
#include "utils/sprintf.h"

namespace tarqo::apis::meta::v1 {

namespace {

// A new fixed key of the response has to be added here too, or an extra of that name would be
// written a second time.
constexpr std::string_view kReserved[] = {"code", "message", "errors", "request_id"};

bool IsReserved(std::string_view k) {
  for (auto r : kReserved) {
    if (k == r) return true;
  }
  return false;
}

// A value in Go's %#v form, as the error text shows it.
void AppendGoSyntax(std::string& out, const json::Json& v) {
  switch (v.kind()) {
    case json::Kind::String: out += Quote(v.Text()); return;
    case json::Kind::Float: {
      auto d = json::ParseDouble(v.Text());
      // A number that cannot be parsed is shown as its original text.
      out += d ? json::FormatShortestFloat(*d) : std::string(v.Text());
      return;
    }
    case json::Kind::Bool: out += v.BoolValue() ? "true" : "false"; return;
    case json::Kind::Array: {
      out += "[]interface {}{";
      v.AsArray().ForEach([&](int64_t i, const json::File& e) {
        if (i) out += ", ";
        AppendGoSyntax(out, e.AsJson());
      });
      out += '}';
      return;
    }
    case json::Kind::Object: {
      out += "map[string]interface {}{";
      bool first = true;
      v.AsObject().ForEach([&](std::string_view name, const json::File& e) {
        // Skipped entries are why a flag, and not a position, decides about the comma.
        if (!e.IsJson()) return;
        if (!first) out += ", ";
        first = false;
        out += Quote(name);
        out += ':';
        AppendGoSyntax(out, e.AsJson());
      });
      out += '}';
      return;
    }
    default: out += "interface {}(nil)"; return;
  }
}

}  // namespace

Result<std::string> MarshalJSON(const ErrorResponse& r) {
  ErrorResponseFields f{r.Header, r.Code, r.Message, r.Errors};
  auto own = json::Encode(f);
  if (!own.ok()) return Errorf("error response marshal failed: %w", own.error());
  // The record's own keys always win over extra members of the same name.
  // (The given extra map is left as it is; a filtered copy is written.)
  std::vector<std::pair<std::string, json::File>> extra;
  if (r.Extra) {
    r.Extra.ForEach([&](std::string_view name, const json::File& v) {
      if (!IsReserved(name)) extra.emplace_back(std::string(name), v);
    });
  }
  // Must return here: joining with an empty object would leave a comma before the closing brace.
  if (extra.empty()) return own;
  auto more = json::Encode(json::Json(json::NewObject(std::move(extra))));
  if (!more.ok()) return Errorf("error response extra marshal failed: %w", more.error());
  // Joins two objects by cutting the inner braces: {"code":"a"} and {"x":1} become
  // {"code":"a","x":1}. This needs at least one key on each side.
  std::string out = own->substr(0, own->size() - 1);
  out += ',';
  out += more->substr(1);
  return out;
}

Error UnmarshalJSON(std::string_view text, ErrorResponse& r) {
  ErrorResponseFields f{r.Header, r.Code, r.Message, r.Errors};
  if (Error e = json::Unmarshal(text, &f)) return Errorf("error response unmarshal failed: %w", e);
  json::Object extra;
  if (Error e = json::Unmarshal(text, &extra)) return Errorf("error response unmarshal failed: %w", e);
  // The response is assigned only after both decodes have succeeded.
  r.Header = f.Header;
  r.Code = f.Code;
  r.Message = f.Message;
  r.Errors = f.Errors;
  // Reset first, so extras from an earlier use do not survive when the text has none.
  r.Extra = json::Object();
  if (extra) {
    // The fixed keys are removed from a copy; Extra stays null if nothing else remains.
    json::Object kept = extra.Clone(false);
    for (auto k : kReserved) kept.Remove(k);
    if (kept.Len() > 0) r.Extra = kept;
  }
  return Error();
}

// Optional parts appear only when filled: code "c", message "m" and request id "7" give "c: m.
// Request Id: 7".
std::string ErrorResponse::String() const {
  std::string s = Code + ": " + Message;
  if (!Header.RequestId.empty()) s += ". Request Id: " + Header.RequestId;
  if (!Errors.empty()) {
    s += ". Errors: []string{";
    for (size_t i = 0; i < Errors.size(); i++) {
      if (i) s += ", ";
      s += Quote(Errors[i]);
    }
    s += '}';
  }
  if (Extra && Extra.Len() > 0) {
    s += ". Extra: ";
    AppendGoSyntax(s, Extra);
  }
  return s;
}

bool ObjectMeta::Equal(const ObjectMeta& o) const {
  auto sameTime = [](const std::optional<Time>& a, const std::optional<Time>& b) {
    if (a.has_value() != b.has_value()) return false;
    // Two absent times are equal, and the test for absence keeps the dereference valid.
    return !a || a->Equal(*b);
  };
  return CreatedBy == o.CreatedBy && CreatedThrough == o.CreatedThrough && LastModifiedBy == o.LastModifiedBy &&
         LastModifiedThrough == o.LastModifiedThrough && sameTime(CreatedAt, o.CreatedAt) &&
         sameTime(LastModifiedAt, o.LastModifiedAt);
}

}  // namespace tarqo::apis::meta::v1
