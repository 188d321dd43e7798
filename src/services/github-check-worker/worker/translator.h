// What adapts the check runner to one kind of system: a translator turns a
// document of a checked file into the policy input that the system's entry
// point expects and decodes the entry point's result into failures,
// warnings and notices. Translators are registered by system type at
// start-up and only looked up afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apis/systems/v1/systems.h"
#include "json/record.h"
#include "rego/value/value.h"
#include "utils/ferrors/result.h"

namespace tarqo::worker {

// One YAML document of a checked file: lines counted from 0, the end line
// being the separator's line (or the last line of the file).
struct Document {
  std::string Path;
  int StartLine = 0;
  int EndLine = 0;
  std::string Content;
};

// The messages of one evaluation result.
struct Findings {
  std::vector<std::string> Failures;
  std::vector<std::string> Warnings;
  std::vector<std::string> Notices;
};

// The decisions that translators' results list, as policies write them.
struct EnforcedDecision {
  bool Allowed = false;
  std::string Message;
};
TARQO_JSON_FIELDS(EnforcedDecision, {"allowed", &T::Allowed}, {"message", &T::Message});

struct MonitoredDecision {
  std::string Message;
};
TARQO_JSON_FIELDS(MonitoredDecision, {"message", &T::Message});

// Enforced and monitored decisions under the keys "enforced" and "monitored".
struct Decisions {
  std::vector<EnforcedDecision> Enforced;
  std::vector<MonitoredDecision> Monitored;
};
TARQO_JSON_FIELDS(Decisions, {"enforced", &T::Enforced}, {"monitored", &T::Monitored});

// Adds decisions to the findings in order: an enforced decision that
// denies is a failure, one that allows a notice of a mutating run (nothing
// otherwise); a monitored one is a warning.
void AddFindings(const std::vector<EnforcedDecision>& enforced, const std::vector<MonitoredDecision>& monitored,
                 bool mutating, Findings* f);

class PolicyOutput {
 public:
  virtual ~PolicyOutput() = default;
  // mutating: whether the mutating entry point was evaluated.
  virtual Findings Extract(bool mutating) const = 0;
};

class InputOutputTranslator {
 public:
  virtual ~InputOutputTranslator() = default;
  // The policy inputs of a document: one for each document that the
  // translator's reader finds in its content (a piece the separator lines
  // did not split may still hold several), never fewer than one. Each is
  // evaluated on its own and reported at the document's lines.
  virtual Result<std::vector<rego::Value>> Input(const std::string& path, const Document& doc,
                                                 const apis::systems::v1::SystemConfig& system) const = 0;
  virtual Result<std::unique_ptr<PolicyOutput>> Output(const rego::Value& result,
                                                       const apis::systems::v1::SystemConfig& system) const = 0;
};

// Stores the translator under the system type, replacing an earlier one.
void RegisterTranslator(std::string systemType, std::shared_ptr<const InputOutputTranslator> t);
// The translator of a system type, or "system of type: %q is not supported.
// currently supported types: %v".
Result<std::shared_ptr<const InputOutputTranslator>> GetTranslator(std::string_view systemType);

// The documents of a file: the content split at lines that are "---" or
// "---" and one blank. Every file gives at least one document (the last one
// possibly empty); empty documents before a separator are left out.
std::vector<Document> allDocuments(const std::string& path, std::string_view content);

// The rule an entry point names (without "data.") and the same rule as a
// slash-separated path, which decisions carry.
struct SystemRuleRefAndPolicyPath {
  std::string RuleRef;
  std::string PolicyPath;
};
// The entry point of a system type for a validating or mutating run.
const SystemRuleRefAndPolicyPath& EntryPoint(std::string_view systemType, bool mutating);

}  // namespace tarqo::worker
