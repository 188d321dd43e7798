/*
 * Rebuilds a converted HCL value as a tarqo::json value by recursion, children before the parent
 * that takes them over; an error from Convert is returned before this walk begins.
 */
#include "hcl/document/document.h"

#include <utility>
#include <vector>

namespace hcl {

namespace json = tarqo::json;

json::Json ToDocument(const Json& v) {
  switch (v.kind()) {
    case Json::Kind::Null: return json::Null();
    case Json::Kind::Bool: return json::Bool(v.BoolValue());
    case Json::Kind::Number: return json::Float(v.Text());
    case Json::Kind::String: return json::String(v.Text());
    case Json::Kind::Array: {
      std::vector<json::File> items;
      items.reserve(v.size());
      for (const auto& item : v.Items()) items.push_back(ToDocument(item));
      return json::NewArraySlice(std::move(items));
    }
    case Json::Kind::Object: {
      std::vector<std::pair<std::string, json::File>> members;
      members.reserve(v.size());
      // Keys() runs parallel to the elements, so one index pairs a name with its value, and
      // members are handed over in ascending byte order.
      for (size_t i = 0; i < v.size(); i++) members.emplace_back(v.Keys()[i], ToDocument(v[i]));
      return json::NewObject(std::move(members));
    }
  }
  return json::Null();
}

tarqo::Result<json::Json> ConvertToDocument(std::string_view src, std::string_view filename, const Options& options) {
  TARQO_ASSIGN_OR_RETURN(Json v, Convert(src, filename, options));
  return ToDocument(v);
}

}  // namespace hcl
