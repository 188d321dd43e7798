// System types as their packages describe them: the manifest ("manifest.yaml")
// decoded into a SystemType record, the identity and naming rules derived
// from its name and version, the checks a manifest must pass, and the
// operations that render its templates (template_parameters.h, render.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/system-types/v1/system_types.h"
#include "apis/systems/v1/systems.h"
#include "http/url_factory.h"
#include "json/record_decl.h"
#include "json/value.h"
#include "rego/value/ast.h"
#include "semver/semver.h"
#include "services/systems/system-types/package.h"
#include "services/systems/system-types/plugin.h"
#include "services/systems/system-types/records.h"
#include "storage/namespace2/fs/file_tree.h"
#include "storage/namespace2/fs/namespace.h"
#include "storage/namespace2/fs/path.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"
#include "utils/types/convert.h"

namespace tarqo::templates {

namespace v1 = apis::systemtypes::v1;

// Store paths of stored types.
inline constexpr std::string_view kSystemTypesPath = "system-types";
inline constexpr std::string_view kManifestsPath = "system-types/manifests";
inline constexpr std::string_view kPackagesPath = "system-types/packages";
// The manifest format versions this component reads.
const std::vector<semver::Version>& SupportedAPIVersions();
// The manifest format version from which template values name the type library.
const semver::Version& TypeLibAPIVersion();

// A type name without "template.": "name:MAJOR.MINOR", the version with patch 0.
struct ParsedTypeName {
  std::string name;
  semver::Version version;
};
std::optional<ParsedTypeName> ParseTypeName(const std::string& typeName);

// Another type whose library this one uses; with an alias, its library is
// imported under that name in policy templates.
struct Dependency {
  std::string Type;  // full type name
  std::string Alias;
  bool Optional = false;
};
TARQO_JSON_DECLARE_FIELDS(Dependency);

// The configuration of one policy folder of the type; Modules is filled by
// rendering and never stored.
struct PolicyConfig {
  std::string Type;  // such as "rules" or "ingress/monitor"
  bool ReadOnly = false;
  std::string Generate;  // "once", "always" or "missing"
  std::map<std::string, std::string> Modules;

  // The enforcement kind of the policy type: "opa", "mask", "test",
  // "monitor", "inspection" or "meta" (see the table in the .cpp file).
  std::string EnforcementType() const;
};
TARQO_JSON_DECLARE_FIELDS(PolicyConfig);

struct DatasourceConfig {
  std::string Category;
  json::Object Config;
  bool Optional = false;
  std::string Constraint;  // "", "systems" or "stacks"
};
TARQO_JSON_DECLARE_FIELDS(DatasourceConfig);

struct DecisionsConfig {
  apis::systems::v1::DecisionMappings Mappings;
  std::map<std::string, std::vector<std::string>> SignificantFields;
};
TARQO_JSON_DECLARE_FIELDS(DecisionsConfig);

// A token systems of the type get. Absent scopes mean every path; an empty
// list given explicitly means none.
struct TokenConfig {
  std::string Description;
  std::string TTL;
  std::optional<std::vector<std::string>> Scopes;
};
TARQO_JSON_DECLARE_FIELDS(TokenConfig);

// The discovery record that "settings" replaced.
struct DeprecatedDiscovery {
  std::string DefaultRule;
  std::vector<std::string> OmitPaths;
  json::Object Extra;  // absent when not given
};
TARQO_JSON_DECLARE_FIELDS(DeprecatedDiscovery);

// A value converted to a parameter's type, checked by a validation expression.
using Validator = std::function<Error(const tarqo::utils::types::Value& v)>;

class TemplateParameters;

// The policy file walk of rendering: one call per policy template file with
// its path and a loader of its bytes.
using ContentLoader = std::function<Result<std::string>(const Context& ctx)>;
using FileVisitor = std::function<Error(const fs::Path& path, const ContentLoader& load)>;
class FileTreeWalker {
 public:
  virtual ~FileTreeWalker() = default;
  virtual Error Walk(const FileVisitor& visit) = 0;
};

// Receives each rendered module: its source path in the walked tree, the
// formatted text and the parsed module (whose package location names the
// store key). Its error ends the walk.
using ModuleReceiver =
    std::function<Error(const std::string& sourcePath, const std::string& text, const rego::Module& module)>;
// Rejects rendered policy paths, which are then skipped.
using PolicyPathFilter = std::function<bool(const fs::Path& path)>;

// A loaded system type. A value: copies share the namespace reader and the
// cached package tree. Not synchronised: one record is used by one task at a
// time, as the package tree cache is filled without a lock.
struct SystemType {
  v1::SystemType Manifest;  // embedded: its keys stand at the top level
  std::vector<Dependency> Dependencies;
  std::map<std::string, v1::MigrationInstructions> MigrationsFrom;
  std::map<std::string, std::string> Values;
  std::map<std::string, PolicyConfig> Policies;
  std::map<std::string, DatasourceConfig> Datasources;
  DecisionsConfig Decisions;
  // Absent (null) and given empty differ: an absent map inherits the prototype's tokens.
  // A null declaration is kept as none.
  std::optional<std::map<std::string, std::optional<TokenConfig>>> Tokens;
  std::optional<DeprecatedDiscovery> Discovery;  // deprecated, moved into settings
  std::optional<v1::DeploymentSettings> Deployment;  // deprecated, moved into settings
  // Absent and given empty differ: an absent list is inherited from the prototype.
  std::optional<std::vector<apis::systems::v1::DeploymentInstruction>> Install;
  std::optional<std::vector<apis::systems::v1::DeploymentInstruction>> Uninstall;

