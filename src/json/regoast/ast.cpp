/*
 * Converts values between the document model and the Rego engine, with one recursive function for
 * each direction. AST cannot report an error: what has no counterpart in the engine becomes null
 * or is dropped from its object. OpaValueToJSON can fail, since an engine value may hold terms
 * that were not evaluated, and the first error met at any depth ends the whole conversion.
 */
#include "json/regoast/ast.h"

#include <utility>
#include <vector>

#include "rego/value/value_json.h"
#include "utils/sprintf.h"
#include "utils/utf8.h"

namespace tarqo::json {

namespace {
// Texts reach the engine as the reference's JSON decoder reads them: a byte
// that is not UTF-8 is U+FFFD there (the document model keeps the bytes).
std::string EngineText(std::string_view s) { return utf8::Valid(s) ? std::string(s) : utf8::ReplaceInvalid(s); }
}  // namespace

rego::Value AST(const File& f) {
  // Blobs and absent handles end here, before a JSON view is asked for.
  if (!f.IsJson()) return rego::Value::Null();
  Json v = f.AsJson();
  if (v.IsNull()) return rego::Value::Null();
  if (v.IsBool()) return rego::Value::Bool(v.BoolValue());
  if (v.IsFloat()) return rego::Value::Number(v.Text());
  if (v.IsString()) return rego::Value::String(EngineText(v.Text()));
  if (v.IsArray()) {
    Array a = v.AsArray();
    std::vector<rego::Term> elems;
    elems.reserve(static_cast<size_t>(a.Len()));
    a.ForEach([&](int64_t, const File& e) {
      elems.push_back(rego::Term(AST(e)));
      return true;
    });
    return rego::Value::Array(std::move(elems));
  }
  if (v.IsObject()) {
    Object o = v.AsObject();
    std::vector<std::pair<rego::Term, rego::Term>> items;
    items.reserve(static_cast<size_t>(o.Len()));
    o.ForEach([&](std::string_view name, const File& m) {
      if (!m.IsBlob()) items.emplace_back(rego::StringTerm(EngineText(name)), rego::Term(AST(m)));
      return true;
    });
    return rego::Value::Object(std::move(items));
  }
  return rego::Value::Null();
}

namespace {

// A text of whitespace alone gives an empty string. For " 12 " b is 1 and the last kept index is
// 2, so two characters are copied from index 1.
std::string Trimmed(std::string s) {
  const char* ws = " \t\n\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

Result<Json> OpaValueToJSON(const rego::Value& v) {
  switch (v.kind()) {
    case rego::Kind::Null:
      return Null();
    case rego::Kind::Boolean:
      return Bool(v.AsBool());
    case rego::Kind::Number:
      return Float(v.NumberText());
    case rego::Kind::String:
      return String(v.Str());
    case rego::Kind::Array:
    case rego::Kind::Set: {
      std::vector<File> elems;
      elems.reserve(v.Len());
      // The macros return from the function they stand in, here the lambda, so each call of add
      // needs its own check to pass the error on.
      auto add = [&](const rego::Term& t) -> Error {
        TARQO_ASSIGN_OR_RETURN(Json e, OpaValueToJSON(t.value));
        elems.push_back(std::move(e));
        return {};
      };
      if (v.Is(rego::Kind::Array)) {
        for (const auto& t : v.Elems()) TARQO_RETURN_IF_ERROR(add(t));
      } else {
        for (const rego::Term* t : v.SortedElems()) TARQO_RETURN_IF_ERROR(add(*t));
      }
      return Json(NewArraySlice(std::move(elems)));
    }
    case rego::Kind::Object: {
      std::vector<std::pair<std::string, File>> members;
      members.reserve(v.Len());
      // Stays true for an empty object. One key of another kind sends the whole object, string
      // keys included, through the sorted path below, because 1 and "1" would get the same name.
      bool textKeys = true;
      for (const auto& item : v.Items()) textKeys = textKeys && item.first.value.Is(rego::Kind::String);
      if (textKeys) {
        // Names are distinct: the members' order does not matter.
        for (const auto& item : v.Items()) {
          TARQO_ASSIGN_OR_RETURN(Json val, OpaValueToJSON(item.second.value));
          members.emplace_back(item.first.value.Str(), std::move(val));
        }
        return Json(NewObject(std::move(members)));
      }
      // Of two keys with the same name the later one in the engine's order wins.
      for (const auto* item : v.SortedItems()) {
        // A key may be any value, so it is converted like one and can fail like one: {x: 1} is
        // refused because of its key.
        TARQO_ASSIGN_OR_RETURN(Json key, OpaValueToJSON(item->first.value));
        TARQO_ASSIGN_OR_RETURN(Json val, OpaValueToJSON(item->second.value));
        std::string name = key.IsString() ? std::string(key.Text()) : Trimmed(key.String());
        // Keys that are objects hold their keys' texts escaped: bounded, or
        // each level would double them.
        if (name.size() > rego::kMaxJSONKeyText)
          return Errorf("JSON text of an object key longer than its limit of %d bytes", rego::kMaxJSONKeyText);
        // Members whose names clash are both appended, in sorted order, so the one to be kept
        // comes last.
        members.emplace_back(std::move(name), std::move(val));
      }
      return Json(NewObject(std::move(members)));
    }
    case rego::Kind::Ref:
      return Errorf("illegal value: %v", v.String());
    default:
      return Errorf("%v requires evaluation", std::string(rego::KindName(v.kind())));
  }
}

}  // namespace tarqo::json
