// Compliance runners: monitor policies of a system or stack evaluated over
// the tenant's policy store (with draft texts laid over the stored ones),
// and the extended runner, which traces the engine to report one violation
// per distinct failure of the system's rules, attributed to the library rule
// and the system that produced it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "eval/evaluator.h"
#include "json/value.h"
#include "services/systems/system-types/plugin.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"

namespace tarqo::stacktypes {
class StackTypePlugin;
}  // namespace tarqo::stacktypes

namespace tarqo::validation {

// Changes an evaluator before it runs; an empty entry of a list is skipped.
using EvalOption = std::function<eval::Evaluator(const eval::Evaluator&)>;

// Evaluates path/monitoring_failure_with_meta (an object: "results" and
// "meta"), or else path/monitoring_failure (the violations), with the drafts
// (module name to Rego text) laid over the stored modules. Draft, evaluation
// and shape failures are 400 errors; evaluator creation errors are returned
// unchanged. Metadata is absent unless there were violations and an object
// "meta".
Result<systemtypes::Compliance::RunResult> RunMonitorPolicy(const Context& ctx, const std::shared_ptr<ns::Namespace>& ns,
                                                            const std::string& path,
                                                            const std::map<std::string, std::string>& drafts,
                                                            const std::vector<EvalOption>& options);

// The ids, sorted, of the policies of a monitor kind: with an empty policy
// type "monitor" and every "<...>/monitor", else exactly "<policyType>/monitor".
std::vector<std::string> SelectMonitors(const std::vector<apis::systems::v1::PolicyConfig>& policies,
                                        const std::string& policyType);

// Appends the ids of the rules policies ("rules" or "<...>/rules") whose
// rules an extended run traces.
void AppendRulePaths(const std::vector<apis::systems::v1::PolicyConfig>& policies, std::vector<std::string>& out);

// The namespaces of a type's libraries whose key occurs in one of the rule
// paths: the library rules that name a traced failure.
std::vector<std::string> LibraryPaths(
    const std::map<std::string, std::vector<apis::systemtypes::v1::LibraryReference>>& libraries,
    const std::vector<std::string>& rulePaths);

// The runner of a system's monitor policies, named by its plugin's default
// policies. Immutable: it may serve several runs at once.
class defaultCompliance : public systemtypes::Compliance {
 public:
  defaultCompliance(std::shared_ptr<systemtypes::SystemTypePlugin> plugin, std::string policyType,
                    std::vector<EvalOption> evalOptions)
      : plugin(std::move(plugin)), policyType(std::move(policyType)), evalOptions(std::move(evalOptions)) {}

  int CompareViolations(const json::Json& a, const json::Json& b) override;
  Result<std::vector<std::string>> Monitors(const Context& ctx) override;
  Result<RunResult> Run(const Context& ctx, const std::shared_ptr<ns::Namespace>& ns, const std::string& path,
                        const std::map<std::string, std::string>& drafts) override;

  const std::shared_ptr<systemtypes::SystemTypePlugin> plugin;
  const std::string policyType;
  const std::vector<EvalOption> evalOptions;
};

// The runner of a stack's monitor policies; runs without evaluator options.
class stackDefaultCompliance : public systemtypes::Compliance {
 public:
  stackDefaultCompliance(std::shared_ptr<stacktypes::StackTypePlugin> plugin, std::string id, std::string policyType)
      : plugin(std::move(plugin)), id(std::move(id)), policyType(std::move(policyType)) {}

  int CompareViolations(const json::Json& a, const json::Json& b) override;
  Result<std::vector<std::string>> Monitors(const Context& ctx) override;
  Result<RunResult> Run(const Context& ctx, const std::shared_ptr<ns::Namespace>& ns, const std::string& path,
                        const std::map<std::string, std::string>& drafts) override;

  const std::shared_ptr<stacktypes::StackTypePlugin> plugin;
  const std::string id;
  const std::string policyType;
};

// The extended runner over another runner (which answers Monitors and
// CompareViolations): the rules of the policies at rulePaths are traced and
// the library namespaces at libraryPaths name the rule behind a failure.
// Run gives one violation object per distinct failure and the monitor's
// metadata with "trace" (the failure count per library rule).
std::shared_ptr<systemtypes::Compliance> NewExtendedCompliance(std::shared_ptr<systemtypes::Compliance> inner,
                                                               const std::vector<std::string>& rulePaths,
                                                               const std::vector<std::string>& libraryPaths,
                                                               std::vector<EvalOption> evalOptions);

}  // namespace tarqo::validation
