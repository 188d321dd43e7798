/*
 * Makes the plugin of a stack type that is defined by a template, for one stack. Create parses the
 * type name, answers from the cache if it can, and otherwise loads the type, checks that stacks
 * may use it, creates the plugin of its prototype and fills in the instance parameters. The cache
 * and the type getter are shared between calls and guarded by one lock, which is held only for
 * short steps.
 */
#include "http/errors.h"
#include "services/stacks/stack-types/template/template.h"

namespace tarqo::stacktemplate {

namespace {

Error invalidTypeName(const std::string& typeName) {
  return http::InvalidParamErrorf("invalid type name template.%s", typeName);
}

}  // namespace

std::shared_ptr<factory> NewFactory(std::shared_ptr<fs::NamespaceProvider> ns2Provider, ReaderMaker newReader) {
  return std::make_shared<factory>(std::move(ns2Provider), std::move(newReader));
}

Result<std::shared_ptr<stacktypes::StackTypePlugin>> factory::Create(
    const Context& ctx, const std::string& typeName, const std::string& stackId, const json::Object& given, bool base,
    const std::shared_ptr<stacktypes::StackTypeFactory>& types) {
  auto parsed = templates::ParseTypeName(typeName);
  if (!parsed) return invalidTypeName(typeName);
  const std::string& name = parsed->name;
  const semver::Version& version = parsed->version;

  const std::string key = stackId + "/" + typeName;
  {
    // The guard ends with this block because getType takes the same lock.
    std::lock_guard guard(lock);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }

  auto found = getType(ctx, name, version);
  if (!found.ok()) {
    // The type name comes from the caller, so an unknown type is reported as an invalid parameter;
    // other failures pass through unchanged.
    if (http::CheckErrorForStatus(found.error(), 404)) {
      return http::InvalidParamErrorf("template type name template.%s is not found (original error: %s)", typeName,
                                      found.error().Message());
    }
    return found.error();
  }
  templates::SystemType& type = *found;
  // A type made as the base of another skips these checks, so an abstract type can serve as a
  // prototype.
  if (!base) {
    if (!type.Manifest.Stacks.Enabled) {
      return http::InvalidParamErrorf("template type template.%s cannot be used with stack", typeName);
    }
    if (type.Manifest.Abstract) return http::InvalidParamErrorf("cannot create abstract stack type template.%s", typeName);
  }

  std::shared_ptr<stacktypes::StackTypePlugin> basePlugin;
  if (!type.Manifest.Prototype.empty() && types) {
    auto made = types->Create(type.ThisContext(ctx), type.Manifest.Prototype, stackId, given, true);
    // A prototype answered with 404 leaves the plugin without a base; any other error ends the
    // creation.
    if (made.ok()) {
      basePlugin = *made;
    } else if (!http::CheckErrorForStatus(made.error(), 404)) {
      return made.error();
    }
  }

  TARQO_ASSIGN_OR_RETURN(templates::TemplateParameters params,
                         type.TemplateParameters(ctx).WithInstanceParameters(ctx, type.Manifest.Parameters.Stack,
                                                                             stackId, given));
  // The type is moved only now, because the prototype and parameter steps above still read it.
  auto made = std::make_shared<plugin>(std::move(type), std::move(params), std::move(basePlugin), stackId);
  // The lock was free while the plugin was built, so a second caller may have built one for the
  // same key; the later one replaces the entry.
  std::lock_guard guard(lock);
  cache[key] = made;
  return std::shared_ptr<stacktypes::StackTypePlugin>(made);
}

Result<templates::SystemType> factory::getType(const Context& ctx, const std::string& name,
                                               const semver::Version& version) {
  TARQO_ASSIGN_OR_RETURN(std::shared_ptr<templates::SystemTypesReader> reader, createController(ctx, ns2Provider));
  std::shared_ptr<templates::SystemTypeGetter> getter;
  {
    std::lock_guard guard(lock);
    if (!typeGetter) {
      // A failure returns before a getter is kept, so the next call tries again.
      TARQO_ASSIGN_OR_RETURN(typeGetter, reader->Getter(ctx));
    }
    // The copy keeps the getter alive and lets Get run without the lock.
    getter = typeGetter;
  }
  return getter->Get(ctx, name, version);
}

Result<std::shared_ptr<templates::SystemTypesReader>> factory::createController(
    const Context& ctx, const std::shared_ptr<fs::NamespaceProvider>& p) {
  TARQO_ASSIGN_OR_RETURN(std::shared_ptr<fs::NamespaceReadWriter> ns, p->Open(ctx));
  return newReader(std::move(ns));
}

}  // namespace tarqo::stacktemplate
