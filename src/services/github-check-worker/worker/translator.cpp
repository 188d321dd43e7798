/*
 * Keeps the process-wide table of translators by system type and supplies the steps around them
 * that do not depend on the type. File content is cut into documents that remember their lines,
 * decisions are sorted into failures, warnings and notices, and a system type and kind of run
 * select the rule to evaluate. The table has one lock: registration takes it exclusively, lookups
 * share it.
 */
#include "services/github-check-worker/worker/translator.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "utils/sprintf.h"

namespace tarqo::worker {

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<const InputOutputTranslator>, std::less<>> translators;
};

// Built on first use and never freed, so static initialisers elsewhere can register and nothing is
// destroyed under a late lookup.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

bool isSeparator(std::string_view line) { return line == "---" || line == "--- "; }

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

void RegisterTranslator(std::string systemType, std::shared_ptr<const InputOutputTranslator> t) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  r.translators[std::move(systemType)] = std::move(t);
}

Result<std::shared_ptr<const InputOutputTranslator>> GetTranslator(std::string_view systemType) {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  auto it = r.translators.find(systemType);
  if (it != r.translators.end()) return it->second;
  std::vector<std::string> names;
  for (const auto& [name, t] : r.translators) names.push_back(name);
  return Errorf("system of type: %q is not supported. currently supported types: %v", systemType, names);
}

std::vector<Document> allDocuments(const std::string& path, std::string_view content) {
  std::vector<Document> docs;
  std::string gathered;
  int start = 0;
  int i = 0;
  size_t pos = 0;
  for (;; i++) {
    size_t nl = content.find('\n', pos);
    std::string_view piece = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (isSeparator(piece)) {
      // The test is on the untrimmed text: two separators in a row give nothing between them,
      // while a blank line between them gives a document with empty content.
      if (!gathered.empty()) docs.push_back({path, start, i, std::string(trimSpace(gathered))});
      gathered.clear();
      start = i + 1;
    } else {
      gathered.append(piece);
      gathered.push_back('\n');
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // i is the index of the last piece.
  docs.push_back({path, start, i, std::string(trimSpace(gathered))});
  return docs;
}

void AddFindings(const std::vector<EnforcedDecision>& enforced, const std::vector<MonitoredDecision>& monitored,
                 bool mutating, Findings* f) {
  for (const EnforcedDecision& e : enforced) {
    if (!e.Allowed) f->Failures.push_back(e.Message);
    else if (mutating) f->Notices.push_back(e.Message);
  }
  for (const MonitoredDecision& m : monitored) f->Warnings.push_back(m.Message);
}

const SystemRuleRefAndPolicyPath& EntryPoint(std::string_view systemType, bool mutating) {
  static const auto* validating = new SystemRuleRefAndPolicyPath{
      R"(policy["com.tarqo.kubernetes.validating"].main.main)", "policy/com.tarqo.kubernetes.validating/main/main"};
  static const auto* mutatingV2 = new SystemRuleRefAndPolicyPath{
      R"(policy["com.tarqo.kubernetes.mutating"].main.main)", "policy/com.tarqo.kubernetes.mutating/main/main"};
  static const auto* fallback = new SystemRuleRefAndPolicyPath{"main.main", "main/main"};
  // Other types use one rule, "main.main", for both kinds of run.
  if (systemType == "kubernetes:v2") return mutating ? *mutatingV2 : *validating;
  return *fallback;
}

}  // namespace tarqo::worker
