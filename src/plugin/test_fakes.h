// Test doubles shared by the framework's tests.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/plugin.h"

namespace tarqo::plugin::testing {

// A commit log that answers from a script of errors (then success) and
// keeps every append.
class ScriptedLog : public CommitLog {
 public:
  struct Appended {
    Time t;
    std::optional<commitlog::CommitId> commit;
    commitlog::ResolutionAttributes resolution;
    std::string tree;  // the resource tree as JSON
    Attributes attributes;
    std::vector<std::string> signatures;
  };

  explicit ScriptedLog(std::vector<Error> script = {}) : script_(script.begin(), script.end()) {}

  Error Append(const Context&, const std::optional<commitlog::CommitId>& commit, Time t,
               const commitlog::ResolutionAttributes& resolution, const Resource& resource,
               const Attributes& attributes, const std::vector<std::string>& signatures) override {
    std::lock_guard l(mu_);
    calls++;
    Error err;
    if (!script_.empty()) {
      err = script_.front();
      script_.pop_front();
    }
    if (!err) appended.push_back({t, commit, resolution, *MarshalJSON(resource), attributes, signatures});
    return err;
  }

  void Script(std::vector<Error> more) {
    std::lock_guard l(mu_);
    script_.insert(script_.end(), more.begin(), more.end());
  }
  std::vector<Appended> Appends() const {
    std::lock_guard l(mu_);
    return appended;
  }

  int calls = 0;
  std::vector<Appended> appended;

 private:
  mutable std::mutex mu_;
  std::deque<Error> script_;
};

}  // namespace tarqo::plugin::testing
