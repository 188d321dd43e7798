/*
 * Builds the descriptors that the authorization gate is asked about. A descriptor starts from
 * Create, Update or Delete, which fix the action, the default workspace and the entity key, and
 * the With... methods then return enlarged copies. Ids are split by parseID to name the owning
 * system, stack or library.
 */
#include "authz/actions/actions.h"

#include "json/record.h"

namespace tarqo::authz::actions {

namespace {

// The entity key is settled here from the API, so a later WithID knows where to store the id:
// "systems" gives "system_id", "policies" gives none.
APIDescriptor Make(std::string action, const std::string& api) {
  return APIDescriptor{std::move(action), api, {{"workspace_id", json::String("default")}}, EntityKeyForAPI(api)};
}

}  // namespace

TARQO_JSON_DEFINE_FIELDS(APIDescriptor,
                         {"action", &T::Action},
                         {"API", &T::API},
                         {"metadata", &T::Metadata, json::OmitEmpty});

APIDescriptor APIDescriptor::WithID(const std::string& id) const {
  APIDescriptor d = *this;
  // Keys that the id names replace those already present.
  for (auto& [k, v] : parseID(id)) d.Metadata[k] = std::move(v);
  // This runs after the parsed keys, so the whole id wins: for the API "systems", the id
  // "systems/abc" first gives system_id "abc", then "systems/abc".
  if (!entityMetadataKey.empty()) d.Metadata[entityMetadataKey] = json::String(id);
  return d;
}

APIDescriptor APIDescriptor::WithConfig(const json::Json& value) const {
  APIDescriptor d = *this;
  if (!value.IsAbsent()) d.Metadata["config"] = value;
  return d;
}

APIDescriptor APIDescriptor::WithVar(const std::string& name, const json::Json& value) const {
  APIDescriptor d = *this;
  d.Metadata[name] = value;
  return d;
}

APIDescriptor Create(const std::string& api) { return Make("create", api); }
APIDescriptor Update(const std::string& api) { return Make("update", api); }
APIDescriptor Delete(const std::string& api) { return Make("delete", api); }

// Only the first two parts count: "systems/abc/x" gives system_id "abc". An id without a slash
// yields just "id", and "systems/" yields an empty system_id.
Metadata parseID(const std::string& id) {
  Metadata m{{"id", json::String(id)}};
  size_t slash = id.find('/');
  if (slash == std::string::npos) return m;
  std::string first = id.substr(0, slash);
  size_t end = id.find('/', slash + 1);
  std::string second = id.substr(slash + 1, end == std::string::npos ? std::string::npos : end - slash - 1);
  if (first == "systems" || first == "metadata") {
    m["system_id"] = json::String(second);
  } else if (first == "stacks") {
    m["stack_id"] = json::String(second);
  } else if (first == "libraries") {
    m["library_id"] = json::String(second);
  }
  return m;
}

std::string EntityKeyForAPI(const std::string& api) {
  std::string first = api.substr(0, api.find('/'));
  if (first == "systems") return "system_id";
  if (first == "stacks") return "stack_id";
  if (first == "libraries") return "library_id";
  return "";
}

}  // namespace tarqo::authz::actions
