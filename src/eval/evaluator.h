// The Evaluator: one policy evaluation over a tenant's namespace, as a plain
// value. It names the namespace, the sandbox that maps the policies' local
// data paths to global store paths, the query and the extra modules, data and
// switches that take part. Every With... returns a changed copy that shares
// nothing mutable with the evaluator it came from; nothing is loaded or
// compiled until Compile or Get.
//
// Which policy store an evaluator reads is decided once, in NewEvaluator: the
// legacy store (modules and data in the namespace's logs) or the versioned
// store (policies in policy roots, read through a policy tree view).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apis/git/v1/git.h"
#include "bundle/data_file.h"
#include "eval/refs/refs.h"
#include "eval/revision.h"
#include "eval/sandbox.h"
#include "json/patch.h"
#include "json/value.h"
#include "semver/semver.h"
#include "storage/namespace/namespace.h"
#include "utils/time.h"

namespace rego {
class Compiler;
class Tracer;
class Store;
class NDBCache;
class PrintHook;
struct QueryResult;
struct Metrics;
namespace tester {
struct Result;
class Runner;
}  // namespace tester
}  // namespace rego

namespace tarqo::eval {

class Evaluator;
class RegoCompileOutput;
class v2PolicyLoader;

// The evaluation input; passed by pointer, null meaning no input.
struct RegoInput {
  json::Json Value;
  const json::Json* ToInterface() const { return &Value; }
};

// What a query sets of the engine's query.
struct QuerySettings {
  std::string query;
};
using QueryOption = std::function<void(QuerySettings&)>;

struct QueryRoots {
  std::vector<std::string> roots;      // global root paths, "/"-joined
  std::vector<rego::Module> modules;   // extra modules the query brings
};

// What an evaluator evaluates.
class Query {
 public:
  virtual ~Query() = default;
  virtual std::string String() const = 0;
  virtual Result<std::vector<QueryOption>> configure(const Context& ctx, const Evaluator& ev) const = 0;
  // The value of a non-empty result set.
  virtual std::optional<rego::Value> extractResult(const std::vector<rego::QueryResult>& rs) const = 0;
  virtual Result<QueryRoots> roots(const Evaluator& ev) const = 0;
};
using QueryPtr = std::shared_ptr<const Query>;

// The document at a "/"-separated path: a global store path, or a local one
// that the sandbox maps.
class pathQuery : public Query {
 public:
  pathQuery(std::string path, bool isGlobalPath) : path(std::move(path)), isGlobalPath(isGlobalPath) {}
  std::string String() const override { return path; }
  Result<std::vector<QueryOption>> configure(const Context& ctx, const Evaluator& ev) const override;
  std::optional<rego::Value> extractResult(const std::vector<rego::QueryResult>& rs) const override;
  Result<QueryRoots> roots(const Evaluator& ev) const override;

  std::string path;
  bool isGlobalPath = false;
};
QueryPtr NewPathQuery(std::string path, bool isGlobalPath);

// No query: "<no query>", no roots, no options, no value.
class noQuery : public Query {
 public:
  std::string String() const override { return "<no query>"; }
  Result<std::vector<QueryOption>> configure(const Context&, const Evaluator&) const override {
    return std::vector<QueryOption>{};
  }
  std::optional<rego::Value> extractResult(const std::vector<rego::QueryResult>&) const override {
    return std::nullopt;
  }
  Result<QueryRoots> roots(const Evaluator&) const override { return QueryRoots{}; }
};
QueryPtr NoQuery();

// Answers whether to leave a namespace path out.
using OmitFunc = std::function<bool(const fs::Path&)>;
using ModulePtr = std::shared_ptr<const rego::Module>;
using ModuleMap = std::map<std::string, ModulePtr>;

// A data value: none, a JSON-compatible value, or a data file (stored at its
// folder).
using DataValue = std::variant<std::monostate, json::File, bundle::DataFile>;
using DataMap = std::map<std::string, DataValue>;

// A cache of parsed modules by their text, consulted by the compiler.
class RegoModulesCache {
 public:
  virtual ~RegoModulesCache() = default;
  virtual ModulePtr Get(const Context& ctx, const std::string& content) = 0;
  virtual void Put(const Context& ctx, const ModulePtr& module, const std::string& content) = 0;
};

using GitCommitPolicyMetadata = apis::git::v1::GitCommitPolicyMetadata;

// A module's text and the git origin recorded for it.
struct SourceFile {
  std::string Content;
  std::shared_ptr<const GitCommitPolicyMetadata> GitOrigin;
};

class Evaluator {
 public:
  // The zero evaluator: not usable.
  Evaluator() = default;

