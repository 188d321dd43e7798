// What type package templates render with: the values they see and the
// functions they may call, built up step by step for a type, a system or
// stack and its deployment; the typing of parameter values; the token scope
// table and the access tokens of a type.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apis/system-types/v1/system_types.h"
#include "apis/tokens/v1/tokens.h"
#include "http/url_factory.h"
#include "json/value.h"
#include "services/systems/configurator/templates/system_type.h"
#include "services/systems/system-types/records.h"
#include "template/template.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace tarqo::templates {

// A value record: every operation that changes it returns a new record.
// Copies share the values and function maps, which are never changed once
// a record is handed on; any number of tasks may render with one record.
class TemplateParameters {
 public:
  TemplateParameters() = default;

  // Values "ID", "This", "Params" (the typed values of the groups) and
  // "Values" (the manifest's values rendered with them); id set.
  Result<TemplateParameters> WithInstanceParameters(const Context& ctx, const std::vector<v1::ParameterGroup>& groups,
                                                    const std::string& id, const json::Object& given) const;
  // "Deployment": the typed values of the manifest's deployment groups; the
  // token factory installed.
  Result<TemplateParameters> WithDeploymentParameters(const json::Object& given,
                                                      systemtypes::TokenFactory tokenFactory) const;
  // The values with the extra ones over them.
  TemplateParameters WithExtraValues(const tmpl::Map& extra) const;
  // The functions with the given ones over them (the given map itself when
  // there were none).
  TemplateParameters WithTemplateFunctions(const tmpl::FuncMap& funcs) const;
  TemplateParameters WithIngressFactory(std::shared_ptr<http::URLFactory> urls) const;

  const std::shared_ptr<const SystemType>& systemType() const { return systemType_; }
  // The values map (a template map value).
  const tmpl::Value& values() const { return values_; }
  const std::string& id() const { return id_; }
  const systemtypes::TokenFactory& tokenFactory() const { return tokenFactory_; }
  const systemtypes::TokenFactory& typeTokenFactory() const { return typeTokenFactory_; }
  const std::shared_ptr<http::URLFactory>& ingressURL() const { return ingressURL_; }
  const std::shared_ptr<const tmpl::FuncMap>& funcs() const { return funcs_; }

 private:
  friend struct SystemType;
  std::shared_ptr<const SystemType> systemType_;
  tmpl::Value values_ = tmpl::Value::Map({});
  systemtypes::TokenFactory tokenFactory_;
  systemtypes::TokenFactory typeTokenFactory_;
  std::shared_ptr<http::URLFactory> ingressURL_;
  std::string id_;
  std::shared_ptr<const tmpl::FuncMap> funcs_;
};

// Every template rendered under the context this returns charges one budget
// of execution steps and output bytes (tmpl::Budget, as large as the
// engine's bounds of one template), so that an import or a render of a
// package is bounded as a whole, however many templates it has. A context
// that carries a budget already is returned as it is: nested renders share it.
Context WithTemplateBudget(const Context& ctx);

// Types and checks the given values against the groups' parameter
// declarations (in order) and writes them into out; the first failure is a
// 400 error ("parameter %s value must be supplied", "parameter %s cannot be
// cast to type %s", "parameter %s value is not valid: %s") or an error of
// the validation expression.
Error processParameters(const std::vector<v1::ParameterGroup>& groups, const json::Object& given, tmpl::Map& out);

// The agent versions of the build ("OPA", "OPAEnvoy", "VEXA", "Datasources",
// each empty unless the build sets it) and "OPADocs" ("v" and "OPA" without
// a trailing "-rootless").
std::map<std::string, std::string> AgentVersions();
// The same from given versions.
std::map<std::string, std::string> AgentVersionsOf(std::string opa, std::string opaEnvoy, std::string vexa,
                                                   std::string datasources);

// The token scope table: scope name to the request path pattern, "ID"
// standing for the system id.
const std::map<std::string, std::string>& TokenScopes();

// The token that lets agents read the assets of one type, stored under the
// service user.
apis::tokens::v1::Token SystemTypeToken(std::string_view typeName, std::string_view user);

// The clock of SystemTypeToken and of the "now" function (the system clock
// unless a test replaces it).
std::function<Time()>& Clock();

}  // namespace tarqo::templates
