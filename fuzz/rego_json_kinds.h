// What the Rego engine reads from JSON or YAML data may hold: only JSON's
// kinds of values, UTF-8 texts, string keys and numbers the reference reads.
#pragma once

#include "rego/value/number.h"
#include "rego/value/value.h"
#include "utils/utf8.h"

namespace fuzzcheck {

inline bool AllJSON(const rego::Value& v) {
  switch (v.kind()) {
    case rego::Kind::Null:
    case rego::Kind::Boolean: return true;
    case rego::Kind::Number: return rego::num::ReadRefusal(v.NumberText()).empty();
    case rego::Kind::String: return tarqo::utf8::Valid(v.Str());
    case rego::Kind::Array:
      for (const auto& t : v.Elems())
        if (!AllJSON(t.value)) return false;
      return true;
    case rego::Kind::Object:
      for (const auto& [k, val] : v.Items())
        if (!k.value.Is(rego::Kind::String) || !AllJSON(k.value) || !AllJSON(val.value)) return false;
      return true;
    default: return false;
  }
}

}  // namespace fuzzcheck
