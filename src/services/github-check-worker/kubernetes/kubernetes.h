// The check translator of Kubernetes systems ("kubernetes" and
// "kubernetes:v2"): a document is presented to the policies as an admission
// review of a resource being created, and the result's outcome gives the
// failures, warnings and notices of the system and of its stacks.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "json/record.h"
#include "services/github-check-worker/worker/translator.h"

namespace tarqo::kubernetes {

struct outcome {
  bool Allowed = false;
  std::string Package;
  std::string Message;
  worker::Decisions System;
  std::map<std::string, worker::Decisions> Stacks;
};
TARQO_JSON_FIELDS(outcome,
                  {"allowed", &T::Allowed},
                  {"package", &T::Package},
                  {"message", &T::Message},
                  {"system", &T::System},
                  {"stacks", &T::Stacks});

struct k8sOutput final : worker::PolicyOutput {
  outcome Outcome;
  worker::Findings Extract(bool mutating) const override;
};
TARQO_JSON_FIELDS(k8sOutput, {"outcome", &T::Outcome});

class k8sTranslator final : public worker::InputOutputTranslator {
 public:
  Result<std::vector<rego::Value>> Input(const std::string& path, const worker::Document& doc,
                                         const apis::systems::v1::SystemConfig& system) const override;
  Result<std::unique_ptr<worker::PolicyOutput>> Output(const rego::Value& result,
                                                       const apis::systems::v1::SystemConfig& system) const override;
};

// Registers the translator as "kubernetes" and "kubernetes:v2".
void Register();

}  // namespace tarqo::kubernetes
