/*
 * Prepares a system type read from a package: its JSON form, the names derived from its name and
 * version, its file tree, and the checks made before it is used. init parses the versions, which
 * the derived names and the package path depend on, so it has to succeed before those are asked
 * for. validate checks the record part by part and also fills in defaults, so it changes the type.
 * Both move the older top-level discovery and deployment fields into the manifest's settings, so
 * later code reads one place. Parameter checks are compiled by validateValue into functions over
 * converted values.
 */
#include "services/systems/configurator/templates/system_type.h"

#include <re2/re2.h>

#include <cmath>
#include <set>

#include "eval/sandbox.h"
#include "http/errors.h"
#include "json/record.h"
#include "storage/namespace2/fs/filter.h"
#include "strconv/strconv.h"
#include "utils/sprintf.h"
#include "utils/utf8.h"

namespace tarqo::templates {

namespace ttypes = tarqo::utils::types;
using json::OmitEmpty;

// The list is allocated once and never freed, so the returned reference stays valid even while
// other statics are destroyed at exit.
const std::vector<semver::Version>& SupportedAPIVersions() {
  static const auto* v = new std::vector<semver::Version>{semver::Version{1, 0, 0, {}, {}}};
  return *v;
}

const semver::Version& TypeLibAPIVersion() {
  static const auto* v = new semver::Version{1, 0, 0, {}, {}};
  return *v;
}

// Splits "name:major.minor" at its single colon; no colon or a second one gives nullopt. The name
// part is not checked, so ":1.2" gives an empty name.
std::optional<ParsedTypeName> ParseTypeName(const std::string& typeName) {
  const size_t colon = typeName.find(':');
  if (colon == std::string::npos || typeName.find(':', colon + 1) != std::string::npos) return std::nullopt;
  // The semver parser wants three numbers while type names carry two, so "foo:1.2" is parsed as
  // 1.2.0.
  auto version = semver::Parse(typeName.substr(colon + 1) + ".0");
  if (!version.ok()) return std::nullopt;
  return ParsedTypeName{typeName.substr(0, colon), *version};
}

namespace {

// Decision mappings keep the service's reading rules (the older list form included).
struct DecisionMappingsCodec {
  static Result<std::string> Marshal(const apis::systems::v1::DecisionMappings& m) { return json::Encode(m); }
  static Result<json::Json> ToJson(const apis::systems::v1::DecisionMappings& m) { return json::New(m); }
  static Error FromJson(const json::Json& v, apis::systems::v1::DecisionMappings& m) {
    return apis::systems::v1::ReadDecisionMappings(v, &m);
  }
  static bool IsEmpty(const apis::systems::v1::DecisionMappings& m) { return m.empty(); }
};

// Asks for the "template." prefix, some name and a trailing major.minor: "template.foo:1.0"
// matches, "template.foo" does not.
const RE2& TemplateTypeName() {
  static const RE2* re = new RE2(R"(^template\..+\d+\.\d+$)");
  return *re;
}

// Both present (even when empty) is the conflict of the "opa" token settings.
bool Both(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a && b; }

// Absent and null both mean that the setting was not given, so the type checks below let either
// pass.
bool HasValue(const json::Json& v) { return !v.IsAbsent() && !v.IsNull(); }

}  // namespace

TARQO_JSON_DEFINE_FIELDS(Dependency,
                         {"type", &T::Type},
                         {"alias", &T::Alias, OmitEmpty},
                         {"optional", &T::Optional, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(PolicyConfig,
                         {"type", &T::Type, OmitEmpty},
                         {"readonly", &T::ReadOnly, OmitEmpty},
                         {"generate", &T::Generate, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(DatasourceConfig,
                         {"category", &T::Category, OmitEmpty},
                         {"config", &T::Config, OmitEmpty},
                         {"optional", &T::Optional, OmitEmpty},
                         {"constraint", &T::Constraint, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(DecisionsConfig,
                         {"mappings", &T::Mappings, OmitEmpty, DecisionMappingsCodec{}},
                         {"significantFields", &T::SignificantFields, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(TokenConfig,
                         {"description", &T::Description, OmitEmpty},
                         {"ttl", &T::TTL, OmitEmpty},
                         {"scopes", &T::Scopes, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(DeprecatedDiscovery,
                         {"defaultRule", &T::DefaultRule},
                         {"omitPaths", &T::OmitPaths, OmitEmpty},
                         {"extra", &T::Extra, OmitEmpty});

// The manifest is embedded, so its fields stand at the same level as the others. Policies,
// decisions and tokens lack OmitEmpty and are therefore written even when empty.
TARQO_JSON_DEFINE_FIELDS(SystemType,
                         {json::Embed, &T::Manifest},
                         {"dependencies", &T::Dependencies, OmitEmpty},
                         {"migrationsFrom", &T::MigrationsFrom, OmitEmpty},
                         {"values", &T::Values, OmitEmpty},
                         {"policies", &T::Policies},
                         {"datasources", &T::Datasources, OmitEmpty},
                         {"decisions", &T::Decisions},
                         {"tokens", &T::Tokens},
                         {"discovery", &T::Discovery, OmitEmpty},
                         {"deployment", &T::Deployment, OmitEmpty},
                         {"install", &T::Install, OmitEmpty},
                         {"uninstall", &T::Uninstall, OmitEmpty});

// ---- Identity ----

std::string SystemType::Id() const { return Sprintf("%s:%d.%d", Manifest.Name, Version.Major, Version.Minor); }

// The patch number is dropped, so 1.2.3 and 1.2.4 share the id, the typelib names and the package
// directory of 1.2.
std::string SystemType::ShortVersion() const { return Sprintf("%d.%d", Version.Major, Version.Minor); }

std::string SystemType::TypeName() const { return "template." + Id(); }

// The id holds a colon and dots, so it must be a quoted key: name foo at 1.2.0 gives
// global.systemtypes["foo:1.2"].
std::string SystemType::TypelibNs() const { return Sprintf("global.systemtypes[%q]", Id()); }

// Removes the 9 characters of "template." to get the id back; another kind of type has no typelib
// and gives an empty string.
std::string SystemType::TypelibForType(std::string_view typeName) {
  if (!typeName.starts_with("template.")) return "";
  return Sprintf("global.systemtypes[%q]", typeName.substr(9));
}

std::string SystemType::TypelibPath() const { return "global/systemtypes/" + Id(); }

// A manifest whose prototype is empty or is not a template type gives an empty string here.
std::string SystemType::TypelibBasePath() const { return TypelibForType(Manifest.Prototype); }

// ---- Enforcement types ----

std::string PolicyConfig::EnforcementType() const {
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {"", "opa"},           {"rules", "opa"},           {"mask", "mask"},         {"mask_stack_union", "mask"},
      {"test", "test"},      {"monitor", "monitor"},     {"inspection", "inspection"}, {"labels", "meta"},
      {"features", "meta"},  {"selectors", "meta"},      {"notifications", "meta"},
  };
  // The full type is tried first, then what follows each slash: "a/b/mask" misses, "b/mask"
  // misses, and "mask" gives mask. With no slash left the answer is opa, so "mask/other" is opa as
  // well. Each pass shortens the text, so the loop ends.
  std::string_view t = Type;
  // A type of several parts is looked up by its last part.
  while (true) {
    if (auto it = table->find(t); it != table->end()) return it->second;
    size_t slash = t.rfind('/');
    if (slash == std::string_view::npos) return "opa";
    t = t.substr(slash + 1);
  }
}

// ---- Preparation ----

Error SystemType::init(std::shared_ptr<fs::NamespaceReader> ns) {
  // The namespace is stored even if a version fails to parse, so a type whose init returned an
  // error may be half prepared and must not be used.
  Namespace = std::move(ns);
  TARQO_ASSIGN_OR_RETURN(Version, semver::Parse(Manifest.Version));
  TARQO_ASSIGN_OR_RETURN(APIVersion, semver::Parse(Manifest.APIVersion));
  moveDeprecatedSettings();
  return {};
}

// The old fields count only when the manifest has no settings at all; nothing is merged. They are
// cleared in either case, which makes a second call do nothing, as when validate runs after init.
void SystemType::moveDeprecatedSettings() {
  if (!Manifest.Settings && (Discovery || Deployment)) {
    v1::Settings s;
    s.Deployment = Deployment;
    if (Discovery) {
      s.DefaultRule = Discovery->DefaultRule;
      s.OmitPaths = Discovery->OmitPaths;
      // Without extra data the new settings get no discovery part, so RenderDiscoveryConfig
      // returns early for them.
      if (!Discovery->Extra.IsAbsent()) {
        v1::DiscoveryConfig d;
        d.Extra = Discovery->Extra;
        s.Discovery = std::move(d);
      }
    }
    Manifest.Settings = std::move(s);
  }
  Discovery.reset();
  Deployment.reset();
}

// Reads the package directory, such as foo/1.2 under kPackagesPath, and keeps it for later calls.
// A type without a namespace gives a null tree and no error. A directory that was not found is not
// remembered, so the next call reads again.
Result<fs::FileTreePtr> SystemType::fileTree(const Context& ctx) const {
  if (!Namespace) return fs::FileTreePtr();
  if (Tree) return Tree;
  fs::Path path = fs::NewPath(kPackagesPath).Append(Manifest.Name).Append(ShortVersion());
  fs::TreeResult r = Namespace->Read(ctx, fs::FilterToPaths({path}));
  if (r.error) return r.error;
  Tree = r.tree ? r.tree->GetTree(path) : nullptr;
  return Tree;
}

// ---- Validation ----

Result<Validator> validateValue(std::string_view paramType, std::string_view validation, std::string_view paramName) {
  // Numeric validation is written "min,max" with inclusive bounds, and either a lone "5" or "5,10"
  // sets the minimum to 5.
  if (paramType == "float" || paramType == "integer") {
    const bool isFloat = paramType == "float";
    std::vector<std::string_view> parts;
    // The split keeps empty parts, so ",10" gives an empty minimum and the maximum 10, and the
    // position of a part tells which bound it is.
    for (size_t start = 0;;) {
      size_t comma = validation.find(',', start);
      parts.push_back(validation.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (parts.size() > 2) return http::InvalidParamErrorf("invalid validation expression for parameter %s", paramName);
    // Bounds as doubles or integers; the minimum is read as written, the
    // maximum after leading blanks.
    std::optional<double> fmin, fmax;
    std::optional<int64_t> imin, imax;
    // Only the pair of the parameter's own type is filled. Integer bounds stay int64_t and never
    // pass through a double, which would lose precision above 2^53.
    auto read = [&](std::string_view text, std::optional<double>* f, std::optional<int64_t>* i) -> bool {
      if (isFloat) {
        auto v = strconv::ParseFloat(text);
        if (!v.ok()) return false;
        *f = *v;
      } else {
        auto v = strconv::ParseInt(text, 10);
        if (!v.ok()) return false;
        *i = *v;
      }
      return true;
    };
    // An empty minimum means no lower bound, so ",10" checks the maximum alone.
    if (!parts[0].empty() && !read(parts[0], &fmin, &imin)) {
      return http::InvalidParamErrorf("invalid validation expression for parameter %s: invalid minimum value", paramName);
    }
    if (parts.size() == 2) {
      std::string_view max = parts[1];
      while (!max.empty() && max.front() == ' ') max.remove_prefix(1);
      // There is no such skip for the maximum: once a comma is written, whatever follows the
      // blanks goes to the parser.
      if (!read(max, &fmax, &imax)) {
        return http::InvalidParamErrorf("invalid validation expression for parameter %s: invalid maximum value",
                                        paramName);
      }
    }
    if (isFloat) {
      // The bounds are captured by value, since the validator outlives this call and the text it
      // was built from.
      return Validator([fmin, fmax](const ttypes::Value& v) -> Error {
        // The variant must already hold a double; a value of another kind is refused and not
        // converted, so callers run ConvertType first.
        const double* d = std::get_if<double>(&v);
        if (!d) return Error::New("value is not a float");
        if ((fmin && *d < *fmin) || (fmax && *d > *fmax)) return Error::New("outside of the range");
        return {};
      });
    }
    return Validator([imin, imax](const ttypes::Value& v) -> Error {
      const int64_t* n = std::get_if<int64_t>(&v);
      if (!n) return Error::New("value is not an integer");
      if ((imin && *n < *imin) || (imax && *n > *imax)) return Error::New("outside of the range");
      return {};
    });
  }
  if (paramType.empty() || paramType == "string") {
    // RE2 objects cannot be copied, so copies of the validator share one through the pointer.
    // Quiet stops RE2 from logging a bad pattern, which is returned as an error instead.
    auto re = std::make_shared<const RE2>(validation, RE2::Quiet);
    if (!re->ok()) {
      return http::InvalidParamErrorf("invalid validation regex for parameter %s: %s", paramName, re->error());
    }
    return Validator([re](const ttypes::Value& v) -> Error {
      const std::string* s = std::get_if<std::string>(&v);
      if (!s) return Error::New("value is not a string");
      // The match may be anywhere in the value: "[0-9]+" accepts "a1b". A pattern for the whole
      // value needs ^ and $.
      if (!RE2::PartialMatch(*s, *re)) return Error::New("validation regex mismatch");
      return {};
    });
  }
  // Types such as boolean and date end up here, because they have neither a range nor a pattern
  // form.
  return http::InvalidParamErrorf("parameter type %s of parameter %s cannot have validation", paramType, paramName);
}

namespace {

Error validateDependencies(const std::vector<Dependency>& deps) {
  for (size_t i = 0; i < deps.size(); i++) {
    if (deps[i].Type.empty()) return http::InvalidParamErrorf("invalid type dependency #%d", i + 1);
    // An alias is accepted only on a template type with a version; a dependency without an alias
    // needs no more than a type that is not empty.
    if (!deps[i].Alias.empty() && !RE2::PartialMatch(deps[i].Type, TemplateTypeName())) {
      return http::InvalidParamError("cannot use aliases for non-template dependencies");
    }
  }
  return {};
}

Error validateParameterGroups(std::string_view kind, std::vector<v1::ParameterGroup>& groups) {
  static const std::set<std::string, std::less<>> kTypes = {"", "string", "boolean", "integer", "float", "date"};
  // The set spans the groups of one kind, so a name used in two groups is refused. System and
  // deployment parameters are checked in separate calls and may share a name.
  std::set<std::string> names;
  for (size_t g = 0; g < groups.size(); g++) {
    if (groups[g].Group.empty()) return http::InvalidParamErrorf("%s parameter group at index %d has no name", kind, g);
    auto& params = groups[g].Parameters;
    for (size_t i = 0; i < params.size(); i++) {
      v1::Parameter& p = params[i];
      if (p.Name.empty()) return http::InvalidParamErrorf("%s parameter at index %d has no name", kind, i);
      if (!names.insert(p.Name).second) return http::InvalidParamErrorf("multiple %s parameters with the name %s", kind, p.Name);
      if (!kTypes.contains(p.Type)) return http::InvalidParamErrorf("invalid %s parameter %s type %s", kind, p.Name, p.Type);
      // The type is kept as it was written before the default "string" is stored in the manifest;
      // validateValue and ConvertType both get the written form, where empty stands for string.
      const std::string written = p.Type;
      if (p.Type.empty()) p.Type = "string";
      // Without a validation expression the default is not looked at here, not even for its type.
      if (p.Validation.empty()) continue;
      TARQO_ASSIGN_OR_RETURN(Validator check, validateValue(written, p.Validation, p.Name));
      if (!HasValue(p.Default)) continue;
      // A string default is unwrapped into a plain std::string first; other JSON values go to the
      // conversion as they are.
      ttypes::Value def = p.Default.IsString() ? ttypes::Value(std::string(p.Default.Text())) : ttypes::Value(p.Default);
      auto converted = ttypes::ConvertType(def, written);
      if (!converted.ok()) {
        return http::InvalidParamErrorf("%s parameter %s cannot be cast to type %s", kind, p.Name, written);
      }
      // The default has to pass the check that its own parameter declares: with "1,5", an integer
      // default that converts to 7 is refused.
      if (Error err = check(*converted)) {
        return http::InvalidParamErrorf("default value for %s parameter %s is not valid: %s", kind, p.Name,
                                        err.Message());
      }
    }
  }
  return {};
}

Error validateSettings(const std::optional<v1::Settings>& settings) {
  if (!settings) return {};
  const std::string& rule = settings->DefaultRule;
  // "rules/main" passes, while "main" (no package) and "/main" (empty package) do not. An empty
  // rule means none was set.
  if (!rule.empty() && (rule.find('/') == std::string::npos || rule.front() == '/')) {
    return http::InvalidParamError("default rule must be specified as package_path/ruleName e.g. rules/main");
  }
  if (const auto& opa = settings->OpaConfig) {
    if (Both(opa->OpaTokenName, opa->OpaTokenPath)) {
      return http::InvalidParamError("settings.opa.opaTokenName and settings.opa.opaTokenPath are mutually exclusive");
    }
    if (Both(opa->VexaTokenName, opa->VexaTokenPath)) {
      return http::InvalidParamError(
          "settings.opa.vexaTokenName and settings.opa.vexaTokenPath are mutually exclusive");
    }
    if (HasValue(opa->Labels) && !opa->Labels.IsString() && !opa->Labels.IsObject()) {
      return http::InvalidParamError("invalid settings.opa.labels type");
    }
  }
  if (const auto& d = settings->Discovery) {
    // Text is accepted beside the native type because these settings may be templates, such as "{{
    // .Params.persist }}". What the text renders to is not known yet, so only the kind of value is
    // checked.
    auto numberOrText = [](const json::Json& v) { return !HasValue(v) || v.IsFloat() || v.IsString(); };
    auto boolOrText = [](const json::Json& v) { return !HasValue(v) || v.IsBool() || v.IsString(); };
    if (!numberOrText(d->ReportingFrequency)) {
      return http::InvalidParamError("invalid settings.discovery.reportingFrequency type");
    }
    if (!numberOrText(d->BundlePolling)) return http::InvalidParamError("invalid settings.discovery.bundlePolling type");
    if (!boolOrText(d->LogDecisionsLocally)) {
      return http::InvalidParamError("invalid settings.discovery.logDecisionsLocally type");
    }
    if (!boolOrText(d->LogStatusLocally)) {
      return http::InvalidParamError("invalid settings.discovery.logStatusLocally type");
    }
    if (!boolOrText(d->PersistentBundles)) {
      return http::InvalidParamError("invalid settings.discovery.persistentBundles type");
    }
  }
  return {};
}

using InstructionList = std::vector<apis::systems::v1::DeploymentInstruction>;

Error validateInstructions(std::string_view kind, const InstructionList& list) {
  for (size_t i = 0; i < list.size(); i++) {
    const auto& in = list[i];
    if (in.Category.empty()) return http::InvalidParamErrorf("category name is missing for %s instructions at index %d", kind, i);
    if (in.Commands.empty()) return http::InvalidParamErrorf("no commands for %s category %s", kind, in.Category);
    for (size_t c = 0; c < in.Commands.size(); c++) {
      // A title or an action alone is enough; only a command with neither is refused.
      if (in.Commands[c].Title.empty() && in.Commands[c].Action.empty()) {
        return http::InvalidParamErrorf("empty command for %s category %s at index %d", kind, in.Category, c);
      }
    }
  }
  return {};
}

}  // namespace

// Stops at the first failure, and the defaults filled in before it stay in place, so a type that
// failed may already differ from what was loaded.
Error SystemType::validate() {
  if (Error err = validateDependencies(Dependencies)) return err;
  if (Error err = validateParameterGroups("system", Manifest.Parameters.System)) return err;
  if (Error err = validateParameterGroups("deployment", Manifest.Parameters.Deployment)) return err;
  for (auto& [path, policy] : Policies) {
    // The default is set before the check and the comparison below, so both see a definite value.
    if (policy.Generate.empty()) policy.Generate = "once";
    if (Error err = apis::systems::v1::ValidateGenerationPolicy(policy.Generate)) return err;
    // Files that are generated every time are forced to be read-only, even if the package wrote
    // readonly as false, since an edit would be lost at the next generation.
    if (policy.Generate == "always") policy.ReadOnly = true;
  }
  for (const auto& [name, ds] : Datasources) {
    if (!ds.Constraint.empty() && ds.Constraint != "systems" && ds.Constraint != "stacks") {
      return http::InvalidParamErrorf("invalid datasource %s constraint %s", name, ds.Constraint);
    }
  }
  // The tokens are optional; value_or gives an empty map when they are missing, and the loop keeps
  // that temporary alive.
  for (const auto& [name, token] : Tokens.value_or(std::map<std::string, std::optional<TokenConfig>>())) {
    if (name.starts_with("template.")) return http::InvalidParamErrorf("invalid token name %s", name);
    // A null declaration renders no token; it has no duration to check.
    if (token && !token->TTL.empty() && !ParseDuration(token->TTL).ok()) {
      return http::InvalidParamErrorf("invalid token %s duration", name);
    }
  }
  // This must come before validateSettings, so that a default rule given in the older discovery
  // field is held to the same path rule.
  moveDeprecatedSettings();
  if (Error err = validateSettings(Manifest.Settings)) return err;
  if (Error err = validateInstructions("install", Install.value_or(InstructionList()))) return err;
  return validateInstructions("uninstall", Uninstall.value_or(InstructionList()));
}

// Looks only at files below policies/; other paths pass unchecked. A policy needs a directory of
// its own: "policies/rules/main.rego" goes on to the parser, while "policies/main.rego" and
// "policies/stacks/main.rego" are refused as paths.
Error validateStaticRego(const Context& ctx, std::string_view fileName, std::string_view text) {
  fs::Path segments = fs::NewPath(fileName);
  if (segments.size() < 2 || segments[0] != "policies") return {};
  if (segments.size() == 2 || (segments.size() == 3 && (segments[1] == "metadata" || segments[1] == "stacks"))) {
    return http::InvalidParamErrorf("invalid policy path %s", fileName);
  }
  // A file that is empty or only white space is accepted without parsing.
  if (utf8::TrimSpace(text).empty()) return {};
  // The leading "policies" segment is cut from the module name, so "policies/rules/main.rego" is
  // parsed as "rules/main.rego", while the error returned to the user names the full path.
  auto parsed = eval::ParseModule(ctx, segments.Slice(1).String(), text, *eval::IdentitySandbox(), true);
  if (!parsed.ok()) {
    return http::InvalidParamErrorf("invalid rego policy %s: %s", fileName, parsed.error().Message());
  }
  return {};
}

}  // namespace tarqo::templates