  Evaluator WithPrintEnabled(bool on) const;
  Evaluator WithTypeCheckAnnotations(bool on) const;
  Evaluator WithStrictMode(bool on) const;
  Evaluator WithPatchedModule(const std::string& key, rego::Module module) const;
  Evaluator WithPatchedModules(const std::map<std::string, rego::Module>& modules) const;
  Evaluator WithDataOverride(const std::string& path, const DataValue& value) const;
  Evaluator WithDataOverrides(const DataMap& overrides) const;
  Evaluator WithOverlayTypes(std::vector<std::string> types) const;
  Evaluator WithOverlayContext(std::string context) const;
  Evaluator WithModulesCache(std::shared_ptr<RegoModulesCache> cache) const;
  Evaluator WithTracer(std::shared_ptr<rego::Tracer> tracer) const;
  // None gives the empty query.
  Evaluator WithQuery(QueryPtr query) const;
  Evaluator WithOpaVersion(std::optional<semver::Version> version) const;
  Evaluator WithIsolation(bool on) const;
  Evaluator WithGitOriginInfo(bool on) const;
  // Appends one patch document holding copies of the operations.
  Evaluator WithDataPatch(const std::vector<json::Op>& patch) const;
  Evaluator WithOmitDataPrefixes(std::vector<std::string> prefixes) const;
  Evaluator WithOmitNames(const std::vector<OmitFunc>& omit) const;
  Evaluator WithoutOmitNames() const;

  // A copy for another path: its sandbox and global path query.
  Result<Evaluator> OnRoot(const Context& ctx, std::string_view path) const;

  const SandboxPtr& Sandbox() const { return sandbox_; }
  const std::shared_ptr<rego::Tracer>& Tracer() const { return tracer_; }
  const std::shared_ptr<ns::Namespace>& Namespace() const { return ns_; }
  const std::shared_ptr<policies::PolicyTreeView>& V2PolicyTreeView() const { return policyTreeView_; }
  const QueryPtr& GetQuery() const { return query_; }
  const std::vector<OmitFunc>& OmitNames() const { return omitNames_; }
  const std::vector<std::string>& OverlayTypes() const { return overlayTypes_; }

  // "[root] query", or the query's text alone when the sandbox root is empty.
  std::string String() const;

  // Compiles the policies of the query's roots, loading what they reference.
  Result<RegoCompileOutput> Compile(const Context& ctx) const;

  // The fields, read by the compiler, the store and the loaders of this
  // component; change them only through the operations above.
  std::shared_ptr<ns::Namespace> ns_;
  SandboxPtr sandbox_;
  ModuleMap patchedModules_;
  DataMap dataOverrides_;
  std::shared_ptr<RegoModulesCache> modulesCache_;
  std::vector<std::shared_ptr<const std::vector<json::Op>>> dataPatches_;
  std::shared_ptr<rego::Tracer> tracer_;
  std::vector<std::string> omitDataPrefixes_;
  std::vector<OmitFunc> omitNames_;
  QueryPtr query_;
  std::vector<std::string> overlayTypes_;
  std::string overlayContext_;
  std::shared_ptr<policies::PolicyTreeView> policyTreeView_;
  std::optional<semver::Version> opaVersion_;
  bool enablePrint_ = false;
  bool strict_ = false;
  bool isolation_ = false;
  bool gitOrigin_ = false;
  bool typeCheckAnnotations_ = false;
};

// An evaluator for the policy at path: the versioned store when the tenant's
// policy store status says so (the omit filters then go to its tree view),
// else the legacy store (the filters go to omitNames).
Result<Evaluator> NewEvaluator(const Context& ctx, std::string_view path, std::shared_ptr<ns::Namespace> ns,
                               const std::vector<OmitFunc>& omit = {});
// An evaluator over ns with the given tree view (none: the legacy store).
Result<Evaluator> NewEvaluatorV2(const Context& ctx, std::string_view path, std::shared_ptr<ns::Namespace> ns,
                                 std::shared_ptr<policies::PolicyTreeView> treeView);

// Options of one evaluation or test run.
struct evalOptions {
  std::shared_ptr<rego::Store> store;
  std::shared_ptr<rego::NDBCache> ndbCache;
  std::optional<Time> timestamp;
  std::vector<std::function<void(rego::tester::Runner&)>> testerOptions;
  std::shared_ptr<rego::PrintHook> printHook;
  bool instrument = false;
  bool disableRuleIndexing = false;
};
using EvalOption = std::function<void(evalOptions&)>;
EvalOption EvalStore(std::shared_ptr<rego::Store> store);
EvalOption EvalNDBCache(std::shared_ptr<rego::NDBCache> cache);
EvalOption EvalTimestamp(Time t);
EvalOption EvalTesterOption(std::function<void(rego::tester::Runner&)> option);
EvalOption EvalPrintHook(std::shared_ptr<rego::PrintHook> hook);
EvalOption EvalInstrument(bool on);
EvalOption EvalDisableRuleIndexing(bool on);

// The compiled policies of one evaluator: evaluates its query, runs its
// tests and reports what it read.
class RegoCompileOutput {
 public:
  RegoCompileOutput();
  ~RegoCompileOutput();
  RegoCompileOutput(const RegoCompileOutput&);
  RegoCompileOutput& operator=(const RegoCompileOutput&);
  RegoCompileOutput(RegoCompileOutput&&) noexcept;
  RegoCompileOutput& operator=(RegoCompileOutput&&) noexcept;

