// The tracer of the extended compliance runner and the records it fills:
// one violation per distinct failure of a traced rule, and the failure count
// per library rule.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "json/value.h"
#include "rego/evaluation/eval.h"
#include "rego/value/location.h"
#include "storage/namespace2/fs/path.h"
#include "storage/namespace2/fs/pathmap/pathmap.h"

namespace tarqo::validation {

using PathSet = pathmap::PathMap<bool>;

// Whether the set holds the path's directory (a module file's policy folder).
bool isAtPath(const fs::Path& path, const PathSet& set);

struct violationDetails {
  json::Json resource;  // absent when the evaluation had no input
  std::string message;
  rego::Location location;
  std::string system;
  std::string rule;
  std::vector<rego::Location> duplicates;

  // "resource", "message", "location" (the smallest of the locations when
  // there are duplicates), then "rule", "system" and "duplicates" when set.
  json::Object ToJson() const;
};

struct failedRule {
  int64_t Total = 0;
  json::Object ToJson() const;
};

struct traceMeta {
  std::map<std::string, failedRule> FailedRules;
  // {"failed_rules": {rule: {"total": n}}}
  json::Object ToJson() const;
};

// A failure's identity: violations with the same message, system and
// resource (the document model's equality) fold into one.
struct dedupKey {
  std::string message;
  std::string system;
  json::Json resource;
};
struct dedupLess {
  bool operator()(const dedupKey& a, const dedupKey& b) const;
};

// The rules policies whose "monitor" and "enforce" rules are traced and the
// library namespaces whose rules name a failure.
struct TracedPaths {
  PathSet rulesPaths;
  PathSet libraryPaths;
};

// Follows one evaluation of a monitor policy. One evaluation delivers its
// events one at a time: no lock.
class regoTracer : public rego::Tracer {
 public:
  regoTracer(std::shared_ptr<const TracedPaths> ec, fs::Path monitorPath)
      : ec(std::move(ec)), monitorPath(std::move(monitorPath)) {}

  void Trace(const rego::TraceEvent& e) override;

  std::shared_ptr<const TracedPaths> ec;
  std::vector<violationDetails> violations;
  traceMeta meta;
  uint64_t enteredRule = 0;  // query of the traced rule's body; 0: none
  uint64_t enteredRuleParent = 0;
  std::string currentSystem;
  std::string currentRule;
  fs::Path monitorPath;
  std::map<dedupKey, size_t, dedupLess> dedupIndex;  // to the position in violations

 private:
  void enter(const rego::TraceEvent& e);
  void index(const rego::TraceEvent& e);
  void exit(const rego::TraceEvent& e);
};

}  // namespace tarqo::validation