  semver::Version Version;     // of Manifest.Version
  semver::Version APIVersion;  // of Manifest.APIVersion
  std::shared_ptr<fs::NamespaceReader> Namespace;
  mutable fs::FileTreePtr Tree;  // the package files, once read

  // ---- Identity ----
  // name:MAJOR.MINOR
  std::string Id() const;
  // MAJOR.MINOR
  std::string ShortVersion() const;
  // "template." and Id().
  std::string TypeName() const;
  // global.systemtypes["<Id()>"]
  std::string TypelibNs() const;
  // The library namespace of a full type name: empty unless it begins with
  // "template.", else global.systemtypes["<name without template.>"].
  static std::string TypelibForType(std::string_view typeName);
  // global/systemtypes/<Id()>
  std::string TypelibPath() const;
  // The prototype's library namespace (bracket form, not a store path).
  std::string TypelibBasePath() const;

  // ---- Preparation and checks ----
  // Prepares a record decoded from its stored form: attaches the reader,
  // parses the versions (their errors unchanged) and moves deprecated settings.
  Error init(std::shared_ptr<fs::NamespaceReader> ns);
  // "discovery" and "deployment" folded into "settings" and cleared.
  void moveDeprecatedSettings();
  // The manifest checks, completing parameter types, generation policies
  // and settings; the first failure is an HTTP error (400, or 415 for a
  // generation policy).
  Error validate();
  // The package files: none without a reader; else the type's folder under
  // system-types/packages, read once and cached.
  Result<fs::FileTreePtr> fileTree(const Context& ctx) const;

  // ---- Loading (load.cpp) ----
  // Completes a freshly decoded record: title, library namespaces and stack
  // match rendered with the type's base values.
  Error prerender(const Context& ctx);
  Result<v1::SystemTypeInfo> Header(const Context& ctx, const std::shared_ptr<http::URLFactory>& urls) const;
  // The top-level logo file as a data address, or "".
  Result<std::string> Logo(const Context& ctx) const;
  Result<std::vector<apis::systems::v1::DeploymentInstruction>> RenderInstall(const Context& ctx,
                                                                              const templates::TemplateParameters& params) const;
  Result<std::vector<apis::systems::v1::DeploymentInstruction>> RenderUninstall(
      const Context& ctx, const templates::TemplateParameters& params) const;

