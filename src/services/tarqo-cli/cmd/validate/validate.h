// The `validate` command group: draft policies, data and patches checked by
// the service (compliance, unit tests, decision replay), and the older forms
// of those commands. The operations behind the commands are callable from
// other command groups with their own parameter records.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmdline/command.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace tarqo::validate {

// The group with its commands (compliance, tests, check-local, logreplay
// and the deprecated monitor, unit-test and log-replay).
std::unique_ptr<cmdline::Command> Cmd();

// Options of a compliance validation.
struct ComplianceParams {
  bool IsStack = false;
  bool All = false;    // all violations instead of the difference the drafts make
  bool Count = false;  // counts only
  std::string PolicyType;  // empty: every policy type
  // Draft policy path to the file holding its Rego text ("-": standard input).
  std::map<std::string, std::string> Drafts;
  // Violation columns: a JSON path into one violation, or TITLE=path.
  std::vector<std::string> Columns;
  bool NoUnchanged = false;
  bool NoResolved = false;
  bool NoNew = false;
  int MaxRows = 0;  // rows printed per category; 0 or less: all
};

// Options of a unit-test run; fields as in ComplianceParams.
struct TestsParams {
  bool IsStack = false;
  bool All = false;
  bool Count = false;
  std::string PolicyType;
  std::map<std::string, std::string> Drafts;
  bool NoUnchanged = false;
  bool NoResolved = false;
  bool NoNew = false;
  int MaxRows = 0;
};

// Options of a decision-log replay.
struct LogreplayParams {
  tarqo::Duration Duration;  // 0: the service chooses
  int64_t MaxSamples = -1;  // sent as it is; -1 lets the service choose
  std::map<std::string, std::string> Policies;  // policy path to Rego file
  std::map<std::string, std::string> Data;      // data path to JSON file
  std::vector<int> MaxRevisions;  // the scopes, combined by position
  std::vector<std::string> MaxAges;
  std::vector<std::string> MinAges;
  std::vector<std::string> ScopePaths;
  std::vector<std::string> Patches;          // files of JSON Patch documents for the data
  std::vector<std::string> DecisionPatches;  // files of JSON Patch documents for each decision
  std::vector<std::string> SkipBatches;
  bool CompareFullResults = false;
  bool NonDeterministicPolicies = false;
  std::string System;  // prefixes every policy, data and scope path; at most one of the two
  std::string Stack;
  std::vector<std::string> Columns;  // extra sample columns: path or TITLE=path
  bool Summary = true;
  bool Samples = false;
};

// Compliance of a system or stack with the drafts: printed as "json",
// "yaml" or (any other output) tables; remaining violations (new, unchanged
// or all, never resolved) give "%d violations" after printing.
Error RunValidateMonitor(std::string_view output, std::string_view id, const ComplianceParams& params);

// The unit tests of a system or stack with the drafts, printed likewise;
// failures and errors give "failed: %d failures, %d errors" after printing.
Error RunValidateTests(std::string_view output, std::string_view id, const TestsParams& params);

// A replay of past decisions against the drafts: the result as "json" or
// "yaml", or the summary and sample tables for "table". Changed decisions
// are no error.
Error RunLogReplay(std::string_view output, const LogreplayParams& params);

// The bytes of a file, or of standard input for the name "-" (a terminal
// there fails with "failed to read from stdin").
Result<std::string> loadFile(const std::string& name);

}  // namespace tarqo::validate
