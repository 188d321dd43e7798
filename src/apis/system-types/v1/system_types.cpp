/*
 * Defines how system type manifests and migration records become JSON and are read back. Most
 * records rely on their field tables alone; Stacks adds its own reader for the boolean form, and
 * the inactivity timeout goes through DurationText. Capabilities are also resolved here: WithBase
 * fills gaps from a base record, and the Get functions turn what is still absent into true. Merge
 * first and ask afterwards, since the Get functions look at one record only.
 */
#include "apis/system-types/v1/system_types.h"

#include "json/decode.h"
#include "json/record.h"
#include "json/write.h"

namespace tarqo::apis::systemtypes::v1 {

namespace {

using json::OmitEmpty;

// A duration as Go's text form ("1h30m0s"); absent when not set.
struct DurationText {
  // Writes the duration's text as a quoted JSON string, so 90 minutes becomes "1h30m0s". An unset
  // value gives null here, but the field entry has OmitEmpty, so a DeploymentSettings without a
  // timeout drops the key.
  static Result<std::string> Marshal(const std::optional<Duration>& d) {
    if (!d) return std::string("null");
    return json::Quoted(d->String(), json::Escape::HTMLSafe);
  }
  // Builds the same value as a Json node instead of text. Keep it in step with Marshal, or the
  // output would depend on the path taken.
  static Result<json::Json> ToJson(const std::optional<Duration>& d) {
    if (!d) return json::Null();
    return json::String(d->String());
  }
  // Null clears d, and anything else that is not a string is refused before parsing. A number such
  // as 5400 is therefore a type error, while "5 minutes" gets as far as the parser and fails on
  // its unit.
  static Error FromJson(const json::Json& v, std::optional<Duration>& d) {
    if (v.IsNull()) {
      d.reset();
      return Error();
    }
    if (!v.IsString()) return json::TypeMismatch(v, "string");
    TARQO_ASSIGN_OR_RETURN(Duration parsed, ParseDuration(v.Text()));
    // Assigned only once parsing has succeeded, so a failed read leaves the former value in d.
    d = parsed;
    return Error();
  }
};

// Shared by the Get functions, which name the entry through a pointer to member. The order of the
// tests matters: c is checked before it is used, and the optional before its value is read. The
// result is false only for an entry that is present and false.
bool Entry(const Capabilities* c, std::optional<bool> Capabilities::*entry) {
  return !c || !(c->*entry) || *(c->*entry);
}

}  // namespace

TARQO_JSON_DEFINE_FIELDS(Parameter,
                         {"name", &T::Name},
                         {"title", &T::Title, OmitEmpty},
                         {"type", &T::Type, OmitEmpty},
                         {"description", &T::Description, OmitEmpty},
                         {"example", &T::Example, OmitEmpty},
                         {"uiHints", &T::UIHints, OmitEmpty},
                         {"default", &T::Default, OmitEmpty},
                         {"validation", &T::Validation, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(ParameterGroup, {"group", &T::Group}, {"parameters", &T::Parameters});

TARQO_JSON_DEFINE_FIELDS(Parameters,
                         {"system", &T::System, OmitEmpty},
                         {"stack", &T::Stack, OmitEmpty},
                         {"deployment", &T::Deployment, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(Stacks, {"enabled", &T::Enabled}, {"match", &T::Match, OmitEmpty});

// Writes from the field table in object form, so a Stacks that was read from a bare true comes out
// as {"enabled":true}.
Result<std::string> MarshalJSON(const Stacks& s) { return json::EncodeFields(s); }

// Takes null, a boolean or an object and refuses the rest. The kind is checked before
// DecodeFields, which gets objects only.
Error UnmarshalJSON(std::string_view text, Stacks& s) {
  TARQO_ASSIGN_OR_RETURN(json::Json v, json::DecodeText(text));
  // Null leaves s as it was, as is usual for null in Go's JSON decoding.
  if (v.IsNull()) return Error();
  if (v.IsBool()) {
    s.Enabled = v.BoolValue();
    return Error();
  }
  // The type name given here ends up in the message, as in "json: cannot unmarshal string into Go
  // value of type Stacks".
  if (!v.IsObject()) return json::TypeMismatch(v, "Stacks");
  return json::DecodeFields(v, &s);
}

TARQO_JSON_DEFINE_FIELDS(LibraryReference, {"namespace", &T::Namespace});

TARQO_JSON_DEFINE_FIELDS(SnippetsReference, {"output_template", &T::OutputTemplate});

TARQO_JSON_DEFINE_FIELDS(Capabilities,
                         {"accessControl", &T::AccessControl, OmitEmpty},
                         {"compliance", &T::Compliance, OmitEmpty},
                         {"dashboard", &T::Dashboard, OmitEmpty},
                         {"decisions", &T::Decisions, OmitEmpty},
                         {"deployments", &T::Deployments, OmitEmpty},
                         {"diagnostics", &T::Diagnostics, OmitEmpty},
                         {"settings", &T::Settings, OmitEmpty});

// Works on a copy, so neither record changes. For example, with own Decisions false and a base of
// Compliance false, Dashboard true and Decisions true, the copy has Compliance false, Dashboard
// true and Decisions still false.
Capabilities Capabilities::WithBase(const Capabilities& base) const {
  Capabilities c = *this;
  // This tests whether the entry is present, not its value: an explicit false is kept even when
  // the base says true.
  if (!c.Compliance) c.Compliance = base.Compliance;
  if (!c.Dashboard) c.Dashboard = base.Dashboard;
  if (!c.Decisions) c.Decisions = base.Decisions;
  if (!c.Deployments) c.Deployments = base.Deployments;
  return c;
}

// These four getters cover the same entries that WithBase fills.
bool GetCompliance(const Capabilities* c) { return Entry(c, &Capabilities::Compliance); }
bool GetDashboard(const Capabilities* c) { return Entry(c, &Capabilities::Dashboard); }
bool GetDecisions(const Capabilities* c) { return Entry(c, &Capabilities::Decisions); }
bool GetDeployments(const Capabilities* c) { return Entry(c, &Capabilities::Deployments); }

TARQO_JSON_DEFINE_FIELDS(DiscoveryConfig,
                         {"persistentBundles", &T::PersistentBundles, OmitEmpty},
                         {"logDecisionsLocally", &T::LogDecisionsLocally, OmitEmpty},
                         {"logStatusLocally", &T::LogStatusLocally, OmitEmpty},
                         {"bundlePolling", &T::BundlePolling, OmitEmpty},
                         {"reportingFrequency", &T::ReportingFrequency, OmitEmpty},
                         {"persistenceDirectory", &T::PersistenceDirectory, OmitEmpty},
                         {"extra", &T::Extra, OmitEmpty});

// The last item of the timeout entry hands the value to DurationText in both directions. A zero
// duration counts as set and is written as "0s"; only an unset one is left out.
TARQO_JSON_DEFINE_FIELDS(DeploymentSettings,
                         {"agentless", &T::Agentless, OmitEmpty},
                         {"datasources_inactivity_timeout", &T::DatasourcesInactivityTimeout, OmitEmpty,
                          DurationText{}});

TARQO_JSON_DEFINE_FIELDS(OpaConfig,
                         {"labels", &T::Labels, OmitEmpty},
                         {"vexaUrl", &T::VexaUrl, OmitEmpty},
                         {"opaTokenName", &T::OpaTokenName, OmitEmpty},
                         {"opaTokenPath", &T::OpaTokenPath, OmitEmpty},
                         {"vexaTokenName", &T::VexaTokenName, OmitEmpty},
                         {"vexaTokenPath", &T::VexaTokenPath, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(ComplianceConfig, {"disableExtendedCompliance", &T::DisableExtendedCompliance});

// The member OpaConfig is stored under the shorter key "opa".
TARQO_JSON_DEFINE_FIELDS(Settings,
                         {"defaultRule", &T::DefaultRule},
                         {"omitPaths", &T::OmitPaths, OmitEmpty},
                         {"discovery", &T::Discovery, OmitEmpty},
                         {"deployment", &T::Deployment, OmitEmpty},
                         {"opa", &T::OpaConfig, OmitEmpty},
                         {"compliance", &T::Compliance, OmitEmpty});

// A false "abstract" is left out, while "allowUserContent", "parameters", "stacks" and "libraries"
// are written even for a zero manifest. Adding or removing OmitEmpty here changes the output.
TARQO_JSON_DEFINE_FIELDS(SystemType,
                         {"kind", &T::Kind, OmitEmpty},
                         {"apiVersion", &T::APIVersion, OmitEmpty},
                         {"name", &T::Name},
                         {"version", &T::Version, OmitEmpty},
                         {"title", &T::Title, OmitEmpty},
                         {"abstract", &T::Abstract, OmitEmpty},
                         {"parameters", &T::Parameters},
                         {"prototype", &T::Prototype, OmitEmpty},
                         {"allowUserContent", &T::AllowUserContent},
                         {"stacks", &T::Stacks},
                         {"libraries", &T::Libraries},
                         {"snippets", &T::Snippets, OmitEmpty},
                         {"capabilities", &T::Capabilities, OmitEmpty},
                         {"settings", &T::Settings, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(MigrationInfo, {"type", &T::Type}, {"guidelines", &T::Guidelines});

// The manifest's keys and these share one level, so a new key must not repeat one from the
// SystemType table.
TARQO_JSON_DEFINE_FIELDS(SystemTypeInfo,
                         {json::Embed, &T::SystemType},
                         {"package", &T::Package, OmitEmpty},
                         {"logo", &T::Logo, OmitEmpty},
                         {"type_name", &T::TypeName, OmitEmpty},
                         {"migrationsFrom", &T::MigrationsFrom, OmitEmpty});

TARQO_JSON_DEFINE_FIELDS(GetSystemTypeResponse, {json::Embed, &T::Header}, {"result", &T::Result});
TARQO_JSON_DEFINE_FIELDS(GetSystemTypesResponse, {json::Embed, &T::Header}, {"result", &T::Result});

TARQO_JSON_DEFINE_FIELDS(StackVersionIncompatibility, {"system", &T::System}, {"stack", &T::Stack});
TARQO_JSON_DEFINE_FIELDS(MigrationIncompatibilities, {"stackVersions", &T::StackVersions});
// None of the three entries has OmitEmpty, so a reader finds the keys even when there is nothing
// to report.
TARQO_JSON_DEFINE_FIELDS(MigrationInstructions,
                         {"overwritePolicies", &T::OverwritePolicies},
                         {"incompatibilities", &T::Incompatibilities},
                         {"guidelines", &T::Guidelines});

}  // namespace tarqo::apis::systemtypes::v1