  // ---- Template values and rendering (template_parameters.cpp) ----
  // The base values of the type: name, type name, version, agent versions,
  // tenant (when the context has one) and the type library names.
  templates::TemplateParameters TemplateParameters(const Context& ctx,
                                                   systemtypes::TokenFactory typeTokenFactory = nullptr) const;
  // The "this" map: the context's own, else the type's name, type name and version.
  tmpl::Value this_(const Context& ctx) const;
  // The context, carrying the "this" map when it carries none.
  Context ThisContext(const Context& ctx) const;
  // Renders one template text with the parameters' values and the full
  // function set; failures are 400 errors (401 without a tenant).
  Result<std::string> RenderTemplate(const Context& ctx, std::string_view text, const templates::TemplateParameters& params) const;
  // A text rendered (as a text), any other value unchanged.
  Result<json::Json> renderValue(const Context& ctx, const json::Json& value, const templates::TemplateParameters& params) const;
  Result<std::string> renderString(const Context& ctx, const json::Json& value, const templates::TemplateParameters& params) const;
  Result<bool> renderBool(const Context& ctx, const json::Json& value, const templates::TemplateParameters& params) const;
  Result<systemtypes::SecondsRange> renderSecondsRange(const Context& ctx, const json::Json& value,
                                                       const templates::TemplateParameters& params) const;
  // A free-form settings value rendered through: texts ("{{~bool}}" texts as
  // booleans), object keys and members, list elements.
  Result<json::Json> renderObject(const Context& ctx, const json::Json& value, const templates::TemplateParameters& params) const;
  // The access tokens of the type's token declarations for one system.
  Result<std::map<std::string, apis::tokens::v1::Token>> RenderTokens(std::string_view id,
                                                                      std::string_view idPrefix) const;

  // ---- Assets (assets.cpp) ----
  // One asset of the package: the "assets" folder when the parameters carry
  // an instance id, else "typeassets". Files are rendered or handed out raw
  // by their extension; folders as gzip tarballs.
  Result<systemtypes::SystemTypePlugin::AssetResult> Asset(const Context& ctx, const std::string& name,
                                                            const templates::TemplateParameters& params) const;
  Result<bool> AssetExists(const Context& ctx, const std::string& name, bool typeAssets) const;
  Result<fs::FileTreePtr> getAssetFileTree(const Context& ctx, const fs::Path& path, std::string_view folder) const;
  Result<systemtypes::SystemTypePlugin::AssetResult> renderFolder(const Context& ctx, const fs::Path& path,
                                                                   const fs::FileTreePtr& node,
                                                                   const templates::TemplateParameters& params) const;
  Result<systemtypes::SystemTypePlugin::AssetResult> renderFile(const Context& ctx, const fs::Path& path,
                                                                 const fs::FilePtr& file,
                                                                 const templates::TemplateParameters& params) const;

  // ---- Agent settings (settings.cpp) ----
  // The type's "settings.opa" rendered for one system; every field absent
  // without it.
  struct RenderedOpa {
    std::optional<std::map<std::string, std::string>> Labels;
    std::optional<std::string> VexaUrl;
    std::optional<std::string> OpaTokenName;
    std::optional<std::string> OpaTokenPath;
    std::optional<std::string> VexaTokenName;
    std::optional<std::string> VexaTokenPath;
  };
  Result<RenderedOpa> RenderOpaConfig(const Context& ctx, const templates::TemplateParameters& params) const;
  // The type's "settings.discovery" rendered for one system; every field
  // absent without it.
  struct RenderedDiscovery {
    std::optional<bool> PersistentBundles;
    std::optional<bool> LogDecisionsLocally;
    std::optional<bool> LogStatusLocally;
    std::optional<systemtypes::SecondsRange> BundlePolling;
    std::optional<systemtypes::SecondsRange> ReportingFrequency;
    std::optional<std::string> PersistenceDirectory;
    std::optional<json::Object> Extra;
  };
  Result<RenderedDiscovery> RenderDiscoveryConfig(const Context& ctx, const templates::TemplateParameters& params) const;

