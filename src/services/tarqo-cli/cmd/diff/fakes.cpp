/*
 * Provides plugins that do nothing and the factories that hand them out. A plugin method that
 * returns a Result gives the NotOffered error, except DefaultPolicies, which succeeds with nothing
 * in it; a method that returns a plain value gives an empty one. Code that starts to ask more of a
 * prototype therefore meets a clear error where the signature allows one, and an empty answer
 * elsewhere. Nothing here keeps state, so the calls can come in any order.
 */
#include "services/tarqo-cli/cmd/diff/fakes.h"

namespace tarqo::diff {
namespace {

// Only the default policies are asked of these plugins; they have none.
Error NotOffered() { return Error::New("not offered by the plugin of a prototype rendered for diff"); }

// Knows neither the system's ID nor its parameters, so its answers are the same for every system.
class fakeSystemTypePlugin final : public systemtypes::SystemTypePlugin {
 public:
  // There is no way to report an error from here, so the config is left as it came.
  void AdjustConfig(systemtypes::SystemConfig*) override {}
  Result<AssetResult> Asset(const Context&, const std::string&, const systemtypes::SystemAssetParams&) override {
    return NotOffered();
  }
  apis::systemtypes::v1::Capabilities Capabilities() override { return {}; }
  // The return type has no room for an error, so this gives an empty set of checks and not
  // NotOffered.
  systemtypes::DatasourceChecks CheckDatasources(const Context&, const systemtypes::SystemAssetParams&,
                                                 const std::shared_ptr<ns::Namespace>&, Time) override {
    return {};
  }
  Result<std::shared_ptr<systemtypes::Compliance>> ComplianceValidation(const Context&,
                                                                        const apis::systems::v1::ComplianceParameters&,
                                                                        const systemtypes::SystemConfig&) override {
    return NotOffered();
  }
  Result<systemtypes::DefaultDatasources> DefaultDatasources(const Context&) override { return NotOffered(); }
  // Has to succeed: an error would say that the prototype failed, while an empty result says that
  // it adds nothing. The flag makes no difference.
  Result<systemtypes::DefaultPolicies> DefaultPolicies(const Context&, bool) override {
    // The first two members are initialized from empty braces; the third is spelled out as an
    // empty map of strings.
    return systemtypes::DefaultPolicies{{}, {}, std::map<std::string, std::string>()};
  }
  std::map<std::string, std::vector<std::string>> DefaultSignificantFields() override { return {}; }
  Result<systemtypes::DefaultTokens> DefaultTokens() override { return NotOffered(); }
  Result<std::shared_ptr<systemtypes::DeploymentInstructions>> DeploymentInstructions(
      const Context&, const systemtypes::SystemConfig&, const systemtypes::TokenFactory&,
      const std::shared_ptr<http::URLFactory>&) override {
    return NotOffered();
  }
  Result<systemtypes::DiscoverySettings> DiscoverySettings(const Context&, const systemtypes::SystemConfig&) override {
    return NotOffered();
  }
  Result<apis::systemtypes::v1::MigrationInstructions> MigrationInstructions(const Context&,
                                                                             const std::string&) override {
    return NotOffered();
  }
  Result<systemtypes::OpaSettings> OpaSettings(const Context&, const systemtypes::SystemAssetParams&) override {
    return NotOffered();
  }
  Result<apis::systems::v1::SuggestedRules> RuleSuggestions(const Context&, const std::shared_ptr<ns::Namespace>&,
                                                            const std::shared_ptr<systemtypes::PolicyManager>&,
                                                            const std::shared_ptr<systemtypes::StatusManager>&, bool,
                                                            bool) override {
    return NotOffered();
  }
  systemtypes::SystemTypeSettings TypeSettings() override { return {}; }
};

// Follows the same rule as the system plugin: errors where a Result allows them, empty values
// elsewhere, and default policies that succeed.
class fakeStackTypePlugin final : public stacktypes::StackTypePlugin {
 public:
  apis::systemtypes::v1::Capabilities Capabilities() override { return {}; }
  Result<std::shared_ptr<systemtypes::Compliance>> ComplianceValidation(
      const Context&, const apis::systems::v1::ComplianceParameters&, const stacktypes::StackConfig&,
      const std::shared_ptr<systemtypes::SystemsConfigurator>&) override {
    return NotOffered();
  }
  Result<stacktypes::DefaultDatasources> DefaultDatasources(const Context&) override { return NotOffered(); }
  // The list of systems may be absent; it is ignored either way, so the answer is the same with no
  // systems as with many.
  Result<stacktypes::DefaultPolicies> DefaultPolicies(const Context&,
                                                      const std::optional<std::vector<stacktypes::SystemHeader>>&,
                                                      bool) override {
    return stacktypes::DefaultPolicies{};
  }
  Result<apis::systemtypes::v1::MigrationInstructions> MigrationInstructions(const Context&,
                                                                             const std::string&) override {
    return NotOffered();
  }
  stacktypes::StackTypeSettings Settings() override { return {}; }
};

}  // namespace

// Looks nothing up and does not fail: an unknown or empty name also gives a record. For
// "template.mytype:1.2" TypeName is that same text, and the other members keep their defaults.
// Success here is thus no sign that the type exists.
Result<apis::systemtypes::v1::SystemTypeInfo> fakeTypeInfoProvider::GetSystemType(const Context&,
                                                                                  const std::string& name) {
  apis::systemtypes::v1::SystemTypeInfo info;
  info.TypeName = name;
  return info;
}

// Each call makes a new plugin, owned by the pointer it returns. The type name, the ID, the
// parameters and the flag are all ignored, so every type gets a plugin.
Result<std::shared_ptr<systemtypes::SystemTypePlugin>> fakeSystemPluginFactory::Create(const Context&,
                                                                                       const std::string&,
                                                                                       const std::string&,
                                                                                       const json::Object&, bool) {
  // The explicit conversion to the interface's pointer leaves one implicit step, into the Result;
  // C++ does not chain two user-defined conversions.
  return std::shared_ptr<systemtypes::SystemTypePlugin>(std::make_shared<fakeSystemTypePlugin>());
}

// Like the system factory, ignores what it is given and returns a new plugin on each call.
Result<std::shared_ptr<stacktypes::StackTypePlugin>> fakeStackPluginFactory::Create(const Context&,
                                                                                     const std::string&,
                                                                                     const std::string&,
                                                                                     const json::Object&, bool) {
  return std::shared_ptr<stacktypes::StackTypePlugin>(std::make_shared<fakeStackTypePlugin>());
}

}  // namespace tarqo::diff
