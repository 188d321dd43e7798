/*
 * Compares two sets of policy files and prints unified diffs. For a system or a stack, the record
 * is fetched, its type's package is downloaded and imported into a fresh in-memory registry, the
 * default policies are rendered from there, and the policies listed in the record are fetched as
 * the other side. The typelib command instead imports a local and a downloaded package and renders
 * the library policies of both. Both routes end in maps from path to text, so the two sides must
 * build their keys alike.
 */
#include "services/tarqo-cli/cmd/diff/diff.h"

#include <iostream>
#include <optional>
#include <set>

#include "cmd/cmd.h"
#include "json/decode.h"
#include "json/value.h"
#include "services/policies/v2/roots_controller.h"
#include "services/stacks/stack-types/template/template.h"
#include "services/systems/configurator/templates/controller.h"
#include "services/systems/configurator/templates/reader.h"
#include "services/systems/configurator/templates/scanner.h"
#include "services/systems/configurator/templates/system_type.h"
#include "services/systems/converger/policy-manager/policy_manager.h"
#include "services/systems/system-types/template/system_template.h"
#include "services/tarqo-cli/api/client.h"
#include "services/tarqo-cli/cmd/cmdutil/stdout.h"
#include "services/tarqo-cli/cmd/configure/configure.h"
#include "services/tarqo-cli/cmd/diff/fakes.h"
#include "storage/commitlog/mocks/mock_registry.h"
#include "storage/namespace2/namespace2.h"
#include "types/types.h"
#include "udiff/udiff.h"
#include "utils/ferrors/ferrors.h"
#include "utils/io.h"
#include "utils/paths.h"
#include "utils/sprintf.h"

