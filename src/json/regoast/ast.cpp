#include "json/regoast/ast.h"

#include <utility>
#include <vector>

namespace tarqo::json {

rego::Value AST(const File& f) {
  if (!f.IsJson()) return rego::Value::Null();
  Json v = f.AsJson();
  if (v.IsNull()) return rego::Value::Null();
  if (v.IsBool()) return rego::Value::Bool(v.BoolValue());
  if (v.IsFloat()) return rego::Value::Number(v.Text());
  if (v.IsString()) return rego::Value::String(std::string(v.Text()));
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
      if (!m.IsBlob()) items.emplace_back(rego::StringTerm(std::string(name)), rego::Term(AST(m)));
      return true;
    });
    return rego::Value::Object(std::move(items));
  }
  return rego::Value::Null();
}

}  // namespace tarqo::json
