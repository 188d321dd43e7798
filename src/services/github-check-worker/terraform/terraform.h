// The check translator of Terraform systems ("template.terraform:2.0"): a
// Terraform source file (.tf, .tfvars, .hcl, .tf.json) is presented as a
// minimal plan of the resources it declares, any other JSON document as it
// is, and the result's outcome gives the failures, warnings and notices of
// the system ("enforce", "monitor") and of its stacks ("enforced",
// "monitored").
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "json/record.h"
#include "services/github-check-worker/worker/translator.h"

namespace tarqo::terraform {

// The system's decisions, under "enforce" and "monitor".
struct decisions {
  std::vector<worker::EnforcedDecision> Enforced;
  std::vector<worker::MonitoredDecision> Monitored;
};
TARQO_JSON_FIELDS(decisions, {"enforce", &T::Enforced}, {"monitor", &T::Monitored});

struct outcome {
  bool Allow = false;
  std::map<std::string, std::vector<std::string>> Reason;
  decisions Decisions;
  std::map<std::string, worker::Decisions> Stacks;
};
TARQO_JSON_FIELDS(outcome,
                  {"allow", &T::Allow},
                  {"reason", &T::Reason},
                  {"decisions", &T::Decisions},
                  {"stacks", &T::Stacks});

struct tfOutput final : worker::PolicyOutput {
  bool Allowed = false;
  outcome Outcome;
  worker::Findings Extract(bool mutating) const override;
};
TARQO_JSON_FIELDS(tfOutput, {"allowed", &T::Allowed}, {"outcome", &T::Outcome});

class tfTranslator final : public worker::InputOutputTranslator {
 public:
  Result<std::vector<rego::Value>> Input(const std::string& path, const worker::Document& doc,
                                         const apis::systems::v1::SystemConfig& system) const override;
  Result<std::unique_ptr<worker::PolicyOutput>> Output(const rego::Value& result,
                                                       const apis::systems::v1::SystemConfig& system) const override;
};

// The plan {"format_version": "1.1", "terraform_version": "1.3.8",
// "resource_changes": [...]} of the resource blocks of a decoded source
// file, one change per named block (its first body). A value without
// resource blocks, or with blocks not shaped as the converter writes
// them, is given back unchanged.
rego::Value generatePlanFromHCL(const rego::Value& v);

// Registers the translator as "template.terraform:2.0".
void Register();

}  // namespace tarqo::terraform
