// JSON Patch (RFC 6902) over the document model, plus "create": an "add"
// that makes every missing object on the way to its target.
//
// Application is persistent: the input is never changed; an operation copies
// shallowly only the containers on the path to its target, and only when it
// changes something. Every application reports whether the document changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/decode.h"
#include "json/value.h"
#include "utils/ferrors/result.h"

namespace tarqo::json {

// "add", "remove", "replace", "move", "copy", "test" or "create".
using PatchOp = std::string;

// One operation.
struct Op {
  PatchOp Op;
  std::string Path;
  Json Value;        // "value"; absent when not given
  std::string From;  // "from" of "move" and "copy"
  // A stored item (a blob) used instead of Value; never read or written as JSON.
  File valueBinary;

  // Applies this operation alone; "json patch: binary result" when the
  // result is not a JSON value.
  Result<Json> ApplyTo(const Json& doc) const;
  // Applies to any stored item, given the running changed flag.
  Error applyTo(const File& doc, bool changed, File* out, bool* outChanged) const;
  // {"from":..,"op":..,"path":..,"value":..}: members in name order, "value"
  // when present, "from" only for "move" and "copy".
  std::string MarshalJSON() const;
};

// A patch in the form a general JSON reader gives: one object per operation.
using JsonPatchSpec = std::vector<Object>;

struct Patch {
  std::vector<Op> Ops;

  // Applies the operations in order; the first error ends it, leaving the
  // input untouched. *changed tells whether anything changed.
  Result<Json> ApplyTo(const Json& doc, bool* changed = nullptr) const;
  // Reads a patch from JSON text or a decoder (a JSON array of operations;
  // null is an empty patch). Operations read before an error stay.
  Error UnmarshalJSON(std::string_view text);
  Error Unmarshal(Decoder& d);
  // The operations' texts joined as an array, with <, >, & and U+2028/9 escaped.
  std::string String() const;
};

// Parses each object into an operation; the first failure gives no patch.
Result<Patch> NewPatch(const JsonPatchSpec& spec);
Result<Patch> NewPatch(const Array& spec);
Result<Op> newOpFromMap(const Object& m);

// The error of a failed "test": "JSON patch test failed for path %s".
struct JsonPatchTestFailed {
  std::string path;
  std::string Error() const { return "JSON patch test failed for path " + path; }
  bool operator==(const JsonPatchTestFailed&) const = default;
};
tarqo::Error NewJsonPatchTestFailed(std::string path);

// The walk behind "add", "create", "remove", "replace" and "test".
tarqo::Error apply(const File& doc, const std::vector<std::string>& segments, size_t at, const File& value,
                   std::string_view op, bool changed, File* out, bool* outChanged);

// JSON forms of patches inside records (see record.h).
Result<std::string> MarshalJSON(const Patch& p);
tarqo::Error UnmarshalJSON(std::string_view text, Patch& p);

}  // namespace tarqo::json