  const ModuleMap& Modules() const { return loadedModules_; }
  const std::vector<fs::Path>& Lookups() const { return lookups_; }
  const std::vector<std::string>& PolicyNames() const { return policies_; }
  const std::map<std::string, SourceFile>& Sources() const { return sources_; }
  const DataMap& ReferencedData() const { return datas_; }
  const std::shared_ptr<rego::Metrics>& Metrics() const { return metrics_; }
  const refs::TreePtr& RefTree() const { return refTree_; }
  const std::shared_ptr<rego::Compiler>& Compiler() const { return compiler_; }

  // The loaded modules' keys, sorted.
  std::vector<std::string> ModuleNames() const;
  // The data keys (a data file gives its folder), without repeats, sorted.
  std::vector<std::string> DataNames() const;
  // The type of `data` as the compiled policies give it, in its text form.
  std::string TypeEnv() const;
  // The oldest engine release that runs the compiled policies.
  std::optional<semver::Version> MinimumOpaVersion() const;

  // The evaluation store of the referenced data; failures are "rego module
  // failure: %s" named by the evaluator.
  ::tarqo::Result<std::shared_ptr<rego::Store>> LoadStore(const Context& ctx, const RegoInput* input) const;
  // The query's value as a document; none for an undefined result.
  ::tarqo::Result<std::optional<json::Json>> Result(const Context& ctx, const RegoInput* input,
                                           const std::vector<EvalOption>& options = {}) const;
  // Runs the policies' tests (5 s each).
  ::tarqo::Result<std::vector<rego::tester::Result>> Test(const Context& ctx,
                                                          const std::vector<EvalOption>& options = {}) const;
  // The logs and roots the evaluation depends on.
  eval::Revision Revision() const;

  // The fields, filled by compiling.
  refs::TreePtr refTree_;
  bool localRefTree_ = false;  // the tree holds local paths (static analysis)
  ModuleMap preloaded_;
  std::shared_ptr<rego::Compiler> compiler_;
  std::vector<std::string> policies_;
  DataMap datas_;
  std::map<std::string, SourceFile> sources_;
  Evaluator evaluator_;
  ModuleMap loadedModules_;
  std::vector<fs::Path> lookups_;
  std::shared_ptr<rego::Metrics> metrics_;
  std::shared_ptr<v2PolicyLoader> v2PolicyLoader_;
};

// Compiles the evaluator and evaluates its query; an undefined result gives
// no document and no error.
Result<std::optional<json::Json>> Get(const Context& ctx, const Evaluator& ev, const RegoInput* input,
                                      const std::vector<EvalOption>& options = {});

// Adds to out every global data path (as "/" text) that the modules refer to
// and that seen lacks: references are taken up to their first variable or
// nested reference, mapped through the sandbox, and only the shortest of
// nested ones kept.
void AnalyzeDependencies(const std::map<std::string, rego::Module>& modules, const Sandbox& sandbox,
                         const std::set<std::string>& seen, std::set<std::string>& out);

// The dotted data reference of a "/"-separated store path without its
// "data." head ("a/b-c" gives a["b-c"]); "" for the root; "invalid path %s"
// when the first segment cannot be written after a dot.
Result<std::string> PathToDotNotation(std::string_view path);

}  // namespace tarqo::eval
