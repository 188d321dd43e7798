// API descriptors: the questions put to the authorization gate. A
// descriptor names an action ("read", "create", "update", "delete"), the API
// it concerns ("policies", "systems", ...) and metadata naming the object
// (its id and the workspace, system, stack or library it belongs to).
//
//   auto d = actions::Update("policies").WithID("systems/abc/policy");
//   // metadata: workspace_id "default", id "systems/abc/policy", system_id "abc"
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "json/record_decl.h"
#include "json/value.h"

namespace tarqo::authz::actions {

using Metadata = std::map<std::string, json::Json>;

std::string EntityKeyForAPI(const std::string& api);

// JSON: "action", "API" and "metadata" (left out when empty). Descriptors are
// values: every With... gives a new descriptor with its own metadata.
struct APIDescriptor {
  std::string Action;
  std::string API;
  actions::Metadata Metadata;
  // The metadata key under which WithID also stores the whole id ("system_id",
  // "stack_id", "library_id" or empty); not serialised.
  std::string entityMetadataKey;

  // The descriptor with parseID(id) added to its metadata, and id under the entity key.
  APIDescriptor WithID(const std::string& id) const;
  // One descriptor per item: this one with the entity key of its API, then
  // WithID of id(item).
  template <class T>
  std::vector<APIDescriptor> WithIDs(const std::vector<T>& items,
                                     const std::function<std::string(const T&)>& id) const {
    APIDescriptor base = *this;
    base.entityMetadataKey = EntityKeyForAPI(API);
    std::vector<APIDescriptor> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(base.WithID(id(item)));
    return out;
  }
  // The descriptor with value under "config"; an absent value changes nothing.
  APIDescriptor WithConfig(const json::Json& value) const;
  APIDescriptor WithVar(const std::string& name, const json::Json& value) const;
};
TARQO_JSON_DECLARE_FIELDS(APIDescriptor);

// Descriptors with action "create", "update" or "delete" for the API, the
// metadata {"workspace_id": "default"} and the API's entity key.
APIDescriptor Create(const std::string& api);
APIDescriptor Update(const std::string& api);
APIDescriptor Delete(const std::string& api);

// The metadata that an id names: "id", and "system_id", "stack_id" or
// "library_id" for ids under "systems/" or "metadata/", "stacks/", "libraries/".
Metadata parseID(const std::string& id);

// The entity key of an API by its first "/"-separated part: "systems"
// "system_id", "stacks" "stack_id", "libraries" "library_id", else "".
std::string EntityKeyForAPI(const std::string& api);

}  // namespace tarqo::authz::actions
