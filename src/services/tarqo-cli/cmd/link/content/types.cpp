/*
 * Joins a fixed table of supported system types with the types and systems that the service
 * reports, and picks from the result. SupportedSystemTypesWithInfo makes the paired list; callers
 * hand that list to the lookups, which work on it alone and send no requests. Short-name lookups
 * choose the newest version, while lookups by full type name take the first exact match. A lookup
 * that fails puts what it did come across into its error text. The last two functions give fixed
 * starter files, keyed by path.
 */
#include "services/tarqo-cli/cmd/link/content/types.h"

#include <algorithm>

#include "json/record.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/cmdutil/helpers.h"
#include "utils/sprintf.h"

namespace tarqo::link::content {

// Empty lists and maps are left out: the envoy row, which has no file contexts, is written without
// a "contextMap" key.
TARQO_JSON_DEFINE_FIELDS(SystemTypeLink,
                         {"name", &T::Name},
                         {"filter", &T::Filter, json::OmitEmpty},
                         {"logColumns", &T::LogColumns, json::OmitEmpty},
                         {"contextMap", &T::ContextMap, json::OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(SystemTypeLinkWithInfo, {json::Embed, &T::Link}, {"info", &T::Info});

const std::vector<SystemTypeLink>& SupportedSystemTypes() {
  // The table is allocated once, on the first call, and never freed, so references and row
  // pointers into it stay valid until the process ends. The kubernetes filter works the other way
  // round from its neighbours: it begins with "*" and names with "!" what may come in, while the
  // others list only what stays out.
  static const auto* table = new std::vector<SystemTypeLink>{
      {"envoy",
       {".manifest", "/application/**", "/global/**", "/library/**", "/main/**", "/metadata/**", "/self/**",
        "/stacks/**", "/tarqo/**", "**/*.json"},
       {"TYPE=result.outcome.policy_type", "METHOD=input.attributes.request.http.method",
        "PATH=input.attributes.request.http.path", "HOST=input.attributes.request.http.host"},
       {}},
      {"kubernetes",
       {"*", "!/admission_control/**", "!/policy/com.tarqo.kubernetes.mutating/rules/**",
        "!/policy/com.tarqo.kubernetes.mutating/test/**", "!/policy/com.tarqo.kubernetes.validating/rules/**",
        "!/policy/com.tarqo.kubernetes.validating/test/**", "!/system/log/mask.rego", "**/*.json"},
       {"TYPE=result.outcome.policy_type", "NAMESPACE=input.request.namespace",
        "USERNAME=input.request.userInfo.username", "OPERATION=input.request.operation",
        "KIND=input.request.kind.kind", "NAME=input.request.name"},
       {{"mutating", "policy/com.tarqo.kubernetes.mutating/rules/rules"},
        {"validating", "policy/com.tarqo.kubernetes.validating/rules/rules"}}},
      {"terraform",
       {".manifest", "/global/**", "/library/**", "/main/**", "/metadata/**", "/self/**", "/stacks/**", "/tarqo/**",
        "**/*.json"},
       {"TYPE=result.outcome.policy_type", "REASON=new_result.outcome.reason"},
       {{"aws", "policy/aws"}, {"azure", "policy/azure"}, {"gcp", "policy/gcp"}, {"kubernetes", "policy/kubernetes"}}},
      {"entitlements",
       {".manifest", "/completions/**", "/global/**", "/libraries/**", "/library/**", "/main/**", "/metadata/**",
        "/self/**", "/stacks/**", "/tarqo/**", "**/*.json"},
       {"SUBJECT=input.subject", "ACTION=input.action", "RESOURCE=input.resource"},
       {}},
      {"custom", {".manifest", "/global/**", "**/*.json"}, {"PATH=path"}, {}},
  };
  return *table;
}

// Compares the short name exactly, case included. The pointer leads into the static table, so the
// caller must not free it.
const SystemTypeLink* FindSupportedSystemType(const std::string& name) {
  for (const SystemTypeLink& row : SupportedSystemTypes()) {
    if (row.Name == name) return &row;
  }
  return nullptr;
}

// Works as an inner join on the short name: a service type without a row is dropped, and a row the
// service does not list adds nothing. One row may appear several times, once for each listed
// version.
Result<std::vector<SystemTypeLinkWithInfo>> SupportedSystemTypesWithInfo() {
  TARQO_ASSIGN_OR_RETURN(std::string body, api::GlobalClient().GetSystemTypes("", true));
  apis::systemtypes::v1::GetSystemTypesResponse resp;
  if (Error err = json::Unmarshal(std::string_view(body), &resp)) return api::UnexpectedAnswer("system types list", err);
  std::vector<SystemTypeLinkWithInfo> out;
  for (const SystemTypeLink& row : SupportedSystemTypes()) {
    for (const auto& info : resp.Result) {
      if (info.SystemType.Name == row.Name) out.push_back({row, info});
    }
  }
  return out;
}

// One pass both finds the newest version and gathers the distinct short names for the error text;
// without the duplicate check a type with three versions would be named three times there.
Result<SystemTypeLinkWithInfo> SystemTypeByName(const std::vector<SystemTypeLinkWithInfo>& list,
                                                const std::string& name) {
  const SystemTypeLinkWithInfo* best = nullptr;
  std::vector<std::string> names;
  for (const SystemTypeLinkWithInfo& e : list) {
    if (std::find(names.begin(), names.end(), e.Link.Name) == names.end()) names.push_back(e.Link.Name);
    if (e.Link.Name != name) continue;
    if (best == nullptr) {
      best = &e;
      continue;
    }
    // VersionCompare hands back one of the two version strings, so equality with v means that the
    // current entry wins. With 2.0 as best and 2.1 as v it gives 2.1, and best moves on.
    const std::string& v = e.Info.SystemType.Version;
    // The later entry wins unless the earlier one is strictly newer.
    if (cmdutil::VersionCompare(best->Info.SystemType.Version, v) == v) best = &e;
  }
  if (best != nullptr) return *best;
  std::string available;
  for (const std::string& n : names) available += "\n\t" + n;
  return Errorf("no system type %q found\n\nAvailable Types:%s", name, available);
}

// The name includes the version, so no versions are compared here. The text for the error grows
// during the search and is dropped when an entry matches.
Result<SystemTypeLinkWithInfo> SystemTypeByTypeName(const std::vector<SystemTypeLinkWithInfo>& list,
                                                    const std::string& typeName) {
  std::string available;
  for (const SystemTypeLinkWithInfo& e : list) {
    if (e.Info.TypeName == typeName) return e;
    available += "\n\t" + e.Info.TypeName;
  }
  return Errorf("no system type %q found\n\nAvailable System Types:%s", typeName, available);
}

// Resolves each system's full type through the list first, then filters by short name, so the
// version compared is that of the type a system uses and not the newest one listed.
Result<LinkedSystem> SystemByTypeName(const std::vector<apis::systems::v1::SystemConfig>& systems,
                                      const std::vector<SystemTypeLinkWithInfo>& list, const std::string& name) {
  std::optional<LinkedSystem> best;
  std::vector<std::string> found;
  for (const auto& system : systems) {
    auto entry = SystemTypeByTypeName(list, system.SystemParameters.Type);
    // A system whose type is not in the list is passed over rather than failing the search; it is
    // also missing from the types named in the error.
    if (!entry.ok()) continue;
    if (std::find(found.begin(), found.end(), entry->Link.Name) == found.end()) found.push_back(entry->Link.Name);
    if (entry->Link.Name != name) continue;
    if (best) {
      const std::string& v = entry->Info.SystemType.Version;
      // Keeps the earlier system only when its type is strictly newer. For types at 2.0, 2.1 and
      // 2.0 the second system replaces the first and the third is skipped; of two at 2.1 the later
      // one stays.
      if (cmdutil::VersionCompare(best->Type.Info.SystemType.Version, v) != v) continue;
    }
    best = LinkedSystem{*entry, system};
  }
  if (best) return *best;
  std::string types;
  for (const std::string& n : found) types += "\n\t" + n;
  return Errorf("no systems found of type %q\n\nFound types: %s", name, types);
}

// linked.Type must be filled in before the call, as its full type name is the search key.
// linked.System is changed only on success.
Error SystemBySystemType(const std::vector<apis::systems::v1::SystemConfig>& systems, LinkedSystem& linked) {
  std::string types;
  for (const auto& system : systems) {
    if (system.SystemParameters.Type == linked.Type.Info.TypeName) {
      linked.System = system;
      return {};
    }
    types += "\n\t" + system.SystemParameters.Type;
  }
  return Errorf("no systems of system type %q\n\nFound system types:%s", linked.Type.Info.TypeName, types);
}

// The keys already carry the "test/" directory. Each module checks the allow rule of one policy
// package with an empty input.
const std::map<std::string, std::string>& EnvoyTestPolicies() {
  static const auto* m = new std::map<std::string, std::string>{
      {"test/egress_test.rego",
       "package test\n\nimport data.policy.egress\n\ntest_egress_allow {\n\tegress.allow with input as {}\n}\n"},
      {"test/ingress_test.rego",
       "package test\n\nimport data.policy.ingress\n\ntest_ingress_allow {\n\tingress.allow with input as {}\n}\n"},
  };
  return *m;
}

// The rules files allow everything through "*" entries, and the tests name the packages those
// files declare, so a package renamed in one must be renamed in the other. Indentation inside the
// strings is YAML structure and has to stay as spaces.
const std::map<std::string, std::string>& YamlStarterFiles() {
  static const auto* m = new std::map<std::string, std::string>{
      {"policy/egress/rules.yaml", "package: policy.egress\nrules:\n  \"*\":\n    \"*\": \"*\"\n"},
      {"policy/ingress/rules.yaml", "package: policy.ingress\nrules:\n  \"*\":\n    \"*\": \"*\"\n"},
      {"test/egress_test.yaml",
       "package: test\nimports:\n  - policy.egress\ntests:\n  allow_egress:\n    subject: egress.allow\n"
       "    input:\n      attributes:\n        request:\n          http:\n            method: GET\n"
       "      parsed_path:\n        - anything\n"},
      {"test/ingress_test.yaml",
       "package: test\nimports:\n  - policy.ingress\ntests:\n  allow_ingress:\n    subject: ingress.allow\n"
       "    input:\n      attributes:\n        request:\n          http:\n            method: GET\n"
       "      parsed_path:\n        - anything\n"},
  };
  return *m;
}

}  // namespace tarqo::link::content
