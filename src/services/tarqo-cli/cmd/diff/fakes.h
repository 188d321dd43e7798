// The stand-ins handed to the type machinery when a type renders in memory:
// type information that only names the type, and base factories whose
// plugins have no policies of their own, so that a prototype contributes
// nothing and only the type's own policies appear.
#pragma once

#include <memory>
#include <string>

#include "services/stacks/stack-types/stack_types.h"
#include "services/systems/configurator/templates/system_type.h"
#include "services/systems/system-types/plugin.h"

namespace tarqo::diff {

class fakeTypeInfoProvider final : public templates::SystemTypeInfoProvider {
 public:
  // A record whose only member is the type name asked for.
  Result<apis::systemtypes::v1::SystemTypeInfo> GetSystemType(const Context& ctx, const std::string& name) override;
};

class fakeSystemPluginFactory final : public systemtypes::SystemTypeFactory {
 public:
  Result<std::shared_ptr<systemtypes::SystemTypePlugin>> Create(const Context& ctx, const std::string& typeName,
                                                                const std::string& systemId,
                                                                const json::Object& params, bool base) override;
};

class fakeStackPluginFactory final : public stacktypes::StackTypeFactory {
 public:
  Result<std::shared_ptr<stacktypes::StackTypePlugin>> Create(const Context& ctx, const std::string& typeName,
                                                              const std::string& stackId, const json::Object& params,
                                                              bool base) override;
};

}  // namespace tarqo::diff
