// Authorization questions for the remote authorization call, and role bindings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apis/meta/v1/meta.h"
#include "json/record_decl.h"
#include "json/value.h"

namespace tarqo::apis::authz::v2 {

// Texts such as "system", "SystemOwner" and "user".
using ResourceKind = std::string;
using RoleId = std::string;
using SubjectKind = std::string;

// The caller whose request is authorized.
struct Principal {
  std::string Name;
  std::string User;
  json::Object Claims;
};
TARQO_JSON_DECLARE_FIELDS(Principal);

// One authorization question.
struct APIDescriptor {
  std::string Action;
  std::string API;
  json::Object Metadata;
};
TARQO_JSON_DECLARE_FIELDS(APIDescriptor);

// A batch of questions for one principal.
struct AuthorizationPostRequest {
  v2::Principal Principal;
  std::vector<APIDescriptor> APIDescriptors;
};
TARQO_JSON_DECLARE_FIELDS(AuthorizationPostRequest);

// The positions (from 0) of the denied questions; every other question is
// allowed. A list never set is written as null, an empty one as []; both
// mean that everything is allowed.
struct AuthorizationPostResponse {
  meta::v1::ResponseHeader Header;
  std::optional<std::vector<int64_t>> DeniedIndices;
  void SetRequestId(std::string id) { Header.SetRequestId(std::move(id)); }
};
TARQO_JSON_DECLARE_FIELDS(AuthorizationPostResponse);

// An identity-provider claim that a subject must carry.
struct ClaimConfig {
  std::string IdentityProvider;
  std::string Key;
  std::string Value;  // "*" for any value
};
TARQO_JSON_DECLARE_FIELDS(ClaimConfig);

// Who a role binding applies to; "id" is always written.
struct Subject {
  SubjectKind Kind;
  std::string Id;
  std::optional<v2::ClaimConfig> ClaimConfig;
};
TARQO_JSON_DECLARE_FIELDS(Subject);

// The resource a role binding applies to.
struct ResourceFilter {
  ResourceKind Kind;
  std::string Id;
};
TARQO_JSON_DECLARE_FIELDS(ResourceFilter);

// The writable part of a role binding.
struct RoleBindingParameters {
  v2::ResourceFilter ResourceFilter;
  v2::RoleId RoleId;
  std::vector<Subject> Subjects;
};
TARQO_JSON_DECLARE_FIELDS(RoleBindingParameters);

// A stored role binding; Revision is kept in memory only.
struct RoleBindingConfig {
  v2::RoleBindingParameters RoleBindingParameters;
  std::string Id;
  meta::v1::ObjectMeta Metadata;
  int64_t Revision = 0;
};
TARQO_JSON_DECLARE_FIELDS(RoleBindingConfig);

}  // namespace tarqo::apis::authz::v2
