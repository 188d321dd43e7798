/*
 * Merges and filters sets of policies and packages, fixes the JSON keys of the stored system and
 * migration records, and fills built-in template texts. Append and FilterOutEmptyPackages hand
 * their lists to the free functions over plain vectors and treat the transitions themselves; both
 * build a new value and leave their inputs as they were. FillVars stands apart, as it ends the
 * process when a text fails.
 */
#include "services/systems/system-types/records.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "json/record.h"

namespace tarqo::systemtypes {

using json::OmitEmpty;

// A package is taken or skipped whole; module lists are not merged. With p holding module a on the
// left and p holding b and c on the right, the result has p with a alone.
std::vector<Package> AppendPackages(const std::vector<Package>& a, const std::vector<Package>& b) {
  std::vector<Package> out = a;
  std::set<std::string> have;
  for (const auto& p : a) have.insert(p.Id());
  // Only the receiver's identities count: duplicates within b stay.
  for (const auto& p : b) {
    if (!have.contains(p.Id())) out.push_back(p);
  }
  return out;
}

std::vector<apis::systems::v1::PolicyConfig> AppendPolicies(const std::vector<apis::systems::v1::PolicyConfig>& a,
                                                            const std::vector<apis::systems::v1::PolicyConfig>& b) {
  std::vector<apis::systems::v1::PolicyConfig> out = a;
  // Filled from a and not extended while b is read, so two records q in b both arrive when a has
  // no q.
  std::set<std::string> have;
  for (const auto& p : a) have.insert(p.Id);
  for (const auto& p : b) {
    if (!have.contains(p.Id)) out.push_back(p);
  }
  return out;
}

// One empty package is enough to remove the policies of its Id, so all packages are read before
// the first policy is judged. A policy without a package stays. Each output is cleared before its
// input is read, so it must not be the same vector as that input.
void DropEmptyPackages(const std::vector<Package>& packages, const std::vector<apis::systems::v1::PolicyConfig>& policies,
                       std::vector<Package>* keptPackages, std::vector<apis::systems::v1::PolicyConfig>* keptPolicies) {
  std::set<std::string> empty;
  keptPackages->clear();
  for (const auto& p : packages) {
    if (p.Modules().empty()) {
      empty.insert(p.Id());
    } else {
      keptPackages->push_back(p);
    }
  }
  keptPolicies->clear();
  for (const auto& p : policies) {
    if (!empty.contains(p.Id)) keptPolicies->push_back(p);
  }
}

DefaultPolicies DefaultPolicies::Append(const DefaultPolicies& other) const {
  DefaultPolicies out;
  out.PolicyPackages = AppendPackages(PolicyPackages, other.PolicyPackages);
  out.Policies = AppendPolicies(Policies, other.Policies);
  // With neither side set the field stays absent; a side that is set, even to an empty map, makes
  // it present.
  if (PolicyTransitions || other.PolicyTransitions) {
    std::map<std::string, std::string> t;
    if (other.PolicyTransitions) t = *other.PolicyTransitions;
    if (PolicyTransitions) {
      // Written second so that the receiver overwrites: {a: b} joined with {a: c, d: e} gives {a:
      // b, d: e}.
      for (const auto& [k, v] : *PolicyTransitions) t[k] = v;
    }
    out.PolicyTransitions = std::move(t);
  }
  return out;
}

DefaultPolicies DefaultPolicies::FilterOutEmptyPackages() const {
  DefaultPolicies out;
  DropEmptyPackages(PolicyPackages, Policies, &out.PolicyPackages, &out.Policies);
  // Copied as they are, including entries that name a dropped policy.
  out.PolicyTransitions = PolicyTransitions;
  return out;
}

TARQO_JSON_DEFINE_FIELDS(SystemMigrationProgress,
                         {"processing", &T::Processing},
                         {"processes", &T::Processes},
                         {"recovering", &T::Recovering},
                         {"error", &T::LastError},
                         {"errors", &T::Errors});

TARQO_JSON_DEFINE_FIELDS(SystemMigration,
                         {"original", &T::OriginalType},
                         {"target", &T::TypeTarget},
                         {"instructions", &T::Instructions},
                         {"initiator", &T::InitiatedBy},
                         {"user", &T::InitiatingUser},
                         {"initiated_at", &T::InitiatedAt},
                         {"progress", &T::Progress});

TARQO_JSON_DEFINE_FIELDS(SystemConfig,
                         {json::Embed, &T::System},
                         {"deleted", &T::Deleted, OmitEmpty},
                         {"initializing", &T::Initializing, OmitEmpty},
                         {"migrating", &T::Migrating, OmitEmpty},
                         {"scheduled_migration", &T::ScheduledMigration, OmitEmpty},
                         {"labels", &T::Labels},
                         {"filter_stacks", &T::FilterStacks, OmitEmpty});

std::string FillVars(const PolicyTemplateVars& vars, std::string_view text) {
  tmpl::Template t = tmpl::New("");
  // The lambda brings a parse error and an execution error into one result, so both end in the
  // same branch below.
  Result<std::string> out = [&]() -> Result<std::string> {
    if (Error err = t.Parse(text)) return err;
    return t.Execute(tmpl::Value::Map(vars));
  }();
  if (!out.ok()) {
    // Only the program's own texts come here: a failure is a defect.
    std::fprintf(stderr, "%s\n", out.error().Message().c_str());
    std::abort();
  }
  return *out;
}

}  // namespace tarqo::systemtypes
