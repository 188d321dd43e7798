/*
 * Keeps rendered policy packages in a map from package id to policy record. Create and Put both go
 * through one helper that builds the record, while Get, List and Delete work on the map directly.
 * Evaluation and metadata queries give fixed empty answers and don't look at the map.
 */
#include "services/systems/converger/policy-manager/policy_manager.h"

#include <map>
#include <set>

#include "http/errors.h"
#include "utils/time/clock.h"

namespace tarqo::policymanager {

namespace {

using apis::policies::v1::Policies;
using systemtypes::Package;

class mockPolicyManager final : public systemtypes::PolicyManager {
 public:
  Error Create(const Context&, const std::string&, const std::vector<Package>& packages, bool overwrite,
               const std::map<std::string, std::string>&, bool) override {
    for (const auto& p : packages) {
      // Without overwrite the first package with an id wins, even within one call; with it the
      // last one does.
      if (overwrite || !policies_.contains(p.Id())) store(p);
    }
    return {};
  }

  // Removing an id that isn't stored is a success too.
  Error Delete(const Context&, const std::string&, const std::string& id) override {
    policies_.erase(id);
    return {};
  }

  Result<json::File> Eval(const Context&, const std::string&, const std::string&, const std::shared_ptr<ns::Namespace>&,
                          const json::Json&, const systemtypes::PathFilter&) override {
    return json::File(json::Null());
  }

  // Returns a copy of the record, so a later Put doesn't change what the caller holds.
  Result<Policies> Get(const Context&, const std::string&, const std::string& id) override {
    auto it = policies_.find(id);
    if (it == policies_.end()) return http::NotFoundError("not found");
    return it->second;
  }

  Result<std::vector<std::string>> List(const Context&, const std::string&,
                                        const std::vector<std::string>& prefixes) override {
    std::set<std::string> ids;
    for (const auto& [id, p] : policies_) {
      for (const auto& prefix : prefixes) {
        // The added slash ends the match at a path segment: "envoy:2.1" takes "envoy:2.1/x" but
        // not "envoy:2.10/x". An id equal to the prefix isn't listed.
        if (id.starts_with(prefix + "/")) {
          ids.insert(id);
          // One matching prefix is enough, and no prefixes at all give an empty list.
          break;
        }
      }
    }
    return std::vector<std::string>(ids.begin(), ids.end());
  }

  Result<apis::policies::v1::PolicyMetadata> PolicyMetadata(const Context&, const std::string&,
                                                            const std::vector<std::string>&) override {
    return apis::policies::v1::PolicyMetadata();
  }

  Error Put(const Context&, const std::string&, const std::vector<Package>& packages, bool) override {
    for (const auto& p : packages) store(p);
    return {};
  }

 private:
  // Builds a whole new record and replaces the old one, so both times are set anew on each store.
  void store(const Package& p) {
    Policies rec;
    rec.Language = "rego";
    rec.Modules = p.ModulesContent(false);
    // Read once so that the two times are exactly equal.
    Time now = time::Now();
    rec.Metadata.emplace();
    rec.Metadata->CreatedAt = now;
    rec.Metadata->LastModifiedAt = now;
    policies_[p.Id()] = std::move(rec);
  }

  std::map<std::string, Policies> policies_;
};

}  // namespace

std::shared_ptr<systemtypes::PolicyManager> NewMockPolicyManager() { return std::make_shared<mockPolicyManager>(); }

}  // namespace tarqo::policymanager
