// The generated metadata and notification policies of a system.
#include "services/systems/system-types/common/common.h"
#include "utils/sprintf.h"

namespace tarqo::systemtypes::common {

namespace {

// Everything below the package line is a Rego comment, so the module defines no exceptions until
// someone edits it.
constexpr std::string_view kFeatures = R"(package metadata.{{ .SystemID }}.features

# Stack rules can make exceptions for this system through its features module.
# An example set of exceptions, naming the rules "rule.1" and "rule.2":
#
# exceptions = {
#   "rule.1",
#   "rule.2",
# }
#
# An exception name should identify the rule uniquely between the system and
# its stacks; the convention is "<rule name>.<id>".
#
# An example stack rule that reads the features of the system and applies its
# decision only when the exception "rule.1" is not set:
#
# enforce[decision] {
#   features := data.metadata[data.self.metadata.system_id].features
#   not features.exceptions["rule.1"]
#   decision := {"allowed": false, "message": "denied by rule.1"}
# }
#
# See the product documentation on feature flags of stacks for more.
)";

constexpr std::string_view kLabels = R"(package metadata.{{ .SystemID }}.labels

labels = {
  "system-type": "{{ .SystemType }}"
}
)";

// Registers one generated package twice: the package itself in packages under path, and its record
// in policies. An existing entry at path would be replaced, so callers test for it first.
void AddPolicy(const std::string& path, const std::string& type, Package pkg, const std::string& generation,
               std::map<std::string, Package>& packages, std::vector<apis::systems::v1::PolicyConfig>* policies) {
  apis::systems::v1::PolicyConfig rec;
  // Id and Modules are read from pkg before it is moved into the map below; after the move they
  // would be unreliable.
  rec.Id = pkg.Id();
  rec.Type = type;
  rec.Enforcement.Enforced = false;
  rec.Enforcement.Type = "meta";
  rec.Modules = pkg.ModulesList();
  // Created holds the generation word, such as "missing" or "once", not a time.
  rec.Created = generation;
  packages[path] = std::move(pkg);
  policies->push_back(std::move(rec));
}

}  // namespace

void AddMetadataPolicies(const std::string& systemId, const std::string& typeName,
                         std::map<std::string, Package>& packages,
                         std::vector<apis::systems::v1::PolicyConfig>* policies, const std::string& generation) {
  const PolicyTemplateVars vars{{"SystemID", tmpl::Value::Text(systemId)}, {"SystemType", tmpl::Value::Text(typeName)}};
  for (const auto& [name, text] : {std::pair{"features", kFeatures}, std::pair{"labels", kLabels}}) {
    // Each name is tested on its own: with "labels" present, "s1" still gains
    // "metadata/s1/features".
    if (packages.contains(name)) continue;
    Package pkg("metadata", systemId, name, {NewModuleDefinition(name, FillVars(vars, text), false)});
    AddPolicy(name, name, std::move(pkg), generation, packages, policies);
  }
}

// once picks just the generation word; underMetadata picks the root, the module text and whether a
// transition is recorded.
void AddNotificationPolicy(const std::string& systemId, std::map<std::string, Package>& packages,
                           std::vector<apis::systems::v1::PolicyConfig>* policies,
                           std::map<std::string, std::string>& transitions, bool underMetadata, bool once) {
  // Returning here also leaves transitions untouched, so an existing package records no move.
  if (packages.contains("notifications")) return;
  Package pkg;
  if (underMetadata) {
    const PolicyTemplateVars vars{{"SystemID", tmpl::Value::Text(systemId)}};
    pkg = Package("metadata", systemId, "notifications",
                  {NewModuleDefinition("notifications",
                                       FillVars(vars, "package metadata.{{ .SystemID }}.notifications\n"), false)});
  } else {
    // The module declares plain "notifications" here, while the metadata form spells out the full
    // path with the id.
    pkg = Package("systems", systemId, "notifications",
                  {NewModuleDefinition("notifications", "package notifications\n", false)});
    // For "s1" this maps "systems/s1/notifications" to "metadata/s1/notifications".
    transitions[Sprintf("%s/%s/notifications", "systems", systemId)] =
        Sprintf("%s/%s/notifications", "metadata", systemId);
  }
  AddPolicy("notifications", "notifications", std::move(pkg), once ? "once" : "missing", packages, policies);
}

}  // namespace tarqo::systemtypes::common