namespace tarqo::diff {
namespace {

// runDiff demands this prefix, FactoryTypeName cuts off its length, and runTypelibDiff puts it in
// front of a manifest name.
constexpr std::string_view kTemplatePrefix = "template.";

// "<id>/<file>" with clean-path rules.
std::string PolicyPath(std::string_view id, std::string_view file) {
  // Both sides build their keys here, "a" and "b.rego" giving "a/b.rego". A key made another way
  // would show the same file once as removed and once as added.
  return CleanPath(JoinNonEmpty("/", {id, file}));
}

// Empty text becomes a single newline. That keeps a file that exists but is empty apart from a
// missing one, which diff compares as no text at all.
std::string WithFinalNewline(const std::string& text) {
  return !text.empty() && text.back() == '\n' ? text : text + "\n";
}

// The template side of a type's rendered packages: the module files without
// the package prefix, under the package's id.
PolicyFiles PackageFiles(const std::vector<systemtypes::Package>& packages) {
  // Should two packages yield the same path, the later one replaces the earlier.
  PolicyFiles out;
  for (const auto& p : packages) {
    for (const auto& [file, content] : p.ModulesContent(false)) out[PolicyPath(p.Id(), file)] = content;
  }
  return out;
}

// The "result" member of a service answer, numbers kept as their text.
Result<json::Json> ResultOf(const std::string& body) {
  TARQO_ASSIGN_OR_RETURN(json::Json doc, json::DecodeText(body));
  auto r = doc.Extract("/result");
  // An answer without "result" becomes JSON null, not an error. TextAt then finds no type in it,
  // and runDiff stops at its prefix check.
  if (!r.ok()) return json::Null();
  return *r;
}

// A missing member and one that is not a string both give empty text, so callers cannot tell the
// two apart.
std::string TextAt(const json::Json& doc, const char* pointer) {
  auto v = doc.Extract(pointer);
  return v.ok() && v->IsString() ? std::string(v->Text()) : "";
}

// The service side: the modules of each policy the record lists. A policy
// the service no longer has is skipped.
Result<PolicyFiles> ServicePolicies(const json::Json& record) {
  PolicyFiles out;
  auto policies = record.Extract("/policies");
  // A record without a policy list gives an empty map, and every template file then shows as
  // removed.
  if (!policies.ok() || !policies->IsArray()) return out;
  json::Array list = policies->AsArray();
  for (int64_t i = 0; i < list.Len(); i++) {
    std::string id = TextAt(list.Value(i), "/id");
    // One request is made per listed policy.
    auto body = api::GlobalClient().GetPolicies("", id);
    if (!body.ok()) {
      // Only a 404 is passed over. Any other failure ends the whole comparison, because a partly
      // filled map would report policies as removed that the service still has.
      const api::ApiError* apiErr = As<api::ApiError>(body.error());
      if (apiErr != nullptr && apiErr->StatusCode == 404) continue;
      return body.error();
    }
    TARQO_ASSIGN_OR_RETURN(json::Json policy, ResultOf(*body));
    // The key uses the id in the policy's own answer, not the one from the record's list.
    std::string policyId = TextAt(policy, "/id");
    auto modules = policy.Extract("/modules");
    // A policy whose answer has no object of modules adds no files.
    if (!modules.ok() || !modules->IsObject()) continue;
    modules->AsObject().ForEach([&](std::string_view name, const json::File& content) {
      out[PolicyPath(policyId, name)] = std::string(content.AsJson().Text());
    });
  }
  return out;
}

// The closure keeps the pointer and not a copy, so the message must outlive the command; the
// string literals passed in this code do.
cmdline::RunFunc OneArgument(const char* message) {
  return [message](cmdline::Command&, const cmdline::Args& args) -> Error {
    if (args.size() != 1) return Error::New(message);
    return {};
  };
}

}  // namespace

void diff(const PolicyFiles& left, const PolicyFiles& right, std::string_view leftLabel, std::string_view rightLabel,
          std::ostream& out) {
  // The set merges the paths of both maps, naming a shared path once, and its sorting gives the
  // output a stable order.
  std::set<std::string> paths;
  for (const auto& [p, _] : left) paths.insert(p);
  for (const auto& [p, _] : right) paths.insert(p);
  for (const auto& path : paths) {
    auto l = left.find(path);
    auto r = right.find(path);
    std::string from = l == left.end() ? "" : WithFinalNewline(l->second);
    std::string to = r == right.end() ? "" : WithFinalNewline(r->second);
    std::string text = udiff::Unified(std::string(leftLabel) + path, std::string(rightLabel) + path, from, to);
    if (!text.empty()) out << text << "\n";
  }
  out << std::flush;
}

namespace {

// The namespace of the context's tenant over an in-memory registry, for
// reading and writing.
Result<std::shared_ptr<fs::NamespaceReadWriter>> openNamespace(const Context& ctx,
                                                              const std::shared_ptr<commitlog::Registry>& registry) {
  return namespace2::NewNamespaceProvider(registry)->Open(ctx);
}

// Imports a package into the tenant's store over registry: the template
// controller with an in-memory policy manager, no token provider and the
// roots controller of the same namespace; the type information only names
// the type.
Result<templates::SystemType> importPackage(const Context& ctx, const std::shared_ptr<commitlog::Registry>& registry,
                                            templates::FileScanner& scanner) {
  TARQO_ASSIGN_OR_RETURN(std::shared_ptr<fs::NamespaceReadWriter> ns, openNamespace(ctx, registry));
  auto controller = templates::NewSystemTypesController(ns, policymanager::NewMockPolicyManager(), nullptr,
                                                        policies::NewRootsController(ctx, ns));
  return controller->Create(ctx, scanner, false, std::make_shared<fakeTypeInfoProvider>());
}

}  // namespace

Result<templates::SystemType> importTemplatePackage(const Context& ctx, const std::string& typeName,
                                                    const std::shared_ptr<commitlog::Registry>& registry) {
  // The whole package is held in memory and then moved into the reader that the scanner draws
  // from.
  TARQO_ASSIGN_OR_RETURN(std::string pkg, api::GlobalClient().DownloadSystemType(typeName));
  std::shared_ptr<templates::FileScanner> scanner =
      templates::NewFileStreamScanner(std::make_shared<StringReader>(std::move(pkg)));
  return importPackage(ctx, registry, *scanner);
}

namespace {

// The type of a system or a stack imported into registry, or none for a
// type that only inherits (no policies of its own and a prototype named).
Result<std::optional<templates::SystemType>> importOwnType(const Context& ctx, const std::string& typeName,
                                                           const std::shared_ptr<commitlog::Registry>& registry) {
  // The import comes first even for a type that turns out to have nothing of its own, since its
  // policies and prototype are known only from the result.
  TARQO_ASSIGN_OR_RETURN(templates::SystemType imported, importTemplatePackage(ctx, typeName, registry));
  // Both conditions are needed: a type with neither policies nor a prototype is still returned and
  // rendered.
  if (imported.Policies.empty() && !imported.Manifest.Prototype.empty()) return std::optional<templates::SystemType>();
  return std::optional(std::move(imported));
}

// The type name the plugin factories take: without "template.".
std::string FactoryTypeName(const json::Json& record) { return TextAt(record, "/type").substr(kTemplatePrefix.size()); }

// Parameters that are absent or not an object count as none, so rendering goes on with an empty
// object.
json::Object TypeParameters(const json::Json& record) {
  auto v = record.Extract("/type_parameters");
  return v.ok() && v->IsObject() ? v->AsObject() : json::Object();
}

// The template side of a system: the default policies its type renders for
// it, or none for a type that only inherits.
Result<std::optional<PolicyFiles>> renderSystemDefaults(const Context& ctx, const json::Json& record) {
  // A new registry for each call, so the imported type is kept in memory and nothing carries over
  // from an earlier rendering.
  auto registry = commitlog::mocks::NewMockRegistry();
  // The import must precede the factory below, which looks the type up through a namespace
  // provider over this same registry.
  TARQO_ASSIGN_OR_RETURN(std::optional<templates::SystemType> own,
                         importOwnType(ctx, TextAt(record, "/type"), registry));
  if (!own) return std::optional<PolicyFiles>();
  systemtemplate::templatePluginProvider provider{namespace2::NewNamespaceProvider(registry), nullptr, nullptr, ""};
  TARQO_ASSIGN_OR_RETURN(std::shared_ptr<systemtypes::SystemTypePluginFactory> factory, provider.Factory(ctx));
  // The factory gets the type name without its prefix, for example "mytype:1.0" for
  // "template.mytype:1.0", together with the id and parameters of the actual system, so the
  // defaults are those rendered for this system.
  TARQO_ASSIGN_OR_RETURN(std::shared_ptr<systemtypes::SystemTypePlugin> plugin,
                         factory->Create(ctx, FactoryTypeName(record), TextAt(record, "/id"), TypeParameters(record),
                                         false, std::make_shared<fakeSystemPluginFactory>()));
  TARQO_ASSIGN_OR_RETURN(systemtypes::DefaultPolicies defaults, plugin->DefaultPolicies(ctx, true));
  return std::optional(PackageFiles(defaults.PolicyPackages));
}

// Follows the same course as renderSystemDefaults, import first and then factory, plugin and
// default policies, but with the stack factory. The signatures match so that runDiff can take
// either one as its render argument.
Result<std::optional<PolicyFiles>> renderStackDefaults(const Context& ctx, const json::Json& record) {
  auto registry = commitlog::mocks::NewMockRegistry();
  TARQO_ASSIGN_OR_RETURN(std::optional<templates::SystemType> own,
                         importOwnType(ctx, TextAt(record, "/type"), registry));
  if (!own) return std::optional<PolicyFiles>();
  // Reads from the registry that importOwnType has just filled, so the two must share it.
  auto factory = stacktemplate::NewFactory(namespace2::NewNamespaceProvider(registry), templates::NewSystemTypesReader);
  TARQO_ASSIGN_OR_RETURN(std::shared_ptr<stacktypes::StackTypePlugin> plugin,
                         factory->Create(ctx, FactoryTypeName(record), TextAt(record, "/id"), TypeParameters(record),
                                         false, std::make_shared<fakeStackPluginFactory>()));
  TARQO_ASSIGN_OR_RETURN(stacktypes::DefaultPolicies defaults, plugin->DefaultPolicies(ctx, std::nullopt, true));
  return std::optional(PackageFiles(defaults.PolicyPackages));
}

}  // namespace

Result<PolicyFiles> typelibModules(const Context& ctx, const templates::SystemType& type) {
  TARQO_ASSIGN_OR_RETURN(std::vector<systemtypes::Package> packages, type.RenderTypelibPolicies(ctx));
  return PackageFiles(packages);
}

namespace {

// A system or a stack: its record, the type check, the template side and
// the service side.
Error runDiff(const Context& ctx0, const Result<std::string>& body, const char* notTemplate,
              Result<std::optional<PolicyFiles>> (*render)(const Context&, const json::Json&), const char* label) {
  // The fetch result comes in unopened, so a failed request for a system or a stack is dealt with
  // in this one place.
  if (!body.ok()) return body.error();
  TARQO_ASSIGN_OR_RETURN(json::Json record, ResultOf(*body));
  // This has to come before render: FactoryTypeName drops the nine characters of "template." by
  // position, and substr throws when the text is shorter than that.
  if (!TextAt(record, "/type").starts_with(kTemplatePrefix)) return Error::New(notTemplate);
  // The tenant must be in the context before rendering, because the in-memory namespace is opened
  // for the context's tenant.
  Context ctx = types::WithTenant(ctx0, configure::GetTenant());
  TARQO_ASSIGN_OR_RETURN(std::optional<PolicyFiles> templ, render(ctx, record));
  // A type that only inherits ends the command successfully with no output, and its policies are
  // not fetched from the service.
  if (!templ) return {};
  TARQO_ASSIGN_OR_RETURN(PolicyFiles service, ServicePolicies(record));
  // Meant for patch: the files' bytes as they are, unless shown on a terminal.
  cmdutil::StdoutScope document(cmdutil::Written::Document);
  // The template is the left side: lines marked "-" are the template's and lines marked "+" are
  // the service's, so the output leads from the initial state to the current one.
  diff(*templ, service, "template:", label, std::cout);
  return {};
}

// The request is made while the arguments are being built; an error in it travels inside the
// Result and is returned by runDiff.
Error runSystemDiff(const Context& ctx, const std::string& id) {
  return runDiff(ctx, api::GlobalClient().GetSystem(id, false), "not a template-based system", renderSystemDefaults,
                 "system:");
}

// Differs from the system command only in the request, the messages and the renderer it hands to
// runDiff.
Error runStackDiff(const Context& ctx, const std::string& id) {
  return runDiff(ctx, api::GlobalClient().GetStack(id), "not a template-based stack", renderStackDefaults, "stack:");
}

// The local package is imported first because its manifest and version decide which package to
// download.
Error runTypelibDiff(const Context& ctx0, const std::string& path) {
  Context ctx = types::WithTenant(ctx0, configure::GetTenant());
  std::shared_ptr<templates::FileScanner> scanner = templates::NewFileScanner(path);
  TARQO_ASSIGN_OR_RETURN(templates::SystemType local,
                         importPackage(ctx, commitlog::mocks::NewMockRegistry(), *scanner));
  // A local package named "mytype" at version 1.2 asks for "template.mytype:1.2". The comparison
  // is thus with the same version on the service, and if that download fails the command ends with
  // its error.
  const std::string remoteName =
      Sprintf("%s%s:%d.%d", kTemplatePrefix, local.Manifest.Name, local.Version.Major, local.Version.Minor);
  // The second registry is separate from the first because both packages carry the same type name
  // and version; in a shared one they would meet under the same tenant.
  TARQO_ASSIGN_OR_RETURN(templates::SystemType remote,
                         importTemplatePackage(ctx, remoteName, commitlog::mocks::NewMockRegistry()));
  TARQO_ASSIGN_OR_RETURN(PolicyFiles localFiles, typelibModules(ctx, local));
  TARQO_ASSIGN_OR_RETURN(PolicyFiles remoteFiles, typelibModules(ctx, remote));
  // Stays in force until the function returns, so it covers the flush at the end of diff.
  cmdutil::StdoutScope document(cmdutil::Written::Document);
  // The service's version is the left side here, so "+" lines are what the local package adds.
  diff(remoteFiles, localFiles, "remote:", "local:", std::cout);
  return {};
}

// Shared frame of the three children, which differ only in their texts and in the function they
// run. That function is a plain pointer, so the closure has no state to keep alive.
std::unique_ptr<cmdline::Command> Subcommand(const char* use, const char* shortHelp, const char* example,
                                             const char* argError,
                                             Error (*run)(const Context&, const std::string&)) {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = use;
  c->Short = shortHelp;
  c->Example = cmd::lineFmt("  ", "", example);
  c->DisableFlagsInUseLine = true;
  // Guarantees the args[0] that the Run closure passes on.
  c->Args = OneArgument(argError);
  // The context is taken from the command when it runs, not when it is built.
  c->Run = [run](cmdline::Command& cmd, const cmdline::Args& args) { return run(cmd.Context(), args[0]); };
  return c;
}

}  // namespace

// The parent has no Run of its own; the work lies in the children, each tied here to its run
// function.
std::unique_ptr<cmdline::Command> Cmd() {
  auto c = std::make_unique<cmdline::Command>();
  c->Use = "diff";
  c->Short = "Show difference between current and initial state of resource";
  c->Hidden = true;
  c->AddCommand(Subcommand(
      "system ID",
      "show difference in policies between template-based system and its initial state as defined by the template",
      "> tarqo diff system a691b4a8bdce4dfeabed70de793e1f45", "system ID must be provided", runSystemDiff));
  c->AddCommand(Subcommand(
      "stack ID",
      "show difference in policies between template-based stack and its initial state as defined by the template",
      "> tarqo diff stack b7c72601a349462e89d2b5cab58a2616", "stack ID must be provided", runStackDiff));
  c->AddCommand(Subcommand("typelib PATH",
                           "compare local template package typelib policies to those declared for the same type on "
                           "Orrim",
                           "> tarqo diff typelib .", "path must be provided", runTypelibDiff));
  return c;
}

}  // namespace tarqo::diff