  // ---- Policy trees (render.cpp) ----
  Error RenderPolicyTree(const Context& ctx, const templates::TemplateParameters& params, FileTreeWalker& walker,
                         const PolicyPathFilter& filter, bool typelibMode, const ModuleReceiver& receive,
                         bool withContents) const;
  // The rendered policy folders of the type's "policies" tree with their
  // configuration and modules; none without such a tree.
  Result<std::optional<std::map<std::string, PolicyConfig>>> RenderPolicies(const Context& ctx,
                                                                           const templates::TemplateParameters& params,
                                                                           const PolicyPathFilter& filter,
                                                                           bool withContents) const;
  // The read-only packages of the type library under "global".
  Result<std::vector<systemtypes::Package>> RenderTypelibPolicies(const Context& ctx) const;
  Result<std::optional<std::map<std::string, DatasourceConfig>>> RenderDatasources(
      const Context& ctx, const templates::TemplateParameters& params) const;
  struct MovedPolicy {
    std::string text;
    rego::Module module;
  };
  // Parses (v0), moves references by the renames (source to destination
  // reference texts), checks the package against the store key and formats.
  Result<MovedPolicy> movePolicy(const Context& ctx, std::string_view storeKey, std::string_view text,
                                 const std::map<std::string, std::string>& renames) const;
  // The module text with the first prefix put before its package name,
  // unless the name already begins with one of the prefixes.
  static std::string prependPackagePrefix(std::string_view text, const std::vector<std::string>& prefixes);
};
TARQO_JSON_DECLARE_FIELDS(SystemType);

// The validator of a parameter's validation expression; errors of the
// expression are 400 errors, the validator's own plain errors.
Result<Validator> validateValue(std::string_view paramType, std::string_view validation, std::string_view paramName);

// The import check of a plain Rego file of a package ("policies/..." only).
Error validateStaticRego(const Context& ctx, std::string_view fileName, std::string_view text);

// Loads "manifest.yaml": decoding (unknown keys fail, free-form numbers kept
// as text, unquoted scalars read as text where text is asked), kind, name,
// versions, then prerender and validate. Every failure is a 400 error
// unless a check says otherwise.
Result<std::shared_ptr<SystemType>> loadManifest(const Context& ctx, std::string_view manifest,
                                                 std::shared_ptr<fs::NamespaceReader> ns);

// A walker over one namespace tree: every regular file with a loader of its bytes.
class nsTreeWalker : public FileTreeWalker {
 public:
  explicit nsTreeWalker(fs::FileTreePtr ft) : ft(std::move(ft)) {}
  Error Walk(const FileVisitor& visit) override;
  fs::FileTreePtr ft;
};

// The other interfaces of the package component, implemented by the
// import and reading of stored types.
class FileScanner {
 public:
  virtual ~FileScanner() = default;
  // Calls handle with each file (name relative to the package root, its
  // bytes); the first error ends the scan.
  virtual Error Scan(const std::function<Error(const std::string& name, std::string_view contents)>& handle) = 0;
};

class SystemTypeGetter {
 public:
  virtual ~SystemTypeGetter() = default;
  virtual Result<SystemType> Get(const Context& ctx, const std::string& typeName, const semver::Version& version) = 0;
};

class SystemTypesReader {
 public:
  virtual ~SystemTypesReader() = default;
  virtual Result<std::string> Export(const Context& ctx, const std::string& typeName,
                                     const semver::Version& version) = 0;
  virtual Result<SystemType> Get(const Context& ctx, const std::string& typeName, const semver::Version& version) = 0;
  virtual Result<std::shared_ptr<SystemTypeGetter>> Getter(const Context& ctx) = 0;
  virtual Result<std::vector<SystemType>> List(const Context& ctx, bool all) = 0;
};

class SystemTypeInfoProvider {
 public:
  virtual ~SystemTypeInfoProvider() = default;
  virtual Result<v1::SystemTypeInfo> GetSystemType(const Context& ctx, const std::string& typeName) = 0;
};

}  // namespace tarqo::templates
