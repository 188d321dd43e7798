// The template type provider and the plugin factory.
#include "http/errors.h"
#include "security/security.h"
#include "services/systems/configurator/templates/reader.h"
#include "services/systems/configurator/tokens/tokens.h"
#include "services/systems/system-types/template/system_template.h"
#include "utils/sprintf.h"

namespace tarqo::systemtemplate {

namespace {

Error notFound(const std::string& typeName) {
  return http::NotFoundErrorf("system type template.%s is not found", typeName);
}

}  // namespace

// Opens the namespace at its head revision on each call, so every request through the provider
// gets a reader of its own.
Result<std::shared_ptr<templates::SystemTypesReader>> templatePluginProvider::createController(
    const Context& ctx, const std::shared_ptr<fs::NamespaceReadonlyProvider>& provider) const {
  TARQO_ASSIGN_OR_RETURN(std::shared_ptr<fs::NamespaceReader> ns, provider->OpenReadonly(ctx, fs::HeadRevision()));
  return templates::NewSystemTypesReader(std::move(ns));
}

// Never fails itself: a lacking token provider or tenant becomes a function that returns the error
// when called. Rendering that asks for no token can therefore go on without either.
systemtypes::TokenFactory templatePluginProvider::typeTokenFactory(const Context& ctx) const {
  if (!tokenProvider) {
    return [](const std::string&) -> Result<std::string> { return Error::New("no token provider"); };
  }
  auto tenant = security::tenantImpl(ctx, "");
  if (!tenant.ok()) {
    return [err = tenant.error()](const std::string&) -> Result<std::string> { return err; };
  }
  // Everything is captured by value, because the function may be called after this method has
  // returned and must not refer to the provider object.
  return [ctx, tokens = tokenProvider, tenant = *tenant, user = serviceUser](const std::string& typeName) {
    return tokens::GetOrMakeToken(ctx, *tokens, tenant, templates::SystemTypeToken(typeName, user));
  };
}

// A type must pass every condition of the filter, and an empty asset list excludes nothing. An
// error on one type fails the whole listing rather than leaving that type out.
Result<std::vector<v1::SystemTypeInfo>> templatePluginProvider::List(const Context& ctx,
                                                                   const systemtypes::ListFilter& filter) const {
  TARQO_ASSIGN_OR_RETURN(auto reader, createController(ctx, ns2Provider));
  TARQO_ASSIGN_OR_RETURN(std::vector<templates::SystemType> types, reader->List(ctx, filter.Visibility > 0));
  std::vector<v1::SystemTypeInfo> out;
  for (const auto& t : types) {
    // Tested first because it reads the manifest alone, while the asset checks below go through
    // the reader and can fail.
    if (filter.MustSupportStacks && !t.Manifest.Stacks.Enabled) continue;
    bool hasAll = true;
    for (const auto& asset : filter.Assets) {
      TARQO_ASSIGN_OR_RETURN(bool exists, t.AssetExists(ctx, asset, true));
      if (!exists) {
        hasAll = false;
        break;
      }
    }
    if (!hasAll) continue;
    TARQO_ASSIGN_OR_RETURN(v1::SystemTypeInfo header, t.Header(ctx, ingressURL));
    out.push_back(std::move(header));
  }
  return out;
}

// A name that cannot be parsed is reported as not found, just like a type that does not exist, so
// Get and Asset answer both cases alike.
Result<templates::SystemType> templatePluginProvider::readType(const Context& ctx, const std::string& typeName) const {
  auto parsed = ParseTypeName(typeName);
  if (!parsed) return notFound(typeName);
  TARQO_ASSIGN_OR_RETURN(auto reader, createController(ctx, ns2Provider));
  return reader->Get(ctx, parsed->name, parsed->version);
}

Result<v1::SystemTypeInfo> templatePluginProvider::Get(const Context& ctx, const std::string& typeName) const {
  TARQO_ASSIGN_OR_RETURN(templates::SystemType t, readType(ctx, typeName));
  return t.Header(ctx, ingressURL);
}

// Renders for the type itself, without a system id or instance parameters; Create is where those
// are added.
Result<systemtypes::SystemTypePlugin::AssetResult> templatePluginProvider::Asset(const Context& ctx,
                                                                                 const std::string& typeName,
                                                                                 const std::string& asset) const {
  TARQO_ASSIGN_OR_RETURN(templates::SystemType t, readType(ctx, typeName));
  templates::TemplateParameters p = t.TemplateParameters(ctx, typeTokenFactory(ctx)).WithIngressFactory(ingressURL);
  return t.Asset(ctx, asset, p);
}

Result<templatePluginProvider::ExportResult> templatePluginProvider::Export(const Context& ctx,
                                                                           const std::string& typeName) const {
  auto parsed = ParseTypeName(typeName);
  if (!parsed) return notFound(typeName);
  TARQO_ASSIGN_OR_RETURN(auto reader, createController(ctx, ns2Provider));
  TARQO_ASSIGN_OR_RETURN(std::string bytes, reader->Export(ctx, parsed->name, parsed->version));
  return ExportResult{json::NewBlob(std::move(bytes)), "application/gzip"};
}

// Opens the namespace once for the factory, unlike the other methods here, which open it per
// request.
Result<std::shared_ptr<systemtypes::SystemTypePluginFactory>> templatePluginProvider::Factory(const Context& ctx) const {
  TARQO_ASSIGN_OR_RETURN(std::shared_ptr<fs::NamespaceReader> ns, ns2Provider->OpenReadonly(ctx, fs::HeadRevision()));
  // The factory gets a copy of the provider inside its token function, so it does not depend on
  // how long this object lives.
  templatePluginProvider copy = *this;
  return std::shared_ptr<systemtypes::SystemTypePluginFactory>(std::make_shared<factory>(
      std::move(ns), [copy](const Context& c) { return copy.typeTokenFactory(c); }));
}

// The getter is built on first need and then shared by later calls. The lock covers building it
// and copying the pointer; the read itself runs outside, so a slow read does not hold up other
// callers.
Result<templates::SystemType> factory::getType(const Context& ctx, const std::string& name,
                                               const semver::Version& version) {
  std::shared_ptr<templates::SystemTypeGetter> getter;
  {
    std::lock_guard guard(lock);
    if (!typeGetter) {
      TARQO_ASSIGN_OR_RETURN(typeGetter, templates::NewSystemTypesReader(ns2)->Getter(ctx));
    }
    getter = typeGetter;
  }
  return getter->Get(ctx, name, version);
}

// Finds the type in the cache or loads it, creates the plugin of its prototype if it has one, and
// joins both with the instance parameters. The base flag is true when the plugin is wanted as the
// prototype of another type.
Result<std::shared_ptr<systemtypes::SystemTypePlugin>> factory::Create(
    const Context& ctx, const std::string& typeName, const std::string& systemId, const json::Object& given, bool base,
    const std::shared_ptr<systemtypes::SystemTypeFactory>& types) {
  auto parsed = ParseTypeName(typeName);
  if (!parsed) return http::InvalidParamErrorf("invalid type name template.%s", typeName);

  // Filled with a copy under the lock, since the entry may be overwritten by another call. Loading
  // happens with the lock released, so two callers may load the same type at once; the later one
  // then stores its own copy.
  std::optional<templates::SystemType> type;
  {
    std::lock_guard guard(lock);
    if (auto it = cache.find(typeName); it != cache.end()) type = it->second;
  }
  if (!type) {
    auto loaded = getType(ctx, parsed->name, parsed->version);
    if (!loaded.ok()) {
      // To the caller the type name is an argument, so a type that is not there is reported as an
      // invalid parameter. Other errors pass through unchanged.
      if (http::CheckErrorForStatus(loaded.error(), 404)) {
        return http::InvalidParamErrorf("template type name template.%s is not found (original error: %s)", typeName,
                                        loaded.error().Message());
      }
      return loaded.error();
    }
    type = std::move(*loaded);
  }
  {
    std::lock_guard guard(lock);
    cache[typeName] = *type;
  }
  // An abstract type is accepted as a prototype only. The check follows the cache, which does not
  // record the flag, so it runs on every call.
  if (!base && type->Manifest.Abstract) {
    return http::InvalidParamErrorf("cannot create abstract system type template.%s", typeName);
  }

  std::shared_ptr<systemtypes::SystemTypePlugin> basePlugin;
  if (!type->Manifest.Prototype.empty()) {
    if (!types) return Errorf("no factory for the prototype %s", type->Manifest.Prototype);
    // The prototype is created through the general factory with the same system id and parameters,
    // so identities built from the system id match between base and derived type. Passing true
    // admits an abstract prototype, and a prototype with its own prototype repeats this step.
    TARQO_ASSIGN_OR_RETURN(basePlugin,
                           types->Create(type->ThisContext(ctx), type->Manifest.Prototype, systemId, given, true));
  }

  // Must be finished before the type is moved into the plugin below, as it reads the type and its
  // manifest.
  TARQO_ASSIGN_OR_RETURN(templates::TemplateParameters params,
                         type->TemplateParameters(ctx, typeTokenFactoryFn(ctx))
                             .WithInstanceParameters(ctx, type->Manifest.Parameters.System, systemId, given));
  return std::shared_ptr<systemtypes::SystemTypePlugin>(
      std::make_shared<plugin>(std::move(*type), std::move(params), std::move(basePlugin), systemId));
}

}  // namespace tarqo::systemtemplate
