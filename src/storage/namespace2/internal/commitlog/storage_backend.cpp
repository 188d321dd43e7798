/*
 * Turns junction configurations held in a std::any into their JSON and type name, asking a
 * JunctionConfig itself and falling back to general rules for foreign values.
 */
#include "storage/namespace2/internal/commitlog/storage_backend.h"

#include <typeinfo>

#include "utils/mapstruct/mapstruct.h"

namespace tarqo::namespace2::internal::commitlog {

std::shared_ptr<JunctionConfig> AsJunctionConfig(const std::any& v) {
  // The cast matches only this exact pointer type; a std::shared_ptr to a derived class stored as
  // such gives null.
  if (const auto* p = std::any_cast<std::shared_ptr<JunctionConfig>>(&v)) return *p;
  return nullptr;
}

Result<json::Json> ConfigToJson(const std::any& v) {
  if (auto c = AsJunctionConfig(v)) return c->ToJson();
  return mapstruct::ToDocument(v);
}

std::string ConfigTypeName(const std::any& v) {
  if (!v.has_value()) return "<nil>";
  if (auto c = AsJunctionConfig(v)) return c->TypeName();
  const std::type_info& t = v.type();
  if (t == typeid(std::string) || t == typeid(const char*)) return "string";
  if (t == typeid(bool)) return "bool";
  if (t == typeid(int) || t == typeid(long) || t == typeid(long long)) return "int";
  if (t == typeid(double)) return "float64";
  if (t == typeid(std::vector<uint8_t>)) return "[]uint8";
  if (t == typeid(json::Json)) return std::string(json::GoTypeName(std::any_cast<const json::Json&>(v)));
  if (t == typeid(json::Object)) return "map[string]interface {}";
  if (t == typeid(json::Array)) return "[]interface {}";
  // Any other type prints the implementation's own name for it, which differs between compilers.
  return t.name();
}

}  // namespace tarqo::namespace2::internal::commitlog
