// The end-to-end test of a system type: the runner behind `test system-type`
// and the pieces it is made of, open to the tests of this directory.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apis/stacks/v1/stacks.h"
#include "apis/systems/v1/systems.h"
#include "json/record_decl.h"
#include "json/value.h"
#include "rego/bundle/bundle.h"
#include "services/systems/configurator/templates/system_type.h"
#include "storage/namespace2/fs/path.h"
#include "utils/context.h"
#include "utils/ferrors/result.h"
#include "utils/time.h"

namespace tarqo::api {
class Client;
}  // namespace tarqo::api

namespace tarqo::test {

struct testParams {
  std::string configPath;      // test configuration file; empty for none
  std::string saveBundlePath;  // folder for saved bundles; empty for none
  bool saveBase = false;       // also save the downloaded bundle
  bool noCleanup = false;      // keep the created system and stacks
  bool verbose = false;        // verbose test report
};

// The contents of one test folder: policy files by path relative to it,
// and its data files merged into one object.
struct patch {
  std::optional<std::map<std::string, std::string>> modules;  // absent without policy files
  json::Object data;                                           // absent without data files
};

struct testJob {
  std::string name;  // the last element of the job folder's absolute path
  patch system;
  patch metadata;
  std::map<std::string, patch> stacks;  // by stack folder name
  std::string dir;                      // the job folder as found, for messages
};

// The test configuration file: the system to create and the stacks by the
// stack folder names of the tests.
struct testConfig {
  apis::systems::v1::SystemParameters System;
  std::map<std::string, apis::stacks::v1::StackParameters> Stacks;
};
TARQO_JSON_DECLARE_FIELDS(testConfig);

// Policy templates from a map of path to text, with an optional transform
// of their paths.
class policyMapWalker : public templates::FileTreeWalker {
 public:
  policyMapWalker(std::map<std::string, std::string> policies, std::function<fs::Path(const fs::Path&)> transform)
      : policies(std::move(policies)), transform(std::move(transform)) {}
  Error Walk(const templates::FileVisitor& visit) override;

  std::map<std::string, std::string> policies;
  std::function<fs::Path(const fs::Path&)> transform;
};

// Module files by path: the path (as in the archive, without a leading
// "/"), the raw text and the parsed module.
using ModuleSet = std::map<std::string, rego::bundle::ModuleFile>;

// The ids the run created: the system's and the stacks' by stack key.
struct createdResources {
  std::string systemId;
  std::map<std::string, std::string> stacks;
};

class testRunner {
 public:
  explicit testRunner(testParams params);

  Error Run(const Context& ctx, const std::string& typeName, const std::string& dir);

  Result<templates::SystemType> constructSystemType(const std::string& typeName);
  Result<std::vector<testJob>> collectTests(const std::string& dir);
  Result<patch> collectBundlePatches(const std::string& dir);
  Result<testConfig> loadTestConfig(const std::vector<testJob>& jobs, const std::string& typeName);
  Result<createdResources> createTestResources(const testConfig& cfg);
  // Creates a resource and polls it while it is "Initializing"; the id. One
  // that is still initializing after the last try is named in the error.
  Result<std::string> createAndWaitStatus(std::string_view noun, std::string_view name,
                                          const std::function<Result<std::string>()>& create,
                                          const std::function<Result<std::string>(const std::string& id)>& get);
  void releaseTestResources(const std::string& systemId, const std::map<std::string, std::string>& stacks);
  struct downloaded {
    std::string bytes;
    rego::bundle::Bundle bundle;
  };
  Result<downloaded> downloadBundle(const std::string& systemId);
  Error runTest(const Context& ctx, const templates::SystemType& st, const testJob& job, const createdResources& ids,
                const testConfig& cfg, const rego::bundle::Bundle& bundle);
  Error addMissingOrrimPackages(const templates::SystemType& st, const testJob& job, const createdResources& ids,
                                ModuleSet& modules);
  Result<ModuleSet> patchModules(const Context& ctx, templates::SystemType st, const testJob& job,
                                 const createdResources& ids, const testConfig& cfg, const ModuleSet& modules);
  Result<json::Object> mergeData(const rego::bundle::Bundle& bundle, const testJob& job, const createdResources& ids);
  Result<std::vector<std::string>> listAllPolicies();
  Result<std::map<std::string, rego::bundle::ModuleFile>> fetchPolicies(const std::string& path);

  testParams params;
  // Tests of all jobs that failed, and that ended in an error.
  int64_t failures = 0;
  int64_t errors = 0;
  std::optional<std::vector<std::string>> allPolicies;
  std::map<std::string, std::map<std::string, rego::bundle::ModuleFile>> policiesCache;

  // What the runner talks to; the process's own unless a test sets them.
  std::string tenant;  // the organization id up to its first "."
  api::Client* client;
  std::function<void(Duration)> sleep;
  std::ostream* out;
  std::ostream* err;
};

// Merges value into doc at a "/" path (nested objects made on the way; the
// empty path merges the value itself, which must be an object).
Error mergeInDocument(json::Object& doc, std::string_view path, const json::Json& value);
// The nested object holding value at path, innermost member first.
Result<json::Json> makeDir(std::string_view path, const json::Json& value);

// The argument checks of the command.
Error checkArgs(const std::vector<std::string>& args, const testParams& params);
// With --save-bundles, no two bundles may be saved to one file: two jobs of
// one name, or a job named "base" beside --save-base.
Error checkSavedBundles(const std::vector<testJob>& jobs, const testParams& params);

}  // namespace tarqo::test
