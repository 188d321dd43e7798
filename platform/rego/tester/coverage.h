// Coverage of policies by evaluations (typically a test run): a tracer that
// notes which expressions were evaluated and which rules produced values,
// and the report over the modules' rule heads and body expressions.
//
//   rego::CoverageTracer cov;
//   runner.SetCoverageTracer(&cov);
//   ... run ...
//   std::string json = cov.Report(compiler->Modules()).JSON();
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "rego/value/ast.h"
#include "rego/evaluation/eval.h"

namespace rego {

struct CoveragePosition {
  int row = 0;
  int col = 0;
};

// From the first character to just after the last one.
struct CoverageRange {
  CoveragePosition start;
  CoveragePosition end;
};

struct FileCoverage {
  std::vector<CoverageRange> covered;
  std::vector<CoverageRange> notCovered;
  int coveredLines = 0;
  int notCoveredLines = 0;
  // Percent of the lines with something to cover.
  double coverage = 0;
};

struct CoverageReport {
  std::map<std::string, FileCoverage> files;
  int coveredLines = 0;
  int notCoveredLines = 0;
  double coverage = 0;

  // {"files": {file: {"covered": [...], "not_covered": [...],
  // "covered_lines": n, "not_covered_lines": n, "coverage": p}}, ...}
  // indented by two; empty members left out.
  std::string JSON() const;
};

class CoverageTracer : public Tracer {
 public:
  void Trace(const TraceEvent& e) override;
  // Covered: the rule heads of rules that produced a value and the
  // expressions that were evaluated. Every other head and body expression
  // of the modules is not covered.
  CoverageReport Report(const std::map<std::string, Module>& modules) const;

 private:
  // (file, byte offset, length) of what was reached.
  using Key = std::tuple<std::string, int, int>;
  mutable std::mutex mu_;
  std::set<Key> exprs_;
  std::set<Key> heads_;
};

}  // namespace rego
